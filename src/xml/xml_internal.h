// Helpers shared by the library's source files; not part of the public interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "xml/xml.h"

namespace cardsrv::xml::detail {

// Character classes of the parser, one bit set per byte value.
enum CharClass : uint8_t {
  kBlank = 1,       // 0 to 32: skipped between items, ignored when deciding if text is blank
  kNameStart = 2,   // 0-9, A-Z, a-z, "_"
  kNameChar = 4,    // a name start, or "-", ".", ":", "&"
  kTextStop = 8,    // ends a run of text: "<", "&"
  kValueStop = 16,  // ends a run of an attribute value: "<", "&", '"', "'"
  kHexDigit = 32,
};

constexpr std::array<uint8_t, 256> kCharClass = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c <= 32; ++c) {
    t[c] |= kBlank;
  }
  for (int c = '0'; c <= '9'; ++c) {
    t[c] |= kNameStart | kNameChar | kHexDigit;
  }
  for (int c = 'A'; c <= 'Z'; ++c) {
    t[c] |= kNameStart | kNameChar;
    t[c + 32] |= kNameStart | kNameChar;
  }
  for (char c : {'A', 'B', 'C', 'D', 'E', 'F', 'a', 'b', 'c', 'd', 'e', 'f'}) {
    t[static_cast<unsigned char>(c)] |= kHexDigit;
  }
  t['_'] |= kNameStart | kNameChar;
  for (char c : {'-', '.', ':', '&'}) {
    t[static_cast<unsigned char>(c)] |= kNameChar;
  }
  t['<'] |= kTextStop | kValueStop;
  t['&'] |= kTextStop | kValueStop;
  t['"'] |= kValueStop;
  t['\''] |= kValueStop;
  return t;
}();

inline bool Is(char c, uint8_t cls) {
  return (kCharClass[static_cast<unsigned char>(c)] & cls) != 0;
}

// Library-internal access to the nodes: building trees by name id while parsing.
struct NodeAccess {
  static TXmlNodeList::Items& Children(TXmlNode& node) { return node.children_.items_; }
  static std::vector<TXmlAttribute>& Attributes(TXmlNode& node) { return node.attributes_; }
  // Sets an attribute by id: replaced in place when present, else appended.
  static void SetAttribute(TXmlNode& node, int name_id, XmlValue value);
  static void SetStoredValue(TXmlElement& element, XmlValue value) {
    element.value_ = std::move(value);
  }
  static void ReplaceNameTable(TXmlDocument& document, std::shared_ptr<TXmlNameTable> names,
                               int document_name_id) {
    document.names_ = std::move(names);
    document.name_id_ = document_name_id;
  }

  template <typename T, typename... Args>
  static T* AppendChild(TXmlNode& parent, Args&&... args) {
    auto child = std::make_shared<T>(NodeKey{}, std::forward<Args>(args)...);
    T* raw = child.get();
    Children(parent).push_back(std::move(child));
    return raw;
  }
};

// Reads the binary document form into `document`; `bytes` starts after the 14 signature bytes.
// Counts the nodes and attributes that one load creates against the load's limit.
class ItemBudget {
 public:
  explicit ItemBudget(size_t limit) : left_(limit) {}
  // Throws XmlException "Error: document too large" once the limit is used up.
  void Take() {
    if (left_ == 0) {
      throw XmlException("Error: document too large");
    }
    --left_;
  }

 private:
  size_t left_;
};

void ReadBinaryDocument(std::string_view bytes, TXmlDocument& document, ItemBudget& budget);

// Appends `text` converted from UTF-16 to `code_page`; false when it cannot be converted.
bool AppendWideText(std::u16string_view text, int code_page, std::string& out);

}  // namespace cardsrv::xml::detail
