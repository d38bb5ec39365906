// Integer syntax shared by every reader of numbers in text. Digits are ASCII only and never
// depend on the process locale; nothing is skipped, so callers trim what their format allows.
#pragma once

#include <charconv>
#include <concepts>
#include <limits>
#include <optional>
#include <string_view>
#include <system_error>
#include <type_traits>

namespace cardsrv::number_text {

// The value of `digits` in `base` (10 or 16): nullopt when the text is empty, holds anything
// but digits of the base, or does not fit U.
template <std::unsigned_integral U>
std::optional<U> ParseDigits(std::string_view digits, int base) {
  U value = 0;
  const char* const end = digits.data() + digits.size();
  const auto [stop, error] = std::from_chars(digits.data(), end, value, base);
  if (error != std::errc() || stop != end) {
    return std::nullopt;
  }
  return value;
}

namespace internal {

// Applies a sign to a magnitude in two's complement.
template <std::signed_integral S>
S Signed(std::make_unsigned_t<S> magnitude, bool negative) {
  using U = std::make_unsigned_t<S>;
  return static_cast<S>(negative ? static_cast<U>(U{0} - magnitude) : magnitude);
}

// The largest decimal magnitude S takes; the negative side has one unit more.
template <std::signed_integral S>
constexpr std::make_unsigned_t<S> DecimalLimit(bool negative) {
  using U = std::make_unsigned_t<S>;
  return static_cast<U>(static_cast<U>(std::numeric_limits<S>::max()) + (negative ? 1U : 0U));
}

}  // namespace internal

// An optional "+" or "-", then decimal digits; the value must fit S.
template <std::signed_integral S>
std::optional<S> ParseDecimal(std::string_view text) {
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = ParseDigits<std::make_unsigned_t<S>>(text, 10);
  if (!magnitude || *magnitude > internal::DecimalLimit<S>(negative)) {
    return std::nullopt;
  }
  return internal::Signed<S>(*magnitude, negative);
}

// The system's integer syntax: an optional "+" or "-", then either decimal digits whose value
// fits S, or a hexadecimal prefix ("$", "x", "X", "0x" or "0X") and hexadecimal digits whose
// value fits the unsigned type of S's width and is taken as its two's complement ("$FFFFFFFF"
// is -1 for 32 bits, "-$FFFFFFFF" is 1).
template <std::signed_integral S>
std::optional<S> ParseIntegerSyntax(std::string_view text) {
  using U = std::make_unsigned_t<S>;
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const bool hex = text.starts_with('$') || text.starts_with('x') || text.starts_with('X') ||
                   text.starts_with("0x") || text.starts_with("0X");
  if (hex) {
    text.remove_prefix(text.front() == '0' ? 2 : 1);
  }
  const std::optional<U> magnitude = ParseDigits<U>(text, hex ? 16 : 10);
  if (!magnitude || (!hex && *magnitude > internal::DecimalLimit<S>(negative))) {
    return std::nullopt;
  }
  return internal::Signed<S>(*magnitude, negative);
}

}  // namespace cardsrv::number_text
