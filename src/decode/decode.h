// The card server's documents and blocks taken apart, for the command-line client and the
// console alike: request documents built for each card command and read back, response
// documents read into typed results, reply blocks decoded, and their readable (table) and JSON
// forms. No networking here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cardsrv::decode {

// JSON objects keep their members in the order they were added, so what is printed reads in
// the order of the wire.
using Json = nlohmann::ordered_json;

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

// An optional sign and decimal digits, nothing else, that fit a signed 64-bit integer.
std::optional<std::int64_t> ParseInteger(std::string_view text);

// Bytes as lower-case hex digits without separators (the JSON form of a block).
std::string HexDigits(std::string_view bytes);

// ---------------------------------------------------------------------------------------------
// Responses.

// One parameter of a request document or result of a response document. Integers come from
// I32Value and I64Value elements, bytes from B64Value (and B63Value) elements.
struct ReplyValue {
  enum class Kind { kInteger, kBytes };
  Kind kind = Kind::kInteger;
  std::int64_t integer = 0;
  std::string bytes;
  std::int64_t id = 0;  // the "id" attribute
  std::string element;  // the element's name: "I32Value", "B64Value" ...
};

// The results of a response document (ZBRPCRSP/VariableParams), ordered by their "id"
// attributes. Throws ReplyError when the body is not such a document or a result cannot be
// read.
std::vector<ReplyValue> ReadResponseDocument(std::string_view body);

// The parameters of a request document (ZBRPCREQ/ConstantParams), ordered by their "id"
// attributes, read by the same rules. Throws ReplyError when the body is not such a document
// or a parameter cannot be read.
std::vector<ReplyValue> ReadRequestParameters(std::string_view body);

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

// The record as one JSON object: "size", a member per field (texts as strings, the reserved
// run and trailing bytes as hex) and "payload" with its offset, the packed length, the unpack
// status, the unpacked length and text when there is one, else null.
Json CardRecordJson(const CardRecord& record);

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

// The dimensions in the headers of BMP data (the height without its sign, which only says
// whether rows run top-down).
struct BmpHeader {
  std::int64_t width = 0;
  std::int64_t height = 0;
  unsigned bits_per_pixel = 0;
};

// The headers of data with a BMP file header and an information header, else nothing.
std::optional<BmpHeader> ReadBmpHeader(std::string_view image);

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

// JSON strings carry bytes one character per byte: byte v is the code point v, so any byte
// string survives the round trip through a JSON text. BytesAsJsonText gives the UTF-8 string
// that Json needs for such a character string; JsonTextAsBytes turns it back and
// throws ReplyError for a character above U+00FF.
std::string BytesAsJsonText(std::string_view bytes);
std::string JsonTextAsBytes(std::string_view text);

// The JSON text of `value` on one line, plain ASCII (every character from U+007F up as a
// \u escape).
std::string DumpJson(const Json& value);

// ---------------------------------------------------------------------------------------------
// Whole calls, as the console shows them.

// The name of a card command code ("CQOneCard"), or empty for a code the server does not know.
std::string_view CommandName(std::uint8_t code);

// The command block of a pdsanyoperation request body (B64Value id 0), or nothing when the body
// does not read as a request document or has no such parameter.
std::optional<std::string> CommandBlockOfRequest(std::string_view body);

// The card number a command block carries (CQOneCard: the signed 64-bit number after the code),
// or nothing.
std::optional<std::int64_t> CardNumberOfBlock(std::string_view block);

// A request body taken apart:
//   {"params":[{"id":0,"kind":"B64Value","value":"<hex>"|<integer>}...],
//    "command":{"code":5,"name":"CQOneCard","fields":{"card_number":8002}} | null}
// "command" is there for a pdsanyoperation request with a non-empty block. When the body does
// not read: {"error":"<why>"}.
Json RequestJson(std::string_view body, std::string_view operation);

// A reply body taken apart: {"results":[{"id":0,"kind":"I32Value","value":...}...],
// "block":{...}|null}. The block (the bytes of the only result of a pdsanyoperation reply) is
// read by `command`, the code of the request's block: a card record as
// {"status":S,"record":{<field>:<value>...,"payload":{"packed_size":N,"status":U,"text":T}|null}},
// an image as {"status":S,"image":{"size":N,"width":W,"height":H,"bits_per_pixel":B}}, anything
// else as {"status":S,"hex":"..."}. When the body does not read: {"error":"<why>"}.
Json ReplyJson(std::string_view body, std::string_view operation,
               std::optional<std::uint8_t> command);

}  // namespace cardsrv::decode
