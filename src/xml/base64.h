// Base64 with the standard alphabet (A-Z, a-z, 0-9, "+", "/", "=" filling the last group): the
// form in which byte strings travel inside XML documents.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cardsrv::xml {

// Length of Base64Encode's result for `size` bytes. Throws std::length_error when it would not
// fit in size_t.
size_t Base64EncodedSize(size_t size, size_t line_length);

// Encodes `bytes`. With `line_length` N > 3, a CR LF pair follows every L = N & ~3 characters,
// counted from the start or from the previous pair, also after the last group when the text
// ends exactly there; with N <= 3 there are no line breaks.
std::string Base64Encode(std::string_view bytes, size_t line_length = 0);

// Decodes `text` after removing every byte with a code of 32 or lower. Empty text gives no
// bytes. Throws XmlException "Bad Base64 format" when the remainder is not a whole number of
// four-character groups, when a character outside the alphabet stands where a value is needed,
// or when a group other than the last is shortened by "=". In the last group, "=" in the third
// place gives one byte (the fourth character is not examined) and "=" in the fourth place two.
std::string Base64Decode(std::string_view text);

}  // namespace cardsrv::xml
