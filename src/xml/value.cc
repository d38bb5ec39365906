/*
 * Turns each alternative of XmlValue into the text that is written for it, appending to a caller's
 * string. AppendValueText dispatches on the held type to one small formatter per kind: integers,
 * reals, currency, dates, wide strings in one of the supported code pages, and Base64 bytes. Date
 * and wide-string conversion can fail; the formatter then reports false, and AppendValueText rolls
 * the output back to where it started and writes kConversionError instead. ValueToText is a thin
 * wrapper that starts from an empty string.
 */
#include <array>
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <type_traits>

#include "base/utf8.h"
#include "xml/base64.h"
#include "xml/xml.h"
#include "xml/xml_internal.h"

namespace cardsrv::xml {
namespace {

// Written in place of a value whose conversion failed, after any partial output has been removed.
constexpr std::string_view kConversionError = "*** ERROR !!! ***";

// Unicode characters of the bytes 128 to 255 in the two single-byte code pages the documents
// name; 0 marks a byte the code page leaves undefined.
// clang-format off
constexpr std::array<char16_t, 128> kHigh1251 = {
    0x0402, 0x0403, 0x201A, 0x0453, 0x201E, 0x2026, 0x2020, 0x2021,  // 80-87
    0x20AC, 0x2030, 0x0409, 0x2039, 0x040A, 0x040C, 0x040B, 0x040F,  // 88-8F
    0x0452, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022, 0x2013, 0x2014,  // 90-97
    0x0000, 0x2122, 0x0459, 0x203A, 0x045A, 0x045C, 0x045B, 0x045F,  // 98-9F
    0x00A0, 0x040E, 0x045E, 0x0408, 0x00A4, 0x0490, 0x00A6, 0x00A7,  // A0-A7
    0x0401, 0x00A9, 0x0404, 0x00AB, 0x00AC, 0x00AD, 0x00AE, 0x0407,  // A8-AF
    0x00B0, 0x00B1, 0x0406, 0x0456, 0x0491, 0x00B5, 0x00B6, 0x00B7,  // B0-B7
    0x0451, 0x2116, 0x0454, 0x00BB, 0x0458, 0x0405, 0x0455, 0x0457,  // B8-BF
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // C0-C7
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // C8-CF
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // D0-D7
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // D8-DF
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // E0-E7
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // E8-EF
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // F0-F7
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // F8-FF
};
// Same layout as kHigh1251: entry i is the character of byte 0x80 + i.
constexpr std::array<char16_t, 128> kHigh866 = {
    0x0410, 0x0411, 0x0412, 0x0413, 0x0414, 0x0415, 0x0416, 0x0417,  // 80-87
    0x0418, 0x0419, 0x041A, 0x041B, 0x041C, 0x041D, 0x041E, 0x041F,  // 88-8F
    0x0420, 0x0421, 0x0422, 0x0423, 0x0424, 0x0425, 0x0426, 0x0427,  // 90-97
    0x0428, 0x0429, 0x042A, 0x042B, 0x042C, 0x042D, 0x042E, 0x042F,  // 98-9F
    0x0430, 0x0431, 0x0432, 0x0433, 0x0434, 0x0435, 0x0436, 0x0437,  // A0-A7
    0x0438, 0x0439, 0x043A, 0x043B, 0x043C, 0x043D, 0x043E, 0x043F,  // A8-AF
    0x2591, 0x2592, 0x2593, 0x2502, 0x2524, 0x2561, 0x2562, 0x2556,  // B0-B7
    0x2555, 0x2563, 0x2551, 0x2557, 0x255D, 0x255C, 0x255B, 0x2510,  // B8-BF
    0x2514, 0x2534, 0x252C, 0x251C, 0x2500, 0x253C, 0x255E, 0x255F,  // C0-C7
    0x255A, 0x2554, 0x2569, 0x2566, 0x2560, 0x2550, 0x256C, 0x2567,  // C8-CF
    0x2568, 0x2564, 0x2565, 0x2559, 0x2558, 0x2552, 0x2553, 0x256B,  // D0-D7
    0x256A, 0x2518, 0x250C, 0x2588, 0x2584, 0x258C, 0x2590, 0x2580,  // D8-DF
    0x0440, 0x0441, 0x0442, 0x0443, 0x0444, 0x0445, 0x0446, 0x0447,  // E0-E7
    0x0448, 0x0449, 0x044A, 0x044B, 0x044C, 0x044D, 0x044E, 0x044F,  // E8-EF
    0x0401, 0x0451, 0x0404, 0x0454, 0x0407, 0x0457, 0x040E, 0x045E,  // F0-F7
    0x00B0, 0x2219, 0x00B7, 0x221A, 0x2116, 0x00A4, 0x25A0, 0x00A0,  // F8-FF
};
// clang-format on

bool AppendUtf8(std::u16string_view text, std::string& out) {
  for (size_t i = 0; i < text.size(); ++i) {
    uint32_t c = text[i];
    // A surrogate code unit. Only a high one followed by a low one is accepted; a lone low
    // surrogate (above 0xDBFF) or a high one at the end of the text fails.
    if (c >= 0xD800 && c <= 0xDFFF) {
      // A high surrogate must be followed by a low one; anything else is a broken sequence.
      if (c > 0xDBFF || i + 1 == text.size() || text[i + 1] < 0xDC00 || text[i + 1] > 0xDFFF) {
        // Characters converted before this point are already in `out`; AppendValueText removes
        // them.
        return false;
      }
      // Combines the pair into one code point: for 0xD83D followed by 0xDE00, 0x10000 + (0x3D <<
      // 10) + 0x200 gives 0x1F600. The ++i consumes the low surrogate.
      c = 0x10000 + ((c - 0xD800) << 10) + (text[++i] - 0xDC00u);
    }
    utf8::Append(c, out);
  }
  return true;
}

void AppendSingleByte(std::u16string_view text, const std::array<char16_t, 128>& high,
                      std::string& out) {
  for (char16_t c : text) {
    if (c < 0x80) {
      out += static_cast<char>(c);
      continue;
    }
    // Characters the table lacks, surrogates included, become '?'. The 0 entries never match
    // because c is at least 0x80 here.
    char byte = '?';
    for (size_t i = 0; i < high.size(); ++i) {
      if (high[i] == c) {
        byte = static_cast<char>(0x80 + i);
        break;
      }
    }
    out += byte;
  }
}

template <typename Int>
void AppendInteger(Int value, std::string& out) {
  // 24 bytes hold any 64-bit value (at most 20 digits and a sign), so to_chars cannot run out of
  // room.
  char buffer[24];
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

template <typename Real>
void AppendReal(Real value, std::string& out) {
  char buffer[64];
  // to_chars without a format gives the shortest text that reads back as the same value, always
  // with '.'.
  const auto result = std::to_chars(buffer, buffer + sizeof buffer, value);
  out.append(buffer, result.ptr);
}

// Currency: the amount with up to four decimals, trailing zeros of the fraction dropped.
void AppendCurrency(int64_t ten_thousandths, std::string& out) {
  const bool negative = ten_thousandths < 0;
  // Negating in unsigned arithmetic keeps INT64_MIN correct, where negating the signed value would
  // overflow.
  const uint64_t magnitude = negative ? 0 - static_cast<uint64_t>(ten_thousandths)
                                      : static_cast<uint64_t>(ten_thousandths);
  if (negative) {
    out += '-';
  }
  AppendInteger(magnitude / 10000, out);
  uint64_t fraction = magnitude % 10000;
  if (fraction == 0) {
    return;
  }
  char digits[5] = {'.', '0', '0', '0', '0'};
  // Fills the four decimals from the right. For -12345600, the integer part is 1234 and the
  // fraction 5600 gives ".5600".
  for (int i = 4; i >= 1; --i, fraction /= 10) {
    digits[i] = static_cast<char>('0' + fraction % 10);
  }
  size_t length = 5;
  // Drops trailing zeros, so ".5600" becomes ".56" and the result is "-1234.56". The loop stops
  // before the '.' because the fraction is nonzero.
  while (digits[length - 1] == '0') {
    --length;
  }
  out.append(digits, length);
}

bool AppendDate(double days, std::string& out) {
  // Years 1 to 9999 lie within about 3.7 million days of the epoch 1899-12-30.
  if (!std::isfinite(days) || std::fabs(days) > 4e6) {
    return false;
  }
  const double whole = std::trunc(days);
  // The time of day comes from the fraction's magnitude, so -1.25 keeps whole day -1 and gets
  // 06:00, as XmlDate defines.
  int64_t ms = std::llround(std::fabs(days - whole) * 86400000.0);
  // Rounding a fraction just below 1 can give a full day; clamping keeps the time at 23:59:59
  // instead of 24:00:00.
  if (ms >= 86400000) {
    ms = 86400000 - 1;
  }
  constexpr int64_t kEpochFrom1970 = -25569;  // 1899-12-30 as a day count from 1970-01-01
  // The proleptic Gregorian calendar.
  const std::chrono::year_month_day date{
      std::chrono::sys_days{std::chrono::days{static_cast<int64_t>(whole) + kEpochFrom1970}}};
  const int year = static_cast<int>(date.year());
  const auto month = static_cast<unsigned>(date.month());
  const auto day = static_cast<unsigned>(date.day());
  if (year < 1 || year > 9999) {
    return false;
  }
  // Milliseconds are cut off, not rounded. For example, 1.5 days gives 1899-12-31 with 43200
  // seconds, which prints as 12:00:00.
  const auto seconds = static_cast<int>(ms / 1000);
  char buffer[32];
  const int length = std::snprintf(buffer, sizeof buffer, "%.4d-%.2u-%.2uT%.2d:%.2d:%.2d", year,
                                   month, day, seconds / 3600, seconds / 60 % 60, seconds % 60);
  out.append(buffer, static_cast<size_t>(length));
  return true;
}

}  // namespace

namespace detail {

bool AppendWideText(std::u16string_view text, int code_page, std::string& out) {
  switch (code_page) {
    // The default code page is converted as UTF-8, like 65001.
    case kCodePageDefault:
    case kCodePageUtf8:
      return AppendUtf8(text, out);
    case kCodePage1251:
      AppendSingleByte(text, kHigh1251, out);
      return true;
    case kCodePage866:
      AppendSingleByte(text, kHigh866, out);
      return true;
    // An unsupported code page makes AppendValueText write the error text.
    default:
      return false;
  }
}

}  // namespace detail

void AppendValueText(const XmlValue& value, int code_page, std::string& out) {
  // Remembered so that a failed conversion can undo whatever it appended.
  const size_t start = out.size();
  const bool ok = std::visit(
      [&](const auto& v) -> bool {
        using T = std::decay_t<decltype(v)>;
        // The empty value appends nothing.
        if constexpr (std::is_same_v<T, std::monostate>) {
          return true;
        } else if constexpr (std::is_same_v<T, XmlNull>) {
          out += "{{null}}";
          return true;
        } else if constexpr (std::is_same_v<T, std::string>) {
          // Text is appended as it is, without escaping.
          out += v;
          return true;
        } else if constexpr (std::is_same_v<T, bool>) {
          out += v ? "true" : "false";
          return true;
        } else if constexpr (std::is_integral_v<T>) {
          AppendInteger(v, out);
          return true;
        } else if constexpr (std::is_floating_point_v<T>) {
          AppendReal(v, out);
          return true;
        } else if constexpr (std::is_same_v<T, XmlCurrency>) {
          AppendCurrency(v.ten_thousandths, out);
          return true;
        } else if constexpr (std::is_same_v<T, XmlDate>) {
          return AppendDate(v.days, out);
        } else if constexpr (std::is_same_v<T, std::u16string>) {
          return detail::AppendWideText(v, code_page, out);
        } else {
          // Fails to compile if XmlValue gains a type that has no branch above.
          static_assert(std::is_same_v<T, XmlBytes>);
          out += Base64Encode(v.bytes);
          return true;
        }
      },
      value);
  if (!ok) {
    // Only this value's output is removed; text that was already in `out` stays.
    out.resize(start);
    out += kConversionError;
  }
}

std::string ValueToText(const XmlValue& value, int code_page) {
  std::string text;
  AppendValueText(value, code_page, text);
  return text;
}

}  // namespace cardsrv::xml
