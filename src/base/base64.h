// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/", "=" filling the last group): the
// form in which byte strings travel inside XML documents and credentials travel in HTTP
// headers. The XML library presents it with its own exception type (xml/base64.h).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cardsrv {

// A strict decode met text that is not Base64: "Bad Base64 format".
class EBase64Format : public Exception {
 public:
  using Exception::Exception;
};

// Length of Base64Encode's result for `size` bytes. Throws std::length_error when it would not
// fit in size_t.
std::size_t Base64EncodedSize(std::size_t size, std::size_t line_length);

// Encodes `bytes`. With `line_length` N > 3, a CR LF pair follows every L = N & ~3 characters,
// counted from the start or from the previous pair, also after the last group when the text
// ends exactly there; with N <= 3 there are no line breaks.
std::string Base64Encode(std::string_view bytes, std::size_t line_length = 0);

enum class TBase64Strictness {
  // Every byte with a code of 32 or lower is removed first. Empty text gives no bytes. Throws
  // EBase64Format when the remainder is not a whole number of four-character groups, when a
  // character outside the alphabet stands where a value is needed, or when a group other than
  // the last is shortened by "=". In the last group, "=" in the third place gives one byte (the
  // fourth character is not examined) and "=" in the fourth place two.
  kStrict,
  // Blanks, tabs, CRs and LFs are skipped; decoding stops at "=" or any other byte outside the
  // alphabet, and a trailing partial group of one character is dropped. Never throws.
  kLenient,
};

std::string Base64Decode(std::string_view text, TBase64Strictness strictness);

}  // namespace cardsrv
