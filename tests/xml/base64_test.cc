#include "xml/base64.h"

#include <gtest/gtest.h>

#include <string>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

using namespace std::string_literals;

struct EncodeCase {
  const char* note;
  std::string bytes;
  size_t line_length;
  std::string text;
};

TEST(XmlBase64Test, EncodesWithLineBreaks) {
  const EncodeCase cases[] = {
      {"empty", "", 0, ""},
      {"empty with line length", "", 8, ""},
      {"one byte", "f", 0, "Zg=="},
      {"two bytes", "fo", 0, "Zm8="},
      {"three bytes", "foo", 0, "Zm9v"},
      {"four bytes", "foob", 0, "Zm9vYg=="},
      {"five bytes", "fooba", 0, "Zm9vYmE="},
      {"six bytes", "foobar", 0, "Zm9vYmFy"},
      {"zero and 0xFF bytes", "\x00\xff\x00"s, 0, "AP8A"},
      {"line length 3 gives no breaks", "\x01\x02\x03", 3, "AQID"},
      {"line length 4 breaks after every group, the last one included", "\x00\x01\x02\x03"s, 4,
       "AAEC\r\nAw==\r\n"},
      {"line length 5 is cut to 4", "foobar", 5, "Zm9v\r\nYmFy\r\n"},
      {"line length 7 is cut to 4", "fooba", 7, "Zm9v\r\nYmE=\r\n"},
      {"text ending exactly at a line end", "foobar", 8, "Zm9vYmFy\r\n"},
      {"text ending inside a line", "fooba", 12, "Zm9vYmE="},
      {"30 bytes, line length 30: break after 28", std::string(30, '\0'), 30,
       std::string(28, 'A') + "\r\n" + std::string(12, 'A')},
      {"60 bytes, line length 60: break after 60", std::string(60, '\0'), 60,
       std::string(60, 'A') + "\r\n" + std::string(20, 'A')},
  };
  for (const EncodeCase& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Base64Encode(c.bytes, c.line_length), c.text);
    EXPECT_EQ(Base64EncodedSize(c.bytes.size(), c.line_length), c.text.size());
  }
}

TEST(XmlBase64Test, EncodesEveryBitPosition) {
  // Single-bit bytes land in each of the four six-bit positions of a group.
  EXPECT_EQ(Base64Encode("\x80\x00\x00"s), "gAAA");
  EXPECT_EQ(Base64Encode("\x00\x08\x00"s), "AAgA");
  EXPECT_EQ(Base64Encode("\x00\x00\x40"s), "AABA");
  EXPECT_EQ(Base64Encode("\x00\x00\x01"s), "AAAB");
  EXPECT_EQ(Base64Encode("\xfb\xff\xbf"), "+/+/");
}

struct DecodeCase {
  const char* note;
  std::string text;
  std::string bytes;
};

TEST(XmlBase64Test, DecodesAfterRemovingBlanks) {
  const DecodeCase cases[] = {
      {"empty", "", ""},
      {"only blanks", " \t\r\n", ""},
      {"no padding", "Zm9vYmFy", "foobar"},
      {"one padding character", "Zm9vYmE=", "fooba"},
      {"two padding characters", "Zm9vYg==", "foob"},
      {"the line-broken form", "AAEC\r\nAw==\r\n", "\x00\x01\x02\x03"s},
      {"blanks everywhere, inside the padding too", " Zm\t9v\nYg= =\r\n", "foob"},
      {"control bytes count as blanks", "\x01Zm9v\x1f", "foo"},
      {"every bit set", "+/+/", "\xfb\xff\xbf"},
      // "=" in the third place ends the group: the fourth character is never looked at.
      {"third-place padding ignores the fourth character", "QQ=x", "A"},
  };
  for (const DecodeCase& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
}

TEST(XmlBase64Test, RejectsMalformedText) {
  const char* const cases[] = {
      "Q",         // 1 to 3 characters
      "QQ",        //
      "QQ=",       //
      " Q Q Q ",   // three once the blanks are gone
      "QUJDR",     // an incomplete last group
      "QUJDRA",    //
      "QUJDRA=",   //
      "QU*D",      // outside the alphabet
      "QUJ-",      // URL-safe alphabet is not accepted
      "QUJ_",      //
      "QUJ\x80",   // bytes above 127
      "=QUJ",      // "=" where a value is needed
      "Q=JD",      //
      "====",      //
      "QUJDQ===",  //
      "QQ==QUJD",  // a padded group that is not the last one
      "QUI=QUJD",  //
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    try {
      Base64Decode(text);
      ADD_FAILURE() << "no exception";
    } catch (const XmlException& e) {
      EXPECT_STREQ(e.what(), "Bad Base64 format");
    }
  }
}

TEST(XmlBase64Test, RoundTripsEveryByteValueAtEveryLineLength) {
  std::string bytes;
  for (int i = 0; i < 256; ++i) {
    bytes += static_cast<char>(i);
  }
  for (size_t size : {0u, 1u, 2u, 3u, 4u, 5u, 30u, 60u, 255u, 256u}) {
    for (size_t line_length : {0u, 3u, 4u, 7u, 8u, 76u, 255u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, line length " << line_length);
      const std::string part = bytes.substr(0, size);
      EXPECT_EQ(Base64Decode(Base64Encode(part, line_length)), part);
    }
  }
}

}  // namespace
}  // namespace cardsrv::xml
