#include "cards/packer.h"

#include <array>
#include <cassert>
#include <cstdint>
#include <exception>
#include <memory>

namespace cardsrv::cards {
namespace {

constexpr int kEndCode = 256;
constexpr int kWidenCode = 257;
constexpr int kResetCode = 258;
constexpr int kFirstFreeCode = 259;
constexpr int kMaxCode = 4095;
constexpr int kMinWidth = 9;
constexpr int kMaxWidth = 12;

// The packer's dictionary: an open-addressed table of (prefix code, appended byte) -> code.
// 5021 is prime, so stepping 2048 slots at a time visits every slot; with at most 3837
// entries a free slot always ends the search.
constexpr std::size_t kPackSlots = 5021;
constexpr std::size_t kProbeStep = 2048;
constexpr std::int32_t kFreeSlot = -1;

// The longest string a code can spell is one byte per dictionary entry plus its first byte
// and, for a code that is being defined, one more.
constexpr std::size_t kStackSize = kMaxCode - kFirstFreeCode + 3;

// Appends bytes to a string until `max_output` bytes have been appended.
class ByteSink {
 public:
  ByteSink(std::string& out, std::size_t max_output) : out_(out), remaining_(max_output) {}

  bool Put(std::uint8_t byte) {
    if (remaining_ == 0) {
      return false;
    }
    out_.push_back(static_cast<char>(byte));
    --remaining_;
    return true;
  }

 private:
  std::string& out_;
  std::size_t remaining_;
};

// Codes go out least-significant bit first: a new code is placed above the 0 to 7 bits that
// are still pending, and every complete byte is written, lowest first.
class BitWriter {
 public:
  explicit BitWriter(ByteSink& sink) : sink_(sink) {}

  bool Put(int code, int width) {
    assert(width >= kMinWidth && width <= kMaxWidth);
    assert(code >= 0 && code < (1 << width));
    pending_ |= static_cast<std::uint64_t>(code) << pending_bits_;
    pending_bits_ += width;
    while (pending_bits_ >= 8) {
      if (!sink_.Put(static_cast<std::uint8_t>(pending_ & 0xFF))) {
        return false;
      }
      pending_ >>= 8;
      pending_bits_ -= 8;
    }
    return true;
  }

  // Writes the pending bits, if any, as one last byte whose high bits are 0.
  bool Finish() {
    if (pending_bits_ == 0) {
      return true;
    }
    pending_bits_ = 0;
    return sink_.Put(static_cast<std::uint8_t>(pending_ & 0xFF));
  }

 private:
  ByteSink& sink_;
  std::uint64_t pending_ = 0;
  int pending_bits_ = 0;
};

// Reads codes in the order BitWriter writes them, taking each new byte above the bits it holds.
class BitReader {
 public:
  explicit BitReader(std::string_view in) : in_(in) {}

  // False when the source ends before `width` more bits.
  bool Get(int width, int& code) {
    assert(width >= kMinWidth && width <= kMaxWidth);
    while (held_bits_ < width) {
      if (pos_ == in_.size()) {
        return false;
      }
      held_ |= static_cast<std::uint64_t>(static_cast<unsigned char>(in_[pos_++])) << held_bits_;
      held_bits_ += 8;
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

struct PackSlot {
  std::int32_t code;
  std::int32_t prefix;
  std::uint8_t byte;
};

class PackDictionary {
 public:
  void Clear() {
    for (PackSlot& slot : slots_) {
      slot.code = kFreeSlot;
    }
  }

  // The slot holding (prefix, byte), or the free slot where it belongs.
  PackSlot& Find(int prefix, std::uint8_t byte) {
    std::size_t index = (static_cast<std::size_t>(byte) << 4) ^ static_cast<std::size_t>(prefix);
    for (;;) {
      PackSlot& slot = slots_[index];
      if (slot.code == kFreeSlot || (slot.prefix == prefix && slot.byte == byte)) {
        return slot;
      }
      index += kProbeStep;
      if (index >= kPackSlots) {
        index -= kPackSlots;
      }
    }
  }

 private:
  std::array<PackSlot, kPackSlots> slots_;
};

int Pack(std::string_view source, std::string& packed, std::size_t max_output) {
  if (source.empty()) {
    return kPackOk;
  }
  const auto dictionary = std::make_unique<PackDictionary>();
  ByteSink sink(packed, max_output);
  BitWriter bits(sink);

  int width = kMinWidth;
  int next_code = kFirstFreeCode;
  int widen_threshold = (1 << kMinWidth) - 1;
  const auto start = [&] {
    dictionary->Clear();
    width = kMinWidth;
    next_code = kFirstFreeCode;
    widen_threshold = (1 << kMinWidth) - 1;
  };
  // A code at or above the threshold first raises the width with widen codes; a code of 511
  // therefore goes out in 10 bits after a widen code, 510 still fits in 9.
  const auto emit = [&](int code) {
    while (code >= widen_threshold && width < kMaxWidth) {
      if (!bits.Put(kWidenCode, width)) {
        return false;
      }
      ++width;
      widen_threshold = (1 << width) - 1;
    }
    return bits.Put(code, width);
  };

  start();
  int current = static_cast<unsigned char>(source[0]);
  for (std::size_t i = 1; i < source.size(); ++i) {
    const auto byte = static_cast<std::uint8_t>(source[i]);
    PackSlot& slot = dictionary->Find(current, byte);
    if (slot.code != kFreeSlot) {
      current = slot.code;
      continue;
    }
    const bool full = next_code > kMaxCode;
    if (!full) {
      slot = PackSlot{next_code, current, byte};
      ++next_code;
    }
    if (!emit(current)) {
      return kPackWriteRefused;
    }
    current = byte;
    if (full) {
      if (!bits.Put(kResetCode, width)) {
        return kPackWriteRefused;
      }
      start();
    }
  }
  if (!emit(current) || !bits.Put(kEndCode, width) || !bits.Finish()) {
    return kPackWriteRefused;
  }
  return kPackOk;
}

struct UnpackTables {
  std::array<std::uint16_t, kMaxCode + 1> prefix;
  std::array<std::uint8_t, kMaxCode + 1> byte;
  std::array<std::uint8_t, kStackSize> stack;
};

enum class Step { kGoOn, kEnd, kMalformed, kRefused };

int Unpack(std::string_view packed, std::string& unpacked, std::size_t max_output) {
  if (packed.empty()) {
    return kPackOk;
  }
  const auto tables = std::make_unique<UnpackTables>();
  ByteSink sink(unpacked, max_output);
  BitReader reader(packed);

  int width = kMinWidth;
  int next_code = kFirstFreeCode;
  int old = 0;
  std::uint8_t first_byte = 0;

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
    old = code;
    first_byte = static_cast<std::uint8_t>(code);
    return sink.Put(first_byte) ? Step::kGoOn : Step::kRefused;
  };

  Step step = read_first_code();
  while (step == Step::kGoOn) {
    int code = 0;
    if (!reader.Get(width, code)) {
      step = Step::kMalformed;
      break;
    }
    if (code == kEndCode) {
      step = Step::kEnd;
      break;
    }
    if (code == kWidenCode) {
      if (width == kMaxWidth) {
        step = Step::kMalformed;
        break;
      }
      ++width;
      continue;
    }
    if (code == kResetCode) {
      width = kMinWidth;
      next_code = kFirstFreeCode;
      step = read_first_code();
      continue;
    }

    // Spell the string of `code` on the stack from its last byte to its first. The one code
    // that may be used before it is defined is the next one: old's string plus its own first
    // byte. Any later code is corrupt data.
    std::size_t depth = 0;
    int walk = code;
    if (code >= next_code) {
      if (code != next_code) {
        step = Step::kMalformed;
        break;
      }
      tables->stack[depth++] = first_byte;
      walk = old;
    }
    while (walk > 0xFF) {
      if (walk < kFirstFreeCode || walk >= next_code || depth + 1 >= kStackSize) {
        step = Step::kMalformed;
        break;
      }
      tables->stack[depth++] = tables->byte[walk];
      walk = tables->prefix[walk];
    }
    if (step != Step::kGoOn) {
      break;
    }
    tables->stack[depth++] = static_cast<std::uint8_t>(walk);
    first_byte = static_cast<std::uint8_t>(walk);
    while (depth > 0) {
      if (!sink.Put(tables->stack[--depth])) {
        return kPackWriteRefused;
      }
    }
    if (next_code <= kMaxCode) {
      tables->prefix[next_code] = static_cast<std::uint16_t>(old);
      tables->byte[next_code] = first_byte;
      ++next_code;
    }
    old = code;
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
