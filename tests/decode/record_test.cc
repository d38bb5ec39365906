// The card information record decoded field by field, in the table and the JSON form, for the
// records the server builds (card 5, card 8002) and for damaged ones.
#include <gtest/gtest.h>

#include <span>
#include <sstream>

#include "cards/card_info.h"
#include "decode/decode.h"
#include "support/card_payload.h"

namespace cardsrv::decode {
namespace {

// The JSON form as a reader sees it: printed, then parsed back.
Json Reparsed(const CardRecord& record) {
  return Json::parse(DumpJson(CardRecordJson(record)));
}

// A JSON string member as the bytes it carries.
std::string JsonBytes(const Json& value) {
  return JsonTextAsBytes(value.get<std::string>());
}

using cardsrv::testing::kCard8002Payload;

const std::string kRichScreenStart = "** Message for SCREEN ** ";

// One expected field: its record offset, table type and value (numbers in decimal, texts
// as the table quotes them).
struct Expected {
  const char* name;
  std::size_t offset;
  const char* type;
  std::string value;
};

// Offsets worked out by hand from the record layout: N = 6 for "Test 5" and L = 24.
const std::vector<Expected> kCard5 = {
    {"name", 0, "text", "\"Test 5\""},
    {"byte_1", 7, "u8", "0"},
    {"text_1", 8, "text", "\"\""},
    {"byte_2", 9, "u8", "0"},
    {"word_1", 10, "u16", "25"},
    {"payload_mark", 12, "u16", "0"},
    {"limit_1", 14, "i64", "1500000"},
    {"limit_2", 22, "i64", "150000"},
    {"limit_3", 30, "i64", "1000000"},
    {"byte_3", 38, "u8", "0"},
    {"word_2", 39, "u16", "0"},
    {"word_6", 47, "u16", "0"},
    {"int_1", 49, "i32", "4"},
    {"int_2", 53, "i32", "0"},
    {"int_3", 57, "i32", "0"},
    {"card_number_low", 61, "u32", "5"},
    {"byte_4", 65, "u8", "0"},
    {"info", 66, "text", "\"additional info\""},
    {"amount", 82, "i64", "0"},
    {"reserved", 90, "bytes", "56 zero bytes"},
    {"screen_message", 146, "text", "\"** Message for SCREEN **\""},
    {"print_message", 171, "text", "\"* Message for PRINT *\""},
    {"payload_kind", 193, "u16", "0"},
};

// N = 9 for "Test 8002", L = 233; the payload length sits at 165 + N + L = 407.
const std::vector<Expected> kCard8002 = {
    {"name", 0, "text", "\"Test 8002\""},
    {"byte_1", 10, "u8", "0"},
    {"word_1", 13, "u16", "25"},
    {"payload_mark", 15, "u16", "4"},
    {"limit_1", 17, "i64", "150000"},
    {"limit_2", 25, "i64", "150000"},
    {"limit_3", 33, "i64", "1000000"},
    {"int_1", 52, "i32", "4"},
    {"card_number_low", 64, "u32", "8002"},
    {"info", 69, "text", "\"additional info\""},
    {"amount", 85, "i64", "1000"},
    {"reserved", 93, "bytes", "56 zero bytes"},
    {"print_message", 383, "text", "\"* Message for PRINT *\""},
    {"payload_kind", 405, "u16", "4"},
    {"payload", 407, "packed", "429 bytes, unpacked to 687 bytes"},
};

struct Row {
  std::string offset, name, type, value;
};

// The table row of `name`: offset, field and type are single words, the value is the rest.
std::optional<Row> FindRow(const std::string& table, const std::string& name) {
  std::istringstream lines(table);
  std::string line;
  while (std::getline(lines, line)) {
    std::istringstream words(line);
    Row row;
    words >> row.offset >> row.name >> row.type >> std::ws;
    std::getline(words, row.value);
    if (row.name == name) {
      return row;
    }
  }
  return std::nullopt;
}

void CheckTable(const std::string& table, const std::vector<Expected>& expected) {
  for (const Expected& e : expected) {
    SCOPED_TRACE(e.name);
    const auto row = FindRow(table, e.name);
    ASSERT_TRUE(row) << table;
    EXPECT_EQ(row->offset, std::to_string(e.offset));
    EXPECT_EQ(row->type, e.type);
    EXPECT_EQ(row->value, e.value);
  }
}

TEST(CardRecordDecoding, OrdinaryCardFieldByField) {
  const CardRecord record = DecodeCardRecord(cards::BuildCardInfo(5));
  EXPECT_EQ(record.size, 195u);
  EXPECT_FALSE(record.payload);
  EXPECT_EQ(record.fields.size(), 26u);  // the layout, nothing trailing
  for (const Expected& e : kCard5) {
    SCOPED_TRACE(e.name);
    const RecordField* field = record.Find(e.name);
    ASSERT_NE(field, nullptr);
    EXPECT_EQ(field->offset, e.offset);
  }
  const std::string table = FormatCardRecord(record);
  CheckTable(table, kCard5);
  EXPECT_FALSE(FindRow(table, "payload"));
  EXPECT_EQ(table.find("payload XML"), std::string::npos);
}

// The JSON form of a record's numbers and texts, as a table of fields.
struct JsonNumber {
  const char* field;
  std::int64_t value;
};
struct JsonText {
  const char* field;
  std::string value;
};

void ExpectFields(const Json& json, std::span<const JsonNumber> numbers,
                  std::span<const JsonText> texts) {
  for (const JsonNumber& n : numbers) {
    SCOPED_TRACE(n.field);
    EXPECT_EQ(json[n.field].get<std::int64_t>(), n.value);
  }
  for (const JsonText& t : texts) {
    SCOPED_TRACE(t.field);
    EXPECT_EQ(JsonBytes(json[t.field]), t.value);
  }
}

TEST(CardRecordDecoding, OrdinaryCardJson) {
  const Json json = Reparsed(DecodeCardRecord(cards::BuildCardInfo(5)));
  const JsonNumber numbers[] = {
      {"size", 195},       {"word_1", 25},       {"payload_mark", 0}, {"limit_1", 1500000},
      {"limit_2", 150000}, {"limit_3", 1000000}, {"int_1", 4},        {"card_number_low", 5},
      {"amount", 0},       {"payload_kind", 0},
  };
  const JsonText texts[] = {
      {"name", "Test 5"},
      {"text_1", ""},
      {"info", "additional info"},
      {"reserved", std::string(112, '0')},
      {"screen_message", "** Message for SCREEN **"},
      {"print_message", "* Message for PRINT *"},
  };
  ExpectFields(json, numbers, texts);
  EXPECT_TRUE(json["payload"].is_null());
}

TEST(CardRecordDecoding, RichCardFieldByFieldWithItsPayload) {
  const CardRecord record = DecodeCardRecord(cards::BuildCardInfo(8002));
  EXPECT_EQ(record.size, 838u);
  const std::string table = FormatCardRecord(record);
  CheckTable(table, kCard8002);

  const RecordField* screen = record.Find("screen_message");
  ASSERT_NE(screen, nullptr);
  EXPECT_EQ(screen->offset, 149u);
  EXPECT_EQ(screen->bytes.size(), 233u);
  EXPECT_EQ(screen->bytes.substr(0, kRichScreenStart.size()), kRichScreenStart);

  ASSERT_TRUE(record.payload);
  EXPECT_EQ(record.payload->packed.size(), 429u);
  EXPECT_EQ(record.payload->unpack_status, 0);
  EXPECT_EQ(record.payload->unpacked, kCard8002Payload);

  // The payload follows the table, one element to a line, indented by depth.
  const auto at = table.find("\npayload XML:\n");
  ASSERT_NE(at, std::string::npos) << table;
  const std::string xml = table.substr(at + 14);
  EXPECT_EQ(xml.find('\r'), std::string::npos);
  EXPECT_TRUE(
      xml.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ident_info>\n"
                      "\t<item_content hint=\"Choose content\">\n"
                      "\t\t<group name=\"group name\""))
      << xml;
  EXPECT_NE(
      xml.find("\n\t\t\t<item code=\"141\" kind=\"Percent\" max=\"1\" val=\"50\" order=\"1\"/>\n"),
      std::string::npos);
  EXPECT_TRUE(
      xml.ends_with("\t<__MODIFYORDER ClearMCRPayments=\"1\" DeleteInterfaceDiscount=\"1\" "
                    "DeleteInterfacePayments=\"1\"/>\n</ident_info>\n"));
}

TEST(CardRecordDecoding, RichCardJson) {
  const Json json = Reparsed(DecodeCardRecord(cards::BuildCardInfo(8002)));
  const JsonNumber numbers[] = {
      {"size", 838},    {"payload_mark", 4}, {"limit_1", 150000}, {"card_number_low", 8002},
      {"amount", 1000}, {"payload_kind", 4},
  };
  const JsonText texts[] = {{"name", "Test 8002"}};
  ExpectFields(json, numbers, texts);
  EXPECT_EQ(JsonBytes(json["screen_message"]).size(), 233u);
  const Json& payload = json["payload"];
  const JsonNumber payload_numbers[] = {
      {"offset", 407}, {"packed_length", 429}, {"unpack_status", 0}, {"length", 687}};
  ExpectFields(payload, payload_numbers, {});
  EXPECT_EQ(JsonBytes(payload["text"]), kCard8002Payload);  // CR LF survive as \r\n
}

TEST(CardRecordDecoding, HighHalfOfTheCardNumberMakesAnOrdinaryCard) {
  const std::int64_t number = (std::int64_t{1} << 32) + 8002;
  const CardRecord record = DecodeCardRecord(cards::BuildCardInfo(number));
  EXPECT_FALSE(record.payload);
  EXPECT_EQ(record.Find("name")->bytes, "Test 4294975298");
  EXPECT_EQ(record.Find("card_number_low")->number, 8002);
  EXPECT_EQ(record.Find("limit_1")->number, 1500000);
}

TEST(CardRecordDecoding, EveryCutRecordFailsExceptAtTheEndOfTheOrdinaryLayout) {
  const std::string full = cards::BuildCardInfo(8002);
  for (std::size_t length = 0; length < full.size(); ++length) {
    SCOPED_TRACE(length);
    if (length == 407) {
      // Exactly the ordinary layout: a record without a payload.
      EXPECT_FALSE(DecodeCardRecord(full.substr(0, length)).payload);
      continue;
    }
    EXPECT_THROW(DecodeCardRecord(full.substr(0, length)), ReplyError);
  }
}

TEST(CardRecordDecoding, FailureNamesTheField) {
  const std::string full = cards::BuildCardInfo(5);
  try {
    DecodeCardRecord(full.substr(0, 150));  // inside the 24 screen bytes from 147
    FAIL() << "no error";
  } catch (const ReplyError& e) {
    EXPECT_STREQ(e.what(),
                 "card record of 150 bytes ends inside field screen_message at offset 147");
  }
}

TEST(CardRecordDecoding, DamagedPayloadAndTrailingBytesAreShownNotHidden) {
  // A payload cut by ten bytes, its length adjusted: the unpacker reports malformed data.
  std::string rich = cards::BuildCardInfo(8002);
  rich.resize(rich.size() - 10);
  rich[407] = static_cast<char>((429 - 10) & 0xFF);
  rich[408] = static_cast<char>((429 - 10) >> 8);
  const CardRecord damaged = DecodeCardRecord(rich);
  ASSERT_TRUE(damaged.payload);
  EXPECT_EQ(damaged.payload->unpack_status, 2);
  const std::string table = FormatCardRecord(damaged);
  EXPECT_NE(FindRow(table, "payload")->value.find("malformed"), std::string::npos);
  EXPECT_EQ(table.find("payload XML:"), std::string::npos);
  EXPECT_EQ(Reparsed(damaged)["payload"]["unpack_status"].get<std::int64_t>(), 2);

  // An empty payload and two stray bytes after it.
  const std::string ordinary = cards::BuildCardInfo(5) + std::string("\0\0zz", 4);
  const CardRecord trailing = DecodeCardRecord(ordinary);
  ASSERT_TRUE(trailing.payload);
  EXPECT_EQ(trailing.payload->packed, "");
  ASSERT_NE(trailing.Find("trailing"), nullptr);
  EXPECT_EQ(trailing.Find("trailing")->offset, 197u);
  EXPECT_EQ(FindRow(FormatCardRecord(trailing), "trailing")->value, "7a7a");
  EXPECT_EQ(JsonBytes(Reparsed(trailing)["trailing"]), "7a7a");
}

TEST(CardRecordDecoding, TextBytesAreEscapedForTheTerminalAndCarriedWholeInJson) {
  // The name "Test 5" replaced by six other bytes: ESC, a quote, a backslash, a byte that is
  // no UTF-8, and a UTF-8 e with acute accent.
  std::string record = cards::BuildCardInfo(5);
  const std::string name("\x1b\"\\\xff\xc3\xa9", 6);
  record.replace(1, 6, name);
  const CardRecord decoded = DecodeCardRecord(record);
  EXPECT_EQ(FindRow(FormatCardRecord(decoded), "name")->value, "\"\\x1B\\\"\\\\\\xFF\xc3\xa9\"");
  const std::string json = DumpJson(CardRecordJson(decoded));
  EXPECT_NE(json.find(R"("name":"\u001b\"\\\u00ff\u00c3\u00a9")"), std::string::npos) << json;
  EXPECT_EQ(JsonBytes(Json::parse(json)["name"]), name);
}

}  // namespace
}  // namespace cardsrv::decode
