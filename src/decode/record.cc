// The card information record: decoded field by field, as a table and as JSON.
#include <algorithm>
#include <array>

#include "cards/packer.h"
#include "decode/decode.h"
#include "decode/decode_internal.h"
#include "xml/xml.h"

namespace cardsrv::decode {
namespace {

// One entry of kLayout. Only kBytes fields use `width`; integer fields take the size of their
// type, and texts take a length byte plus that many bytes.
struct FieldLayout {
  std::string_view name;
  FieldType type;
  std::size_t width = 0;  // kBytes only
};

// The record up to the payload, in wire order. Texts are a length byte and that many bytes.
constexpr std::array kLayout = {
    FieldLayout{"name", FieldType::kText},
    FieldLayout{"byte_1", FieldType::kU8},
    FieldLayout{"text_1", FieldType::kText},
    FieldLayout{"byte_2", FieldType::kU8},
    FieldLayout{"word_1", FieldType::kU16},
    FieldLayout{"payload_mark", FieldType::kU16},
    FieldLayout{"limit_1", FieldType::kI64},
    FieldLayout{"limit_2", FieldType::kI64},
    FieldLayout{"limit_3", FieldType::kI64},
    FieldLayout{"byte_3", FieldType::kU8},
    FieldLayout{"word_2", FieldType::kU16},
    FieldLayout{"word_3", FieldType::kU16},
    FieldLayout{"word_4", FieldType::kU16},
    FieldLayout{"word_5", FieldType::kU16},
    FieldLayout{"word_6", FieldType::kU16},
    FieldLayout{"int_1", FieldType::kI32},
    FieldLayout{"int_2", FieldType::kI32},
    FieldLayout{"int_3", FieldType::kI32},
    FieldLayout{"card_number_low", FieldType::kU32},
    FieldLayout{"byte_4", FieldType::kU8},
    FieldLayout{"info", FieldType::kText},
    FieldLayout{"amount", FieldType::kI64},
    FieldLayout{"reserved", FieldType::kBytes, 56},
    FieldLayout{"screen_message", FieldType::kText},
    FieldLayout{"print_message", FieldType::kText},
    FieldLayout{"payload_kind", FieldType::kU16},
};

// The label shown in the table's type column. The final "?" is reached only for a value outside
// the enumerators.
std::string_view TypeName(FieldType type) {
  switch (type) {
    case FieldType::kU8:
      return "u8";
    case FieldType::kU16:
      return "u16";
    case FieldType::kU32:
      return "u32";
    case FieldType::kI32:
      return "i32";
    case FieldType::kI64:
      return "i64";
    case FieldType::kText:
      return "text";
    case FieldType::kBytes:
      return "bytes";
  }
  return "?";
}

// Reads the record front to back; a field that does not fit ends the decoding with a message
// naming it.
class RecordReader {
 public:
  explicit RecordReader(std::string_view record) : record_(record) {}

  // Returns a view into the record and moves past it. The count is checked against the bytes left
  // rather than by adding to position_, so a large count cannot wrap around. Example: in a 10-byte
  // record at position 8, Take(4) throws "card record of 10 bytes ends inside field X at offset
  // 8", and the position stays where it was.
  std::string_view Take(std::size_t count, std::string_view field) {
    if (count > record_.size() - position_) {
      throw ReplyError("card record of " + std::to_string(record_.size()) +
                       " bytes ends inside field " + std::string(field) + " at offset " +
                       std::to_string(position_));
    }
    const std::string_view bytes = record_.substr(position_, count);
    position_ += count;
    return bytes;
  }

  // Little-endian, widened to int64: signed types keep their sign and unsigned types stay
  // non-negative. The four bytes FF FF FF FF read as i32 give -1, and as u32 give 4294967295.
  template <typename T>
  std::int64_t Integer(std::string_view field) {
    return static_cast<std::int64_t>(detail::LoadLE<T>(Take(sizeof(T), field)));
  }

  std::size_t position() const { return position_; }
  std::size_t left() const { return record_.size() - position_; }

 private:
  std::string_view record_;
  std::size_t position_ = 0;
};

// The offset is taken before anything is read, so for a text it is the offset of its length byte.
// A length byte of 0 gives an empty text, and a length of up to 255 is read as unsigned. The text
// and byte runs are copied out of the record.
RecordField ReadField(RecordReader& reader, const FieldLayout& layout) {
  RecordField field;
  field.name = layout.name;
  field.type = layout.type;
  field.offset = reader.position();
  switch (layout.type) {
    case FieldType::kU8:
      field.number = reader.Integer<std::uint8_t>(layout.name);
      break;
    case FieldType::kU16:
      field.number = reader.Integer<std::uint16_t>(layout.name);
      break;
    case FieldType::kU32:
      field.number = reader.Integer<std::uint32_t>(layout.name);
      break;
    case FieldType::kI32:
      field.number = reader.Integer<std::int32_t>(layout.name);
      break;
    case FieldType::kI64:
      field.number = reader.Integer<std::int64_t>(layout.name);
      break;
    case FieldType::kText: {
      const auto length = static_cast<unsigned char>(reader.Take(1, layout.name)[0]);
      field.bytes = reader.Take(length, layout.name);
      break;
    }
    case FieldType::kBytes:
      field.bytes = reader.Take(layout.width, layout.name);
      break;
  }
  return field;
}

// Pads with blanks but never cuts: a longer text pushes the following columns to the right.
void AppendPadded(std::string& out, std::string_view text, std::size_t width) {
  out += text;
  if (text.size() < width) {
    out.append(width - text.size(), ' ');
  }
}

// The offset is right-aligned in 6 columns, the name padded to 17 and the type to 8. The header
// row "offset" is exactly 6 wide and so gets no padding.
void AppendRow(std::string& out, std::string_view offset, std::string_view name,
               std::string_view type, std::string_view value) {
  if (offset.size() < 6) {
    out.append(6 - offset.size(), ' ');
  }
  out += offset;
  out += "  ";
  AppendPadded(out, name, 17);
  AppendPadded(out, type, 8);
  out += value;
  out += '\n';
}

// True for no bytes as well.
bool AllZero(std::string_view bytes) {
  return std::all_of(bytes.begin(), bytes.end(), [](char c) { return c == '\0'; });
}

// The packed size and what unpacking gave. Example: a 120-byte payload unpacked with kPackOk to
// 900 bytes reads "120 bytes, unpacked to 900 bytes". kPackWriteRefused is shown as a cut. Every
// other status is shown as malformed, with the count of bytes produced before the fault.
std::string PayloadSummary(const CardPayload& payload) {
  std::string text = std::to_string(payload.packed.size()) + " bytes, ";
  switch (payload.unpack_status) {
    case cards::kPackOk:
      return text + "unpacked to " + std::to_string(payload.unpacked.size()) + " bytes";
    case cards::kPackWriteRefused:
      return text + "unpacked data cut at " + std::to_string(payload.unpacked.size()) + " bytes";
    default:
      return text + "malformed (" + std::to_string(payload.unpacked.size()) +
             " bytes unpacked before the fault)";
  }
}

}  // namespace

// A linear search that returns the first match. The kLayout names are all distinct, and "trailing"
// is added at most once. The pointer is valid only while `fields` is not changed.
const RecordField* CardRecord::Find(std::string_view name) const {
  for (const RecordField& field : fields) {
    if (field.name == name) {
      return &field;
    }
  }
  return nullptr;
}

// Every kLayout field must fit, or ReplyError names the first one that does not. Example: after
// payload_kind, the bytes 10 00 give a payload of 16 packed bytes, and anything after those 16
// becomes "trailing".
CardRecord DecodeCardRecord(std::string_view record) {
  CardRecord decoded;
  decoded.size = record.size();
  RecordReader reader(record);
  for (const FieldLayout& layout : kLayout) {
    decoded.fields.push_back(ReadField(reader, layout));
  }
  // An ordinary card's record ends here; a rich card's goes on with the packed payload.
  if (reader.left() > 0) {
    CardPayload payload;
    payload.offset = reader.position();
    // With a single byte left, this throws naming "payload" because the 16-bit length does not
    // fit.
    const auto length = static_cast<std::size_t>(reader.Integer<std::uint16_t>("payload"));
    payload.packed = reader.Take(length, "payload");
    // The limit makes a small packed payload stop early instead of growing without bound.
    payload.unpack_status =
        cards::UnpackBlock(payload.packed, payload.unpacked, kPayloadUnpackLimit);
    decoded.payload = std::move(payload);
  }
  // The trailing field is added only when bytes are left, so it is never empty.
  if (reader.left() > 0) {
    const std::size_t offset = reader.position();
    RecordField trailing{"trailing", FieldType::kBytes, offset, 0,
                         std::string(reader.Take(reader.left(), "trailing"))};
    decoded.fields.push_back(std::move(trailing));
  }
  return decoded;
}

// One row per field. The payload row goes right after payload_kind, the last layout field, so it
// precedes "trailing".
std::string FormatCardRecord(const CardRecord& record) {
  std::string out;
  AppendRow(out, "offset", "field", "type", "value");
  for (const RecordField& field : record.fields) {
    std::string value;
    if (field.type == FieldType::kText) {
      AppendPrintable(value, field.bytes, true);
    } else if (field.type == FieldType::kBytes) {
      value = AllZero(field.bytes) ? std::to_string(field.bytes.size()) + " zero bytes"
                                   : HexDigits(field.bytes);
    } else {
      value = std::to_string(field.number);
    }
    AppendRow(out, std::to_string(field.offset), field.name, TypeName(field.type), value);
    if (field.name == "payload_kind" && record.payload) {
      AppendRow(out, std::to_string(record.payload->offset), "payload", "packed",
                PayloadSummary(*record.payload));
    }
  }
  if (!record.payload || record.payload->unpacked.empty()) {
    return out;
  }
  const std::string& unpacked = record.payload->unpacked;
  // Only a complete unpack is tried as XML. A cut or faulty text is shown as it is.
  const std::optional<std::string> pretty =
      record.payload->unpack_status == cards::kPackOk ? PrettyXml(unpacked) : std::nullopt;
  out += pretty ? "\npayload XML:\n" : "\npayload text:\n";
  // keep_lines lets the pretty layout's LF and TAB through, while other control bytes are still
  // escaped.
  AppendPrintable(out, pretty ? *pretty : unpacked, false, true);
  // `out` always holds at least the header row, so back() has a character to look at.
  if (out.back() != '\n') {
    out += '\n';
  }
  return out;
}

// Members follow the record's order, because Json keeps insertion order. Texts go through
// BytesAsJsonText so that any byte survives. Integer fields are stored as their int64 values.
Json CardRecordJson(const CardRecord& record) {
  Json json = Json::object();
  json["size"] = record.size;
  for (const RecordField& field : record.fields) {
    const std::string name(field.name);
    if (field.type == FieldType::kText) {
      json[name] = BytesAsJsonText(field.bytes);
    } else if (field.type == FieldType::kBytes) {
      json[name] = HexDigits(field.bytes);
    } else {
      json[name] = field.number;
    }
  }
  if (!record.payload) {
    json["payload"] = nullptr;
    return json;
  }
  const CardPayload& payload = *record.payload;
  // "text" is whatever was unpacked; when unpack_status is not kPackOk this may be only part of
  // it.
  json["payload"] = {{"offset", payload.offset},
                     {"packed_length", payload.packed.size()},
                     {"unpack_status", payload.unpack_status},
                     {"length", payload.unpacked.size()},
                     {"text", BytesAsJsonText(payload.unpacked)}};
  return json;
}

// Any Exception from loading or saving means the text is not shown as XML.
std::optional<std::string> PrettyXml(std::string_view text) {
  std::string saved;
  try {
    xml::SaveDocumentToStream(*xml::LoadDocumentFromStream(text), saved);
  } catch (const Exception&) {
    return std::nullopt;
  }
  // Without a declaration the first element, like every element, starts on a new line.
  std::string pretty;
  // The extra byte leaves room for the closing LF added below.
  pretty.reserve(saved.size() + 1);
  for (const char c : saved) {
    // Every CR is dropped. An LF is dropped only while nothing has been kept yet, so leading line
    // breaks go.
    if (c != '\r' && (c != '\n' || !pretty.empty())) {
      pretty += c;
    }
  }
  // An empty result becomes a lone LF.
  if (pretty.empty() || pretty.back() != '\n') {
    pretty += '\n';
  }
  return pretty;
}

}  // namespace cardsrv::decode
