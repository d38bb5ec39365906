// Text-to-integer conversions of parameter texts.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace cardsrv::rpc::detail {

// The integer syntax of ids and integer parameters: leading blanks (bytes 1..32), an optional
// sign, then decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X", and
// nothing after. The value must fit the target width; a hexadecimal text may use the whole
// unsigned range of that width and is taken as a two's-complement pattern.
std::optional<std::int32_t> ParseInt32Syntax(std::string_view text);
std::optional<std::int64_t> ParseInt64Syntax(std::string_view text);

// The plain numeric conversion of texts: blanks around the number, an optional sign, decimal
// digits and an optional fraction. Fractions go to the nearest integer, a half to the even
// neighbour. Empty text is 0.
enum class NumberStatus { kOk, kMismatch, kOverflow };
struct Int32Result {
  NumberStatus status = NumberStatus::kMismatch;
  std::int32_t value = 0;
};
Int32Result ConvertTextToInt32(std::string_view text);

// As ConvertTextToInt32 but also accepts exponents, to a double rounded half to even, then to
// 64 bits; nothing when the text is not a number or does not fit.
std::optional<std::int64_t> ConvertTextToInt64ViaDouble(std::string_view text);

}  // namespace cardsrv::rpc::detail
