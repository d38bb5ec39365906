// The shared helpers of base/: integer syntax, ASCII case folding, UTF-8, little-endian bytes
// and the lenient Base64 decode. Expected values are worked out by hand or taken from the RFC
// examples; the strict Base64 decode is tested with the XML library that reports its errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <string>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/little_endian.h"
#include "base/number_text.h"
#include "base/utf8.h"

namespace cardsrv {
namespace {

using number_text::ParseDecimal;
using number_text::ParseIntegerSyntax;

// ParseDecimal takes at most one sign and then decimal digits only. Blanks, a second sign,
// trailing letters and a 0x prefix all give nullopt, and so does text with no digits.
TEST(ParseDecimalTest, Table) {
  EXPECT_EQ(ParseDecimal<std::int64_t>("7"), 7);
  EXPECT_EQ(ParseDecimal<std::int64_t>("-1"), -1);
  EXPECT_EQ(ParseDecimal<std::int64_t>("+5"), 5);
  EXPECT_EQ(ParseDecimal<std::int64_t>("9223372036854775807"), INT64_MAX);
  EXPECT_EQ(ParseDecimal<std::int64_t>("-9223372036854775808"), INT64_MIN);
  // One past INT64_MAX is rejected, yet the same digits with a minus sign (INT64_MIN above) are
  // accepted, so the range check depends on the sign. The int32 pair below shows the same at
  // 2147483648.
  EXPECT_EQ(ParseDecimal<std::int64_t>("9223372036854775808"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int64_t>(""), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int64_t>("-"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int64_t>("+-1"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int64_t>("1x"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int64_t>(" 1"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int64_t>("0x10"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int32_t>("2147483648"), std::nullopt);
  EXPECT_EQ(ParseDecimal<std::int32_t>("-2147483648"), INT32_MIN);
}

// ParseIntegerSyntax also reads hexadecimal after "$", "x", "X", "0x" or "0X". Hex digits give the
// bit pattern of the type's width, not a range-checked magnitude: "0XFFFFFFFF" fills 32 bits and
// reads as -1 in int32, and "-$FFFFFFFF" negates that -1 to 1. Decimal text keeps its range check,
// and blanks on either side are refused.
TEST(ParseIntegerSyntaxTest, Table) {
  struct Case {
    const char* text;
    std::optional<std::int32_t> value;
  };
  // "$100000000" has nine significant hex digits, 33 bits, one more than int32 holds, so it fails
  // even though its low 32 bits are zero. A prefix with no digits after it fails too.
  const Case cases[] = {
      {"42", 42},
      {"-42", -42},
      {"+42", 42},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", std::nullopt},
      {"$10", 16},
      {"x1f", 31},
      {"X1F", 31},
      {"0x7FFFFFFF", INT32_MAX},
      {"0XFFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$0000000010", 16},  // leading zeros do not count against the width
      {"$100000000", std::nullopt},
      {"$", std::nullopt},
      {"0x", std::nullopt},
      {"$1G", std::nullopt},
      {"", std::nullopt},
      {"-", std::nullopt},
      {" 1", std::nullopt},
      {"1 ", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseIntegerSyntax<std::int32_t>(c.text), c.value);
  }
  // At 64 bits, sixteen F digits fill the width and give -1, while decimal 9223372036854775808
  // still overflows.
  EXPECT_EQ(ParseIntegerSyntax<std::int64_t>("$FFFFFFFFFFFFFFFF"), -1);
  EXPECT_EQ(ParseIntegerSyntax<std::int64_t>("-9223372036854775808"), INT64_MIN);
  EXPECT_EQ(ParseIntegerSyntax<std::int64_t>("9223372036854775808"), std::nullopt);
}

TEST(AsciiTest, CaseFoldingTouchesOnlyLetters) {
  EXPECT_TRUE(ascii::EqualsIgnoringCase("Content-Length", "content-LENGTH"));
  EXPECT_FALSE(ascii::EqualsIgnoringCase("@", "`"));  // 0x40 and 0x60 are no letters
  // Bytes above 0x7F are not folded. C9 and E9 differ by 0x20 as a case pair would, yet they
  // compare unequal, and ToUpper below leaves E9 alone while raising the letters around it.
  EXPECT_FALSE(ascii::EqualsIgnoringCase("\xC9", "\xE9"));
  EXPECT_TRUE(ascii::EndsWithIgnoringCase("image/SVG+XML", "+xml"));
  // A suffix longer than the whole text gives false.
  EXPECT_FALSE(ascii::EndsWithIgnoringCase("ml", "+xml"));
  EXPECT_TRUE(ascii::ContainsIgnoringCase("gzip, Chunked", "chunked"));
  // A needle longer than the text is not found, even when the text is its beginning.
  EXPECT_FALSE(ascii::ContainsIgnoringCase("chunk", "chunked"));
  EXPECT_EQ(ascii::ToUpper("get-\xE9z"), "GET-\xE9Z");
}

// Each code point sits at an edge of a UTF-8 length. 0x7F and 0x80 split one and two bytes, 0x7FF
// and 0x800 split two and three, and 0xFFFF and 0x10000 split three and four. 0x10FFFF is the
// highest code point.
TEST(Utf8Test, EveryLength) {
  const struct {
    std::uint32_t code_point;
    const char* bytes;
  } cases[] = {{0x41, "A"},
               {0x7F, "\x7F"},
               {0x80, "\xC2\x80"},
               {0x7FF, "\xDF\xBF"},
               {0x800, "\xE0\xA0\x80"},
               {0xFFFF, "\xEF\xBF\xBF"},
               {0x10000, "\xF0\x90\x80\x80"},
               {0x10FFFF, "\xF4\x8F\xBF\xBF"}};
  for (const auto& c : cases) {
    // The leading "x" checks that Append adds to what the string already holds instead of
    // replacing it.
    std::string out = "x";
    utf8::Append(c.code_point, out);
    EXPECT_EQ(out, std::string("x") + c.bytes) << c.code_point;
  }
}

TEST(LittleEndianTest, LowestByteFirst) {
  char bytes[8] = {};
  // In two's complement, -2 is FE FF FF FF, lowest byte first. Reading only two of those bytes as
  // uint16 gives 0xFFFE, so a narrower load takes the low-order end.
  StoreLE<std::int32_t>(bytes, -2);
  EXPECT_EQ(std::string(bytes, 4), std::string("\xFE\xFF\xFF\xFF", 4));
  EXPECT_EQ(LoadLE<std::int32_t>(bytes), -2);
  EXPECT_EQ(LoadLE<std::uint16_t>(bytes), 0xFFFE);
  StoreLE<std::uint64_t>(bytes, 0x0102030405060708ULL);
  EXPECT_EQ(std::string(bytes, 8), "\x08\x07\x06\x05\x04\x03\x02\x01");
  EXPECT_EQ(LoadLE<std::uint64_t>(bytes), 0x0102030405060708ULL);
  std::string out;
  // AppendLE grows the string by the type's width, two bytes for int16, lowest first.
  AppendLE<std::int16_t>(out, 0x1234);
  EXPECT_EQ(out, "\x34\x12");
}

TEST(Base64LenientDecodeTest, RfcVectors) {
  const auto decode = [](std::string_view text) {
    return Base64Decode(text, TBase64Strictness::kLenient);
  };
  EXPECT_EQ(decode(""), "");
  // One and two output bytes come with two and one "=" of padding. "+/8=" below uses both of the
  // alphabet's non-letter characters.
  EXPECT_EQ(decode("Zg=="), "f");
  EXPECT_EQ(decode("Zm8="), "fo");
  EXPECT_EQ(decode("Zm9v"), "foo");
  EXPECT_EQ(decode("Zm9vYmFy"), "foobar");
  EXPECT_EQ(decode("QWxhZGRpbjpvcGVuIHNlc2FtZQ=="), "Aladdin:open sesame");
  EXPECT_EQ(decode("+/8="), "\xFB\xFF");
  // Decoding stops at a byte outside the alphabet.
  EXPECT_EQ(decode("Zm9v!YmFy"), "foo");
  // Blanks, tabs, CRs and LFs are skipped; other control bytes end the text.
  EXPECT_EQ(decode(" Zm\t9v\r\nYmFy"), "foobar");
  EXPECT_EQ(decode("Zm9v\x01YmFy"), "foo");
  // A trailing single character gives no byte.
  EXPECT_EQ(decode("Zm9vY"), "foo");
}

}  // namespace
}  // namespace cardsrv
