// Typed values: the parameters and results of every remote operation. A TypedValue is a kind
// code (0 to 255; 0 to 16 are defined) and a payload; a TArrayOfConst is the list that an
// operation reads its parameters from and fills with its results.
//
// Values own what they hold: destroying, overwriting or clearing a value releases it, so no
// sequence of copy, clear and make operations can leak or free twice. TypedValue is move-only;
// the codec's CopyValue is the one way to duplicate a value, because a copy changes the kind of
// some values (short and zero-terminated strings become long strings) and is refused for others.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace cardsrv::cards {

// The codec's failures: "illegal type for string", "<kind> is illegal variant type for
// integer" and "not implemented.".
class EVarRecException : public cardsrv::Exception {
 public:
  using cardsrv::Exception::Exception;
};

// Kind codes that the system produces and names on the wire.
inline constexpr std::uint8_t kKindInt32 = 0;
inline constexpr std::uint8_t kKindShortString = 4;
inline constexpr std::uint8_t kKindLongString = 11;
inline constexpr std::uint8_t kKindInt64 = 16;

// Element names of parameters and results, indexed by kind code; unnamed kinds are empty.
inline constexpr std::array<std::string_view, 17> KindNames = {
    "I32Value", "", "",         "", "B63Value", "", "", "",        "",
    "",         "", "B64Value", "", "",         "", "", "I64Value"};

class TypedValue {
 public:
  // Kind 0 holding the integer 0: the state of a new list slot.
  TypedValue() = default;
  TypedValue(TypedValue&&) noexcept = default;
  TypedValue& operator=(TypedValue&&) noexcept = default;
  TypedValue(const TypedValue&) = delete;
  TypedValue& operator=(const TypedValue&) = delete;
  ~TypedValue() = default;

  // Makers for every kind. Immediate() takes the immediate kinds 0, 1, 2, 5, 7, 8, 9 and any
  // kind above 16; it throws std::invalid_argument for a kind whose payload is a reference.
  static TypedValue Immediate(std::uint8_t kind, std::uint32_t payload);
  static TypedValue Int32(std::int32_t value);
  // Kind 2: one character.
  static TypedValue Char(char c);
  // Kind 3: a 10-byte extended-precision real, held as its bytes.
  static TypedValue Extended(const std::array<std::uint8_t, 10>& bytes);
  // Kind 4: a short string; bytes beyond 255 are cut off.
  static TypedValue ShortString(std::string_view bytes);
  // Kind 6: a zero-terminated string; it ends at the first zero byte of `bytes`, if any.
  static TypedValue ZeroTerminated(std::string_view bytes);
  // Kind 10: an opaque block.
  static TypedValue Block(std::string_view bytes);
  // Kind 11: a long byte string, taking the bytes over.
  static TypedValue LongString(std::string bytes);
  // Kind 12: an 8-byte fixed-point currency amount, held as its raw 64-bit value.
  static TypedValue Currency(std::int64_t raw);
  // Kind 13: a dynamically typed variant, held through its text form.
  static TypedValue Variant(std::string text);
  // Kind 14: a shared object; copies share it, clearing drops one share.
  static TypedValue Object(std::shared_ptr<const void> object);
  // Kind 15: a wide string.
  static TypedValue WideString(std::u16string text);
  // Kind 16: a 64-bit integer.
  static TypedValue Int64(std::int64_t value);

  std::uint8_t kind() const { return kind_; }
  // The immediate payload (kinds 0, 1, 2, 5, 7, 8, 9 and above 16); 0 for other kinds.
  std::uint32_t immediate() const;
  // The bytes held by kinds 3, 4, 6, 10, 11, 12 and 13 (empty for other kinds). The view stays
  // valid until the value is changed or destroyed; two kind-11 values that share one string
  // give views with the same data().
  std::string_view bytes() const;
  // The object of kind 14 (null for other kinds or after clearing).
  const std::shared_ptr<const void>& object() const;
  // The text of kind 15 (empty for other kinds).
  std::u16string_view wide_text() const;

 private:
  friend std::int64_t ValueAsInt64(const TypedValue& value);
  friend void CopyValue(const TypedValue& source, TypedValue& dest);
  friend void ClearValue(TypedValue& value);

  // Immediate payload; owned bytes (kinds 3, 4, 6, 10, 12, 13); shared bytes (kind 11);
  // a 64-bit cell (kind 16); a shared object (kind 14); a wide string (kind 15).
  using Payload = std::variant<std::uint32_t, std::string, std::shared_ptr<const std::string>,
                               std::int64_t, std::shared_ptr<const void>, std::u16string>;

  TypedValue(std::uint8_t kind, Payload payload) : kind_(kind), payload_(std::move(payload)) {}

  std::uint8_t kind_ = kKindInt32;
  Payload payload_ = std::uint32_t{0};
};

// The parameters or results of an operation: an ordered, zero-based, growable list that owns
// its values. New slots hold kind 0 with payload 0; shrinking or destroying the list releases
// the values it drops.
class TArrayOfConst {
 public:
  TArrayOfConst() = default;
  TArrayOfConst(TArrayOfConst&&) noexcept = default;
  TArrayOfConst& operator=(TArrayOfConst&&) noexcept = default;
  TArrayOfConst(const TArrayOfConst&) = delete;
  TArrayOfConst& operator=(const TArrayOfConst&) = delete;
  ~TArrayOfConst() = default;

  void SetLength(std::size_t length) { values_.resize(length); }
  std::size_t Length() const { return values_.size(); }
  std::size_t size() const { return values_.size(); }
  bool empty() const { return values_.empty(); }

  // Bounds-checked: an index at or past Length() throws std::out_of_range.
  TypedValue& operator[](std::size_t index) { return values_.at(index); }
  const TypedValue& operator[](std::size_t index) const { return values_.at(index); }

  auto begin() { return values_.begin(); }
  auto end() { return values_.end(); }
  auto begin() const { return values_.begin(); }
  auto end() const { return values_.end(); }

 private:
  std::vector<TypedValue> values_;
};

// The text form of kinds 2, 4, 6, 11 and 13; any other kind throws EVarRecException
// "illegal type for string".
std::string ValueAsString(const TypedValue& value);

// Kind 0 sign-extended, or kind 16; any other kind throws EVarRecException with the kind code
// in decimal followed by " is illegal variant type for integer".
std::int64_t ValueAsInt64(const TypedValue& value);

// Clears `dest`, then makes it an independent copy of `source`: kinds 4 and 6 become kind 11,
// kinds 11 and 14 share what the source holds, reference kinds get their own copy, immediate
// kinds (and kinds above 16) copy kind and payload. Kinds 9, 10 and 15 throw EVarRecException
// "not implemented." and leave `dest` cleared. `source` and `dest` may be the same value.
void CopyValue(const TypedValue& source, TypedValue& dest);

// Releases what the value holds. Kinds 3, 4, 6, 10, 12, 13 and 16 become kind 0 with payload 0;
// kind 11 keeps its kind with an empty string, kind 14 with no object, kind 15 with an empty
// string; immediate kinds and kinds above 16 are left as they are.
void ClearValue(TypedValue& value);

// The makers take the destination last, as CopyValue does.

// Makes `dest` a kind-11 value holding `text`. The previous contents of `dest` are released.
void ValueFromString(std::string_view text, TypedValue& dest);

// Makes `dest` a kind-16 value holding `value`. The previous contents are released.
void ValueFromInt64(std::int64_t value, TypedValue& dest);

// Makes `dest` a kind-0 value holding `value`. The previous contents are released.
void ValueFromInt32(std::int32_t value, TypedValue& dest);

// The lookup of kinds by wire name; a namespace in the shape of a class without instances.
class TConvToVarRec {
 public:
  TConvToVarRec() = delete;

  // Finds the first entry of KindNames equal to `name` (exact, case-sensitive) and stores its
  // index in `kind`. Returns false, leaving `kind` unchanged, for an unknown or empty name.
  static bool KindFromName(std::string_view name, std::uint8_t& kind);
};

}  // namespace cardsrv::cards
