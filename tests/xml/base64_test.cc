#include "xml/base64.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <random>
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

// A byte-at-a-time encoder to hold the fast one to: lines of L = N & ~3 characters, each
// followed by CR LF, also the last one when it is full.
std::string SimpleEncode(const std::string& bytes, size_t line_length) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string chars;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    uint32_t v = static_cast<uint32_t>(static_cast<unsigned char>(bytes[i])) << 16;
    if (i + 1 < bytes.size())
      v |= static_cast<uint32_t>(static_cast<unsigned char>(bytes[i + 1])) << 8;
    if (i + 2 < bytes.size())
      v |= static_cast<unsigned char>(bytes[i + 2]);
    chars += kAlphabet[v >> 18];
    chars += kAlphabet[(v >> 12) & 63];
    chars += i + 1 < bytes.size() ? kAlphabet[(v >> 6) & 63] : '=';
    chars += i + 2 < bytes.size() ? kAlphabet[v & 63] : '=';
  }
  if (line_length <= 3) {
    return chars;
  }
  const size_t l = line_length & ~size_t{3};
  std::string text;
  for (size_t i = 0; i < chars.size(); i += l) {
    text += chars.substr(i, l);
    if (i + l <= chars.size()) {
      text += "\r\n";
    }
  }
  return text;
}

std::string RandomBytes(size_t size, uint32_t seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (char& c : bytes) {
    c = static_cast<char>(random() & 0xFF);
  }
  return bytes;
}

// The coders work through a 4 KiB buffer: sizes and line lengths on both sides of its edges,
// lines longer than it, and a line as long as the whole text.
TEST(XmlBase64Test, LongTextsMatchTheSimpleEncoderAndDecodeBack) {
  for (size_t size : {3069u, 3072u, 3073u, 3074u, 4095u, 4096u, 4097u, 6143u, 12289u, 100000u}) {
    const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size));
    for (size_t line_length : {0u, 4u, 76u, 77u, 1000u, 4092u, 4096u, 4100u, 5464u}) {
      SCOPED_TRACE(testing::Message() << size << " bytes, line length " << line_length);
      const std::string text = Base64Encode(bytes, line_length);
      ASSERT_EQ(text, SimpleEncode(bytes, line_length));
      EXPECT_EQ(Base64Decode(text), bytes);
    }
    SCOPED_TRACE(testing::Message() << size << " bytes, one line");
    EXPECT_EQ(Base64Encode(bytes, size), SimpleEncode(bytes, size));
  }
}

// Blanks may stand anywhere, also inside groups and between "=" signs; any other byte outside
// the alphabet, or "=" before the last group, is refused wherever it stands.
TEST(XmlBase64Test, BlanksAnywhereAreSkippedAndStrayBytesAnywhereRefused) {
  std::mt19937 random(5);
  for (size_t size : {1u, 2u, 3u, 50u, 3000u, 10000u}) {
    const std::string bytes = RandomBytes(size, static_cast<uint32_t>(size) + 1);
    const std::string lines = Base64Encode(bytes, 76);
    for (int round = 0; round < 20; ++round) {
      SCOPED_TRACE(testing::Message() << size << " bytes, round " << round);
      std::string blanked;
      for (const char c : lines) {
        while (random() % 8 == 0) {
          blanked += " \t\r\n\x01"[random() % 5];
        }
        blanked += c;
      }
      EXPECT_EQ(Base64Decode(blanked), bytes);

      const std::string compact = Base64Encode(bytes);
      const size_t last_group = compact.size() - 4;
      std::string stray = lines;
      const size_t at = random() % (stray.size() + 1);
      stray.insert(at, 1, "*-_.\x80"[random() % 5]);
      EXPECT_THROW(Base64Decode(stray), XmlException) << "stray byte at " << at;
      if (last_group > 0) {
        std::string early = compact;
        early[random() % last_group] = '=';
        EXPECT_THROW(Base64Decode(early), XmlException) << early;
      }
    }
  }
}

TEST(XmlBase64Test, DecodesCrLfLinesAndRefusesBadPaddingAcrossThem) {
  const DecodeCase good[] = {
      {"padding split by a line break", "QUJD\r\nQQ\r\n==\r\n", "ABCA"},
      {"blanks inside a group", "Q U\tJ\rD\nQ Q = =", "ABCA"},
      {"third-place padding at a line end", "QUJD\r\nQQ=\r\nx", "ABCA"},
  };
  for (const DecodeCase& c : good) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Base64Decode(c.text), c.bytes);
  }
  const char* const bad[] = {
      "QQ==\r\nQUJD",      // a padded group before a line break and another group
      "QUJD\r\nQQ=",       // the last group three characters long
      "QUJDQ\r\n===",      // "=" in the second place
      "QUJD\r\nQ===\r\n",  //
      "QUJD\r\n=QQ=",      // "=" in the first place
      "QUJ\r\nDQUJ",       // seven characters
  };
  for (const char* text : bad) {
    SCOPED_TRACE(text);
    EXPECT_THROW(Base64Decode(text), XmlException);
  }
}

}  // namespace
}  // namespace cardsrv::xml
