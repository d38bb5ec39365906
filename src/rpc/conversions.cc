/*
 * Converts parameter texts to 32- and 64-bit integers by two routes. The integer-syntax route
 * strips leading blanks and hands the rest to number_text::ParseIntegerSyntax. The numeric route
 * trims the text, parses it with std::from_chars into a finite double, rounds it half to even and
 * checks the range. Only the 32-bit numeric conversion first demands the plain decimal shape, so
 * only the 64-bit one accepts exponents.
 */
#include <charconv>
#include <cmath>
#include <limits>

#include "base/ascii.h"
#include "base/number_text.h"
#include "rpc/conversions_internal.h"

namespace cardsrv::rpc::detail {
namespace {

// Splits a plain decimal number: sign, digits, optional fraction. Returns false on anything
// else.
bool IsPlainDecimal(std::string_view s) {
  // Accepts "5.", ".5" and "-7". It rejects ".", "1.2.3", "1e3" and a lone sign, because at least
  // one digit is required and a second dot ends the check.
  if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
    s.remove_prefix(1);
  }
  bool digits = false;
  bool dot = false;
  for (const char c : s) {
    if (c >= '0' && c <= '9') {
      digits = true;
    } else if (c == '.' && !dot) {
      dot = true;
    } else {
      return false;
    }
  }
  return digits;
}

std::optional<double> ParseDouble(std::string_view s) {
  // std::from_chars takes no leading '+', so it is stripped here. "+-1" is refused so that the
  // stripped text cannot turn into a negative number.
  if (!s.empty() && s.front() == '+') {
    s.remove_prefix(1);
    if (!s.empty() && s.front() == '-') {
      return std::nullopt;
    }
  }
  double value = 0;
  const auto [end, error] =
      std::from_chars(s.data(), s.data() + s.size(), value, std::chars_format::general);
  // Trailing bytes, an out-of-range result, and "inf" or "nan" (which the general format parses)
  // all give nothing.
  if (error != std::errc() || end != s.data() + s.size() || !std::isfinite(value)) {
    return std::nullopt;
  }
  return value;
}

}  // namespace

namespace {

// The integer syntax after leading bytes 0 to 32.
template <typename Signed>
std::optional<Signed> ParseAfterBlanks(std::string_view text) {
  // Only the front is stripped here; whatever follows the digits is left for ParseIntegerSyntax to
  // judge.
  while (!text.empty() && ascii::IsControlOrSpace(text.front())) {
    text.remove_prefix(1);
  }
  return number_text::ParseIntegerSyntax<Signed>(text);
}

}  // namespace

std::optional<std::int32_t> ParseInt32Syntax(std::string_view text) {
  return ParseAfterBlanks<std::int32_t>(text);
}

std::optional<std::int64_t> ParseInt64Syntax(std::string_view text) {
  return ParseAfterBlanks<std::int64_t>(text);
}

// "2.5" gives 2 and "3.5" gives 4, but "2147483647.5" rounds to the even 2147483648 and so reports
// kOverflow.
Int32Result ConvertTextToInt32(std::string_view text) {
  const std::string_view s = ascii::TrimControlAndSpace(text);
  if (s.empty()) {
    return {NumberStatus::kOk, 0};
  }
  if (!IsPlainDecimal(s)) {
    return {NumberStatus::kMismatch, 0};
  }
  const std::optional<double> value = ParseDouble(s);
  if (!value) {
    return {NumberStatus::kMismatch, 0};
  }
  const double rounded = std::nearbyint(*value);  // default rounding: half to even
  if (rounded < -2147483648.0 || rounded > 2147483647.0) {
    return {NumberStatus::kOverflow, 0};
  }
  return {NumberStatus::kOk, static_cast<std::int32_t>(rounded)};
}

// Skips the plain-decimal check, so "1e3" gives 1000. Above 2^53 the double loses precision:
// "9007199254740993" comes back as 9007199254740992.
std::optional<std::int64_t> ConvertTextToInt64ViaDouble(std::string_view text) {
  const std::string_view s = ascii::TrimControlAndSpace(text);
  if (s.empty()) {
    return 0;
  }
  const std::optional<double> value = ParseDouble(s);
  if (!value) {
    return std::nullopt;
  }
  const double rounded = std::nearbyint(*value);
  // 2^63 is exactly representable; anything at or above it does not fit.
  if (rounded < -9223372036854775808.0 || rounded >= 9223372036854775808.0) {
    return std::nullopt;
  }
  return static_cast<std::int64_t>(rounded);
}

}  // namespace cardsrv::rpc::detail
