#include "base/base64.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <limits>
#include <stdexcept>

namespace cardsrv {
namespace {

constexpr char kAlphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// Both directions work through a buffer on the stack and append it to the result, which is
// reserved once: the result is never zero-filled first, and the many small stores of the
// coders hit the first-level cache.
constexpr std::size_t kBufferSize = 4096;

// The two characters of each 12-bit half of a group, in memory order.
constexpr std::array<std::array<char, 2>, 4096> kEncodePairs = [] {
  std::array<std::array<char, 2>, 4096> pairs{};
  for (std::size_t v = 0; v < pairs.size(); ++v) {
    pairs[v] = {kAlphabet[v >> 6], kAlphabet[v & 63]};
  }
  return pairs;
}();

// Writes the four characters of the 24-bit group `v`.
inline char* PutGroup(std::uint32_t v, char* d) {
  std::memcpy(d, kEncodePairs[v >> 12].data(), 2);
  std::memcpy(d + 2, kEncodePairs[v & 0xFFF].data(), 2);
  return d + 4;
}

inline std::uint32_t Load24(const unsigned char* s) {
  return std::uint32_t{s[0]} << 16 | std::uint32_t{s[1]} << 8 | s[2];
}

inline std::uint64_t LoadBE64(const unsigned char* s) {
  std::uint64_t v = 0;
  std::memcpy(&v, s, sizeof v);
  if constexpr (std::endian::native == std::endian::little) {
    // A byte swap, which compilers turn into one instruction.
    v = (v >> 56) | (v >> 40 & 0xFF00) | (v >> 24 & 0xFF0000) | (v >> 8 & 0xFF000000) |
        (v << 8 & 0xFF00000000) | (v << 24 & 0xFF0000000000) | (v << 40 & 0xFF000000000000) |
        (v << 56);
  }
  return v;
}

// Encodes `groups` whole groups from `s` into `d`; returns the end of what was written. `end`
// is the end of the input: two groups at a time come from one 8-byte read while it stays
// inside the input.
char* PutGroups(const unsigned char* s, std::size_t groups, char* d, const unsigned char* end) {
  for (; groups >= 2 && end - s >= 8; groups -= 2, s += 6) {
    const std::uint64_t v = LoadBE64(s);
    std::memcpy(d, kEncodePairs[v >> 52].data(), 2);
    std::memcpy(d + 2, kEncodePairs[(v >> 40) & 0xFFF].data(), 2);
    std::memcpy(d + 4, kEncodePairs[(v >> 28) & 0xFFF].data(), 2);
    std::memcpy(d + 6, kEncodePairs[(v >> 16) & 0xFFF].data(), 2);
    d += 8;
  }
  for (; groups > 0; --groups, s += 3) {
    d = PutGroup(Load24(s), d);
  }
  return d;
}

// Per position in a group, the six bits of each byte already shifted into place; bit 31 set
// for bytes outside the alphabet ("=" included) and bit 30 as well for blanks (32 and below),
// so OR-ing the four values of a group and testing bit 31 checks the whole group at once.
constexpr std::uint32_t kBad = 0x80000000u;
constexpr std::uint32_t kBlank = 0xC0000000u;

constexpr std::array<std::array<std::uint32_t, 256>, 4> kDecodeTables = [] {
  std::array<std::array<std::uint32_t, 256>, 4> tables{};
  for (int position = 0; position < 4; ++position) {
    for (int c = 0; c < 256; ++c) {
      tables[position][c] = c <= 32 ? kBlank : kBad;
    }
    for (std::uint32_t i = 0; i < 64; ++i) {
      tables[position][static_cast<unsigned char>(kAlphabet[i])] = i << (18 - 6 * position);
    }
  }
  return tables;
}();

inline std::uint32_t Sextet(char c) {
  return kDecodeTables[3][static_cast<unsigned char>(c)];
}

inline bool IsBlank(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

constexpr char kBadFormat[] = "Bad Base64 format";

[[noreturn]] void ThrowBadFormat() {
  throw EBase64Format(kBadFormat);
}

// Collects decoded bytes in a stack buffer and appends it to the result when it is nearly
// full.
class DecodeSink {
 public:
  // The buffer is not zero-filled: only what was written is appended.
  // NOLINTNEXTLINE(cppcoreguidelines-pro-type-member-init)
  explicit DecodeSink(std::string& out) : out_(out) {}

  void PutGroup(std::uint32_t v) {
    if (used_ > kBufferSize - 3) {
      Flush();
    }
    if constexpr (std::endian::native == std::endian::little) {
      // The three bytes, highest first, and one byte more that the next group overwrites.
      const std::uint32_t x = v << 8;
      const std::uint32_t swapped = x >> 24 | (x >> 8 & 0xFF00) | (x << 8 & 0xFF0000) | x << 24;
      std::memcpy(&buffer_[used_], &swapped, 4);
    } else {
      buffer_[used_] = static_cast<char>(v >> 16);
      buffer_[used_ + 1] = static_cast<char>(v >> 8);
      buffer_[used_ + 2] = static_cast<char>(v);
    }
    used_ += 3;
  }

  void PutByte(std::uint32_t byte) {
    if (used_ == kBufferSize) {
      Flush();
    }
    buffer_[used_++] = static_cast<char>(byte);
  }

  void Flush() {
    out_.append(buffer_.data(), used_);
    used_ = 0;
  }

 private:
  std::string& out_;
  std::array<char, kBufferSize + 1> buffer_;
  std::size_t used_ = 0;
};

// Decodes the text before the last group: every character outside the alphabet but blanks is
// refused, blanks are skipped, and the characters left must make whole groups. Groups of four
// alphabet characters in a row take the fast path, which also skips blanks between groups (the
// line breaks of text in lines); a group with blanks inside goes through the slow path, which
// gathers it character by character, after which the fast path resumes.
void DecodeBody(std::string_view text, DecodeSink& sink) {
  const char* p = text.data();
  const char* const end = p + text.size();
  const auto& t = kDecodeTables;
  for (;;) {
    while (end - p >= 4) {
      const std::uint32_t v =
          t[0][static_cast<unsigned char>(p[0])] | t[1][static_cast<unsigned char>(p[1])] |
          t[2][static_cast<unsigned char>(p[2])] | t[3][static_cast<unsigned char>(p[3])];
      if (v & kBad) {
        // Blanks between groups (line breaks): skipped here, and the fast path goes on.
        if (IsBlank(*p)) {
          do {
            ++p;
          } while (p != end && IsBlank(*p));
          continue;
        }
        break;
      }
      sink.PutGroup(v);
      p += 4;
    }
    // One group with blanks inside, or a bad character, or the end of the text.
    std::uint32_t v = 0;
    int count = 0;
    while (p != end) {
      const char c = *p++;
      if (IsBlank(c)) {
        continue;
      }
      const std::uint32_t sextet = Sextet(c);
      if (sextet & kBad) {
        ThrowBadFormat();
      }
      v = v << 6 | sextet;
      if (++count == 4) {
        break;
      }
    }
    if (count == 0) {
      return;
    }
    if (count < 4) {
      ThrowBadFormat();  // the characters before the last group do not make whole groups
    }
    sink.PutGroup(v);
  }
}

}  // namespace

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
  const size_t breaks = chars / (line_length & ~size_t{3});
  if (breaks > (kMax - chars) / 2) {
    throw std::length_error("Base64 text too long");
  }
  return chars + 2 * breaks;
}

std::string Base64Encode(std::string_view bytes, size_t line_length) {
  std::string out;
  out.reserve(Base64EncodedSize(bytes.size(), line_length));
  // A "line" of whole groups at a time: the real line when there are line breaks, else as many
  // groups as the buffer holds.
  const bool breaks = line_length > 3;
  const size_t groups_per_line = breaks ? (line_length & ~size_t{3}) / 4 : kBufferSize / 4;
  const size_t line_chars = groups_per_line * 4 + (breaks ? 2 : 0);
  const size_t lines_per_buffer = line_chars <= kBufferSize ? kBufferSize / line_chars : 0;

  const auto* s = reinterpret_cast<const unsigned char*>(bytes.data());
  const auto* const end = s + bytes.size();
  size_t full_groups = bytes.size() / 3;
  std::array<char, kBufferSize> buffer;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  char* d = buffer.data();
  const auto flush = [&] {
    out.append(buffer.data(), static_cast<size_t>(d - buffer.data()));
    d = buffer.data();
  };
  size_t in_line = 0;  // groups written on the current line
  while (full_groups > 0) {
    // Whole lines while at least one line of groups is left.
    if (in_line == 0 && lines_per_buffer > 0 && full_groups >= groups_per_line) {
      const size_t lines = std::min(full_groups / groups_per_line, lines_per_buffer);
      if (buffer.data() + kBufferSize - d < static_cast<std::ptrdiff_t>(lines * line_chars)) {
        flush();
      }
      for (size_t i = 0; i < lines; ++i) {
        d = PutGroups(s, groups_per_line, d, end);
        s += groups_per_line * 3;
        if (breaks) {
          d[0] = '\r';
          d[1] = '\n';
          d += 2;
        }
      }
      full_groups -= lines * groups_per_line;
      continue;
    }
    // A long line, or the groups of the last, partial one: in pieces that fit the buffer.
    const size_t room = static_cast<size_t>(buffer.data() + kBufferSize - d) / 4;
    if (room < 2) {
      flush();
      continue;
    }
    const size_t groups = std::min({full_groups, groups_per_line - in_line, room - 1});
    d = PutGroups(s, groups, d, end);
    s += groups * 3;
    full_groups -= groups;
    in_line += groups;
    if (in_line == groups_per_line) {
      if (breaks) {
        d[0] = '\r';
        d[1] = '\n';
        d += 2;
      }
      in_line = 0;
    }
  }
  // The last group, shortened by "=", and its line break when it ends a line.
  if (bytes.size() % 3 != 0) {
    if (buffer.data() + kBufferSize - d < 6) {
      flush();
    }
    const std::uint32_t v = bytes.size() % 3 == 1
                                ? std::uint32_t{s[0]} << 16
                                : std::uint32_t{s[0]} << 16 | std::uint32_t{s[1]} << 8;
    d = PutGroup(v, d);
    d[-1] = '=';
    if (bytes.size() % 3 == 1) {
      d[-2] = '=';
    }
    if (breaks && ++in_line == groups_per_line) {
      d[0] = '\r';
      d[1] = '\n';
      d += 2;
    }
  }
  flush();
  assert(out.size() == Base64EncodedSize(bytes.size(), line_length));
  return out;
}

namespace {

// The lenient form: blanks, tabs, CRs and LFs are skipped; decoding stops at "=" or any other
// byte outside the alphabet; a trailing partial group gives the whole bytes it holds.
std::string DecodeLenient(std::string_view text) {
  std::string out;
  out.reserve(text.size() / 4 * 3 + 3);
  std::uint32_t acc = 0;
  int bits = 0;
  for (const char c : text) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      continue;
    }
    const std::uint32_t v = Sextet(c);
    if ((v & kBad) != 0) {
      break;
    }
    acc = (acc << 6) | v;
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out += static_cast<char>((acc >> bits) & 0xFF);
    }
  }
  return out;
}

std::string DecodeStrict(std::string_view text) {
  // The last group ends at the last character that is not a blank and starts three such
  // characters before it; "=" may shorten it and nothing else.
  size_t last[4];
  size_t found = 0;
  for (size_t i = text.size(); i > 0 && found < 4;) {
    if (!IsBlank(text[--i])) {
      last[3 - found++] = i;
    }
  }
  if (found == 0) {
    return {};
  }
  if (found < 4) {
    ThrowBadFormat();
  }

  std::string out;
  out.reserve(last[0] / 4 * 3 + 3);
  DecodeSink sink(out);
  DecodeBody(text.substr(0, last[0]), sink);

  // "=" in the third place gives one byte (the fourth character is not examined), in the
  // fourth place two.
  const char a = text[last[0]], b = text[last[1]], c = text[last[2]], e = text[last[3]];
  const std::uint32_t ab = Sextet(a) << 18 | Sextet(b) << 12;
  if ((Sextet(a) | Sextet(b)) & kBad) {
    ThrowBadFormat();
  }
  if (c == '=') {
    sink.PutByte(ab >> 16);
  } else {
    const std::uint32_t abc = ab | Sextet(c) << 6;
    if (Sextet(c) & kBad) {
      ThrowBadFormat();
    }
    if (e == '=') {
      sink.PutByte(abc >> 16);
      sink.PutByte((abc >> 8) & 0xFF);
    } else {
      if (Sextet(e) & kBad) {
        ThrowBadFormat();
      }
      sink.PutGroup(abc | Sextet(e));
    }
  }
  sink.Flush();
  return out;
}

}  // namespace

std::string Base64Decode(std::string_view text, TBase64Strictness strictness) {
  return strictness == TBase64Strictness::kStrict ? DecodeStrict(text) : DecodeLenient(text);
}

}  // namespace cardsrv
