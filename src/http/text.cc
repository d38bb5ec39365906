// Percent-decoding, the request-target decoder, Content-Type parsing and the HTTP date.
#include <algorithm>
#include <array>
#include <cstring>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/number_text.h"
#include "base/utf8.h"
#include "http/http_internal.h"

namespace cardsrv::http::detail {

namespace {

// The value of 1 to 4 hex digits, or -1 when there are none or one is not hex.
long HexDigits(std::string_view digits) {
  // Callers pass at most four characters, so any value parsed here is at most 0xFFFF and fits a
  // long.
  const std::optional<std::uint32_t> value = number_text::ParseDigits<std::uint32_t>(digits, 16);
  return value ? static_cast<long>(*value) : -1;
}

// A complete "%uXXXX" escape at the start of `text`, or -1.
long FullUnicodeEscape(std::string_view text) {
  // All six characters are required, so a cut-off low half such as "%uDC0" at the end of the text
  // gives -1 instead of a short value.
  if (text.size() < 6 || text[0] != '%' || (text[1] != 'u' && text[1] != 'U')) {
    return -1;
  }
  return HexDigits(text.substr(2, 4));
}

}  // namespace

// After trimming, only "utf-8" and "utf8" (any case) select UTF-8; any other label, including an
// empty one, is treated as eight-bit.
TByteEncoding EncodingOfCharSet(std::string_view charset) {
  const std::string_view c = ascii::TrimControlAndSpace(charset);
  return ascii::EqualsIgnoringCase(c, "utf-8") || ascii::EqualsIgnoringCase(c, "utf8")
             ? TByteEncoding::kUtf8
             : TByteEncoding::kEightBit;
}

// Decodes in one pass: bytes other than '%' are copied, "%XX" gives one byte, and "%uXXXX" gives a
// UTF-16 unit. A malformed escape is consumed and dropped. In UTF-8 mode, "a%41%u00e9" becomes
// "aA" followed by the bytes C3 A9.
std::string PercentDecode(std::string_view text, TByteEncoding encoding) {
  std::string out;
  out.reserve(text.size());
  std::size_t i = 0;
  const std::size_t n = text.size();
  while (i < n) {
    const char c = text[i];
    if (c != '%') {
      out += c;
      ++i;
      continue;
    }
    ++i;
    if (i < n && (text[i] == 'u' || text[i] == 'U')) {
      ++i;
      // Up to four characters are consumed even if they are not hex, so "%u12zz" swallows all six
      // characters and emits nothing.
      const std::size_t take = std::min<std::size_t>(4, n - i);
      const long unit = HexDigits(text.substr(i, take));
      i += take;
      if (unit < 0) {
        continue;
      }
      if (encoding == TByteEncoding::kEightBit) {
        // In eight-bit mode a unit above 255 cannot be one byte and becomes '?'.
        out += unit < 256 ? static_cast<char>(unit) : '?';
        continue;
      }
      if (unit >= 0xD800 && unit <= 0xDBFF) {
        // A high surrogate pairs with a following "%uDC00".."%uDFFF" into one code point.
        const long low = FullUnicodeEscape(text.substr(i));
        if (low >= 0xDC00 && low <= 0xDFFF) {
          // For "%uD83D%uDE00": 0x10000 + (0x3D << 10) + 0x200 = 0x1F600. The i += 6 below skips
          // the low escape that was just used.
          utf8::Append(0x10000 + ((static_cast<std::uint32_t>(unit) - 0xD800) << 10) +
                           (static_cast<std::uint32_t>(low) - 0xDC00),
                       out);
          i += 6;
          continue;
        }
        // An unpaired high surrogate becomes '?', and the text after it is decoded on its own.
        out += '?';
        continue;
      }
      if (unit >= 0xDC00 && unit <= 0xDFFF) {
        out += '?';
        continue;
      }
      utf8::Append(static_cast<std::uint32_t>(unit), out);
      continue;
    }
    // A single hex digit is still taken ("%4" at the end gives byte 4). A '%' at the very end
    // gives an empty slice, which HexDigits rejects, so nothing is emitted.
    const std::size_t take = std::min<std::size_t>(2, n - i);
    const long byte = HexDigits(text.substr(i, take));
    i += take;
    if (byte >= 0) {
      out += static_cast<char>(byte);
    }
  }
  return out;
}

// '+' becomes a space before percent-decoding, so "%2B" still yields a literal plus. "a&&b" gives
// an empty middle entry, while a trailing '&' adds no empty last entry and an empty text gives no
// entries at all.
std::vector<std::string> DecodeParams(std::string_view text, TByteEncoding encoding) {
  std::vector<std::string> params;
  std::size_t pos = 0;
  std::string piece;
  while (pos < text.size()) {
    std::size_t amp = text.find('&', pos);
    if (amp == std::string_view::npos) {
      amp = text.size();
    }
    piece.assign(text.substr(pos, amp - pos));
    std::replace(piece.begin(), piece.end(), '+', ' ');
    params.push_back(PercentDecode(piece, encoding));
    pos = amp + 1;
  }
  return params;
}

namespace {

// Splits at ";" outside double quotes.
std::vector<std::string_view> SplitParameters(std::string_view text) {
  // Inside quotes a backslash skips the next character, so an escaped quote does not end the
  // quoted part. At least one part is always returned, even for empty text.
  std::vector<std::string_view> parts;
  bool quoted = false;
  std::size_t start = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (quoted && c == '\\') {
      ++i;
      continue;
    }
    if (c == '"') {
      quoted = !quoted;
    } else if (c == ';' && !quoted) {
      parts.push_back(text.substr(start, i - start));
      start = i + 1;
    }
  }
  parts.push_back(text.substr(start));
  return parts;
}

// A backslash is dropped and the next character kept, except right before the closing quote, where
// the backslash itself is kept.
std::string Unquote(std::string_view value) {
  if (value.size() < 2 || value.front() != '"' || value.back() != '"') {
    return std::string(value);
  }
  std::string out;
  for (std::size_t i = 1; i + 1 < value.size(); ++i) {
    if (value[i] == '\\' && i + 2 < value.size()) {
      ++i;
    }
    out += value[i];
  }
  return out;
}

}  // namespace

// The charset parameter is removed from the type and returned unquoted; the other parameters are
// trimmed and rejoined with "; ". For text/html ; Charset="utf-8"; q=1 this gives the type
// "text/html; q=1" and the charset "utf-8". A later charset replaces an earlier one, and "charset"
// without '=' gives an empty string.
void SplitContentType(std::string_view text, std::string& content_type,
                      std::optional<std::string>& charset) {
  charset.reset();
  const std::vector<std::string_view> parts = SplitParameters(text);
  // Built apart and moved in at the end: `text` may be `content_type` itself.
  std::string type(ascii::TrimControlAndSpace(parts[0]));
  for (std::size_t i = 1; i < parts.size(); ++i) {
    const std::string_view param = ascii::TrimControlAndSpace(parts[i]);
    if (param.empty()) {
      continue;
    }
    const std::size_t eq = param.find('=');
    const std::string_view name = ascii::TrimControlAndSpace(param.substr(0, eq));
    if (ascii::EqualsIgnoringCase(name, "charset")) {
      charset = eq == std::string_view::npos
                    ? std::string()
                    : Unquote(ascii::TrimControlAndSpace(param.substr(eq + 1)));
      continue;
    }
    type += "; ";
    type += param;
  }
  content_type = std::move(type);
}

std::string_view DefaultCharSet(std::string_view content_type) {
  const std::string_view media =
      ascii::TrimControlAndSpace(content_type.substr(0, content_type.find(';')));
  const std::size_t slash = media.find('/');
  if (slash == std::string_view::npos ||
      !ascii::EqualsIgnoringCase(ascii::TrimControlAndSpace(media.substr(0, slash)), "text")) {
    return {};
  }
  const std::string_view subtype = ascii::TrimControlAndSpace(media.substr(slash + 1));
  if (ascii::EqualsIgnoringCase(subtype, "xml") ||
      ascii::EqualsIgnoringCase(subtype, "xml-external-parsed-entity") ||
      ascii::EndsWithIgnoringCase(subtype, "+xml")) {
    return "us-ascii";
  }
  return "ISO-8859-1";
}

std::string DecodeDocumentPath(std::string_view target, std::string& host) {
  host.clear();
  std::string t(target);
  // Backslashes become slashes, from after the scheme's ":" (and the pair of slashes that may
  // follow it) up to the query or fragment.
  std::size_t scan = 0;
  const std::size_t colon = t.find(':');
  if (colon != std::string::npos) {
    scan = colon + 1;
    if (t.compare(scan, 2, "//") == 0 || t.compare(scan, 2, "\\\\") == 0) {
      scan += 2;
    }
  }
  // Backslashes after '?' or '#' are left alone: "/dir\sub\f.htm?x\y" becomes
  // "/dir/sub/f.htm?x\y".
  for (; scan < t.size() && t[scan] != '?' && t[scan] != '#'; ++scan) {
    if (t[scan] == '\\') {
      t[scan] = '/';
    }
  }

  std::string_view rest = t;
  std::string path;
  const std::size_t scheme_end = rest.find("://");
  if (scheme_end != std::string_view::npos) {
    rest.remove_prefix(scheme_end + 3);
    rest = rest.substr(0, rest.find('#'));
    const std::size_t slash = rest.find('/');
    std::string_view authority = rest.substr(0, slash);
    rest = slash == std::string_view::npos ? std::string_view() : rest.substr(slash + 1);
    const std::size_t at = authority.rfind('@');
    if (at != std::string_view::npos) {
      authority.remove_prefix(at + 1);
    }
    if (!authority.empty() && authority.front() == '[') {
      const std::size_t close = authority.find(']');
      // With no ']' the count is npos, so the host is everything after '['.
      host.assign(authority.substr(1, close == std::string_view::npos ? close : close - 1));
    } else {
      host.assign(authority.substr(0, authority.find(':')));
    }
    path = "/";
  } else {
    rest = rest.substr(0, rest.find('#'));
  }
  // The directory part, up to and including the last slash, and the document name are decoded
  // separately, so no escape spans that slash.
  const std::size_t last_slash = rest.rfind('/');
  const std::size_t doc_start = last_slash == std::string_view::npos ? 0 : last_slash + 1;
  path.append(rest.substr(0, doc_start));
  std::string decoded = PercentDecode(path, TByteEncoding::kUtf8);
  decoded += PercentDecode(rest.substr(doc_start), TByteEncoding::kUtf8);
  return decoded;
}

namespace {

// Zero-pads to two digits (7 becomes "07"). The "% 10" on the tens digit keeps only the last two
// digits, which is why the year is written as two calls.
void AppendTwoDigits(unsigned v, std::string& out) {
  out += static_cast<char>('0' + v / 10 % 10);
  out += static_cast<char>('0' + v % 10);
}

}  // namespace

std::string FormatHttpDate(std::chrono::sys_seconds time) {
  using namespace std::chrono;
  static constexpr std::array<const char*, 7> kDays = {"Sun", "Mon", "Tue", "Wed",
                                                       "Thu", "Fri", "Sat"};
  static constexpr std::array<const char*, 12> kMonths = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                                          "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  // floor to days, rather than truncation, keeps times before the epoch on the correct calendar
  // day with a non-negative time of day.
  const sys_days day = floor<days>(time);
  const year_month_day ymd(day);
  const hh_mm_ss<seconds> hms(time - day);
  std::string out;
  out.reserve(29);
  // c_encoding counts from Sunday as 0, matching the order of kDays.
  out += kDays[weekday(day).c_encoding()];
  out += ", ";
  AppendTwoDigits(static_cast<unsigned>(ymd.day()), out);
  out += ' ';
  out += kMonths[static_cast<unsigned>(ymd.month()) - 1];
  out += ' ';
  const int y = static_cast<int>(ymd.year());
  AppendTwoDigits(static_cast<unsigned>(y / 100), out);
  AppendTwoDigits(static_cast<unsigned>(y % 100), out);
  out += ' ';
  AppendTwoDigits(static_cast<unsigned>(hms.hours().count()), out);
  out += ':';
  AppendTwoDigits(static_cast<unsigned>(hms.minutes().count()), out);
  out += ':';
  AppendTwoDigits(static_cast<unsigned>(hms.seconds().count()), out);
  out += " GMT";
  return out;
}

// Quotes only when a control byte, DEL, space, tab or separator character appears; inside the
// quotes '"' and '\' are backslash-escaped. Thus "utf-8" is returned as it is, "a b" comes back
// quoted, and an empty charset comes back empty and unquoted.
std::string QuoteCharSet(std::string_view charset) {
  static constexpr std::string_view kSpecials = "()<>@,;:\\\"/[]?={} \t";
  const bool needs_quotes = std::any_of(charset.begin(), charset.end(), [](char c) {
    const auto u = static_cast<unsigned char>(c);
    return u < 32 || u == 127 || kSpecials.find(c) != std::string_view::npos;
  });
  if (!needs_quotes) {
    return std::string(charset);
  }
  std::string out = "\"";
  for (char c : charset) {
    if (c == '"' || c == '\\') {
      out += '\\';
    }
    out += c;
  }
  out += '"';
  return out;
}

}  // namespace cardsrv::http::detail
