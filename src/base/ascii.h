// Byte-string text helpers that look at ASCII only and never at the process locale: blanks
// are the bytes 1 to 32 (or 0 to 32 where a caller says so), case changes only A-Z and a-z.
#pragma once

#include <string>
#include <string_view>

namespace cardsrv::ascii {

// A byte with a code from 0 to 32.
constexpr bool IsControlOrSpace(char c) {
  return static_cast<unsigned char>(c) <= 32;
}

constexpr char ToUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}
constexpr char ToLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}

inline std::string ToUpper(std::string_view text) {
  std::string upper(text);
  for (char& c : upper) {
    c = ToUpper(c);
  }
  return upper;
}

inline std::string ToLower(std::string_view text) {
  std::string lower(text);
  for (char& c : lower) {
    c = ToLower(c);
  }
  return lower;
}

// True when `a` and `b` differ at most in the case of ASCII letters.
constexpr bool EqualsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (ToLower(a[i]) != ToLower(b[i])) {
      return false;
    }
  }
  return true;
}

// True when `text` ends with `suffix`, ignoring the case of ASCII letters.
constexpr bool EndsWithIgnoringCase(std::string_view text, std::string_view suffix) {
  return text.size() >= suffix.size() &&
         EqualsIgnoringCase(text.substr(text.size() - suffix.size()), suffix);
}

// True when `part` occurs in `text`, ignoring the case of ASCII letters.
constexpr bool ContainsIgnoringCase(std::string_view text, std::string_view part) {
  if (part.size() > text.size()) {
    return false;
  }
  for (std::size_t i = 0; i + part.size() <= text.size(); ++i) {
    if (EqualsIgnoringCase(text.substr(i, part.size()), part)) {
      return true;
    }
  }
  return false;
}

// The value of a hexadecimal digit, or -1.
constexpr int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

// `text` without the bytes 0 to 32 at both ends.
constexpr std::string_view TrimControlAndSpace(std::string_view text) {
  while (!text.empty() && IsControlOrSpace(text.front())) {
    text.remove_prefix(1);
  }
  while (!text.empty() && IsControlOrSpace(text.back())) {
    text.remove_suffix(1);
  }
  return text;
}

}  // namespace cardsrv::ascii
