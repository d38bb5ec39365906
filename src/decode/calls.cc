// Whole calls taken apart for the console: the parameters of a request with its command, the
// results of a reply with its block read by that command.
#include "cards/cards.h"
#include "decode/decode.h"
#include "decode/decode_internal.h"

namespace cardsrv::decode {
namespace {

// A bytes value is shown as hex digits and any other as its integer; "kind" carries the element,
// not the Kind tag.
Json ValueJson(const ReplyValue& value) {
  Json json = Json::object();
  json["id"] = value.id;
  json["kind"] = value.element;
  if (value.kind == ReplyValue::Kind::kBytes) {
    json["value"] = HexDigits(value.bytes);
  } else {
    json["value"] = value.integer;
  }
  return json;
}

Json ValuesJson(const std::vector<ReplyValue>& values) {
  Json list = Json::array();
  for (const ReplyValue& value : values) {
    list.push_back(ValueJson(value));
  }
  return list;
}

// A decoding failure becomes an object holding only the error message, in place of the usual
// fields.
Json ErrorJson(const std::exception& e) {
  return Json{{"error", BytesAsJsonText(e.what())}};
}

// The block the server read as its command: the first parameter in id order, when it holds
// bytes.
const std::string* CommandBlock(const std::vector<ReplyValue>& params) {
  // Only the first parameter is considered; an empty list or a non-bytes first value means there
  // is no command block.
  if (params.empty() || params.front().kind != ReplyValue::Kind::kBytes) {
    return nullptr;
  }
  return &params.front().bytes;
}

Json CommandJson(std::string_view block) {
  // The block must not be empty, because its first byte is the command code; RequestJson checks
  // this before calling.
  const auto code = static_cast<std::uint8_t>(block[0]);
  Json fields = Json::object();
  if (const std::optional<std::int64_t> card = CardNumberOfBlock(block)) {
    fields["card_number"] = *card;
  }
  const std::string_view name = CommandName(code);
  return Json{{"code", code},
              {"name", name.empty() ? Json(nullptr) : Json(std::string(name))},
              {"fields", std::move(fields)}};
}

Json CardRecordBlockJson(std::string_view record) {
  const CardRecord decoded = DecodeCardRecord(record);
  Json json = CardRecordJson(decoded);
  // The size field is removed, and the payload is summarised by its packed size, unpack status and
  // unpacked text.
  json.erase("size");
  if (decoded.payload) {
    json["payload"] = {{"packed_size", decoded.payload->packed.size()},
                       {"status", decoded.payload->unpack_status},
                       {"text", BytesAsJsonText(decoded.payload->unpacked)}};
  }
  return json;
}

Json ImageBlockJson(std::string_view block) {
  const ImageReply image = DecodeImageReply(block);
  Json json = {{"size", image.image.size()},
               {"width", nullptr},
               {"height", nullptr},
               {"bits_per_pixel", nullptr}};
  // Width, height and bits per pixel stay null unless ReadBmpHeader accepts the start of the
  // image.
  if (const std::optional<BmpHeader> header = ReadBmpHeader(image.image)) {
    json["width"] = header->width;
    json["height"] = header->height;
    json["bits_per_pixel"] = header->bits_per_pixel;
  }
  return json;
}

// A reply block read by the command that asked for it. A block the command's form does not
// fit is shown in hex with the reason.
Json BlockJson(std::string_view block, std::optional<std::uint8_t> command) {
  Json json = Json::object();
  // The first byte is the status; an empty block gives a null status.
  json["status"] = block.empty() ? Json(nullptr) : Json(static_cast<std::uint8_t>(block[0]));
  try {
    if (command == cards::CQOneCard && !block.empty()) {
      // The record follows the status byte.
      json["record"] = CardRecordBlockJson(block.substr(1));
      return json;
    }
    if (command == cards::CQGetImage) {
      json["image"] = ImageBlockJson(block);
      return json;
    }
  } catch (const ReplyError& e) {
    // Only ReplyError is caught here: the block then falls back to hex with the reason beside it,
    // and any other exception passes up.
    json["error"] = BytesAsJsonText(e.what());
  }
  // Reached when the command has no reader or its reader failed.
  json["hex"] = HexDigits(block);
  return json;
}

}  // namespace

std::string_view CommandName(std::uint8_t code) {
  switch (code) {
    case cards::CQSetProt:
      return "CQSetProt";
    case cards::CQOneCard:
      return "CQOneCard";
    case cards::CQGetImage:
      return "CQGetImage";
    case cards::CQAccDL:
      return "CQAccDL";
    case cards::CQATransEx:
      return "CQATransEx";
    default:
      // An unknown code gives an empty view, which callers turn into a null name.
      return {};
  }
}

std::optional<std::string> CommandBlockOfRequest(std::string_view body) {
  // A body that cannot be read yields nothing, the same as one whose first parameter is not bytes.
  try {
    const std::vector<ReplyValue> params = ReadRequestParameters(body);
    if (const std::string* block = CommandBlock(params)) {
      return *block;
    }
  } catch (const ReplyError&) {
  }
  return std::nullopt;
}

std::optional<std::int64_t> CardNumberOfBlock(std::string_view block) {
  // The block needs the code byte plus eight bytes of card number, read little-endian, so a 9-byte
  // block is the shortest that qualifies.
  if (block.size() < 9 || static_cast<std::uint8_t>(block[0]) != cards::CQOneCard) {
    return std::nullopt;
  }
  return detail::LoadLE<std::int64_t>(block.substr(1, 8));
}

Json RequestJson(std::string_view body, std::string_view operation) {
  std::vector<ReplyValue> params;
  try {
    params = ReadRequestParameters(body);
  } catch (const ReplyError& e) {
    return ErrorJson(e);
  }
  Json json = Json::object();
  json["params"] = ValuesJson(params);
  const std::string* block = CommandBlock(params);
  // A command is decoded only for the card operation with a non-empty first bytes parameter.
  json["command"] = operation == kCardOperation && block != nullptr && !block->empty()
                        ? CommandJson(*block)
                        : Json(nullptr);
  return json;
}

Json ReplyJson(std::string_view body, std::string_view operation,
               std::optional<std::uint8_t> command) {
  std::vector<ReplyValue> results;
  try {
    results = ReadResponseDocument(body);
  } catch (const ReplyError& e) {
    return ErrorJson(e);
  }
  Json json = Json::object();
  json["results"] = ValuesJson(results);
  const bool one_block = results.size() == 1 && results.front().kind == ReplyValue::Kind::kBytes;
  // The block is read only for the card operation when the reply holds exactly one bytes result,
  // and the recorded command chooses its form.
  json["block"] = operation == kCardOperation && one_block
                      ? BlockJson(results.front().bytes, command)
                      : Json(nullptr);
  return json;
}

}  // namespace cardsrv::decode
