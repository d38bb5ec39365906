// Little-endian loads and stores for card command and reply blocks, and a bounded reader.
// Records are built and read byte by byte; no struct is ever laid over the wire bytes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>

#include "cards/errors.h"

namespace cardsrv::cards::detail {

// Stores the low sizeof(T) bytes of `value` at `dest`, lowest first.
template <typename T>
void StoreLE(char* dest, T value) {
  static_assert(std::is_integral_v<T>);
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  for (std::size_t i = 0; i < sizeof(T); ++i) {
    dest[i] = static_cast<char>(bits & 0xFF);
    bits = static_cast<std::make_unsigned_t<T>>(bits >> 8);
  }
}

template <typename T>
void AppendLE(std::string& out, T value) {
  char bytes[sizeof(T)];
  StoreLE(bytes, value);
  out.append(bytes, sizeof(T));
}

// Loads a T from the sizeof(T) bytes at `src`, lowest first.
template <typename T>
T LoadLE(const char* src) {
  static_assert(std::is_integral_v<T>);
  std::make_unsigned_t<T> bits = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | static_cast<unsigned char>(src[i]));
  }
  return static_cast<T>(bits);
}

// Reads a block front to back; every read demands its full width and throws StreamReadError
// when the block ends first. Views returned by Read point into the block.
class BlockReader {
 public:
  explicit BlockReader(std::string_view block, std::size_t position = 0)
      : block_(block), position_(position <= block.size() ? position : block.size()) {}

  std::string_view Read(std::size_t count) {
    if (count > block_.size() - position_) {
      throw StreamReadError();
    }
    const std::string_view bytes = block_.substr(position_, count);
    position_ += count;
    return bytes;
  }

  template <typename T>
  T ReadLE() {
    return LoadLE<T>(Read(sizeof(T)).data());
  }

  std::size_t position() const { return position_; }
  bool AtEnd() const { return position_ == block_.size(); }

 private:
  std::string_view block_;
  std::size_t position_;
};

}  // namespace cardsrv::cards::detail
