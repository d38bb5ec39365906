// Helpers shared by the decoding sources.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>
#include <type_traits>

namespace cardsrv::decode::detail {

// Loads a T from the first sizeof(T) bytes of `bytes`, lowest first; `bytes` must hold them.
template <typename T>
T LoadLE(std::string_view bytes) {
  static_assert(std::is_integral_v<T>);
  std::uint64_t bits = 0;
  for (std::size_t i = sizeof(T); i-- > 0;) {
    bits = bits << 8 | static_cast<unsigned char>(bytes[i]);
  }
  return static_cast<T>(static_cast<std::make_unsigned_t<T>>(bits));
}

}  // namespace cardsrv::decode::detail
