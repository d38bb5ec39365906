/*
 * Checks the name table on its own: five preset names hold ids 0 to 4, new names get ids in order
 * of first registration, and Find answers -1 for a miss. Hash is multiply-by-33-plus-byte, and
 * views from Name survive growth. LookUp tries the exact name, then the name with its first
 * letter's case swapped, and otherwise registers the exact name. A table built from a list takes
 * that list's ids in place of the presets.
 */
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

TEST(XmlNameTableTest, StartsWithTheFivePresetNames) {
  TXmlNameTable names;
  EXPECT_EQ(names.Count(), 5);
  EXPECT_EQ(names.Name(0), "#text");
  EXPECT_EQ(names.Name(1), "#cdata-section");
  EXPECT_EQ(names.Name(2), "#comment");
  EXPECT_EQ(names.Name(3), "#document");
  EXPECT_EQ(names.Name(4), "xml");
  EXPECT_EQ(names.Find("xml"), 4);
  EXPECT_EQ(names.Find("XML"), -1);
}

TEST(XmlNameTableTest, GivesIdsInOrderOfFirstRegistration) {
  TXmlNameTable names;
  // Ids start right after the five presets, a repeated Add returns the id it already has, and case
  // counts, so "zbrpcreq" is a new name.
  EXPECT_EQ(names.Add("ZBRPCREQ"), 5);
  EXPECT_EQ(names.Add("procname"), 6);
  EXPECT_EQ(names.Add("ZBRPCREQ"), 5);
  EXPECT_EQ(names.Add("zbrpcreq"), 7);
  // The empty name is an ordinary entry and takes the next id, 8, which leaves Count at 9.
  EXPECT_EQ(names.Add(""), 8);
  EXPECT_EQ(names.Count(), 9);
  EXPECT_EQ(names.Name(7), "zbrpcreq");
  // Name checks its range on both sides: 9 equals Count and -1 is negative, so both throw.
  EXPECT_THROW(names.Name(9), std::out_of_range);
  EXPECT_THROW(names.Name(-1), std::out_of_range);
}

TEST(XmlNameTableTest, HashIsTimes33PlusByteInUnsigned32Bits) {
  // The hash starts at 0, so "" gives 0, and "a" gives 0 * 33 + 97 = 97.
  EXPECT_EQ(TXmlNameTable::Hash(""), 0u);
  EXPECT_EQ(TXmlNameTable::Hash("a"), 97u);
  EXPECT_EQ(TXmlNameTable::Hash("|e"), 124u * 33 + 101);
  // Wraps around 2^32 (value from an independent computation).
  EXPECT_EQ(TXmlNameTable::Hash("ConstantParams"), 4237393390u);
}

TEST(XmlNameTableTest, KeepsNamesOfTheSameBucketApart) {
  // "a" hashes to 97 and "|e" to 4193; both fall into bucket 97.
  TXmlNameTable names;
  // Both names share one bucket, so Find has to compare the stored text and not stop at the first
  // entry in the bucket.
  const int a = names.Add("a");
  const int b = names.Add("|e");
  EXPECT_NE(a, b);
  EXPECT_EQ(names.Find("a"), a);
  EXPECT_EQ(names.Find("|e"), b);
  EXPECT_EQ(names.Find("\x7f\x02"), -1);  // same bucket, never registered
}

TEST(XmlNameTableTest, ViewsStayValidWhileTheTableGrows) {
  TXmlNameTable names;
  // The view is taken before 10000 more names are added, so the test needs the characters behind
  // an earlier name to stay put while the table grows.
  const std::string_view first = names.Name(names.Add("first"));
  for (int i = 0; i < 10000; ++i) {
    names.Add("name" + std::to_string(i));
  }
  EXPECT_EQ(first, "first");
}

struct LookUpCase {
  const char* note;
  std::vector<std::string> registered;
  const char* name;
  const char* found;  // the name whose id comes back
  bool registers;     // whether the look-up registered the name
};

// A digit or an underscore has no case, so nothing is varied and the miss registers the exact
// spelling.
TEST(XmlNameTableTest, LookUpVariesOnlyTheFirstLetter) {
  const LookUpCase cases[] = {
      {"exact name", {"ConstantParams"}, "ConstantParams", "ConstantParams", false},
      {"upper-case start finds lower-case start",
       {"constantParams"},
       "ConstantParams",
       "constantParams",
       false},
      {"lower-case start finds upper-case start", {"HttpPort"}, "httpPort", "HttpPort", false},
      {"exact name wins over the variant",
       {"constantParams", "ConstantParams"},
       "ConstantParams",
       "ConstantParams",
       false},
      {"other letters are never varied",
       {"CONSTANTPARAMS"},
       "ConstantParams",
       "ConstantParams",
       true},
      {"other letters are never varied either way",
       {"constantparams"},
       "ConstantParams",
       "ConstantParams",
       true},
      {"a digit start has no variant", {"1abc"}, "1ABC", "1ABC", true},
      {"an underscore start has no variant", {"_a"}, "_A", "_A", true},
      {"the empty name", {}, "", "", true},
  };
  for (const LookUpCase& c : cases) {
    SCOPED_TRACE(c.note);
    TXmlNameTable names;
    for (const std::string& name : c.registered) {
      names.Add(name);
    }
    // Count is taken before the look-up so the check below can tell whether LookUp added an entry.
    const int count = names.Count();
    const int id = names.LookUp(c.name);
    EXPECT_EQ(names.Name(id), c.found);
    EXPECT_EQ(names.Count(), count + (c.registers ? 1 : 0));
  }
}

TEST(XmlNameTableTest, FailedLookUpRegistersTheExactNameForGood) {
  // Once "Foo" has been looked up in vain, a later "foo" no longer answers for it.
  TXmlNameTable names;
  // The miss registers "Foo" with its own id, so the later Add("foo") gets a new id, and
  // LookUp("Foo") then finds the exact entry.
  const int foo_upper = names.LookUp("Foo");
  const int foo_lower = names.Add("foo");
  EXPECT_EQ(names.LookUp("Foo"), foo_upper);
  EXPECT_NE(foo_upper, foo_lower);
}

TEST(XmlNameTableTest, BuiltFromAListKeepsItsIdsAndRepeats) {
  const std::vector<std::string> list = {"root", "id", "root"};
  // Ids follow list positions, the repeated "root" takes its own id 2, no presets are added, and
  // the next Add continues at 3.
  TXmlNameTable names(list);
  EXPECT_EQ(names.Count(), 3);
  EXPECT_EQ(names.Name(0), "root");
  EXPECT_EQ(names.Name(2), "root");
  EXPECT_EQ(names.Find("id"), 1);
  EXPECT_EQ(names.Find("#text"), -1);
  EXPECT_EQ(names.Add("x"), 3);
}

}  // namespace
}  // namespace cardsrv::xml
