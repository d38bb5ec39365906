#include "cards/packer.h"

#include <algorithm>
#include <array>
#include <bit>
#include <cassert>
#include <cstdint>
#include <cstring>
#include <exception>
#include <memory>

#include "base/little_endian.h"

namespace cardsrv::cards {
namespace {

constexpr int kEndCode = 256;
constexpr int kWidenCode = 257;
constexpr int kResetCode = 258;
constexpr int kFirstFreeCode = 259;
constexpr int kMaxCode = 4095;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;
constexpr int kDictionaryEntries = kMaxCode - kFirstFreeCode + 1;

// Writes codes least-significant bit first straight into the destination string: a new code
// goes above the 0 to 7 pending bits, and the complete bytes go out with one 8-byte store (the
// bytes stored beyond them are rewritten by the next store). The string is sized once for the
// largest possible result; `max_output` only sets where writing is refused, and the string is
// cut to what was written when the writer goes away. The packer copies the cursor into locals
// for its loop, so that it stays in registers.
class BitWriter {
 public:
  struct Cursor {
    char* pos;
    std::uint64_t pending;
    int pending_bits;
  };

  BitWriter(std::string& out, std::size_t bound, std::size_t max_output)
      : out_(out), base_(out.size()), limit_(std::min(bound, max_output)) {
    out_.resize(base_ + limit_ + sizeof(std::uint64_t));
    cursor_ = Cursor{out_.data() + base_, 0, 0};
  }
  ~BitWriter() {
    const auto written = static_cast<std::size_t>(cursor_.pos - (out_.data() + base_));
    out_.resize(base_ + std::min(written, limit_));
  }
  BitWriter(const BitWriter&) = delete;
  BitWriter& operator=(const BitWriter&) = delete;
  BitWriter(BitWriter&&) = delete;
  BitWriter& operator=(BitWriter&&) = delete;

  Cursor& cursor() { return cursor_; }
  // Writing past this point is refused.
  const char* stop() const { return out_.data() + base_ + limit_; }

  // False once a byte beyond `max_output` had to be written.
  static bool Put(Cursor& c, const char* stop, std::uint32_t code, int width) {
    assert(width >= kMinWidth && width <= kMaxWidth);
    assert(code < (1u << width));
    c.pending |= std::uint64_t{code} << c.pending_bits;
    c.pending_bits += width;
    StoreLE<std::uint64_t>(c.pos, c.pending);
    const int whole = c.pending_bits >> 3;
    c.pos += whole;
    c.pending >>= whole * 8;
    c.pending_bits &= 7;
    return c.pos <= stop;
  }

  // Writes the pending bits, if any, as one last byte whose high bits are 0.
  static bool Finish(Cursor& c, const char* stop) {
    if (c.pending_bits == 0) {
      return true;
    }
    c.pending_bits = 0;
    *c.pos++ = static_cast<char>(c.pending & 0xFF);
    return c.pos <= stop;
  }

 private:
  std::string& out_;
  std::size_t base_;
  std::size_t limit_;
  Cursor cursor_{};
};

// Reads codes in the order BitWriter writes them, taking each new byte above the bits it holds;
// away from the end of the source it takes all the whole bytes that fit with one 8-byte load.
class BitReader {
 public:
  explicit BitReader(std::string_view in) : in_(in) {}

  // False when the source ends before `width` more bits.
  bool Get(int width, int& code) {
    assert(width >= kMinWidth && width <= kMaxWidth);
    if (held_bits_ < width) {
      if (in_.size() - pos_ >= sizeof(std::uint64_t)) {
        held_ |= LoadLE<std::uint64_t>(in_.data() + pos_) << held_bits_;
        const int taken = (63 - held_bits_) >> 3;
        pos_ += static_cast<std::size_t>(taken);
        held_bits_ += taken * 8;
      } else {
        while (held_bits_ < width) {
          if (pos_ == in_.size()) {
            return false;
          }
          held_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++]))
                   << held_bits_;
          held_bits_ += 8;
        }
      }
    }
    code = static_cast<int>(held_ & ((std::uint64_t{1} << width) - 1));
    held_ >>= width;
    held_bits_ -= width;
    return true;
  }

 private:
  std::string_view in_;
  std::size_t pos_ = 0;
  std::uint64_t held_ = 0;
  int held_bits_ = 0;
};

// The packer's dictionary, (prefix code, appended byte) -> code: an open-addressed table of
// 16384 four-byte slots, at most 3837 of them in use, probed linearly. The home slot of a pair
// is the prefix shifted left by 2 XOR a 14-bit hash of the byte: the byte's part is looked up
// before the prefix is known, which leaves two instructions on the packer's critical path;
// pairs with the same byte never share a home, and the prefixes of each byte spread over the
// whole table. A slot holds the
// pair's tag, prefix << 20 | byte << 12, plus its code, and is free when 0 (a real code is 259
// or more). The table lists the slots it fills and empties only those, so a small block costs
// a small clearing; each thread keeps its table for its next block.
class PackDictionary {
 public:
  static constexpr std::uint32_t kSlotMask = 16383;

  static std::uint32_t Tag(std::uint32_t prefix, std::uint32_t byte) {
    return prefix << 20 | byte << 12;
  }
  static std::uint32_t Home(std::uint32_t prefix, std::uint32_t byte) {
    return kByteHash[byte] ^ prefix << 2;
  }

  // The code in `entry` when it holds `tag`, else 0. An entry minus a tag is a code, 259 to
  // 4095, only when the tags match: a free slot or another tag leaves a nonzero multiple of 4096.
  static std::uint32_t CodeIn(std::uint32_t entry, std::uint32_t tag) {
    const std::uint32_t code = entry - tag;
    return code - kFirstFreeCode <= kMaxCode - kFirstFreeCode ? code : 0;
  }

  static std::uint32_t Next(std::uint32_t index) { return (index + 1) & kSlotMask; }

  const std::uint32_t* slots() const { return slots_.data(); }

  void Add(std::uint32_t index, std::uint32_t tag, std::uint32_t code) {
    assert(used_count_ < used_.size());
    slots_[index] = tag | code;
    used_[used_count_++] = static_cast<std::uint16_t>(index);
  }

  void Empty() {
    for (std::size_t i = 0; i < used_count_; ++i) {
      slots_[used_[i]] = 0;
    }
    used_count_ = 0;
  }

 private:
  static constexpr std::array<std::uint32_t, 256> kByteHash = [] {
    std::array<std::uint32_t, 256> hash{};
    for (std::uint32_t byte = 0; byte < 256; ++byte) {
      hash[byte] = (byte * 0x9E3779B1u) >> 18;
    }
    return hash;
  }();

  std::array<std::uint32_t, kSlotMask + 1> slots_{};
  std::array<std::uint16_t, kDictionaryEntries> used_{};
  std::size_t used_count_ = 0;
};

// Empties the thread's dictionary when the block is done, whichever way it ends.
class DictionaryLease {
 public:
  DictionaryLease() {
    thread_local std::unique_ptr<PackDictionary> dictionary;
    if (!dictionary) {
      dictionary = std::make_unique<PackDictionary>();
    }
    dictionary_ = dictionary.get();
  }
  ~DictionaryLease() { dictionary_->Empty(); }
  DictionaryLease(const DictionaryLease&) = delete;
  DictionaryLease& operator=(const DictionaryLease&) = delete;
  DictionaryLease(DictionaryLease&&) = delete;
  DictionaryLease& operator=(DictionaryLease&&) = delete;

  // The dictionary is the thread's own and lives as long as the thread.
  // NOLINTNEXTLINE(clang-analyzer-cplusplus.NewDelete)
  PackDictionary& operator*() const { return *dictionary_; }

 private:
  PackDictionary* dictionary_;
};

// The most bytes packing `size` bytes can give: one code per byte at most, per filling of the
// dictionary a reset and three widen codes, and the end code, each of at most 12 bits.
std::size_t PackedBound(std::size_t size) {
  const std::size_t codes = size + 4 * (size / kDictionaryEntries + 1) + 1;
  return codes / 2 * 3 + 3;
}

int Pack(std::string_view source, std::string& packed, std::size_t max_output) {
  if (source.empty()) {
    return kPackOk;
  }
  const DictionaryLease lease;
  PackDictionary& dictionary = *lease;
  BitWriter writer(packed, PackedBound(source.size()), max_output);
  const char* const stop = writer.stop();
  BitWriter::Cursor bits = writer.cursor();
  // The cursor goes back to the writer however the loop ends.
  struct Commit {  // NOLINT(cppcoreguidelines-special-member-functions): a local, never copied
    BitWriter& writer;
    BitWriter::Cursor& bits;
    ~Commit() { writer.cursor() = bits; }
  } commit{writer, bits};

  int width = kMinWidth;
  std::uint32_t next_code = kFirstFreeCode;
  std::uint32_t widen_threshold = (1u << kMinWidth) - 1;
  // A code at or above the threshold first raises the width with widen codes; a code of 511
  // therefore goes out in 10 bits after a widen code, 510 still fits in 9.
  const auto emit = [&](std::uint32_t code) {
    while (code >= widen_threshold && width < kMaxWidth)
      [[unlikely]] {
        if (!BitWriter::Put(bits, stop, kWidenCode, width)) {
          return false;
        }
        ++width;
        widen_threshold = (1u << width) - 1;
      }
    return BitWriter::Put(bits, stop, code, width);
  };

  const std::uint32_t* const slots = dictionary.slots();
  const auto* s = reinterpret_cast<const unsigned char*>(source.data());
  const auto* const end = s + source.size();
  std::uint32_t current = *s++;
  while (s != end) {
    const std::uint32_t byte = *s++;
    std::uint32_t index = PackDictionary::Home(current, byte);
    const std::uint32_t tag = PackDictionary::Tag(current, byte);
    std::uint32_t entry = slots[index];
    // The common case, kept to a few instructions: the pair sits in its home slot and current
    // moves on to its code.
    if (const std::uint32_t code = PackDictionary::CodeIn(entry, tag); code != 0) [[likely]] {
      current = code;
      continue;
    }
    bool found = false;
    while (entry != 0) {
      index = PackDictionary::Next(index);
      entry = slots[index];
      if (const std::uint32_t code = PackDictionary::CodeIn(entry, tag); code != 0) {
        current = code;
        found = true;
        break;
      }
    }
    if (found) {
      continue;
    }
    const bool full = next_code > kMaxCode;
    if (!full) [[likely]] {
      dictionary.Add(index, tag, next_code);
      ++next_code;
    }
    if (!emit(current)) {
      return kPackWriteRefused;
    }
    current = byte;
    if (full) [[unlikely]] {
      if (!BitWriter::Put(bits, stop, kResetCode, width)) {
        return kPackWriteRefused;
      }
      dictionary.Empty();
      width = kMinWidth;
      next_code = kFirstFreeCode;
      widen_threshold = (1u << kMinWidth) - 1;
    }
  }
  if (!emit(current) || !BitWriter::Put(bits, stop, kEndCode, width) ||
      !BitWriter::Finish(bits, stop)) {
    return kPackWriteRefused;
  }
  return kPackOk;
}

// The unpacker's output: the destination string, grown by doubling and cut to what was written
// when unpacking ends. A code's string was written whole before the code can be used (as the
// previous string and the first byte after it), so it is copied from there.
class UnpackOutput {
 public:
  // Copies of up to this many bytes move two 8-byte words whatever their length; the string
  // keeps that much room behind the bytes written.
  static constexpr std::size_t kShortCopy = 16;

  UnpackOutput(std::string& out, std::size_t expected, std::size_t max_output)
      : out_(out), base_(out.size()), max_output_(max_output) {
    Reserve(std::min(expected, max_output));
  }
  ~UnpackOutput() { out_.resize(base_ + written_); }
  UnpackOutput(const UnpackOutput&) = delete;
  UnpackOutput& operator=(const UnpackOutput&) = delete;
  UnpackOutput(UnpackOutput&&) = delete;
  UnpackOutput& operator=(UnpackOutput&&) = delete;

  std::size_t written() const { return written_; }

  // Appends again the `length` bytes written at `from`; false when that would pass
  // `max_output`, after appending what still fits.
  bool Repeat(std::size_t from, std::size_t length) {
    assert(from + length <= written_);
    const bool fits = length <= max_output_ - written_;
    if (!fits) {
      length = max_output_ - written_;
    }
    if (room_ - written_ < length) {
      Reserve(written_ + length);
    }
    if (!fits) {
      std::memcpy(At(written_), At(from), length);
      written_ += length;
      return false;
    }
    char* const to = At(written_);
    const char* const source = At(from);
    if (length <= kShortCopy) {
      // Both words are loaded before either is stored, so an overlap past `length` is harmless;
      // the bytes stored past it are rewritten by the next append.
      std::uint64_t low = 0;
      std::uint64_t high = 0;
      std::memcpy(&low, source, 8);
      std::memcpy(&high, source + 8, 8);
      std::memcpy(to, &low, 8);
      std::memcpy(to + 8, &high, 8);
    } else {
      std::memcpy(to, source, length);
    }
    written_ += length;
    return true;
  }

  bool Put(std::uint8_t byte) {
    if (written_ == max_output_) {
      return false;
    }
    if (room_ == written_) {
      Reserve(written_ + 1);
    }
    *At(written_++) = static_cast<char>(byte);
    return true;
  }

  std::uint8_t ByteAt(std::size_t at) { return static_cast<std::uint8_t>(*At(at)); }

 private:
  char* At(std::size_t at) { return out_.data() + base_ + at; }

  // Makes room for at least `size` bytes, at least doubling what there is.
  void Reserve(std::size_t size) {
    room_ = std::max({size, 2 * room_, std::size_t{256}});
    out_.resize(base_ + room_ + kShortCopy);
  }

  std::string& out_;
  std::size_t base_;
  std::size_t max_output_;
  std::size_t written_ = 0;
  std::size_t room_ = 0;
};

// Where a code's string was first written and its length.
struct UnpackEntry {
  std::size_t at;
  std::size_t length;
};

enum class Step { kGoOn, kEnd, kMalformed, kRefused };

int Unpack(std::string_view packed, std::string& unpacked, std::size_t max_output) {
  if (packed.empty()) {
    return kPackOk;
  }
  // A code is read only once it is defined, so the table needs no clearing.
  const auto entries = std::make_unique_for_overwrite<UnpackEntry[]>(kMaxCode + 1);
  UnpackOutput out(unpacked, packed.size(), max_output);
  BitReader reader(packed);

  int width = kMinWidth;
  int next_code = kFirstFreeCode;
  UnpackEntry old{0, 0};  // the string of the previous code

  // The first code after the start and after each reset must be a byte or the end code: the
  // dictionary is empty, and the packer never begins with anything else.
  const auto read_first_code = [&] {
    int code = 0;
    if (!reader.Get(width, code)) {
      return Step::kMalformed;
    }
    if (code == kEndCode) {
      return Step::kEnd;
    }
    if (code > 0xFF) {
      return Step::kMalformed;
    }
    old = UnpackEntry{out.written(), 1};
    return out.Put(static_cast<std::uint8_t>(code)) ? Step::kGoOn : Step::kRefused;
  };

  Step step = read_first_code();
  while (step == Step::kGoOn) {
    int code = 0;
    if (!reader.Get(width, code)) {
      step = Step::kMalformed;
      break;
    }
    UnpackEntry current{out.written(), 1};
    if (code <= 0xFF) {
      if (!out.Put(static_cast<std::uint8_t>(code))) {
        return kPackWriteRefused;
      }
    } else if (code >= kFirstFreeCode && code < next_code) {
      const UnpackEntry& entry = entries[static_cast<std::size_t>(code)];
      current.length = entry.length;
      if (!out.Repeat(entry.at, entry.length)) {
        return kPackWriteRefused;
      }
    } else if (code == next_code) {
      // The one code used in the step that defines it: the previous string and its own first
      // byte.
      current.length = old.length + 1;
      if (!out.Repeat(old.at, old.length) || !out.Put(out.ByteAt(old.at))) {
        return kPackWriteRefused;
      }
    } else if (code == kEndCode) {
      step = Step::kEnd;
      break;
    } else if (code == kWidenCode) {
      if (width == kMaxWidth) {
        step = Step::kMalformed;
        break;
      }
      ++width;
      continue;
    } else if (code == kResetCode) {
      width = kMinWidth;
      next_code = kFirstFreeCode;
      step = read_first_code();
      continue;
    } else {
      step = Step::kMalformed;  // a code beyond the next free one
      break;
    }
    // The new entry is the previous string and the first byte of this one, written right after
    // it.
    if (next_code <= kMaxCode) {
      entries[static_cast<std::size_t>(next_code)] = UnpackEntry{old.at, old.length + 1};
      ++next_code;
    }
    old = current;
  }
  switch (step) {
    case Step::kEnd:
      return kPackOk;
    case Step::kRefused:
      return kPackWriteRefused;
    default:
      return kPackMalformed;
  }
}

}  // namespace

int PackBlock(std::string_view source, std::string& packed, std::size_t max_output) noexcept {
  try {
    return Pack(source, packed, max_output);
  } catch (const std::exception&) {
    // Only growing the destination can throw (out of memory): a refused write.
    return kPackWriteRefused;
  }
}

int UnpackBlock(std::string_view packed, std::string& unpacked, std::size_t max_output) noexcept {
  try {
    return Unpack(packed, unpacked, max_output);
  } catch (const std::exception&) {
    return kPackWriteRefused;
  }
}

}  // namespace cardsrv::cards
