/*
 * Tests the tagged values that carry call parameters and results. One sample of each kind 0 to 17
 * and 255, built by the public makers, is run through string and integer reads, copying and
 * clearing. The expectation tables follow kSamples by position, and a static_assert checks that
 * their lengths match. The tests pin which kinds own their storage, which share it, which copies
 * are refused, and what state a value is left in after a refused copy or a clear. Kind names are
 * checked through KindNames and TConvToVarRec::KindFromName.
 */
#include "cards/typed_value.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace cardsrv::cards {
namespace {

using Maker = TypedValue (*)();

// One value of every kind, built through the public makers.
struct KindSample {
  // The kind the value must report; make builds a fresh value on every call, so no test shares a
  // sample with another.
  std::uint8_t kind;
  Maker make;
};

// A fixed 10-byte extended value; a copy must return these bytes unchanged.
TypedValue MakeExtended() {
  return TypedValue::Extended({0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x80, 0xFF, 0x3F});
}

// The tables below index this array by position, not by kind number, so entries must be added to
// all of them in step.
const KindSample kSamples[] = {
    {0, [] { return TypedValue::Int32(-7); }},
    {1, [] { return TypedValue::Immediate(1, 1); }},
    {2, [] { return TypedValue::Char('Q'); }},
    {3, MakeExtended},
    {4, [] { return TypedValue::ShortString("abc"); }},
    {5, [] { return TypedValue::Immediate(5, 0x01020304); }},
    {6, [] { return TypedValue::ZeroTerminated(std::string_view("zt\0tail", 7)); }},
    {7, [] { return TypedValue::Immediate(7, 77); }},
    {8, [] { return TypedValue::Immediate(8, 88); }},
    {9, [] { return TypedValue::Immediate(9, 99); }},
    {10, [] { return TypedValue::Block("blk"); }},
    {11, [] { return TypedValue::LongString(std::string("lo\0ng", 5)); }},
    {12, [] { return TypedValue::Currency(12345678); }},
    {13, [] { return TypedValue::Variant("3.5"); }},
    {14, [] { return TypedValue::Object(std::make_shared<int>(14)); }},
    {15, [] { return TypedValue::WideString(u"wide"); }},
    {16, [] { return TypedValue::Int64(std::numeric_limits<std::int64_t>::min()); }},
    {17, [] { return TypedValue::Immediate(17, 1717); }},
    {255, [] { return TypedValue::Immediate(255, 0xFFFFFFFF); }},
};

std::string Note(std::uint8_t kind) {
  return "kind " + std::to_string(kind);
}

TEST(KindFromNameTest, ExactCaseSensitiveLookup) {
  struct Case {
    std::string_view name;
    std::optional<std::uint8_t> kind;
  };
  // Lookup is exact: a different case, a trailing space, a prefix or an embedded NUL all miss.
  const Case cases[] = {
      {"I32Value", 0},   {"B63Value", 4},
      {"B64Value", 11},  {"I64Value", 16},
      {"i32value", {}},  {"I32VALUE", {}},
      {"I32Value ", {}}, {"", {}},
      {"B64", {}},       {std::string_view("I32Value\0", 9), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name));
    // 200 is a sentinel that no case expects, so a missed lookup must leave it as it was.
    std::uint8_t kind = 200;
    EXPECT_EQ(TConvToVarRec::KindFromName(c.name, kind), c.kind.has_value());
    EXPECT_EQ(kind, c.kind.value_or(200)) << "an unknown name must leave the kind unchanged";
  }
  // Every named kind is found by its own name: no two kinds share one.
  for (std::size_t named = 0; named < KindNames.size(); ++named) {
    // Kinds without a name have an empty entry and are skipped; the index into KindNames is the
    // kind itself.
    if (KindNames[named].empty()) {
      continue;
    }
    SCOPED_TRACE(named);
    std::uint8_t kind = 200;
    EXPECT_TRUE(TConvToVarRec::KindFromName(KindNames[named], kind));
    EXPECT_EQ(kind, named);
  }
}

TEST(ValueAsStringTest, TextKindsAndRefusals) {
  // Only char (2), short string (4), zero-terminated (6), long string (11) and variant (13) read
  // as text. The zero-terminated sample stops at its first NUL ("zt"), while the long string keeps
  // its embedded NUL.
  const std::optional<std::string> expected[] = {
      {}, {},    "Q", {}, "abc", {}, "zt", {}, {}, {}, {}, std::string("lo\0ng", 5),
      {}, "3.5", {},  {}, {},    {}, {}};
  static_assert(std::size(expected) == std::size(kSamples));
  for (std::size_t i = 0; i < std::size(kSamples); ++i) {
    SCOPED_TRACE(Note(kSamples[i].kind));
    const TypedValue value = kSamples[i].make();
    ASSERT_EQ(value.kind(), kSamples[i].kind);
    if (expected[i]) {
      EXPECT_EQ(ValueAsString(value), *expected[i]);
      continue;
    }
    // Every other kind must throw EVarRecException with one fixed message.
    try {
      ValueAsString(value);
      ADD_FAILURE() << "no exception";
    } catch (const EVarRecException& e) {
      EXPECT_STREQ(e.what(), "illegal type for string");
    }
  }
}

TEST(ValueAsStringTest, CharGivesTheLowByteOnly) {
  // Only the low byte of the immediate is used, so 0x12345641 gives "A", and a NUL char gives a
  // one-byte string, not an empty one.
  EXPECT_EQ(ValueAsString(TypedValue::Immediate(2, 0x12345641)), "A");
  EXPECT_EQ(ValueAsString(TypedValue::Char('\0')), std::string(1, '\0'));
}

TEST(ValueAsInt64Test, IntegersAndRefusals) {
  for (const KindSample& sample : kSamples) {
    SCOPED_TRACE(Note(sample.kind));
    const TypedValue value = sample.make();
    // Only kinds 0 and 16 read as integers; every other kind must throw a message that begins with
    // its kind number.
    if (sample.kind == 0) {
      EXPECT_EQ(ValueAsInt64(value), -7);
      continue;
    }
    if (sample.kind == 16) {
      EXPECT_EQ(ValueAsInt64(value), std::numeric_limits<std::int64_t>::min());
      continue;
    }
    try {
      ValueAsInt64(value);
      ADD_FAILURE() << "no exception";
    } catch (const EVarRecException& e) {
      EXPECT_EQ(std::string(e.what()),
                std::to_string(sample.kind) + " is illegal variant type for integer");
    }
  }
}

TEST(ValueAsInt64Test, Int32IsSignExtended) {
  struct Case {
    std::int32_t value;
    std::int64_t expected;
  };
  const Case cases[] = {{-1, -1},
                        {std::numeric_limits<std::int32_t>::min(), -2147483648LL},
                        {std::numeric_limits<std::int32_t>::max(), 2147483647LL},
                        {0, 0}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    TypedValue value;
    ValueFromInt32(c.value, value);
    EXPECT_EQ(value.kind(), 0);
    EXPECT_EQ(ValueAsInt64(value), c.expected);
  }
  // The immediate is taken as a signed 32-bit value, so 0xFFFFFFFF reads as -1.
  EXPECT_EQ(ValueAsInt64(TypedValue::Immediate(0, 0xFFFFFFFF)), -1);
}

// ValueFromString makes kind 11, so its refusal message begins with "11".
TEST(ValueAsInt64Test, LongStringMessageStartsWithEleven) {
  TypedValue value;
  ValueFromString("123", value);
  try {
    ValueAsInt64(value);
    ADD_FAILURE() << "no exception";
  } catch (const EVarRecException& e) {
    EXPECT_STREQ(e.what(), "11 is illegal variant type for integer");
  }
}

TEST(CopyValueTest, EveryKind) {
  struct Expected {
    std::uint8_t kind;        // kind of the copy; 0 when refused
    bool refused;             // "not implemented."
    std::string_view bytes;   // bytes() of the copy
    std::uint32_t immediate;  // immediate() of the copy
  };
  const std::string_view extended("\0\0\0\0\0\0\0\x80\xFF\x3F", 10);
  // 12345678 as 8 little-endian bytes: 0x00BC614E.
  const std::string_view currency("\x4E\x61\xBC\0\0\0\0\0", 8);
  // Short-string and zero-terminated copies become long strings (kind 11), and the copies of kinds
  // 9, 10 and 15 are refused. Immediate kinds copy their immediate, and kinds with bytes copy the
  // bytes.
  const Expected expected[] = {
      {0, false, "", static_cast<std::uint32_t>(-7)},
      {1, false, "", 1},
      {2, false, "", 'Q'},
      {3, false, extended, 0},
      {11, false, "abc", 0},
      {5, false, "", 0x01020304},
      {11, false, "zt", 0},
      {7, false, "", 77},
      {8, false, "", 88},
      {0, true, "", 0},
      {0, true, "", 0},
      {11, false, std::string_view("lo\0ng", 5), 0},
      {12, false, currency, 0},
      {13, false, "3.5", 0},
      {14, false, "", 0},
      {15, true, "", 0},
      {16, false, "", 0},
      {17, false, "", 1717},
      {255, false, "", 0xFFFFFFFF},
  };
  static_assert(std::size(expected) == std::size(kSamples));
  for (std::size_t i = 0; i < std::size(kSamples); ++i) {
    SCOPED_TRACE(Note(kSamples[i].kind));
    const TypedValue source = kSamples[i].make();
    TypedValue dest;
    ValueFromInt64(42, dest);  // a destination that owns a cell, released by the copy
    if (expected[i].refused) {
      try {
        CopyValue(source, dest);
        ADD_FAILURE() << "no exception";
      } catch (const EVarRecException& e) {
        EXPECT_STREQ(e.what(), "not implemented.");
      }
      // A refused copy has already cleared the destination, so its old Int64 cell is gone and it
      // reads as kind 0 with immediate 0.
      EXPECT_EQ(dest.kind(), 0) << "a refused copy leaves the destination cleared";
      EXPECT_EQ(dest.immediate(), 0u);
      continue;
    }
    CopyValue(source, dest);
    EXPECT_EQ(dest.kind(), expected[i].kind);
    EXPECT_EQ(dest.bytes(), expected[i].bytes);
    EXPECT_EQ(dest.immediate(), expected[i].immediate);
    // The Int64 value is held neither in bytes() nor in immediate(), which the table expects empty
    // and 0, so it is checked through ValueAsInt64.
    if (source.kind() == 16) {
      EXPECT_EQ(ValueAsInt64(dest), std::numeric_limits<std::int64_t>::min());
    }
  }
}

TEST(CopyValueTest, ShortStringBecomesLongStringNamedB64Value) {
  TypedValue source = TypedValue::ShortString("abc");
  TypedValue dest;
  CopyValue(source, dest);
  EXPECT_EQ(dest.kind(), 11);
  EXPECT_EQ(KindNames[dest.kind()], "B64Value");
  EXPECT_EQ(ValueAsString(dest), "abc");
}

TEST(CopyValueTest, OwnedBlocksAreDuplicatedAndSharedKindsShared) {
  // Extended, currency, variant and short-string copies must get a buffer of their own.
  const TypedValue owned[] = {MakeExtended(), TypedValue::Currency(5), TypedValue::Variant("v"),
                              TypedValue::ShortString("s")};
  for (const TypedValue& source : owned) {
    SCOPED_TRACE(Note(source.kind()));
    TypedValue dest;
    CopyValue(source, dest);
    EXPECT_NE(dest.bytes().data(), source.bytes().data());
  }

  TypedValue text;
  ValueFromString("shared bytes", text);
  TypedValue text_copy;
  CopyValue(text, text_copy);
  // A long-string copy shares the source's byte buffer instead.
  EXPECT_EQ(text_copy.bytes().data(), text.bytes().data());

  auto object = std::make_shared<int>(1);
  TypedValue holder = TypedValue::Object(object);
  {
    TypedValue object_copy;
    CopyValue(holder, object_copy);
    EXPECT_EQ(object_copy.object(), holder.object());
    // Three owners: the local pointer, holder and the copy; leaving the block destroys the copy.
    EXPECT_EQ(object.use_count(), 3);
  }
  EXPECT_EQ(object.use_count(), 2) << "discarding the copy drops its share";
}

TEST(CopyValueTest, SelfCopy) {
  // The destination is cleared before the copy; copying a value onto itself must still read
  // the source intact rather than the released bytes.
  TypedValue short_string = TypedValue::ShortString("self");
  // Copying a short string onto itself still turns it into a long string.
  CopyValue(short_string, short_string);
  EXPECT_EQ(short_string.kind(), 11);
  EXPECT_EQ(ValueAsString(short_string), "self");

  TypedValue cell = TypedValue::Int64(-5);
  CopyValue(cell, cell);
  EXPECT_EQ(cell.kind(), 16);
  EXPECT_EQ(ValueAsInt64(cell), -5);

  TypedValue text = TypedValue::LongString("long");
  CopyValue(text, text);
  EXPECT_EQ(ValueAsString(text), "long");

  TypedValue block = TypedValue::Block("b");
  // A refused self-copy has cleared the value first, so the block is lost and the value ends as
  // kind 0.
  EXPECT_THROW(CopyValue(block, block), EVarRecException);
  EXPECT_EQ(block.kind(), 0);
}

TEST(CopyValueTest, RefusedCopyDropsTheDestinationsShare) {
  TypedValue original = TypedValue::LongString("kept");
  TypedValue dest;
  CopyValue(original, dest);
  // dest shared "kept" with original. After the refused copy dest is still kind 11 but reads
  // empty, while original still reads "kept", so the clear dropped only dest's share.
  EXPECT_THROW(CopyValue(TypedValue::WideString(u"w"), dest), EVarRecException);
  EXPECT_EQ(dest.kind(), 11);
  EXPECT_EQ(ValueAsString(dest), "");
  EXPECT_EQ(ValueAsString(original), "kept");
}

TEST(ClearValueTest, EveryKind) {
  struct Expected {
    std::uint8_t kind;
    std::uint32_t immediate;
  };
  // Kinds 3, 4, 6, 10, 12, 13 and 16 drop to kind 0 with immediate 0. Long string, object and wide
  // string keep their kind but lose their data, and immediate kinds are left unchanged.
  const Expected expected[] = {
      {0, static_cast<std::uint32_t>(-7)},  // 0: nothing to release
      {1, 1},
      {2, 'Q'},
      {0, 0},
      {0, 0},
      {5, 0x01020304},
      {0, 0},
      {7, 77},
      {8, 88},
      {9, 99},
      {0, 0},
      {11, 0},
      {0, 0},
      {0, 0},
      {14, 0},
      {15, 0},
      {0, 0},
      {17, 1717},
      {255, 0xFFFFFFFF},
  };
  static_assert(std::size(expected) == std::size(kSamples));
  for (std::size_t i = 0; i < std::size(kSamples); ++i) {
    SCOPED_TRACE(Note(kSamples[i].kind));
    TypedValue value = kSamples[i].make();
    ClearValue(value);
    EXPECT_EQ(value.kind(), expected[i].kind);
    EXPECT_EQ(value.immediate(), expected[i].immediate);
    EXPECT_EQ(value.bytes(), "");
    EXPECT_EQ(value.object(), nullptr);
    EXPECT_EQ(value.wide_text(), u"");
    ClearValue(value);  // clearing twice releases nothing twice
    EXPECT_EQ(value.kind(), expected[i].kind);
  }
}

TEST(ClearValueTest, ClearedLongStringReadsEmpty) {
  TypedValue value = TypedValue::LongString("x");
  ClearValue(value);
  // A cleared long string stays kind 11 and reads as empty text rather than throwing.
  EXPECT_EQ(ValueAsString(value), "");
}

TEST(ClearValueTest, ReleasesTheSharedObject) {
  auto object = std::make_shared<int>(1);
  TypedValue value = TypedValue::Object(object);
  ClearValue(value);
  // After the clear only the test's own pointer holds the object.
  EXPECT_EQ(object.use_count(), 1);
}

TEST(ValueFromStringTest, HoldsItsOwnBytes) {
  std::string text = "caller";
  TypedValue value;
  ValueFromString(text, value);
  // Changing the caller's string afterwards must not reach the value.
  text.assign("changed and longer than before");
  EXPECT_EQ(value.kind(), 11);
  EXPECT_EQ(ValueAsString(value), "caller");
}

TEST(ValueFromStringTest, EmptyStringCopiesToEmptyLongString) {
  TypedValue transient;
  ValueFromString("", transient);
  TypedValue dest = TypedValue::ShortString("old");
  // Copying an empty long string over a short string must give an empty long string.
  CopyValue(transient, dest);
  EXPECT_EQ(dest.kind(), 11);
  EXPECT_EQ(ValueAsString(dest), "");
}

TEST(ValueFromTest, MakersReplaceEveryKindWithoutLeaking) {
  // Run under the leak checker: each maker overwrites a value of every kind.
  for (const KindSample& sample : kSamples) {
    SCOPED_TRACE(Note(sample.kind));
    TypedValue value = sample.make();
    // Each maker must release whatever the previous kind held; the value is made again before each
    // maker, so each maker starts from the sample's kind.
    ValueFromInt64(1, value);
    EXPECT_EQ(ValueAsInt64(value), 1);
    value = sample.make();
    ValueFromInt32(2, value);
    EXPECT_EQ(ValueAsInt64(value), 2);
    value = sample.make();
    ValueFromString("3", value);
    EXPECT_EQ(ValueAsString(value), "3");
  }
}

TEST(TypedValueTest, ImmediateRefusesReferenceKinds) {
  // These kinds keep their data outside the immediate, so Immediate must throw for them.
  for (const std::uint8_t kind : {3, 4, 6, 10, 11, 12, 13, 14, 15, 16}) {
    SCOPED_TRACE(Note(kind));
    EXPECT_THROW(TypedValue::Immediate(kind, 0), std::invalid_argument);
  }
}

TEST(TypedValueTest, MakersCutShortAndZeroTerminatedStrings) {
  // A short string keeps at most 255 bytes; a zero-terminated string stops at its first NUL or
  // runs to the end.
  EXPECT_EQ(TypedValue::ShortString(std::string(300, 'x')).bytes().size(), 255u);
  EXPECT_EQ(TypedValue::ZeroTerminated(std::string_view("ab\0cd", 5)).bytes(), "ab");
  EXPECT_EQ(TypedValue::ZeroTerminated("no zero").bytes(), "no zero");
}

TEST(TArrayOfConstTest, NewSlotsAreKindZeroAndShrinkingReleases) {
  TArrayOfConst list;
  list.SetLength(2);
  ValueFromString("first", list[0]);
  auto object = std::make_shared<int>(0);
  list[1] = TypedValue::Object(object);
  // Growing keeps existing slots and fills the new ones with kind 0 values that read as 0.
  list.SetLength(4);
  EXPECT_EQ(list.Length(), 4u);
  EXPECT_EQ(ValueAsString(list[0]), "first");
  for (const std::size_t i : {2u, 3u}) {
    EXPECT_EQ(list[i].kind(), 0);
    EXPECT_EQ(ValueAsInt64(list[i]), 0);
  }
  // Shrinking to one slot destroys slot 1 and its share of the object, leaving use_count 1;
  // indexing past Length throws.
  list.SetLength(1);
  EXPECT_EQ(object.use_count(), 1);
  EXPECT_THROW(list[1], std::out_of_range);
}

}  // namespace
}  // namespace cardsrv::cards
