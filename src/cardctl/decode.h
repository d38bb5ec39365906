// The card server's documents and blocks as the command-line client sees them: request
// documents built for each card command, response documents read back into typed results,
// reply blocks decoded, and their readable (table) and JSON forms. No networking here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cardsrv::cardctl {

// A reply that cannot be used: not a response document, a result of the wrong kind, a reply
// block too short for its command. The message says what is wrong.
class ReplyError : public Exception {
 public:
  using Exception::Exception;
};

// ---------------------------------------------------------------------------------------------
// Requests.

inline constexpr std::string_view kProtocolOperation = "pdsgetmaxprotocol";
inline constexpr std::string_view kCardOperation = "pdsanyoperation";

// The pdsgetmaxprotocol request: a ZBRPCREQ element with an empty ConstantParams.
std::string BuildProtocolRequest();

// The pdsanyoperation request carrying `block`: B64Value id 0 holds the block, B64Value id 1
// is empty. Both documents start with the declaration the server's examples use.
std::string BuildCardCommandRequest(std::string_view block);

// The command block of a pdsanyoperation request document (B64Value id 0 of its
// ConstantParams), as the examples hold one. Nothing when `text` does not start, after blanks,
// with '<' (it is then taken for a raw block). Throws ReplyError saying what is missing when
// it is XML but not such a document.
std::optional<std::string> BlockOfRequestDocument(std::string_view text);

// The 16-byte CQOneCard block: the code, the 64-bit card number little-endian, 7 zero bytes.
std::string OneCardBlock(std::int64_t card_number);

// Hex digits to bytes. Blanks (space, TAB, CR, LF) may stand anywhere between digits, also
// inside a byte; digits may be upper or lower case. Nothing for any other character or an odd
// number of digits.
std::optional<std::string> ParseHex(std::string_view text);

// Bytes as upper-case hex pairs separated by one blank, `per_line` pairs to a line, each line
// ending in LF (nothing for no bytes). ParseHex reads it back.
std::string FormatHexLines(std::string_view bytes, std::size_t per_line = 16);

// Bytes as lower-case hex digits without separators (the JSON form of a block).
std::string HexDigits(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Responses.

// One result of a response document. Integers come from I32Value and I64Value elements,
// bytes from B64Value (and B63Value) elements.
struct ReplyValue {
  enum class Kind { kInteger, kBytes };
  Kind kind = Kind::kInteger;
  std::int64_t integer = 0;
  std::string bytes;
};

// The results of a response document (ZBRPCRSP/VariableParams), ordered by their "id"
// attributes. Throws ReplyError when the body is not such a document or a result cannot be
// read.
std::vector<ReplyValue> ReadResponseDocument(std::string_view body);

// ---------------------------------------------------------------------------------------------
// The card information record (the CQOneCard reply block after its leading status byte).

enum class FieldType { kU8, kU16, kU32, kI32, kI64, kText, kBytes };

// One field of the record. `offset` counts from the start of the record; for a text it is the
// offset of the length byte. Integers are in `number`, texts and byte runs in `bytes`.
struct RecordField {
  std::string_view name;
  FieldType type = FieldType::kU8;
  std::size_t offset = 0;
  std::int64_t number = 0;
  std::string bytes;
};

// The packed XML payload that closes the record of a rich card (card 8002).
struct CardPayload {
  std::size_t offset = 0;  // of its 16-bit length
  std::string packed;
  int unpack_status = 0;  // UnpackBlock's status; the unpacked text is complete only when 0
  std::string unpacked;
};

struct CardRecord {
  std::size_t size = 0;
  std::vector<RecordField> fields;
  std::optional<CardPayload> payload;

  // The field named `name`, or null.
  const RecordField* Find(std::string_view name) const;
};

// Unpacked payloads are cut at this size (a 64 KiB packed payload can spell hundreds of
// megabytes); the payload's status is then 1.
inline constexpr std::size_t kPayloadUnpackLimit = 16 << 20;

// Decodes a record field by field. Bytes after the payload (or after the 16-bit field that
// precedes it) become a field "trailing". Throws ReplyError naming the field when the record
// ends inside one.
CardRecord DecodeCardRecord(std::string_view record);

// The record as a table (offset, field, type, value), then the unpacked payload, pretty-printed
// when it parses as XML. Texts are quoted with C escapes; nothing that could drive a terminal
// reaches the output.
std::string FormatCardRecord(const CardRecord& record);

// The record as one JSON object: a member per field (texts as strings, the reserved run and
// trailing bytes as hex) and "payload" with the packed length, the status and the unpacked
// text when there is one.
std::string CardRecordJson(const CardRecord& record);

// An XML text laid out one element to a line with TAB indentation and LF line ends, by the
// system's own parser and serialiser; nothing when it does not parse.
std::optional<std::string> PrettyXml(std::string_view text);

// ---------------------------------------------------------------------------------------------
// Other reply blocks.

// The CQGetImage reply: 0x00, a signed 32-bit length L, L bytes of BMP data (L = 0 when the
// server has no image).
struct ImageReply {
  std::uint8_t status = 0;
  std::string_view image;  // a view into the block given to DecodeImageReply
};

// Throws ReplyError when the block is shorter than 5 bytes, L is negative or the block does
// not carry exactly L image bytes.
ImageReply DecodeImageReply(std::string_view block);

// "BMP W x H, B bits per pixel" for data with a BMP file header and an information header,
// else nothing.
std::optional<std::string> DescribeBmp(std::string_view image);

// ---------------------------------------------------------------------------------------------
// Text and JSON helpers.

// Appends `bytes` so that they are safe on a terminal: printable ASCII and whole UTF-8
// sequences as they are, other bytes as \xNN, and with `quote` the text between double
// quotes with \" and \\ escaped. With `keep_lines`, TAB and LF pass unchanged.
void AppendPrintable(std::string& out, std::string_view bytes, bool quote, bool keep_lines = false);
std::string Printable(std::string_view bytes, bool quote = false, bool keep_lines = false);

// A JSON string holding `bytes`, one character per byte (byte v is the code point v), so
// any byte string survives the round trip. Quotes, backslashes, control characters and every
// byte from 0x7F up are escaped (\u00XX), so the output is plain ASCII.
std::string JsonString(std::string_view bytes);

// Builds one JSON object member by member; values are given as JSON text.
class JsonObject {
 public:
  JsonObject& Raw(std::string_view key, std::string_view json);
  JsonObject& String(std::string_view key, std::string_view bytes);
  JsonObject& Integer(std::string_view key, std::int64_t value);
  JsonObject& Bool(std::string_view key, bool value);
  JsonObject& Null(std::string_view key);
  std::string Text() const { return "{" + members_ + "}"; }

 private:
  std::string members_;
};

}  // namespace cardsrv::cardctl
