/*
 * Encodes bytes as Base64 text with optional CR LF line breaks, and decodes strict Base64 text
 * back to bytes. Base64EncodedSize fixes the exact output size up front, and the encoder fills a
 * string of that size through a raw pointer, which the final assert checks. The decoder first
 * drops every byte at or below 32, then requires whole four-character groups and allows padding
 * only in the last group.
 */
#include "xml/base64.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <limits>
#include <stdexcept>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Six-bit value of each byte, -1 for bytes outside the alphabet ("=" included), so that OR-ing
// the four values of a group and testing the sign checks the whole group at once.
constexpr std::array<int8_t, 256> kDecodeTable = [] {
  std::array<int8_t, 256> table{};
  table.fill(-1);
  for (int i = 0; i < 64; ++i) {
    table[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int8_t>(i);
  }
  return table;
}();

constexpr char kBadFormat[] = "Bad Base64 format";

[[noreturn]] void ThrowBadFormat() {
  throw XmlException(kBadFormat);
}

// Writes the four characters of the 24-bit group `v`.
inline char* PutGroup(uint32_t v, char* d) {
  d[0] = kAlphabet[(v >> 18) & 63];
  d[1] = kAlphabet[(v >> 12) & 63];
  d[2] = kAlphabet[(v >> 6) & 63];
  d[3] = kAlphabet[v & 63];
  return d + 4;
}

inline int32_t Sextet(char c) {
  return kDecodeTable[static_cast<unsigned char>(c)];
}

}  // namespace

// Counts 4 characters per started group of 3 bytes, plus CR LF per full line. For example, 5 bytes
// with line_length 10 give 2 groups, 8 characters, lines of 8 and one break, so 10. A line_length
// of 3 or less means no breaks.
size_t Base64EncodedSize(size_t size, size_t line_length) {
  constexpr size_t kMax = std::numeric_limits<size_t>::max();
  const size_t groups = size / 3 + (size % 3 != 0 ? 1 : 0);
  if (groups > kMax / 4) {
    throw std::length_error("Base64 text too long");
  }
  const size_t chars = groups * 4;
  if (line_length <= 3) {
    return chars;
  }
  // A text that ends exactly at a line end also gets a trailing CR LF, which matches end_group
  // below.
  const size_t breaks = chars / (line_length & ~size_t{3});
  if (breaks > (kMax - chars) / 2) {
    throw std::length_error("Base64 text too long");
  }
  return chars + 2 * breaks;
}

std::string Base64Encode(std::string_view bytes, size_t line_length) {
  std::string out(Base64EncodedSize(bytes.size(), line_length), '\0');
  const size_t groups_per_line =
      line_length > 3 ? (line_length & ~size_t{3}) / 4 : std::numeric_limits<size_t>::max();
  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const size_t full_groups = bytes.size() / 3;
  char* d = out.data();
  size_t in_line = 0;
  // Runs after each group, the padded last one included, and emits CR LF once a line holds
  // groups_per_line groups.
  auto end_group = [&] {
    if (++in_line == groups_per_line) {
      d[0] = '\r';
      d[1] = '\n';
      d += 2;
      in_line = 0;
    }
  };
  for (size_t i = 0; i < full_groups; ++i, s += 3) {
    d = PutGroup(uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8 | s[2], d);
    end_group();
  }
  switch (bytes.size() % 3) {
    case 1:
      d = PutGroup(uint32_t{s[0]} << 16, d);
      // The missing bytes were encoded as zero bits, and their characters are overwritten by
      // padding: one leftover byte gives two characters and "==".
      d[-2] = '=';
      d[-1] = '=';
      end_group();
      break;
    case 2:
      d = PutGroup(uint32_t{s[0]} << 16 | uint32_t{s[1]} << 8, d);
      d[-1] = '=';
      end_group();
      break;
    default:
      break;
  }
  assert(d == out.data() + out.size());
  return out;
}

std::string Base64Decode(std::string_view text) {
  std::string compact;
  std::string_view s = text;
  // The copy is made only when some character is at or below 32 (space, tab, line breaks, control
  // bytes), so text without them is decoded where it lies.
  for (char c : text) {
    if (static_cast<unsigned char>(c) <= 32) {
      compact.reserve(text.size());
      for (char k : text) {
        if (static_cast<unsigned char>(k) > 32) {
          compact.push_back(k);
        }
      }
      s = compact;
      break;
    }
  }

  const size_t m = s.size();
  if (m == 0) {
    return {};
  }
  // An incomplete group (1 to 3 characters left over) cannot be decoded.
  if (m % 4 != 0) {
    ThrowBadFormat();
  }
  // Padding sets the size: "QUI=" gives 3 - 1 = 2 bytes and "QQ==" gives 3 - 2 = 1.
  const size_t size = m / 4 * 3 - (s[m - 2] == '=' ? 2 : s[m - 1] == '=' ? 1 : 0);
  std::string out(size, '\0');
  char* d = out.data();
  const char* p = s.data();
  // Every group but the last must be complete: "=" decodes to -1 here and is refused, which
  // keeps the bytes written equal to the size computed above.
  for (const char* last = p + m - 4; p < last; p += 4) {
    const int32_t a = Sextet(p[0]), b = Sextet(p[1]), c = Sextet(p[2]), e = Sextet(p[3]);
    if ((a | b | c | e) < 0) {
      ThrowBadFormat();
    }
    const uint32_t v = static_cast<uint32_t>(a << 18 | b << 12 | c << 6 | e);
    d[0] = static_cast<char>(v >> 16);
    d[1] = static_cast<char>(v >> 8);
    d[2] = static_cast<char>(v);
    d += 3;
  }

  // The last group needs two real characters; a third or fourth "=" ends it, and any other
  // character there must be in the alphabet.
  const int32_t a = Sextet(p[0]), b = Sextet(p[1]);
  if ((a | b) < 0) {
    ThrowBadFormat();
  }
  const uint32_t ab = static_cast<uint32_t>(a << 18 | b << 12);
  *d++ = static_cast<char>(ab >> 16);
  if (p[2] != '=') {
    const int32_t c = Sextet(p[2]);
    if (c < 0) {
      ThrowBadFormat();
    }
    const uint32_t abc = ab | static_cast<uint32_t>(c << 6);
    *d++ = static_cast<char>(abc >> 8);
    if (p[3] != '=') {
      const int32_t e = Sextet(p[3]);
      if (e < 0) {
        ThrowBadFormat();
      }
      *d++ = static_cast<char>(abc | static_cast<uint32_t>(e));
    }
  }
  assert(d == out.data() + out.size());
  return out;
}

}  // namespace cardsrv::xml
