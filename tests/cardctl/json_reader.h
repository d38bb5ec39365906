// Test support: a strict reader for the JSON that cardctl prints, so tests look values up by
// path instead of matching text. Strings come back as bytes, one byte per character below
// U+0100 (the form cardctl writes), UTF-8 above.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cardsrv::testing {

// Declared ahead so JsonArray and JsonMembers can name it; both become usable once JsonValue is
// complete below.
struct JsonValue;
using JsonArray = std::vector<JsonValue>;
using JsonMembers = std::vector<std::pair<std::string, JsonValue>>;

struct JsonValue {
  // Arrays and objects sit behind shared_ptr because JsonValue is still incomplete inside its own
  // variant, so copying a JsonValue shares its array or members instead of duplicating them.
  // Objects keep their members in text order, repeated keys included.
  std::variant<std::nullptr_t, bool, std::int64_t, std::string, std::shared_ptr<JsonArray>,
               std::shared_ptr<JsonMembers>>
      value;

  bool IsNull() const { return std::holds_alternative<std::nullptr_t>(value); }
  // Each accessor uses std::get, so asking for the wrong kind, such as Int() on a string, throws
  // std::bad_variant_access rather than converting.
  bool Bool() const { return std::get<bool>(value); }
  std::int64_t Int() const { return std::get<std::int64_t>(value); }
  const std::string& Str() const { return std::get<std::string>(value); }
  const JsonArray& Array() const { return *std::get<std::shared_ptr<JsonArray>>(value); }
  const JsonMembers& Members() const { return *std::get<std::shared_ptr<JsonMembers>>(value); }
  // The member `key` of an object; throws when absent.
  const JsonValue& operator[](std::string_view key) const {
    // Linear search in text order, so with a repeated key the first occurrence wins; on a
    // non-object, Members() throws before any search.
    for (const auto& [name, member] : Members()) {
      if (name == key) {
        return member;
      }
    }
    throw std::out_of_range("no JSON member " + std::string(key));
  }
  // Same first-match scan as operator[], but reports absence instead of throwing.
  bool Has(std::string_view key) const {
    for (const auto& member : Members()) {
      if (member.first == key) {
        return true;
      }
    }
    return false;
  }
};

// Parses one JSON value followed by nothing but blanks; throws std::runtime_error on any
// deviation from the grammar (integers only: cardctl writes no fractions).
class JsonReader {
 public:
  // Depth starts at 0 for the outermost value. After it only blanks may remain: for "1 2" the
  // value 1 is read, the blank is skipped, and the 2 at offset 2 fails.
  static JsonValue Parse(std::string_view text) {
    JsonReader reader(text);
    JsonValue value = reader.Value(0);
    reader.SkipBlanks();
    if (reader.at_ != text.size()) {
      reader.Fail("text after the value");
    }
    return value;
  }

 private:
  explicit JsonReader(std::string_view text) : text_(text) {}

  // Every error names the byte offset reached, so a failing test points into the printed text.
  [[noreturn]] void Fail(const std::string& what) const {
    throw std::runtime_error("JSON: " + what + " at " + std::to_string(at_));
  }
  void SkipBlanks() {
    while (at_ < text_.size() &&
           (text_[at_] == ' ' || text_[at_] == '\n' || text_[at_] == '\r' || text_[at_] == '\t')) {
      ++at_;
    }
  }
  // Skips blanks first, so every caller sees the next significant character and reaching the end
  // of the text is an error, never a read past it.
  char Peek() {
    SkipBlanks();
    if (at_ >= text_.size()) {
      Fail("unexpected end");
    }
    return text_[at_];
  }
  void Expect(char c) {
    if (Peek() != c) {
      Fail(std::string("expected ") + c);
    }
    ++at_;
  }
  // Matches at the current offset without skipping blanks, which Value has already done through
  // Peek. A prefix match is enough, so "truex" yields true and the x is refused afterwards.
  bool Literal(std::string_view word) {
    if (text_.substr(at_, word.size()) == word) {
      at_ += word.size();
      return true;
    }
    return false;
  }

  JsonValue Value(int depth) {
    // Each object member or array item is read one level deeper, so any value nested more than 64
    // containers down fails instead of recursing further.
    if (depth > 64) {
      Fail("too deep");
    }
    const char c = Peek();
    if (c == '{') {
      ++at_;
      auto members = std::make_shared<JsonMembers>();
      // An empty container closes at once; otherwise a trailing comma such as [1,] fails, because
      // after the comma Value must find a value.
      if (Peek() == '}') {
        ++at_;
        return {members};
      }
      for (;;) {
        if (Peek() != '"') {
          Fail("expected a member name");
        }
        std::string key = String();
        Expect(':');
        members->emplace_back(std::move(key), Value(depth + 1));
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect('}');
        return {members};
      }
    }
    if (c == '[') {
      ++at_;
      auto items = std::make_shared<JsonArray>();
      if (Peek() == ']') {
        ++at_;
        return {items};
      }
      for (;;) {
        items->push_back(Value(depth + 1));
        if (Peek() == ',') {
          ++at_;
          continue;
        }
        Expect(']');
        return {items};
      }
    }
    if (c == '"') {
      return {String()};
    }
    if (Literal("true")) {
      return {true};
    }
    if (Literal("false")) {
      return {false};
    }
    if (Literal("null")) {
      return {nullptr};
    }
    return {Integer()};
  }

  std::int64_t Integer() {
    const std::size_t start = at_;
    // An optional minus, then at least one digit, with no leading zero: "-0" and "10" pass, while
    // "-", "+1" and "007" fail. For "-12", start marks the minus, digits the 1, and std::stoll
    // gets "-12".
    if (at_ < text_.size() && text_[at_] == '-') {
      ++at_;
    }
    const std::size_t digits = at_;
    while (at_ < text_.size() && text_[at_] >= '0' && text_[at_] <= '9') {
      ++at_;
    }
    if (at_ == digits || (text_[digits] == '0' && at_ - digits > 1)) {
      Fail("bad number");
    }
    return std::stoll(std::string(text_.substr(start, at_ - start)));
  }

  std::string String() {
    ++at_;  // the opening quote
    std::string out;
    for (;;) {
      if (at_ >= text_.size()) {
        Fail("unterminated string");
      }
      const auto c = static_cast<unsigned char>(text_[at_++]);
      if (c == '"') {
        return out;
      }
      if (c < 0x20) {
        Fail("raw control character in a string");
      }
      if (c != '\\') {
        // Bytes from 0x80 up are copied unchanged like any other.
        out += static_cast<char>(c);
        continue;
      }
      if (at_ >= text_.size()) {
        Fail("unterminated escape");
      }
      const char e = text_[at_++];
      switch (e) {
        case '"':
        case '\\':
        case '/':
          out += e;
          break;
        case 'b':
          out += '\b';
          break;
        case 'f':
          out += '\f';
          break;
        case 'n':
          out += '\n';
          break;
        case 'r':
          out += '\r';
          break;
        case 't':
          out += '\t';
          break;
        case 'u': {
          if (at_ + 4 > text_.size()) {
            Fail("short \\u escape");
          }
          const unsigned long code = std::stoul(std::string(text_.substr(at_, 4)), nullptr, 16);
          at_ += 4;
          if (code < 0x100) {
            out += static_cast<char>(code);
          } else if (code < 0x800) {
            out += static_cast<char>(0xC0 | (code >> 6));
            out += static_cast<char>(0x80 | (code & 0x3F));
          } else {
            out += static_cast<char>(0xE0 | (code >> 12));
            out += static_cast<char>(0x80 | ((code >> 6) & 0x3F));
            out += static_cast<char>(0x80 | (code & 0x3F));
          }
          break;
        }
        default:
          Fail("bad escape");
      }
    }
  }

  std::string_view text_;
  std::size_t at_ = 0;
};

}  // namespace cardsrv::testing
