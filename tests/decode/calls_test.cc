// Whole calls taken apart: each example request with the reply the server recorded for it,
// an image reply with a real BMP, and bodies that do not read.
#include <gtest/gtest.h>

#include <string>

#include "cards/card_info.h"
#include "decode/decode.h"
#include "support/files.h"
#include "xml/base64.h"

namespace cardsrv::decode {
namespace {

using cardsrv::testing::Source;

std::string ResponseWithBlock(std::string_view block) {
  return "<?xml version=\"1.0\"?>\r\n<ZBRPCRSP procname=\"PDSANYOPERATION\"><VariableParams>"
         "<B64Value id=\"0\">" +
         xml::Base64Encode(block) + "</B64Value></VariableParams></ZBRPCRSP>";
}

// Each case pairs an example request with its recorded reply: the request is decoded and its
// command compared, then the reply is decoded with the first byte of the request's block as the
// command code, which picks how the reply block is read.
TEST(CallDecoding, EveryExampleRequestWithItsRecordedReply) {
  struct Case {
    const char* name;
    const char* operation;
    Json command;  // the decoded request's "command"
    Json block;    // the decoded reply's "block", without a record (checked below)
  };
  const Json no_fields = Json::object();
  // The getmaxprotocol case has no command and no block; the onecard block is left null here
  // because its card record is checked field by field at the end of the loop.
  const Case cases[] = {
      {"getmaxprotocol", "pdsgetmaxprotocol", nullptr, nullptr},
      {"setprot",
       "pdsanyoperation",
       {{"code", 2}, {"name", "CQSetProt"}, {"fields", no_fields}},
       {{"status", 0}, {"hex", "00"}}},
      {"onecard",
       "pdsanyoperation",
       {{"code", 5}, {"name", "CQOneCard"}, {"fields", {{"card_number", 8002}}}},
       nullptr},
      {"getimage",
       "pdsanyoperation",
       {{"code", 26}, {"name", "CQGetImage"}, {"fields", no_fields}},
       {{"status", 0},
        {"image",
         {{"size", 0}, {"width", nullptr}, {"height", nullptr}, {"bits_per_pixel", nullptr}}}}},
      {"accdl",
       "pdsanyoperation",
       {{"code", 61}, {"name", "CQAccDL"}, {"fields", no_fields}},
       {{"status", 0}, {"hex", std::string(22, '0')}}},
      {"transex",
       "pdsanyoperation",
       {{"code", 194}, {"name", "CQATransEx"}, {"fields", no_fields}},
       {{"status", 0}, {"hex", "00"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The request comes from the server's examples and the reply from the recorded responses, both
    // named after the case.
    const std::string request_body = Source(std::string("examples/") + c.name + ".xml");
    const std::string reply_body =
        Source(std::string("tests/data/responses/") + c.name + ".response.xml");
    // Going through DumpJson and back through Json::parse checks the printed JSON text, not only
    // the Json built in memory.
    const Json request = Json::parse(DumpJson(RequestJson(request_body, c.operation)));
    EXPECT_EQ(request["command"], c.command);
    const std::optional<std::string> block = CommandBlockOfRequest(request_body);
    // A request without a command carries no parameters at all, so no block can be taken from it.
    if (c.command.is_null()) {
      EXPECT_EQ(request["params"], Json::array());
      EXPECT_FALSE(block);
    } else {
      // The block and the empty second parameter, both as hex.
      ASSERT_EQ(request["params"].size(), 2u);
      EXPECT_EQ(request["params"][0]["id"], 0);
      EXPECT_EQ(request["params"][0]["kind"], "B64Value");
      ASSERT_TRUE(block);
      EXPECT_EQ(request["params"][0]["value"], HexDigits(*block));
      EXPECT_EQ(request["params"][1], Json({{"id", 1}, {"kind", "B64Value"}, {"value", ""}}));
    }

    // The command code is the block's first byte; with no block nullopt is passed, and the
    // getmaxprotocol reply below is then expected to have no decoded block.
    const std::optional<std::uint8_t> code =
        block ? std::optional<std::uint8_t>(static_cast<std::uint8_t>((*block)[0])) : std::nullopt;
    const Json reply = Json::parse(DumpJson(ReplyJson(reply_body, c.operation, code)));
    // The protocol reply is four integer results rather than a byte block, so it is checked on its
    // own and the loop moves on.
    if (std::string_view(c.name) == "getmaxprotocol") {
      EXPECT_EQ(reply["results"], Json::parse(R"([{"id":0,"kind":"I32Value","value":-1408093098},
        {"id":1,"kind":"I32Value","value":30},{"id":2,"kind":"I32Value","value":42},
        {"id":3,"kind":"I32Value","value":0}])"));
      EXPECT_TRUE(reply["block"].is_null());
      continue;
    }
    // Every other reply carries exactly one B64Value result, which holds the block.
    ASSERT_EQ(reply["results"].size(), 1u);
    EXPECT_EQ(reply["results"][0]["kind"], "B64Value");
    if (std::string_view(c.name) != "onecard") {
      EXPECT_EQ(reply["block"], c.block);
      continue;
    }
    // The onecard reply decodes into a card record; only some of its fields are checked, and it
    // must not carry a "size" field.
    const Json& card = reply["block"];
    EXPECT_EQ(card["status"], 0);
    const Json& record = card["record"];
    EXPECT_EQ(record["name"], "Test 8002");
    EXPECT_EQ(record["card_number_low"], 8002);
    EXPECT_EQ(record["amount"], 1000);
    EXPECT_EQ(record["payload_kind"], 4);
    EXPECT_FALSE(record.contains("size"));
    EXPECT_EQ(record["payload"]["packed_size"], 429);
    EXPECT_EQ(record["payload"]["status"], 0);
    // The payload text is a JSON string standing for bytes; JsonTextAsBytes turns it back into the
    // 687 unpacked bytes, which start as an XML document.
    const std::string text = JsonTextAsBytes(record["payload"]["text"].get<std::string>());
    EXPECT_EQ(text.size(), 687u);
    EXPECT_EQ(text.substr(0, 13), "<?xml version");
    EXPECT_NE(text.find("<__MODIFYORDER ClearMCRPayments=\"1\""), std::string::npos);
  }
}

TEST(CallDecoding, ImageBlockGivesTheBitmapsDimensions) {
  // A 2 x 3, 24-bit BMP with its rows top-down (negative height), behind status 0 and the length.
  const std::string bmp(
      "BM\x46\0\0\0\0\0\0\0\x36\0\0\0\x28\0\0\0\x02\0\0\0\xfd\xff\xff\xff\x01\0\x18\0", 30);
  // Status byte 0, then the length as four little-endian bytes, 1E 00 00 00 = 30, the size of the
  // bitmap that follows; code 26 makes ReplyJson read it as an image, and the negative height
  // comes out as 3.
  std::string block("\0\x1e\0\0\0", 5);
  block += bmp;
  const Json reply = ReplyJson(ResponseWithBlock(block), kCardOperation, 26);
  EXPECT_EQ(reply["block"],
            Json({{"status", 0},
                  {"image", {{"size", 30}, {"width", 2}, {"height", 3}, {"bits_per_pixel", 24}}}}));
}

// A failure shows as an "error" string, at the top when the document itself does not read, or
// inside "block" when only the block does not fit its command's form; each case checks how the
// message starts.
TEST(CallDecoding, WhatDoesNotReadIsSaidNotHidden) {
  struct Case {
    const char* what;
    Json decoded;
    const char* error_start;  // of "error" at the top, or inside the block
  };
  // A status byte and then only the first 150 bytes of a built card record, so the record ends
  // inside one of its fields.
  const std::string cut_record = std::string(1, '\0') + cards::BuildCardInfo(5).substr(0, 150);
  const Case cases[] = {
      {"request not XML", RequestJson("hello", kCardOperation), "not a request document"},
      {"request of another root", RequestJson("<ZBRPCRSP/>", kCardOperation),
       "not a request document"},
      {"request with an unknown kind",
       RequestJson("<ZBRPCREQ><ConstantParams><X id=\"0\"/></ConstantParams></ZBRPCREQ>",
                   kCardOperation),
       "request parameter of unknown kind: X"},
      {"reply not XML", ReplyJson("Error: broken", kCardOperation, 5), "not a response document"},
      {"record cut short", ReplyJson(ResponseWithBlock(cut_record), kCardOperation, 5)["block"],
       "card record of 150 bytes ends inside field screen_message"},
      {"image of the wrong length",
       ReplyJson(ResponseWithBlock(std::string("\0\x09\0\0\0abc", 8)), kCardOperation, 26)["block"],
       "image reply announces 9 bytes and carries 3"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(c.decoded.contains("error")) << DumpJson(c.decoded);
    // rfind with position 0 only looks for a match at the very start, so this is a starts-with
    // test.
    EXPECT_EQ(c.decoded["error"].get<std::string>().rfind(c.error_start, 0), 0u)
        << DumpJson(c.decoded);
  }
  // A block the command's form does not fit still shows its bytes.
  const Json image =
      ReplyJson(ResponseWithBlock(std::string("\0\x09\0\0\0abc", 8)), kCardOperation, 26)["block"];
  // Next to the error, the block keeps its status and its full bytes as hex.
  EXPECT_EQ(image["hex"], "0009000000616263");
  EXPECT_EQ(image["status"], 0);
}

TEST(CallDecoding, CommandOfAnUnknownCodeAndOfAnotherOperation) {
  // Code 7 followed by one byte; code 7 has no name, so the command shows the code, a null name
  // and no fields.
  const std::string unknown = BuildCardCommandRequest(std::string("\x07\x01", 2));
  EXPECT_EQ(RequestJson(unknown, kCardOperation)["command"],
            Json({{"code", 7}, {"name", nullptr}, {"fields", Json::object()}}));
  // The protocol operation has no command even when a block is given.
  EXPECT_TRUE(RequestJson(unknown, kProtocolOperation)["command"].is_null());
  // A card number is read from a CQOneCard block of at least 9 bytes, whatever its sign.
  EXPECT_EQ(CardNumberOfBlock(OneCardBlock(-2)), -2);
  // OneCardBlock puts the number in the eight bytes after the code, so eight bytes in all cut the
  // number short and nothing is read.
  EXPECT_EQ(CardNumberOfBlock(OneCardBlock(8002).substr(0, 8)), std::nullopt);
  EXPECT_EQ(CardNumberOfBlock(std::string("\x1a", 1)), std::nullopt);
}

}  // namespace
}  // namespace cardsrv::decode
