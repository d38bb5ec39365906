// Request documents against the server's examples, response documents from the recorded
// replies, hex, image replies and the JSON and terminal escapes.
#include "decode/decode.h"

#include <gtest/gtest.h>

#include <string>

#include "cards/typed_value.h"
#include "rpc/endpoint_internal.h"
#include "support/files.h"
#include "xml/xml.h"

namespace cardsrv::decode {
namespace {

using cardsrv::testing::Source;

// Line ends as LF and no line end at the very end, so CR LF and LF files compare.
std::string Lines(std::string text) {
  std::string out;
  for (char c : text) {
    if (c != '\r') {
      out += c;
    }
  }
  // Every trailing LF goes, so a file ending in several line ends still compares equal.
  while (!out.empty() && out.back() == '\n') {
    out.pop_back();
  }
  return out;
}

// The builders' output must match the example files byte for byte apart from line ends; the
// single-byte blocks are codes 2, 26 (0x1a) and 61 (0x3d), and transex is code 194 (0xc2) followed
// by eight zero bytes.
TEST(RequestDocuments, MatchTheServersExamples) {
  struct Case {
    const char* file;
    std::string document;
  };
  const Case cases[] = {
      {"examples/getmaxprotocol.xml", BuildProtocolRequest()},
      {"examples/setprot.xml", BuildCardCommandRequest(std::string("\x02", 1))},
      {"examples/onecard.xml", BuildCardCommandRequest(OneCardBlock(8002))},
      {"examples/getimage.xml", BuildCardCommandRequest(std::string("\x1a", 1))},
      {"examples/accdl.xml", BuildCardCommandRequest(std::string("\x3d", 1))},
      {"examples/transex.xml", BuildCardCommandRequest(std::string("\xc2\0\0\0\0\0\0\0\0", 9))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string example = Source(c.file);
    // Stops before comparing, so an empty example file is reported as such rather than as a long
    // mismatch.
    ASSERT_FALSE(example.empty());
    EXPECT_EQ(Lines(c.document), Lines(example));
  }
}

TEST(RequestDocuments, TheServerReadsTheBlockBack) {
  // A block long enough for the encoder to have broken lines, had it been asked to.
  std::string block;
  // Since 7 and 256 share no factor, i * 7 truncated to a byte takes every byte value once over
  // the first 256 steps.
  for (int i = 0; i < 300; ++i) {
    block += static_cast<char>(i * 7);
  }
  const auto document = xml::LoadDocumentFromStream(BuildCardCommandRequest(block));
  cards::TArrayOfConst params;
  std::string procname;
  // The server's own reader parses the built document, so the test shows the server accepts the
  // encoding, not only that it matches the examples; procname and params are filled as
  // out-parameters.
  rpc::ReadRequestDocument(*document, params, procname);
  EXPECT_EQ(procname, "pdsanyoperation");
  ASSERT_EQ(params.size(), 2u);
  EXPECT_EQ(cards::ValueAsString(params[0]), block);
  EXPECT_EQ(cards::ValueAsString(params[1]), "");
}

TEST(RequestDocuments, OneCardBlockCarriesTheNumberLittleEndian) {
  // Code byte 5, then the number as eight little-endian bytes, 8002 = 0x1F42 giving 42 1F and six
  // zeros, then seven zero bytes to make 16; -2 in two's complement gives FE and seven FF.
  EXPECT_EQ(OneCardBlock(8002), std::string("\x05\x42\x1f\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(OneCardBlock(-2),
            std::string("\x05\xfe\xff\xff\xff\xff\xff\xff\xff\0\0\0\0\0\0\0", 16));
  EXPECT_EQ(OneCardBlock(0x0102030405060708),
            std::string("\x05\x08\x07\x06\x05\x04\x03\x02\x01\0\0\0\0\0\0\0", 16));
}

// Digits come in pairs, and blanks may fall anywhere, even inside a pair; any other character, a
// 0x prefix or an odd count of digits gives nullopt, while empty text gives an empty string.
TEST(Hex, ParsesPairsWithBlanksAnywhere) {
  struct Case {
    const char* text;
    std::optional<std::string> bytes;
  };
  const Case cases[] = {
      {"", std::string()},
      {"05", std::string("\x05")},
      {"0a 1B", std::string("\x0a\x1b")},
      {" 0 5 ", std::string("\x05")},
      {"\t05\r\n06\n", std::string("\x05\x06")},
      {"c2000000", std::string("\xc2\0\0\0", 4)},
      {"5", std::nullopt},
      {"0g", std::nullopt},
      {"05,06", std::nullopt},
      {"0x05", std::nullopt},
      {"05 6", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParseHex(c.text), c.bytes);
  }
}

TEST(Hex, LinesOfSixteenReadBack) {
  std::string all;
  for (int i = 0; i < 256; ++i) {
    all += static_cast<char>(i);
  }
  const std::string lines = FormatHexLines(all);
  // Upper-case pairs, sixteen to a line separated by spaces, each line ending in LF: 256 bytes
  // make 16 lines, and 17 bytes make one full line and a line of one.
  EXPECT_TRUE(lines.starts_with("00 01 02 03 04 05 06 07 08 09 0A 0B 0C 0D 0E 0F\n10 11 "));
  EXPECT_TRUE(lines.ends_with("FE FF\n"));
  EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 16);
  // ParseHex reads the formatted lines back because it skips the spaces and line ends.
  EXPECT_EQ(ParseHex(lines), all);
  EXPECT_EQ(FormatHexLines(std::string(17, '\x11')),
            "11 11 11 11 11 11 11 11 11 11 11 11 11 11 11 11\n11\n");
  EXPECT_EQ(FormatHexLines(""), "");
  EXPECT_EQ(HexDigits(std::string("\x00\xab\x7f", 3)), "00ab7f");
}

// Returns the one byte block of a recorded reply, or an empty string after recording a failure, so
// the calling test goes on when the reply has another shape.
std::string ReplyBlock(const std::string& response_file) {
  const auto values = ReadResponseDocument(Source(response_file));
  EXPECT_EQ(values.size(), 1u);
  if (values.size() != 1 || values[0].kind != ReplyValue::Kind::kBytes) {
    ADD_FAILURE() << "not one byte block";
    return {};
  }
  return values[0].bytes;
}

TEST(ResponseDocuments, RecordedRepliesOfEveryCommand) {
  const auto protocol =
      ReadResponseDocument(Source("tests/data/responses/getmaxprotocol.response.xml"));
  ASSERT_EQ(protocol.size(), 4u);
  const std::int64_t expected[] = {-1408093098, 30, 42, 0};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(protocol[i].kind, ReplyValue::Kind::kInteger);
    EXPECT_EQ(protocol[i].integer, expected[i]);
  }
  EXPECT_EQ(ReplyBlock("tests/data/responses/setprot.response.xml"), std::string(1, '\0'));
  EXPECT_EQ(ReplyBlock("tests/data/responses/accdl.response.xml"), std::string(11, '\0'));
  EXPECT_EQ(ReplyBlock("tests/data/responses/getimage.response.xml"), std::string(5, '\0'));
  EXPECT_EQ(ReplyBlock("tests/data/responses/transex.response.xml"), std::string(1, '\0'));
  const std::string card = ReplyBlock("tests/data/responses/onecard.response.xml");
  ASSERT_EQ(card.size(), 839u);
  // The block is status 0 and then the record, which starts with byte 9 and the nine characters of
  // the name.
  EXPECT_EQ(card.substr(0, 11), std::string("\0\x09Test 8002", 11));
  // The record is decoded from after the status byte; its payload unpacks to the same 687 bytes
  // the call test checks.
  EXPECT_EQ(DecodeCardRecord(card.substr(1)).payload->unpacked.size(), 687u);
}

// Results are placed by their id attribute, not by document order; an empty B64Value gives an
// empty block, and an empty VariableParams gives no results at all.
TEST(ResponseDocuments, ResultsComeInIdOrder) {
  const auto values = ReadResponseDocument(
      "<ZBRPCRSP><VariableParams><I64Value id=\"2\">-9000000000</I64Value>"
      "<B64Value id=\"0\">YWJj</B64Value><I32Value id=\"1\">7</I32Value>"
      "<B64Value id=\"3\"/></VariableParams></ZBRPCRSP>");
  ASSERT_EQ(values.size(), 4u);
  EXPECT_EQ(values[0].bytes, "abc");
  EXPECT_EQ(values[1].integer, 7);
  EXPECT_EQ(values[2].integer, -9000000000);
  EXPECT_EQ(values[3].kind, ReplyValue::Kind::kBytes);
  EXPECT_EQ(values[3].bytes, "");
  EXPECT_TRUE(ReadResponseDocument("<ZBRPCRSP><VariableParams/></ZBRPCRSP>").empty());
}

// Each body throws ReplyError: no XML, a wrong root, no VariableParams, bad base64, an integer
// that is not a number, an unknown kind, a missing id, or text in place of elements.
TEST(ResponseDocuments, UnusableDocumentsFail) {
  const char* cases[] = {
      "",
      "Stream read error",
      "<other/>",
      "<ZBRPCRSP/>",
      "<ZBRPCRSP><VariableParams><B64Value id=\"0\">@@@@</B64Value></VariableParams></ZBRPCRSP>",
      "<ZBRPCRSP><VariableParams><I32Value id=\"0\">x</I32Value></VariableParams></ZBRPCRSP>",
      "<ZBRPCRSP><VariableParams><Other id=\"0\">1</Other></VariableParams></ZBRPCRSP>",
      "<ZBRPCRSP><VariableParams><I32Value>1</I32Value></VariableParams></ZBRPCRSP>",
      "<ZBRPCRSP><VariableParams>text</VariableParams></ZBRPCRSP>",
  };
  for (const char* body : cases) {
    SCOPED_TRACE(body);
    EXPECT_THROW(ReadResponseDocument(body), ReplyError);
  }
}

// An image reply is a status byte, a four-byte little-endian length and exactly that many bytes;
// length zero with no bytes is accepted, while fewer than five bytes, a mismatch either way or a
// negative length throw.
TEST(ImageReplies, LengthMustMatchTheBytes) {
  EXPECT_EQ(DecodeImageReply(std::string(5, '\0')).image, "");
  EXPECT_EQ(DecodeImageReply(std::string("\0\x03\0\0\0abc", 8)).image, "abc");
  const std::string bad[] = {
      "",
      std::string(4, '\0'),
      std::string("\0\x04\0\0\0abc", 8),     // announces more than it carries
      std::string("\0\x02\0\0\0abc", 8),     // and less
      std::string("\0\xff\xff\xff\xff", 5),  // negative
  };
  for (const std::string& block : bad) {
    SCOPED_TRACE(HexDigits(block));
    EXPECT_THROW(DecodeImageReply(block), ReplyError);
  }
}

TEST(ImageReplies, BmpHeaderDescribed) {
  // File header: "BM", size, reserved, data offset; information header: size 40, width 2,
  // height -3 (top-down), 1 plane, 24 bits.
  std::string bmp("BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\xfd\xff\xff\xff\x01\0\x18\0",
                  30);
  // The height is given as its size without the sign; 29 bytes, one short of both headers, or a
  // wrong signature give nullopt.
  EXPECT_EQ(DescribeBmp(bmp), "BMP 2 x 3, 24 bits per pixel");
  EXPECT_EQ(DescribeBmp(bmp.substr(0, 29)), std::nullopt);
  bmp[0] = 'X';
  EXPECT_EQ(DescribeBmp(bmp), std::nullopt);
}

TEST(Escapes, JsonStringsAreAsciiAndCarryEveryByte) {
  struct Case {
    std::string bytes;
    const char* json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"a\"b\\c/d", R"("a\"b\\c/d")"},
      {"\n\r\t", R"("\n\r\t")"},
      {std::string("\0\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"\x7f\x80\xc3\xa9\xff", R"("\u007f\u0080\u00c3\u00a9\u00ff")"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    const std::string text = DumpJson(Json(BytesAsJsonText(c.bytes)));
    EXPECT_EQ(text, c.json);
    EXPECT_EQ(JsonTextAsBytes(Json::parse(text).get<std::string>()), c.bytes);
  }
  // Every byte value survives, and a character beyond one byte is refused on the way back.
  std::string all;
  for (int byte = 0; byte < 256; ++byte) {
    all += static_cast<char>(byte);
  }
  EXPECT_EQ(JsonTextAsBytes(Json::parse(DumpJson(Json(BytesAsJsonText(all)))).get<std::string>()),
            all);
  EXPECT_THROW(JsonTextAsBytes("\xe2\x82\xac"), ReplyError);
  EXPECT_THROW(JsonTextAsBytes("\xc3"), ReplyError);
  const Json object = {{"ok", true}, {"n", -5}, {"none", nullptr}, {"s", "x"}, {"list", {1, 2}}};
  // Keys come out in the order they were given, with no spaces between tokens.
  EXPECT_EQ(DumpJson(object), R"({"ok":true,"n":-5,"none":null,"s":"x","list":[1,2]})");
}

// Valid UTF-8 passes through; other bytes, C1 controls and cut, overlong or surrogate sequences
// become upper-case \xHH; quote adds the surrounding quotes and only then escapes quotes and
// backslashes, and keep_lines leaves LF and tab raw but still escapes CR.
TEST(Escapes, TerminalTextKeepsUtf8AndEscapesTheRest) {
  struct Case {
    std::string bytes;
    bool quote;
    bool keep_lines;
    const char* printable;
  };
  const Case cases[] = {
      {"abc", false, false, "abc"},
      {"say \"hi\"\\", true, false, R"("say \"hi\"\\")"},
      {"say \"hi\"", false, false, "say \"hi\""},
      {"\x1b[31mred", false, false, R"(\x1B[31mred)"},
      {"a\nb\tc\rd", false, false, R"(a\nb\tc\rd)"},
      {"a\nb\tc\rd", false, true, "a\nb\tc\\rd"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", false, false,
       "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xc2\x9b", false, false, R"(\xC2\x9B)"},          // C1 control character
      {"\xc3", false, false, R"(\xC3)"},                  // cut sequence
      {"\xc0\xaf", false, false, R"(\xC0\xAF)"},          // overlong
      {"\xed\xa0\x80", false, false, R"(\xED\xA0\x80)"},  // surrogate
      {"\x7f\xff", false, false, R"(\x7F\xFF)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.printable);
    EXPECT_EQ(Printable(c.bytes, c.quote, c.keep_lines), c.printable);
  }
}

TEST(Escapes, PrettyXmlOnlyForDocuments) {
  // Children are indented by one tab each, every element on its own line with a final LF; text
  // that is not well-formed XML, including an unclosed element, gives nullopt.
  EXPECT_EQ(PrettyXml("<a><b x=\"1\"/><c>t</c></a>"), "<a>\n\t<b x=\"1\"/>\n\t<c>t</c>\n</a>\n");
  EXPECT_EQ(PrettyXml("not xml"), std::nullopt);
  EXPECT_EQ(PrettyXml("<a>"), std::nullopt);
}

}  // namespace
}  // namespace cardsrv::decode
