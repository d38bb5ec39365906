// Text helpers shared by the request reader and the reply writer. ASCII only: nothing here
// depends on the process locale.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardsrv::http::detail {

constexpr char AsciiLower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + 32) : c;
}
constexpr char AsciiUpper(char c) {
  return (c >= 'a' && c <= 'z') ? static_cast<char>(c - 32) : c;
}

bool EqualsNoCase(std::string_view a, std::string_view b);
bool EndsWithNoCase(std::string_view text, std::string_view suffix);
bool ContainsNoCase(std::string_view text, std::string_view part);
std::string ToUpper(std::string_view text);
// Removes bytes 0..32 from both ends.
std::string_view Trim(std::string_view text);

// Optional sign and decimal digits only, fitting the type; anything else is nullopt.
std::optional<std::int64_t> ParseInt64(std::string_view text);
std::optional<std::int32_t> ParseInt32(std::string_view text);

// Byte encoding of percent-escapes: %uXXXX code units become UTF-8, or (8-bit) the byte
// itself when below 256 and "?" otherwise. %XX is always the byte itself.
enum class TByteEncoding { kEightBit, kUtf8 };
TByteEncoding EncodingOfCharSet(std::string_view charset);
std::string PercentDecode(std::string_view text, TByteEncoding encoding);

// Splits at "&" (a trailing "&" adds nothing), "+" to blank, then percent-decodes each piece.
std::vector<std::string> DecodeParams(std::string_view text, TByteEncoding encoding);

// Splits a Content-Type value into the media type with its parameters other than charset and
// the charset value (unquoted); `charset` is nullopt when the text names none.
void SplitContentType(std::string_view text, std::string& content_type,
                      std::optional<std::string>& charset);
// "us-ascii" for text/xml, text/xml-external-parsed-entity and text/*+xml, "ISO-8859-1" for
// other text/* types, empty for the rest.
std::string_view DefaultCharSet(std::string_view content_type);

// The decoded path of a request target (without its query); `host` receives the host of an
// absolute target, empty otherwise.
std::string DecodeDocumentPath(std::string_view target, std::string& host);

// RFC 4648 Base64; whitespace is skipped, decoding stops at "=" or any other byte outside the
// alphabet, and a trailing partial group of one character is dropped.
std::string Base64Decode(std::string_view text);

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::chrono::sys_seconds time);

// A charset value as written in a Content-Type header: unchanged, or quoted when it holds a
// control byte, blank, DEL, or one of ( ) < > @ , ; : \ " / [ ] ? = { }.
std::string QuoteCharSet(std::string_view charset);

}  // namespace cardsrv::http::detail
