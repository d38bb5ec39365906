// Little-endian loads and stores of integers: the byte order of card blocks and of the packed
// data. Values are built byte by byte from the text; no struct is ever laid over wire bytes.
#pragma once

#include <bit>
#include <concepts>
#include <cstddef>
#include <cstring>
#include <string>
#include <type_traits>

namespace cardsrv {

// Stores the sizeof(T) bytes of `value` at `dest`, lowest first.
template <std::integral T>
void StoreLE(char* dest, T value) {
  auto bits = static_cast<std::make_unsigned_t<T>>(value);
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(dest, &bits, sizeof bits);
  } else {
    for (std::size_t i = 0; i < sizeof(T); ++i) {
      dest[i] = static_cast<char>(bits & 0xFF);
      bits = static_cast<std::make_unsigned_t<T>>(bits >> 8);
    }
  }
}

// Appends the sizeof(T) bytes of `value` to `out`, lowest first.
template <std::integral T>
void AppendLE(std::string& out, T value) {
  char bytes[sizeof(T)];
  StoreLE(bytes, value);
  out.append(bytes, sizeof(T));
}

// Loads a T from the sizeof(T) bytes at `src`, lowest first.
template <std::integral T>
T LoadLE(const char* src) {
  std::make_unsigned_t<T> bits = 0;
  if constexpr (std::endian::native == std::endian::little) {
    std::memcpy(&bits, src, sizeof bits);
  } else {
    for (std::size_t i = sizeof(T); i-- > 0;) {
      bits = static_cast<std::make_unsigned_t<T>>((bits << 8) | static_cast<unsigned char>(src[i]));
    }
  }
  return static_cast<T>(bits);
}

}  // namespace cardsrv
