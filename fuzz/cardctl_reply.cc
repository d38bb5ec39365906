// The command-line client's side of the wire: what it reads from a server it may not trust.
// The first input byte picks the decoder (bits 0-1) and, for the text helpers, the hex line
// length (bits 2-7); the rest is the reply:
//   0  ReadResponseDocument, and the console's ReplyJson and RequestJson, on a body;
//   1  DecodeCardRecord on a card record, then its table and its JSON;
//   2  DecodeImageReply and DescribeBmp on an image reply block;
//   3  the text helpers: ParseHex and FormatHexLines, Printable, the JSON form of bytes,
//      PrettyXml.
// The decoders fail only with ReplyError. Whatever reaches the terminal is safe there: printable
// ASCII, TAB and LF where lines are kept, and well-formed UTF-8 without C1 controls. JSON is
// plain printable ASCII, and a JSON string of bytes reads back to the bytes it was given.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "decode/decode.h"
#include "fuzz_support.h"

namespace {

using namespace cardsrv::decode;
using cardsrv::fuzz::Check;

// The length of the well-formed UTF-8 sequence at the start of `text` whose code point is not
// a C1 control, or 0. Written from the encoding's definition: the code point is assembled and
// its range checked, rather than the leading bytes matched.
std::size_t SafeUtf8Length(std::string_view text) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  std::size_t length = 0;
  std::uint32_t code = 0;
  if ((byte(0) & 0xE0) == 0xC0) {
    length = 2;
    code = byte(0) & 0x1F;
  } else if ((byte(0) & 0xF0) == 0xE0) {
    length = 3;
    code = byte(0) & 0x0F;
  } else if ((byte(0) & 0xF8) == 0xF0) {
    length = 4;
    code = byte(0) & 0x07;
  } else {
    return 0;
  }
  if (text.size() < length) {
    return 0;
  }
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) {
      return 0;
    }
    code = code << 6 | (byte(i) & 0x3F);
  }
  constexpr std::uint32_t kSmallest[] = {0, 0, 0x80, 0x800, 0x10000};
  if (code < kSmallest[length] || code > 0x10FFFF || (code >= 0xD800 && code <= 0xDFFF) ||
      code <= 0x9F) {
    return 0;
  }
  return length;
}

void CheckTerminalSafe(std::string_view text, bool lines, std::string_view what) {
  for (std::size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c >= 0x80) {
      const std::size_t length = SafeUtf8Length(text.substr(i));
      if (length == 0) {
        cardsrv::fuzz::Fail(what, "a byte outside a safe UTF-8 sequence at " + std::to_string(i));
      }
      i += length;
      continue;
    }
    if ((c < 0x20 || c == 0x7F) && !(lines && (c == '\n' || c == '\t'))) {
      cardsrv::fuzz::Fail(what,
                          "the control byte " + std::to_string(c) + " at " + std::to_string(i));
    }
    ++i;
  }
}

void CheckPlainAscii(std::string_view json, std::string_view what) {
  for (const char c : json) {
    Check(c >= 0x20 && c <= 0x7E, what, "a byte outside printable ASCII");
  }
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if ((c | 0x20) >= 'a' && (c | 0x20) <= 'f') {
    return (c | 0x20) - 'a' + 10;
  }
  return -1;
}

// Reads a JSON string literal whose characters are all below U+0100 back into bytes.
std::optional<std::string> ReadJsonString(std::string_view json) {
  if (json.size() < 2 || json.front() != '"' || json.back() != '"') {
    return std::nullopt;
  }
  json = json.substr(1, json.size() - 2);
  std::string bytes;
  for (std::size_t i = 0; i < json.size(); ++i) {
    if (json[i] == '"') {
      return std::nullopt;
    }
    if (json[i] != '\\') {
      bytes += json[i];
      continue;
    }
    if (++i == json.size()) {
      return std::nullopt;
    }
    switch (json[i]) {
      case '"':
      case '\\':
      case '/':
        bytes += json[i];
        break;
      case 'n':
        bytes += '\n';
        break;
      case 'r':
        bytes += '\r';
        break;
      case 't':
        bytes += '\t';
        break;
      case 'b':
        bytes += '\b';
        break;
      case 'f':
        bytes += '\f';
        break;
      case 'u': {
        if (json.size() - i < 5) {
          return std::nullopt;
        }
        int code = 0;
        for (std::size_t k = 1; k <= 4; ++k) {
          const int digit = HexValue(json[i + k]);
          if (digit < 0) {
            return std::nullopt;
          }
          code = code * 16 + digit;
        }
        if (code > 0xFF) {
          return std::nullopt;
        }
        bytes += static_cast<char>(code);
        i += 4;
        break;
      }
      default:
        return std::nullopt;
    }
  }
  return bytes;
}

void ResponseDocument(std::string_view body) {
  try {
    ReadResponseDocument(body);
  } catch (const ReplyError&) {
  }
  // The console's forms never throw: what does not read becomes an "error" member.
  for (const std::uint8_t command : {5, 26, 2}) {
    CheckPlainAscii(DumpJson(ReplyJson(body, kCardOperation, command)),
                    "the reply JSON is not plain ASCII");
  }
  CheckPlainAscii(DumpJson(RequestJson(body, kCardOperation)),
                  "the request JSON is not plain ASCII");
}

void CardRecordOutput(std::string_view record_bytes) {
  CardRecord record;
  try {
    record = DecodeCardRecord(record_bytes);
  } catch (const ReplyError&) {
    return;
  }
  Check(record.size == record_bytes.size(), "a record of another size than its bytes");
  CheckTerminalSafe(FormatCardRecord(record), true, "the record table is not terminal-safe");
  CheckPlainAscii(DumpJson(CardRecordJson(record)), "the record JSON is not plain ASCII");
}

void ImageReplyBlock(std::string_view block) {
  try {
    const ImageReply reply = DecodeImageReply(block);
    Check(reply.image.size() + 5 == block.size(), "an image of another length than announced");
    DescribeBmp(reply.image);
  } catch (const ReplyError&) {
  }
  if (const std::optional<std::string> description = DescribeBmp(block)) {
    CheckTerminalSafe(*description, false, "a BMP description is not terminal-safe");
  }
}

void TextHelpers(std::string_view bytes, std::size_t per_line) {
  const std::string lines = FormatHexLines(bytes, per_line);
  Check(ParseHex(lines) == bytes, "FormatHexLines does not read back");
  if (const std::optional<std::string> parsed = ParseHex(bytes)) {
    Check(ParseHex(FormatHexLines(*parsed)) == *parsed, "ParseHex -> format -> parse changed");
  }
  for (const bool quote : {false, true}) {
    for (const bool keep_lines : {false, true}) {
      CheckTerminalSafe(Printable(bytes, quote, keep_lines), keep_lines,
                        "Printable is not terminal-safe");
    }
  }
  const std::string json = DumpJson(Json(BytesAsJsonText(bytes)));
  CheckPlainAscii(json, "a JSON string is not plain ASCII");
  Check(ReadJsonString(json) == bytes, "a JSON string does not read back to its bytes", json);
  PrettyXml(bytes);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cardsrv::fuzz::InputReader input(cardsrv::fuzz::AsText(data, size));
  const std::uint8_t selector = input.Byte();
  const std::string_view reply = input.Rest();
  switch (selector & 3) {
    case 0:
      ResponseDocument(reply);
      break;
    case 1:
      CardRecordOutput(reply);
      break;
    case 2:
      ImageReplyBlock(reply);
      break;
    default:
      TextHelpers(reply, selector >> 2);
      break;
  }
  return 0;
}
