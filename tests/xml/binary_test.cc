#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

using namespace std::string_literals;

// The 14 signature bytes and the 4 bytes the reader skips.
const std::string kHeader = "< binary-xml >"s + "\x01\x02\x03\x04"s;

// Names 0 "root", 1 "id", 2 "xml", 3 "version"; 4096 buckets and one bucket record (bucket 5
// with two entries), whose contents the reader does not use.
const std::string kNames = "\x04"s + "\x04root" + "\x02id" + "\x03xml" + "\x07version" +
                           "\x90\x00"s +  // 4096: (0x90 - 128) * 256 + 0x00
                           "\x01\x05\x02"s + "\x00\x00\x00\x00\x01\x00\x00\x00"s;

// <?xml version="1.0"?> then <root id=7> holding a text "hi", a comment "c" and a CDATA "x<".
const std::string kDocument = kHeader + kNames +
                              "\x00"s     // document: no attributes
                              "\x02"s     // two top-level nodes
                              "\x07\x02"  // instruction, target name id 2
                              "\x00"      //   raw text ""
                              "\x01\x03"  //   one attribute, name id 3
                              "\x81\x00"  //   value type 256 (text): (0x81 - 128) * 256 + 0
                              "\x03"      //   3 bytes
                              "1.0"
                              "\x00"s                  //   no children
                              "\x01\x00"               // element, name id 0
                              "\x00"                   //   value type 0 (empty)
                              "\x01\x01"               //   one attribute, name id 1
                              "\x03\x07\x00\x00\x00"s  // value type 3 (32-bit): 7
                              "\x03"                   //   three children
                              "\x03\x81\x00\x02hi"     //   text, value type 256: "hi"
                              "\x08\x01"
                              "c"            //   comment "c"
                              "\x04\x02x<";  //   CDATA "x<"

std::string Save(const TXmlDocument& doc) {
  std::string out;
  SaveDocumentToStream(doc, out);
  return out;
}

std::string LoadError(const std::string& bytes) {
  try {
    LoadDocumentFromStream(bytes);
    return "no exception";
  } catch (const XmlException& e) {
    return e.what();
  }
}

// A document whose only node is element 0 with the value bytes `value`.
std::string ElementWithValue(const std::string& value) {
  return kHeader + kNames + "\x00\x01\x01\x00"s + value + "\x00\x00"s;
}

TEST(XmlBinaryTest, ReadsAHandBuiltDocument) {
  const auto doc = LoadDocumentFromStream(kDocument);
  EXPECT_EQ(Save(*doc),
            "<?xml version=\"1.0\"?>\r\n<root id=\"7\">hi<!--c--><![CDATA[x<]]></root>");
  // The document works with the table the data carried.
  EXPECT_EQ(doc->NameTable()->Name(0), "root");
  EXPECT_EQ(doc->NodeName(), "#document");
  const auto root = doc->NeedChild("root");
  EXPECT_EQ(root->GetAttribute("id"), "7");
  EXPECT_EQ(root->ChildNodes().Item(0)->NodeName(), "#text");
  EXPECT_EQ(root->ChildNodes().Item(1)->NodeName(), "#comment");
  EXPECT_EQ(root->ChildNodes().Item(2)->NodeName(), "#cdata-section");
  EXPECT_EQ(root->TextContent(), "hix<");
}

TEST(XmlBinaryTest, NeedsNoRootElement) {
  EXPECT_EQ(Save(*LoadDocumentFromStream(kHeader + kNames + "\x00\x00"s)), "");
}

struct ValueCase {
  const char* note;
  std::string bytes;
  XmlValue value;
};

TEST(XmlBinaryTest, ReadsEveryValueType) {
  const ValueCase cases[] = {
      {"empty", "\x00"s, XmlValue()},
      {"null", "\x01", XmlNull{}},
      {"16-bit", "\x02\xfe\xff", int16_t{-2}},
      {"32-bit", "\x03\x00\x00\x00\x80"s, int32_t{-2147483647 - 1}},
      {"single real", "\x04\x00\x00\xc0\x3f"s, 1.5f},
      {"double real", "\x05\x00\x00\x00\x00\x00\x00\xf8\x3f"s, 1.5},
      {"currency", "\x06\x10\x27\x00\x00\x00\x00\x00\x00"s, XmlCurrency{10000}},
      {"date", "\x07\x00\x00\x00\x00\x00\x00\xf8\x3f"s, XmlDate{1.5}},
      {"wide string", "\x08\x02\x19\x04\x4f\x04"s, std::u16string(u"\u0419\u044f")},
      {"true", "\x0b\x01\x00"s, true},
      {"false", "\x0b\x00\x00"s, false},
      {"signed byte", "\x10\xff", int8_t{-1}},
      {"byte", "\x11\xff", uint8_t{255}},
      {"unsigned 16-bit", "\x12\xff\xff", uint16_t{65535}},
      {"unsigned 32-bit", "\x13\xff\xff\xff\xff", uint32_t{4294967295u}},
      {"64-bit", "\x14\xff\xff\xff\xff\xff\xff\xff\x7f", int64_t{9223372036854775807}},
      {"text", "\x81\x00\x03"s + "abc", std::string("abc")},
      {"text with a two-byte length", "\x81\x00\x81\x2c"s + std::string(300, 'a'),
       std::string(300, 'a')},
      {"byte array: 8209 = (0xa0 - 128) * 256 + 0x11", "\xa0\x11\x02\x01\x02"s,
       XmlBytes{"\x01\x02"}},
      {"type code in the four-byte form", "\xff\x03\x00\x00\x00\x05\x00\x00\x00"s, int32_t{5}},
  };
  for (const ValueCase& c : cases) {
    SCOPED_TRACE(c.note);
    const auto doc = LoadDocumentFromStream(ElementWithValue(c.bytes));
    EXPECT_EQ(doc->DocumentElement()->StoredValue(), c.value);
  }
}

struct ErrorCase {
  const char* note;
  std::string bytes;
  const char* message;
};

TEST(XmlBinaryTest, ReportsBadDataWithItsMessages) {
  const char* kBadNode = "Ошибка чтения двоичного XML: некорректный тип узла";
  const ErrorCase cases[] = {
      {"value type 9", ElementWithValue("\x09"), "Error reading value: bad type."},
      {"value type 12", ElementWithValue("\x0c"), "Error reading value: bad type."},
      {"value type 257", ElementWithValue("\x81\x01"), "Error reading value: bad type."},
      {"value type 65536", ElementWithValue("\xff\x00\x00\x01\x00"s),
       "Error reading value: bad type."},
      {"value type -1", ElementWithValue("\xff\xff\xff\xff\xff"), "Error reading value: bad type."},
      {"node type 0", kHeader + kNames + "\x00\x01\x00"s, kBadNode},
      {"node type 2", kHeader + kNames + "\x00\x01\x02"s, kBadNode},
      {"node type 9", kHeader + kNames + "\x00\x01\x09"s, kBadNode},
      {"only the signature and one byte", "< binary-xml >\x01", "Error reading data."},
      {"a text longer than the data",
       ElementWithValue("\x81\x00\x09"
                        "abc"),
       "Error reading data."},
      {"a negative child count", kHeader + kNames + "\x00\xff\xff\xff\xff\xff"s,
       "Error reading data."},
      {"a negative name count", kHeader + "\xff\xff\xff\xff\xff"s, "Error reading data."},
      {"an element name id past the names", kHeader + kNames + "\x00\x01\x01\x04\x00\x00\x00"s,
       "Error reading data."},
      {"an attribute name id past the names",
       kHeader + kNames + "\x00\x01\x01\x00\x00\x01\x09\x00\x00"s, "Error reading data."},
      {"more children than data",
       kHeader + kNames +
           "\x00\x02\x08\x01"
           "c"s,
       "Error reading data."},
  };
  for (const ErrorCase& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(LoadError(c.bytes), c.message);
  }
}

TEST(XmlBinaryTest, EveryTruncationIsAReadError) {
  // Past the signature, every shorter prefix of the document ends inside an item.
  for (size_t size = 15; size < kDocument.size(); ++size) {
    SCOPED_TRACE(size);
    EXPECT_EQ(LoadError(kDocument.substr(0, size)), "Error reading data.");
  }
}

TEST(XmlBinaryTest, ReadsDeepNestingWithoutRecursion) {
  constexpr int kDepth = 100000;
  std::string bytes = kHeader + kNames + "\x00\x01"s;
  for (int i = 0; i < kDepth; ++i) {
    bytes += "\x01\x00\x00\x00\x01"s;  // element 0, empty value, no attributes, one child
  }
  bytes += "\x08\x00"s;  // the innermost child: an empty comment
  const auto doc = LoadDocumentFromStream(bytes);
  const TXmlNode* node = doc.get();
  int depth = 0;
  while (node->ChildNodes().Count() == 1 &&
         node->ChildNodes().Item(0)->NodeType() == XmlNodeType::kElement) {
    node = node->ChildNodes().Item(0).get();
    ++depth;
  }
  EXPECT_EQ(depth, kDepth);
}

// What a peer sends in the binary form is bounded like the text form: the names the data lists
// cost a table entry each however short they are, and nesting is checked before each node.
TEST(XmlBinaryTest, LimitsCountNamesAndNesting) {
  const auto error_with = [](const std::string& bytes, const XmlLoadLimits& limits) {
    try {
      LoadDocumentFromStream(bytes, limits);
      return std::string("no exception");
    } catch (const XmlException& e) {
      return std::string(e.what());
    }
  };
  // kDocument lists 4 names and holds 7 nodes and attributes, at most 1 level deep.
  EXPECT_EQ(error_with(kDocument, XmlLoadLimits{11, 1}), "no exception");
  EXPECT_EQ(error_with(kDocument, XmlLoadLimits{10, 1}), "Error: document too large");
  EXPECT_EQ(error_with(kDocument, XmlLoadLimits{11, 0}), "Error: document nested too deeply");

  // Thousands of names and nothing else: refused by the item limit alone.
  std::string names = kHeader + "\xFF"s + "\x10\x27\x00\x00"s;  // 10,000 names
  for (int i = 0; i < 10000; ++i) {
    names += "\x01n"s;
  }
  names += "\x00\x00\x00\x00"s;  // no buckets, no records, no attributes, no children
  EXPECT_EQ(error_with(names, XmlLoadLimits{10000, 1}), "no exception");
  EXPECT_EQ(error_with(names, XmlLoadLimits{9999, 1}), "Error: document too large");

  // Elements inside a processing instruction nest like any other.
  std::string nested = kHeader + kNames + "\x00\x01"s;
  nested += "\x07\x02\x00\x00\x01"s;  // instruction "xml", raw text "", no attributes, a child
  nested += "\x01\x00\x00\x00\x00"s;  // element "root", empty, no attributes, no children
  EXPECT_EQ(error_with(nested, XmlLoadLimits{10, 2}), "no exception");
  EXPECT_EQ(error_with(nested, XmlLoadLimits{10, 1}), "Error: document nested too deeply");
}

// A repeated attribute name keeps its first position and takes the later value, however many
// attributes stand between the two.
TEST(XmlBinaryTest, RepeatedAttributeReplacesInPlace) {
  std::string bytes = kHeader + kNames + "\x00\x01\x01\x00\x00"s;
  bytes += "\x03"s;                          // three attributes
  bytes += "\x01\x03\x01\x00\x00\x00"s;      //   id = 1
  bytes += "\x03\x03\x02\x00\x00\x00"s;      //   version = 2
  bytes += "\x01\x03\x03\x00\x00\x00\x00"s;  //   id = 3; no children
  EXPECT_EQ(Save(*LoadDocumentFromStream(bytes)), "\r\n<root id=\"3\" version=\"2\"/>");
}

}  // namespace
}  // namespace cardsrv::xml
