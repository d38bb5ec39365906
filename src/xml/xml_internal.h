// Helpers shared by the library's source files; not part of the public interface.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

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
  static ArenaList<TXmlNode*>& Children(TXmlNode& node) { return node.children_.items_; }
  static const ArenaList<TXmlNode*>& Children(const TXmlNode& node) {
    return node.children_.items_;
  }
  static ArenaList<TXmlAttribute>& Attributes(TXmlNode& node) { return node.attributes_; }
  static Arena& ArenaOf(TXmlNode& node) { return node.document_->arena_; }
  static TXmlDocument& DocumentOf(const TXmlNode& node) { return *node.document_; }
  // Sets an attribute by id: replaced in place when present, else appended.
  static void SetAttribute(TXmlNode& node, int name_id, XmlValue value);
  static void AppendAttribute(TXmlNode& node, TXmlAttribute attribute) {
    node.attributes_.PushBack(ArenaOf(node), std::move(attribute));
  }
  static void SetStoredValue(TXmlElement& element, XmlValue value) {
    element.value_ = std::move(value);
  }
  static void ReplaceNameTable(TXmlDocument& document, std::shared_ptr<TXmlNameTable> names,
                               int document_name_id) {
    document.names_ = std::move(names);
    document.name_id_ = document_name_id;
  }

  // Makes a node of `parent`'s document in its arena and appends it to `parent`'s children.
  template <typename T, typename... Args>
  static T* AppendChild(TXmlNode& parent, Args&&... args) {
    Arena& arena = ArenaOf(parent);
    T* child = ::new (arena.Allocate(sizeof(T), alignof(T)))
        T(NodeKey{}, *parent.document_, std::forward<Args>(args)...);
    Children(parent).PushBack(arena, child);
    return child;
  }
};

// Unlocked use of a name table by the one thread that builds or writes a document: the parser
// holds the table's lock for the whole load, the serialiser takes a copy of the name views.
struct NameTableAccess {
  static std::unique_lock<std::mutex> Lock(const TXmlNameTable& table) {
    return std::unique_lock<std::mutex>(table.mutex_);
  }
  // With the lock held.
  static int Add(TXmlNameTable& table, std::string_view name) { return table.AddLocked(name); }
  static std::string_view Name(const TXmlNameTable& table, int id) {
    return table.entries_[static_cast<size_t>(id)].name;
  }
  static size_t Count(const TXmlNameTable& table) { return table.entries_.size(); }
};

// What one load may still build, counted while reading (XmlLoadLimits).
class LoadBudget {
 public:
  explicit LoadBudget(const XmlLoadLimits& limits)
      : items_left_(limits.max_items), max_depth_(limits.max_depth) {}
  // One more node, attribute or name. Throws XmlException "Error: document too large" once
  // the limit is used up.
  void Take() {
    if (items_left_ == 0) {
      throw XmlException("Error: document too large");
    }
    --items_left_;
  }
  // A node that can hold children is about to be made at `depth`. Throws XmlException
  // "Error: document nested too deeply" past the limit.
  void CheckDepth(size_t depth) const {
    if (depth > max_depth_) {
      throw XmlException("Error: document nested too deeply");
    }
  }

 private:
  size_t items_left_;
  size_t max_depth_;
};

// Sets the attributes of the node being read in constant time each: a slot per name id
// remembers which node last took that name and at which position its attribute stands, so a
// node with many attributes does not compare each new one with all the earlier ones. A
// repeated name replaces the earlier value in place.
class AttributeIndex {
 public:
  // The attributes that follow belong to a new node.
  void Begin() {
    if (++generation_ == 0) {
      slots_.assign(slots_.size(), Slot{});
      generation_ = 1;
    }
  }
  void Set(TXmlNode& node, int name_id, XmlValue value) {
    const auto id = static_cast<size_t>(name_id);
    if (id >= slots_.size()) {
      slots_.resize(id + 1);
    }
    ArenaList<TXmlAttribute>& attributes = NodeAccess::Attributes(node);
    Slot& slot = slots_[id];
    if (slot.generation == generation_) {
      attributes[slot.index].value = std::move(value);
      return;
    }
    slot = Slot{generation_, attributes.size()};
    NodeAccess::AppendAttribute(node, TXmlAttribute{name_id, std::move(value)});
  }

 private:
  struct Slot {
    uint32_t generation = 0;
    size_t index = 0;
  };
  std::vector<Slot> slots_;
  uint32_t generation_ = 0;
};

// Reads the binary document form into `document`; `bytes` starts after the 14 signature bytes.
// Counts the nodes, attributes and names that one load creates against the load's limits.
void ReadBinaryDocument(std::string_view bytes, TXmlDocument& document, LoadBudget& budget);

// Appends `text` converted from UTF-16 to `code_page`; false when it cannot be converted.
bool AppendWideText(std::u16string_view text, int code_page, std::string& out);

}  // namespace cardsrv::xml::detail
