// Terminal-safe text, bytes in JSON strings, integer text.
#include "base/number_text.h"
#include "base/utf8.h"
#include "decode/decode.h"
#include "decode/decode_internal.h"

namespace cardsrv::decode {
namespace {

constexpr char kHexDigits[] = "0123456789ABCDEF";

// Example: ESC becomes \x1B, with upper-case digits.
void AppendByteEscape(std::string& out, unsigned char byte) {
  out += "\\x";
  out += kHexDigits[byte >> 4];
  out += kHexDigits[byte & 0x0F];
}

// Bytes of the form 10xxxxxx.
bool IsContinuation(unsigned char byte) {
  return (byte & 0xC0) == 0x80;
}

// The length of the well-formed UTF-8 sequence of two or more bytes at the start of `bytes`,
// or 0. C1 control characters (U+0080 to U+009F) count as not well-formed: some terminals
// obey them.
std::size_t PrintableSequenceLength(std::string_view bytes) {
  const std::size_t length = utf8::SequenceLength(bytes);
  // C2 80 to C2 9F are the encodings of U+0080 to U+009F.
  const bool c1_control = length == 2 && static_cast<unsigned char>(bytes[0]) == 0xC2 &&
                          static_cast<unsigned char>(bytes[1]) < 0xA0;
  return c1_control ? 0 : length;
}

}  // namespace

// A byte from 0x80 up that does not start an accepted sequence is escaped alone, and the scan
// resumes at the next byte. A stray continuation byte is therefore escaped on its own.
void AppendPrintable(std::string& out, std::string_view bytes, bool quote, bool keep_lines) {
  if (quote) {
    out += '"';
  }
  std::size_t i = 0;
  while (i < bytes.size()) {
    const auto byte = static_cast<unsigned char>(bytes[i]);
    if (byte >= 0x80) {
      const std::size_t length = PrintableSequenceLength(bytes.substr(i));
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
    // CR is still escaped as \r even with keep_lines.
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

// Bytes below 0x80 stay as they are, and higher ones become two-byte UTF-8. Example: 0xE9 gives C3
// A9, which is U+00E9. The reserve is only a size guess.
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
    // Only the leads C2 and C3 are accepted, since they encode U+0080 to U+00FF. Example: C3 A9
    // gives (3 << 6) | 0x29 = 0xE9.
    if ((lead == 0xC2 || lead == 0xC3) && i + 1 < text.size() &&
        IsContinuation(static_cast<unsigned char>(text[i + 1]))) {
      bytes += static_cast<char>((lead & 0x03) << 6 | (text[i + 1] & 0x3F));
      ++i;
      continue;
    }
    // Any other lead byte, or a lead byte without a following continuation byte, ends here.
    throw ReplyError("a JSON text character above U+00FF or no UTF-8 at byte " + std::to_string(i));
  }
  return bytes;
}

std::string DumpJson(const Json& value) {
  // An indent of -1 puts the text on one line, and the final `true` asks for ASCII-only output.
  return value.dump(-1, ' ', true);
}

std::optional<std::int64_t> ParseInteger(std::string_view text) {
  return number_text::ParseDecimal<std::int64_t>(text);
}

}  // namespace cardsrv::decode
