/*
 * Builds, reads, copies and clears typed values, and maps wire names to kinds. Each kind keeps one
 * payload alternative: immediate kinds a 32-bit number, kinds 3, 4, 6, 10, 12 and 13 an owned
 * string, kind 11 a shared string, kind 16 a 64-bit cell, kind 14 a shared object and kind 15 a
 * wide string. The accessors give 0, empty or null when the payload is of another alternative.
 * CopyValue builds its copy before ClearValue empties the destination, and ClearValue decides per
 * kind whether the kind code is reset or kept.
 */
#include "cards/typed_value.h"

#include <stdexcept>
#include <utility>

namespace cardsrv::cards {
namespace {

// Kinds 3, 4, 6 and 10 to 16 carry a reference payload and are refused; kind 17, for example,
// gives true and kind 16 gives false.
bool IsImmediateKind(std::uint8_t kind) {
  switch (kind) {
    case 0:
    case 1:
    case 2:
    case 5:
    case 7:
    case 8:
    case 9:
      return true;
    default:
      return kind > 16;
  }
}

// Wrapping the bytes in a shared immutable string lets kind-11 copies made by CopyValue point at
// one buffer instead of duplicating it.
std::shared_ptr<const std::string> SharedBytes(std::string bytes) {
  return std::make_shared<const std::string>(std::move(bytes));
}

}  // namespace

TypedValue TypedValue::Immediate(std::uint8_t kind, std::uint32_t payload) {
  if (!IsImmediateKind(kind)) {
    throw std::invalid_argument("kind holds a reference, not an immediate payload");
  }
  return TypedValue(kind, payload);
}

TypedValue TypedValue::Int32(std::int32_t value) {
  return TypedValue(kKindInt32, static_cast<std::uint32_t>(value));
}

TypedValue TypedValue::Char(char c) {
  // Going through unsigned char keeps a byte such as 0xE9 as payload 233 instead of a
  // sign-extended value.
  return TypedValue(2, std::uint32_t{static_cast<unsigned char>(c)});
}

TypedValue TypedValue::Extended(const std::array<std::uint8_t, 10>& bytes) {
  return TypedValue(3, std::string(bytes.begin(), bytes.end()));
}

TypedValue TypedValue::ShortString(std::string_view bytes) {
  // A source of 300 bytes keeps its first 255; a shorter one is kept whole.
  return TypedValue(kKindShortString, std::string(bytes.substr(0, 255)));
}

TypedValue TypedValue::ZeroTerminated(std::string_view bytes) {
  // With no zero byte, find gives npos and substr keeps every byte.
  return TypedValue(6, std::string(bytes.substr(0, bytes.find('\0'))));
}

TypedValue TypedValue::Block(std::string_view bytes) {
  return TypedValue(10, std::string(bytes));
}

TypedValue TypedValue::LongString(std::string bytes) {
  return TypedValue(kKindLongString, SharedBytes(std::move(bytes)));
}

TypedValue TypedValue::Currency(std::int64_t raw) {
  // Stores the raw value little-endian, byte i holding bits 8i to 8i+7: raw 1 gives 01 followed by
  // seven zero bytes, and -1 gives eight 0xFF bytes.
  std::string cell(8, '\0');
  const auto bits = static_cast<std::uint64_t>(raw);
  for (std::size_t i = 0; i < 8; ++i) {
    cell[i] = static_cast<char>((bits >> (8 * i)) & 0xFF);
  }
  return TypedValue(12, std::move(cell));
}

TypedValue TypedValue::Variant(std::string text) {
  return TypedValue(13, std::move(text));
}

TypedValue TypedValue::Object(std::shared_ptr<const void> object) {
  return TypedValue(14, std::move(object));
}

TypedValue TypedValue::WideString(std::u16string text) {
  return TypedValue(15, std::move(text));
}

TypedValue TypedValue::Int64(std::int64_t value) {
  return TypedValue(kKindInt64, value);
}

std::uint32_t TypedValue::immediate() const {
  const auto* payload = std::get_if<std::uint32_t>(&payload_);
  // Reference kinds hold another alternative, so they read as 0 here; a kind-16 value also gives
  // 0.
  return payload != nullptr ? *payload : 0;
}

std::string_view TypedValue::bytes() const {
  if (const auto* owned = std::get_if<std::string>(&payload_)) {
    return *owned;
  }
  if (const auto* shared = std::get_if<std::shared_ptr<const std::string>>(&payload_)) {
    // A cleared kind-11 value holds a null pointer, which reads as an empty view.
    return *shared ? std::string_view(**shared) : std::string_view();
  }
  return {};
}

const std::shared_ptr<const void>& TypedValue::object() const {
  // A static null pointer lets every kind get a reference back that outlives the call.
  static const std::shared_ptr<const void> kNone;
  const auto* object = std::get_if<std::shared_ptr<const void>>(&payload_);
  return object != nullptr ? *object : kNone;
}

std::u16string_view TypedValue::wide_text() const {
  const auto* text = std::get_if<std::u16string>(&payload_);
  return text != nullptr ? std::u16string_view(*text) : std::u16string_view();
}

std::string ValueAsString(const TypedValue& value) {
  switch (value.kind()) {
    case 2:
      // Only the low byte of the payload becomes the character.
      return std::string(1, static_cast<char>(value.immediate() & 0xFF));
    case 4:
    case 6:
    case 11:
    case 13:
      return std::string(value.bytes());
    default:
      throw EVarRecException("illegal type for string");
  }
}

std::int64_t ValueAsInt64(const TypedValue& value) {
  switch (value.kind()) {
    case kKindInt32:
      // Casting to int32 first sign-extends: payload 0xFFFFFFFF gives -1, not 4294967295.
      return static_cast<std::int32_t>(value.immediate());
    case kKindInt64:
      return std::get<std::int64_t>(value.payload_);
    default:
      throw EVarRecException(std::to_string(value.kind()) + " is illegal variant type for integer");
  }
}

void CopyValue(const TypedValue& source, TypedValue& dest) {
  // The copy is made before `dest` is cleared, so that copying a value onto itself reads the
  // source while it is still intact.
  TypedValue copy;
  // The refusal is only noted here, so that dest is still cleared before the exception is thrown.
  bool refused = false;
  switch (source.kind_) {
    case 9:
    case 10:
    case 15:
      refused = true;
      break;
    case kKindShortString:
    case 6:
      // The bytes are copied into a new shared string, so the copy does not depend on the source.
      copy = TypedValue(kKindLongString, SharedBytes(std::string(source.bytes())));
      break;
    default:
      // Owned bytes are duplicated; the kind-11 string and the kind-14 object are shared.
      copy = TypedValue(source.kind_, source.payload_);
      break;
  }
  ClearValue(dest);
  if (refused) {
    throw EVarRecException("not implemented.");
  }
  dest = std::move(copy);
}

void ClearValue(TypedValue& value) {
  switch (value.kind_) {
    case 3:
    case kKindShortString:
    case 6:
    case 10:
    case 12:
    case 13:
    case kKindInt64:
      value = TypedValue();
      return;
    case kKindLongString:
      // Kind 11 keeps its kind code; bytes() then reads the null pointer as empty.
      value.payload_ = std::shared_ptr<const std::string>();
      return;
    case 14:
      value.payload_ = std::shared_ptr<const void>();
      return;
    case 15:
      value.payload_ = std::u16string();
      return;
    // Immediate kinds and kinds above 16 hold no reference and stay unchanged.
    default:
      return;
  }
}

void ValueFromString(std::string_view text, TypedValue& dest) {
  dest = TypedValue::LongString(std::string(text));
}

void ValueFromInt64(std::int64_t value, TypedValue& dest) {
  dest = TypedValue::Int64(value);
}

void ValueFromInt32(std::int32_t value, TypedValue& dest) {
  dest = TypedValue::Int32(value);
}

bool TConvToVarRec::KindFromName(std::string_view name, std::uint8_t& kind) {
  // The unnamed slots are empty strings; an empty name matches none of the named kinds.
  if (name.empty()) {
    return false;
  }
  // Searches the 17 names in order; "B64Value", for example, gives kind 11.
  for (std::size_t i = 0; i < KindNames.size(); ++i) {
    if (KindNames[i] == name) {
      kind = static_cast<std::uint8_t>(i);
      return true;
    }
  }
  return false;
}

}  // namespace cardsrv::cards
