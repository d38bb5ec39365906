// Text helpers of the request reader and the reply writer that belong to HTTP: percent-escapes,
// Content-Type, request targets, dates. ASCII only: nothing here depends on the process locale.
// The general byte-text helpers are in base/.
#pragma once

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cardsrv::http::detail {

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

// "Sun, 06 Nov 1994 08:49:37 GMT".
std::string FormatHttpDate(std::chrono::sys_seconds time);

// A charset value as written in a Content-Type header: unchanged, or quoted when it holds a
// control byte, blank, DEL, or one of ( ) < > @ , ; : \ " / [ ] ? = { }.
std::string QuoteCharSet(std::string_view charset);

}  // namespace cardsrv::http::detail
