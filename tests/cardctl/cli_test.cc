// The command line over a fake transport: what is sent where, what is printed, exit codes.
#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "cardctl/cardctl.h"
#include "cards/typed_value.h"
#include "decode/decode.h"
#include "rpc/endpoint_internal.h"
#include "support/files.h"
#include "support/temp_dir.h"
#include "xml/base64.h"
#include "xml/xml.h"

namespace cardsrv::cardctl {
namespace {

using cardsrv::testing::ReadFile;
using cardsrv::testing::Source;
using cardsrv::testing::SourcePath;
using cardsrv::testing::TempDir;
using cardsrv::testing::WriteFile;
using namespace cardsrv::decode;  // NOLINT(google-build-using-namespace)

// cardctl's JSON: strings carry bytes one character per byte.
using decode::Json;
// Turns a JSON string field back into the bytes it stands for, so expectations can be written as
// plain byte strings.
std::string JsonBytes(const Json& value) {
  return decode::JsonTextAsBytes(value.get<std::string>());
}

// Loads a stored server response body from tests/data/responses.
std::string Recorded(const std::string& name) {
  return Source("tests/data/responses/" + name);
}

// A response document carrying `block`, as the server writes one.
std::string ResponseWithBlock(std::string_view block) {
  // The block goes base64-encoded into a B64Value with id 0 under VariableParams, with CR LF line
  // ends and tabs. Any block, even an empty one, can fake a reply this way.
  return "<?xml version=\"1.0\"?>\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\">\r\n\t<VariableParams>"
         "\r\n\t\t<B64Value id=\"0\">" +
         xml::Base64Encode(block) + "</B64Value>\r\n\t</VariableParams>\r\n</ZBRPCRSP>";
}

// Records every Post's URL and body, then either throws ConnectionError when refuse is set or
// returns the fixed reply. SetTimeouts only stores the two durations in milliseconds for the tests
// to compare.
class FakeTransport : public Transport {
 public:
  struct Call {
    std::string url;
    std::string body;
  };

  HttpReply Post(const std::string& url, std::string_view body) override {
    // The call is recorded before the refusal, so calls also lists the attempts that could not
    // connect.
    calls.push_back({url, std::string(body)});
    if (refuse) {
      throw ConnectionError("Failed to connect");
    }
    return reply;
  }

  void SetTimeouts(std::chrono::milliseconds total, std::chrono::milliseconds connect) override {
    timeouts = {total.count(), connect.count()};
  }

  // The block of the last card command, as the server's request reader sees it.
  std::string SentBlock() const {
    // Reads the last body back through the XML library and the server's own request reader, so the
    // check is on what the server would take from it, not on the text. Two params are expected and
    // the first is the block; an empty list gives "" after the failed expectation.
    const auto document = xml::LoadDocumentFromStream(calls.back().body);
    cards::TArrayOfConst params;
    std::string procname;
    rpc::ReadRequestDocument(*document, params, procname);
    EXPECT_EQ(params.size(), 2u);
    return params.empty() ? std::string() : cards::ValueAsString(params[0]);
  }

  HttpReply reply{200, ""};
  bool refuse = false;
  std::vector<Call> calls;
  // -1 means SetTimeouts was never called.
  std::pair<long long, long long> timeouts{-1, -1};  // total and connect, in milliseconds
};

struct Outcome {
  int code;
  std::string out;
  std::string err;
};

class CommandLine : public ::testing::Test {
 protected:
  // `input` becomes standard input, and standard output and error are captured separately. The
  // fixture's one transport is shared, so calls accumulate across the Runs of a test.
  Outcome Run(std::vector<std::string> args, const std::string& input = "") {
    std::istringstream in(input);
    std::ostringstream out;
    std::ostringstream err;
    const int code = RunCardctl(args, transport_, in, out, err);
    return {code, out.str(), err.str()};
  }

  FakeTransport transport_;
};

// The path api/pdsanyoperation is appended to the given URL without doubling its trailing slash.
// 8002 is 0x1F42, so the block is 05, then 42 1F, then zeros: the number fills eight bytes lowest
// first, as the -1 case further down also shows.
TEST_F(CommandLine, CardSendsItsBlockToTheOperationPathAndShowsTheRecord) {
  transport_.reply.body = Recorded("onecard.response.xml");
  const Outcome o = Run({"--url", "http://server:9/", "card", "8002"});
  ASSERT_EQ(o.code, kExitOk) << o.err;
  ASSERT_EQ(transport_.calls.size(), 1u);
  EXPECT_EQ(transport_.calls[0].url, "http://server:9/api/pdsanyoperation");
  EXPECT_EQ(transport_.SentBlock(), std::string("\x05\x42\x1f\0\0\0\0\0\0\0\0\0\0\0\0\0", 16));
  EXPECT_TRUE(o.out.starts_with("card 8002: reply status 0, record 838 bytes\n")) << o.out;
  EXPECT_NE(o.out.find("\n    64  card_number_low  u32     8002\n"), std::string::npos);
  EXPECT_NE(o.out.find("\npayload XML:\n<?xml"), std::string::npos);
  EXPECT_EQ(o.err, "");
}

// Each case runs against the default URL and checks both the block sent and the exact output.
// trans sends the file written above unchanged. image with an all-zero five-byte reply reports
// length 0 and saves nothing.
TEST_F(CommandLine, EveryServerCommandSendsItsBlockAndPrintsItsReply) {
  TempDir dir;
  const std::string trans_file = (dir.path() / "trans.bin").string();
  WriteFile(trans_file, std::string("\xc2\0\0\0\0\x02\0\0\0", 9));
  struct Case {
    std::vector<std::string> args;
    std::string reply_block;
    std::string sent_block;
    std::string text;
  };
  const Case cases[] = {
      {{"setprot"}, std::string(1, '\0'), "\x02", "reply block: 00\n"},
      {{"accdl"}, std::string(11, '\0'), "\x3d", "reply block: 00 00 00 00 00 00 00 00 00 00 00\n"},
      {{"trans", trans_file},
       std::string(3, '\0'),
       std::string("\xc2\0\0\0\0\x02\0\0\0", 9),
       "answer length: 3\n"},
      {{"raw", "05 42", "1f"}, std::string("\x00\x01", 2), "\x05\x42\x1f", "00 01\n"},
      {{"image"},
       std::string(5, '\0'),
       "\x1a",
       "the server has no card image (length 0): nothing saved\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    transport_.reply.body = ResponseWithBlock(c.reply_block);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, kExitOk) << o.err;
    EXPECT_EQ(transport_.calls.back().url, "http://127.0.0.1:8183/api/pdsanyoperation");
    EXPECT_EQ(transport_.SentBlock(), c.sent_block);
    EXPECT_EQ(o.out, c.text);
  }
}

// protocol goes to pdsgetmaxprotocol instead of pdsanyoperation. The plain form prints the four
// values separated by spaces; the JSON form puts them under "values" next to ok and command.
TEST_F(CommandLine, ProtocolInBothForms) {
  transport_.reply.body = Recorded("getmaxprotocol.response.xml");
  Outcome o = Run({"protocol"});
  EXPECT_EQ(o.code, kExitOk);
  EXPECT_EQ(transport_.calls.back().url, "http://127.0.0.1:8183/api/pdsgetmaxprotocol");
  EXPECT_EQ(o.out, "-1408093098 30 42 0\n");
  o = Run({"protocol", "--json"});
  const Json json = Json::parse(o.out);
  EXPECT_TRUE(json["ok"].get<bool>());
  EXPECT_EQ(JsonBytes(json["command"]), "protocol");
  ASSERT_EQ(json["values"].size(), 4u);
  EXPECT_EQ(json["values"][0].get<std::int64_t>(), -1408093098);
  EXPECT_EQ(json["values"][3].get<std::int64_t>(), 0);
}

// In JSON, block bytes appear as hex digits, two per byte: accdl's 11 zero bytes become 22 zeros,
// and 00 FF becomes "00ff". A reply with no block is still exit 0 for raw, printed as "no reply
// block" or as a JSON null.
TEST_F(CommandLine, JsonFormsOfTheBlockCommands) {
  transport_.reply.body = Recorded("onecard.response.xml");
  auto json = Json::parse(Run({"--json", "card", "8002"}).out);
  EXPECT_EQ(json["card_number"].get<std::int64_t>(), 8002);
  EXPECT_EQ(json["status"].get<std::int64_t>(), 0);
  EXPECT_EQ(JsonBytes(json["record"]["name"]), "Test 8002");
  EXPECT_EQ(json["record"]["payload"]["length"].get<std::int64_t>(), 687);

  transport_.reply.body = Recorded("accdl.response.xml");
  json = Json::parse(Run({"--json", "accdl"}).out);
  EXPECT_EQ(json["length"].get<std::int64_t>(), 11);
  EXPECT_EQ(JsonBytes(json["block"]), std::string(22, '0'));

  transport_.reply.body = ResponseWithBlock(std::string("\0\xff", 2));
  json = Json::parse(Run({"--json", "raw", "07"}).out);
  EXPECT_EQ(JsonBytes(json["block"]), "00ff");

  transport_.reply.body = "<ZBRPCRSP><VariableParams/></ZBRPCRSP>";  // an unknown command
  const Outcome none = Run({"raw", "07"});
  EXPECT_EQ(none.code, kExitOk);
  EXPECT_EQ(none.out, "no reply block\n");
  json = Json::parse(Run({"--json", "raw", "07"}).out);
  EXPECT_TRUE(json["block"].is_null());
  // A command that needs a reply block fails without one.
  EXPECT_EQ(Run({"setprot"}).code, kExitFailed);
}

// A 500 reply's body becomes the error message on standard error, with nothing on standard output.
// With --json, standard output still gets an object with ok false, exit_code, error and
// http_status, and the message also goes to standard error.
TEST_F(CommandLine, ServerErrorGoesToStandardErrorWithExitOne) {
  transport_.reply = {500, "Stream read error"};
  Outcome o = Run({"raw", "05"});
  EXPECT_EQ(o.code, kExitFailed);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err, "cardctl: server answered 500: Stream read error\n");

  o = Run({"raw", "05", "--json"});
  EXPECT_EQ(o.code, kExitFailed);
  const Json json = Json::parse(o.out);
  EXPECT_FALSE(json["ok"].get<bool>());
  EXPECT_EQ(JsonBytes(json["command"]), "raw");
  EXPECT_EQ(json["exit_code"].get<std::int64_t>(), 1);
  EXPECT_EQ(JsonBytes(json["error"]), "Stream read error");
  EXPECT_EQ(json["http_status"].get<std::int64_t>(), 500);
  EXPECT_NE(o.err.find("Stream read error"), std::string::npos);

  // A message with control bytes cannot drive the terminal.
  transport_.reply = {500, "bad\x1b]0;title\x07"};
  // ESC (0x1B) and BEL (0x07) are printed as \x escapes with uppercase hex, so the message reaches
  // the terminal as plain text.
  EXPECT_EQ(Run({"setprot"}).err, "cardctl: server answered 500: bad\\x1B]0;title\\x07\n");
}

// None of these bodies yields a card record: text that is not XML, an empty block, a 30-byte
// record, and a reply carrying an I32Value instead of a block. Each gives exit 1, nothing on
// standard output and a "cardctl: " message.
TEST_F(CommandLine, UnusableRepliesFailWithExitOne) {
  const std::string bodies[] = {
      "not a document",
      ResponseWithBlock(""),                     // a card reply without even its status byte
      ResponseWithBlock(std::string(30, '\0')),  // a record cut short
      "<ZBRPCRSP><VariableParams><I32Value id=\"0\">1</I32Value></VariableParams></ZBRPCRSP>",
  };
  for (const std::string& body : bodies) {
    SCOPED_TRACE(body);
    transport_.reply.body = body;
    const Outcome o = Run({"card", "5"});
    EXPECT_EQ(o.code, kExitFailed);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("cardctl: ")) << o.err;
  }
}

// A refused connection is exit 3 in both forms, and the JSON object carries that code too.
TEST_F(CommandLine, NoConnectionIsExitThree) {
  transport_.refuse = true;
  Outcome o = Run({"protocol"});
  EXPECT_EQ(o.code, kExitConnection);
  EXPECT_EQ(o.err, "cardctl: Failed to connect\n");
  o = Run({"--json", "card", "5"});
  EXPECT_EQ(o.code, kExitConnection);
  EXPECT_EQ(Json::parse(o.out)["exit_code"].get<std::int64_t>(), 3);
}

// The message names the full URL the call went to, built by appending api/pdsgetmaxprotocol to the
// given path /cardsrv.
TEST_F(CommandLine, EmptyReplySaysThePathIsProbablyWrong) {
  transport_.reply = {200, ""};
  const Outcome o = Run({"--url", "http://server:9/cardsrv", "protocol"});
  EXPECT_EQ(o.code, kExitFailed);
  EXPECT_EQ(o.out, "");
  EXPECT_EQ(o.err,
            "cardctl: the server answered 200 with an empty body: the URL's path is probably wrong "
            "(calls go to http://server:9/cardsrv/api/pdsgetmaxprotocol)\n");
}

// The bad URLs have ports 0 and 99999, a non-digit or empty port, an empty host, an unclosed or
// trailing-junk IPv6 bracket, a wrong or missing scheme, a space in the host, or a negative port.
// None of them sends anything.
TEST_F(CommandLine, MalformedUrlsAndPortsAreUsageErrorsAndSendNothing) {
  const char* bad[] = {
      "http://127.0.0.1:99999", "http://127.0.0.1:0", "http://127.0.0.1:80a",
      "http://127.0.0.1:",      "http://:8183",       "http://",
      "http://[::1:8183",       "http://[::1]x",      "ftp://127.0.0.1",
      "127.0.0.1:8183",         "http://a b:1",       "http://h:-1/x",
  };
  for (const char* url : bad) {
    SCOPED_TRACE(url);
    const Outcome o = Run({"--url", url, "protocol"});
    EXPECT_EQ(o.code, kExitUsage);
    EXPECT_TRUE(o.err.ends_with("Try 'cardctl --help'.\n")) << o.err;
  }
  EXPECT_TRUE(transport_.calls.empty());

  transport_.reply.body = Recorded("getmaxprotocol.response.xml");
  // A scheme in capitals, a base path with a trailing slash, a bracketed IPv6 host with port
  // 65535, user info, and a colon inside the path are all accepted.
  const char* good[] = {"http://127.0.0.1:8183", "HTTPS://h:1/base/", "http://[::1]:65535",
                        "http://user:pw@h:80", "http://h/x:y"};
  for (const char* url : good) {
    SCOPED_TRACE(url);
    EXPECT_EQ(Run({"--url", url, "protocol"}).code, kExitOk);
  }
}

// Both timeouts default to 10000 ms. Values are seconds and may have fractions: 0.25 gives 250 and
// 1.5 gives 1500. The connect timeout is capped at the total, so "--timeout=2" alone gives
// 2000/2000 and 60 with 1.5 gives 1500.
TEST_F(CommandLine, TimeoutsReachTheTransport) {
  transport_.reply.body = Recorded("getmaxprotocol.response.xml");
  struct Case {
    std::vector<std::string> args;
    std::pair<long long, long long> timeouts;
  };
  const Case cases[] = {
      {{"protocol"}, {10000, 10000}},
      {{"--timeout", "30", "protocol"}, {30000, 10000}},
      {{"--timeout=2", "protocol"}, {2000, 2000}},  // connecting never outlasts the call
      {{"protocol", "--connect-timeout", "0.25"}, {10000, 250}},
      {{"--timeout", "1.5", "--connect-timeout=60", "protocol"}, {1500, 1500}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Outcome o = Run(c.args);
    EXPECT_EQ(o.code, kExitOk) << o.err;
    EXPECT_EQ(transport_.timeouts, c.timeouts);
  }
  // Zero, negatives, non-numbers, exponent notation, empty text, 86401 seconds (just over a day),
  // a unit suffix and nan are all refused for either option.
  for (const char* value : {"0", "-1", "abc", "1e3", "", "86401", "2s", "nan"}) {
    SCOPED_TRACE(value);
    EXPECT_EQ(Run({"--timeout", value, "protocol"}).code, kExitUsage);
    EXPECT_EQ(Run({"--connect-timeout=" + std::string(value), "protocol"}).code, kExitUsage);
  }
  // An option left without its value at the end of the arguments is a usage error too.
  EXPECT_EQ(Run({"protocol", "--timeout"}).code, kExitUsage);
}

// trans accepts a request document or the raw block file, and both examples yield the same
// nine-byte block.
TEST_F(CommandLine, TransTakesARequestDocumentOrARawBlock) {
  const std::filesystem::path examples = SourcePath("examples");
  const std::string block("\xc2\0\0\0\0\0\0\0\0", 9);
  ASSERT_EQ(ReadFile(examples / "transex.bin"), block);
  transport_.reply.body = Recorded("transex.response.xml");
  for (const char* file : {"transex.xml", "transex.bin"}) {
    SCOPED_TRACE(file);
    const Outcome o = Run({"trans", (examples / file).string()});
    EXPECT_EQ(o.code, kExitOk) << o.err;
    EXPECT_EQ(o.out, "answer length: 1\n");
    EXPECT_EQ(transport_.SentBlock(), block);
  }

  // Neither a document with a block nor a CQATransEx block: said before anything is sent.
  TempDir dir;
  struct Case {
    std::string content;
    std::string message;
  };
  const Case cases[] = {
      {"<ZBRPCREQ procname=\"pdsanyoperation\"><ConstantParams/></ZBRPCREQ>",
       "the request document has no block"},
      {"  <ZBRPCREQ><ConstantParams>", "not a request document: "},
      {"<config><httpPort>1</httpPort></config>", "not a request document: "},
      {"<ZBRPCREQ><ConstantParams><B64Value id=\"0\">BQ==</B64Value></ConstantParams></ZBRPCREQ>",
       "not a CQATransEx block"},
      {std::string("\x05\0", 2), "not a CQATransEx block"},
      {"", "not a CQATransEx block"},
  };
  // The count so far lets the loop confirm that no failing file caused a call. Each failure is
  // exit 2, with the path and the reason on standard error.
  const std::size_t sent = transport_.calls.size();
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = (dir.path() / "t").string();
    WriteFile(path, c.content);
    const Outcome o = Run({"trans", path});
    EXPECT_EQ(o.code, kExitUsage);
    EXPECT_NE(o.err.find(path + ": " + c.message), std::string::npos) << o.err;
  }
  EXPECT_EQ(transport_.calls.size(), sent);
}

// --request prints the request instead of sending it.
TEST_F(CommandLine, RequestIsPrintedNotSent) {
  Outcome o = Run({"--request", "card", "8002"});
  EXPECT_EQ(o.code, kExitOk);
  EXPECT_TRUE(transport_.calls.empty());
  // The document a point-of-sale host sends for this call, with its line ends as CR LF.
  std::string example;
  for (const char c : Source("examples/onecard.xml")) {
    example += c == '\n' ? "\r\n" : std::string(1, c);
  }
  EXPECT_EQ(o.out, example);
  // The JSON form holds the full URL and the body BuildProtocolRequest makes.
  o = Run({"--request", "--json", "--url", "https://h", "protocol"});
  const Json json = Json::parse(o.out);
  EXPECT_EQ(JsonBytes(json["url"]), "https://h/api/pdsgetmaxprotocol");
  EXPECT_EQ(JsonBytes(json["request"]), BuildProtocolRequest());
  EXPECT_TRUE(transport_.calls.empty());
}

TEST_F(CommandLine, ImageIsSavedWhereAsked) {
  TempDir dir;
  const std::string bmp(
      "BM\x20\0\0\0\0\0\0\0\x1e\0\0\0\x0c\0\0\0\x01\0\x01\0\x01\0\x18\0\xff\xff\xff\xff"
      "\x10\x20",
      32);
  // In this five-byte header the second byte, 0x20, is 32, the length of the BMP that follows;
  // five zero bytes mean no image.
  std::string block("\0\x20\0\0\0", 5);
  block += bmp;
  transport_.reply.body = ResponseWithBlock(block);
  const std::string path = (dir.path() / "picture.bmp").string();
  Outcome o = Run({"image", "-o", path});
  ASSERT_EQ(o.code, kExitOk) << o.err;
  EXPECT_EQ(ReadFile(path), bmp);
  EXPECT_EQ(o.out, "image of 32 bytes saved to " + path + " (BMP 1 x 1, 24 bits per pixel)\n");

  o = Run({"--json", "image", "--output=" + path + "2"});
  const Json json = Json::parse(o.out);
  EXPECT_EQ(json["image_length"].get<std::int64_t>(), 32);
  EXPECT_EQ(JsonBytes(json["file"]), path + "2");
  EXPECT_EQ(ReadFile(path + "2"), bmp);

  // A path inside a missing directory fails with exit 1 and "cannot write".
  o = Run({"image", "-o", (dir.path() / "no" / "such" / "dir.bmp").string()});
  EXPECT_EQ(o.code, kExitFailed);
  EXPECT_NE(o.err.find("cannot write"), std::string::npos);

  // No image on the server: nothing is written, an older file stays.
  transport_.reply.body = ResponseWithBlock(std::string(5, '\0'));
  o = Run({"image", "-o", path});
  EXPECT_EQ(o.code, kExitOk);
  // The file from the first run is unchanged.
  EXPECT_EQ(ReadFile(path), bmp);
}

// pack and unpack only read standard input and write standard output; the transport is never used.
// In JSON, pack gives the packed bytes as hex digits.
TEST_F(CommandLine, PackAndUnpackStandardInput) {
  Outcome o = Run({"pack"}, "abc");
  EXPECT_EQ(o.code, kExitOk);
  EXPECT_EQ(o.out, "\x61\xc4\x8c\x01\x08");  // the documented packed form of "abc"
  o = Run({"unpack"}, "\x61\xc4\x8c\x01\x08");
  EXPECT_EQ(o.out, "abc");
  o = Run({"--json", "pack"}, "a");
  EXPECT_EQ(JsonBytes(Json::parse(o.out)["data"]), "610002");
  o = Run({"unpack"}, "");
  EXPECT_EQ(o.code, kExitOk);
  EXPECT_EQ(o.out, "");

  // Truncated input is exit 1 with nothing on standard output in both forms.
  o = Run({"unpack"}, "\x61\xc4\x8c");  // cut before the end code
  EXPECT_EQ(o.code, kExitFailed);
  EXPECT_EQ(o.out, "");
  EXPECT_NE(o.err.find("malformed packed data"), std::string::npos);
  o = Run({"unpack", "--json"}, "\x61\xc4\x8c");
  EXPECT_EQ(o.code, kExitFailed);
  EXPECT_FALSE(Json::parse(o.out)["ok"].get<bool>());
  EXPECT_TRUE(transport_.calls.empty());
}

// "-1" after card is read as the number, not as an option, and becomes eight FF bytes. The
// server's 500 makes the run exit 1, but the block was still sent.
TEST_F(CommandLine, NegativeCardNumbersAreNumbersNotOptions) {
  transport_.reply = {500, "Range check error"};
  const Outcome o = Run({"card", "-1"});
  EXPECT_EQ(o.code, kExitFailed);
  EXPECT_EQ(transport_.SentBlock(),
            std::string("\x05\xff\xff\xff\xff\xff\xff\xff\xff\0\0\0\0\0\0\0", 16));
}

// Each case runs once plain and once with --json appended, and the JSON gives exit_code 2. The
// cases include card numbers that are not plain decimal or are too large, raw text that is not
// whole pairs of hex digits, -o with a command other than image, and --request with pack.
TEST_F(CommandLine, UsageErrorsAreExitTwoAndSendNothing) {
  const std::vector<std::string> cases[] = {
      {},
      {"bogus"},
      {"card"},
      {"card", "x"},
      {"card", "1", "2"},
      {"card", "99999999999999999999"},
      {"card", "0x10"},
      {"setprot", "extra"},
      {"trans"},
      {"trans", "/nonexistent/transaction.bin"},
      {"trans", "/"},  // a directory
      {"raw"},
      {"raw", "0g"},
      {"raw", "123"},
      {"raw", "5"},
      {"-o", "f.bmp", "card", "5"},
      {"--url"},
      {"--url", "ftp://host", "protocol"},
      {"--url", "127.0.0.1:8183", "protocol"},
      {"--request", "pack"},
      {"--frobnicate", "protocol"},
      {"-x", "protocol"},
      {"help", "bogus"},
      {"bogus", "--help"},
  };
  for (const auto& args : cases) {
    std::string joined;
    for (const std::string& a : args) {
      joined += a + " ";
    }
    SCOPED_TRACE(joined);
    Outcome o = Run(args);
    EXPECT_EQ(o.code, kExitUsage);
    EXPECT_EQ(o.out, "");
    EXPECT_TRUE(o.err.starts_with("cardctl: ")) << o.err;
    EXPECT_TRUE(o.err.ends_with("Try 'cardctl --help'.\n")) << o.err;
    std::vector<std::string> json_args = args;
    json_args.push_back("--json");
    o = Run(json_args);
    EXPECT_EQ(o.code, kExitUsage);
    EXPECT_EQ(Json::parse(o.out)["exit_code"].get<std::int64_t>(), 2);
  }
  EXPECT_TRUE(transport_.calls.empty());
}

// The program's help lists each command on a line beginning with two spaces. "COMMAND --help",
// "help COMMAND" and "-h COMMAND" must all print the same text, and no call is made.
TEST_F(CommandLine, HelpForTheProgramAndEachCommand) {
  Outcome o = Run({"--help"});
  EXPECT_EQ(o.code, kExitOk);
  EXPECT_TRUE(o.out.starts_with("Usage: cardctl [OPTIONS] COMMAND [ARGUMENTS]\n"));
  for (const char* command :
       {"protocol", "setprot", "card", "image", "accdl", "trans", "raw", "pack", "unpack"}) {
    SCOPED_TRACE(command);
    EXPECT_NE(o.out.find(std::string("\n  ") + command), std::string::npos);
    const Outcome own = Run({command, "--help"});
    EXPECT_EQ(own.code, kExitOk);
    EXPECT_TRUE(own.out.starts_with(std::string("Usage: cardctl [OPTIONS] ") + command)) << own.out;
    EXPECT_EQ(Run({"help", command}).out, own.out);
    EXPECT_EQ(Run({"-h", command}).out, own.out);
  }
  EXPECT_TRUE(Run({"card", "--help"}).out.starts_with("Usage: cardctl [OPTIONS] card NUMBER\n"));
  EXPECT_TRUE(transport_.calls.empty());
}

}  // namespace
}  // namespace cardsrv::cardctl
