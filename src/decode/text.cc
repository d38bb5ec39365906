// Terminal-safe text, bytes in JSON strings, integer text.
#include "decode/decode.h"
#include "decode/decode_internal.h"

namespace cardsrv::decode {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the start of `bytes`,
// or 0. C1 control characters (U+0080 to U+009F) count as not well-formed: some terminals
// obey them.
std::size_t Utf8SequenceLength(std::string_view bytes) {
  const auto at = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
  const unsigned char lead = at(0);
  std::size_t length = 0;
  unsigned char second_min = 0x80;
  unsigned char second_max = 0xBF;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    if (lead == 0xC2) {
      second_min = 0xA0;
    }
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) {
      second_min = 0xA0;
    } else if (lead == 0xED) {
      second_max = 0x9F;  // no surrogates
    }
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) {
      second_min = 0x90;
    } else if (lead == 0xF4) {
      second_max = 0x8F;
    }
  } else {
    return 0;
  }
  if (bytes.size() < length || at(1) < second_min || at(1) > second_max) {
    return 0;
  }
  for (std::size_t i = 2; i < length; ++i) {
    if (!IsContinuation(at(i))) {
      return 0;
    }
  }
  return length;
}

}  // namespace

void AppendPrintable(std::string& out, std::string_view bytes, bool quote, bool keep_lines) {
  if (quote) {
    out += '"';
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      const std::size_t length = Utf8SequenceLength(bytes.substr(i));
      if (length == 0) {
        AppendByteEscape(out, byte);
        ++i;
      } else {
        out.append(bytes.substr(i, length));
        i += length;
      }
      continue;
    }
    ++i;
    const bool kept_line_byte = keep_lines && (byte == '\n' || byte == '\t');
    const bool plain = byte >= 0x20 && byte != 0x7F && !(quote && (byte == '"' || byte == '\\'));
    if (kept_line_byte || plain) {
      out += static_cast<char>(byte);
    } else if (byte == '\n') {
      out += "\\n";
    } else if (byte == '\r') {
      out += "\\r";
    } else if (byte == '\t') {
      out += "\\t";
    } else if (byte < 0x20 || byte == 0x7F) {
      AppendByteEscape(out, byte);
    } else {  // a quotation mark or backslash inside quotes
      out += '\\';
      out += static_cast<char>(byte);
    }
  }
  if (quote) {
    out += '"';
  }
}

std::string Printable(std::string_view bytes, bool quote, bool keep_lines) {
  std::string out;
  AppendPrintable(out, bytes, quote, keep_lines);
  return out;
}

std::string BytesAsJsonText(std::string_view bytes) {
  std::string text;
  text.reserve(bytes.size() + bytes.size() / 8);
  for (const char c : bytes) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x80) {
      text += c;
    } else {
      text += static_cast<char>(0xC0 | byte >> 6);
      text += static_cast<char>(0x80 | (byte & 0x3F));
    }
  }
  return text;
}

std::string JsonTextAsBytes(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size());
  for (std::size_t i = 0; i < text.size(); ++i) {
    const auto lead = static_cast<unsigned char>(text[i]);
    if (lead < 0x80) {
      bytes += text[i];
      continue;
    }
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size() &&
        IsContinuation(static_cast<unsigned char>(text[i + 1]))) {
      bytes += static_cast<char>((lead & 0x03) << 6 | (text[i + 1] & 0x3F));
      ++i;
      continue;
    }
    throw ReplyError("a JSON text character above U+00FF or no UTF-8 at byte " + std::to_string(i));
  }
  return bytes;
}

std::string DumpJson(const Json& value) {
  return value.dump(-1, ' ', true);
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text[0] == '-' || text[0] == '+')) {
    negative = text[0] == '-';
    text.remove_prefix(1);
  }
  if (text.empty() || text.size() > 19) {
    return std::nullopt;
  }
  std::uint64_t magnitude = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    magnitude = magnitude * 10 + static_cast<std::uint64_t>(c - '0');
  }
  const std::uint64_t limit = (std::uint64_t{1} << 63) - (negative ? 0 : 1);
  if (magnitude > limit) {
    return std::nullopt;
  }
  return negative ? static_cast<std::int64_t>(0 - magnitude) : static_cast<std::int64_t>(magnitude);
}

}  // namespace cardsrv::decode
