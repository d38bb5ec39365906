// Helpers shared by the library's source files; not part of the public interface.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <memory>
#include <mutex>
#include <new>
#include <span>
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

// Whether a value holds memory of its own, beyond what a string keeps inside itself. Nodes
// that hold such a value are destroyed with their document; the others just go with its
// arena.
inline bool OwnsMemory(const std::string& text) {
  return text.capacity() > std::string().capacity();
}
inline bool OwnsMemory(const XmlValue& value) {
  if (const auto* text = std::get_if<std::string>(&value)) {
    return OwnsMemory(*text);
  }
  if (const auto* wide = std::get_if<std::u16string>(&value)) {
    return wide->capacity() > std::u16string().capacity();
  }
  if (const auto* bytes = std::get_if<XmlBytes>(&value)) {
    return OwnsMemory(bytes->bytes);
  }
  return false;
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
  static TXmlNameTable& NamesOf(const TXmlNode& node) { return node.document_->Names(); }
  // Sets an attribute by id: replaced in place when present, else appended.
  static void SetAttribute(TXmlNode& node, int name_id, XmlValue value);
  static void AppendAttribute(TXmlNode& node, TXmlAttribute attribute) {
    if (OwnsMemory(attribute.value)) {
      node.KeepForDestruction();
    }
    node.attributes_.PushBack(ArenaOf(node), std::move(attribute));
  }
  // Appends an attribute whose value is made in place from `value`.
  template <typename... ValueArgs>
  static void EmplaceAttribute(TXmlNode& node, int name_id, ValueArgs&&... value) {
    node.attributes_.EmplaceBack(ArenaOf(node), name_id,
                                 XmlValue(std::forward<ValueArgs>(value)...));
    if (OwnsMemory(node.attributes_.back().value)) {
      node.KeepForDestruction();
    }
  }
  static void SetStoredValue(TXmlElement& element, XmlValue value) {
    if (OwnsMemory(value)) {
      element.KeepForDestruction();
    }
    element.value_ = std::move(value);
  }
  static void ReplaceNameTable(TXmlDocument& document, std::shared_ptr<TXmlNameTable> names,
                               int document_name_id) {
    document.loaded_names_ = std::move(names);
    document.name_id_ = document_name_id;
  }

  // Makes a node of `document` in its arena, belonging to no parent yet.
  template <typename T, typename... Args>
  static T* MakeNode(TXmlDocument& document, Args&&... args) {
    // The document's arena owns the memory; the node is destroyed with the document.
    // NOLINTNEXTLINE(cppcoreguidelines-owning-memory)
    T* node = ::new (ArenaOf(document).Allocate(sizeof(T), alignof(T)))
        T(NodeKey{}, document, std::forward<Args>(args)...);
    if (ContentOwnsMemory(*node)) {
      node->KeepForDestruction();
    }
    return node;
  }
  // Makes a node of `parent`'s document and appends it to `parent`'s children.
  template <typename T, typename... Args>
  static T* AppendChild(TXmlNode& parent, Args&&... args) {
    T* child = MakeNode<T>(*parent.document_, std::forward<Args>(args)...);
    Children(parent).PushBack(ArenaOf(parent), child);
    return child;
  }
  // Appends `children` to `parent`'s children in one piece of exactly the size needed.
  static void AdoptChildren(TXmlNode& parent, std::span<TXmlNode* const> children) {
    ArenaList<TXmlNode*>& list = Children(parent);
    list.Reserve(ArenaOf(parent), list.size() + children.size());
    for (TXmlNode* child : children) {
      list.PushBack(ArenaOf(parent), child);
    }
  }

 private:
  static bool ContentOwnsMemory(const TXmlElement&) { return false; }  // no value yet
  static bool ContentOwnsMemory(const TXmlText& node) { return OwnsMemory(node.Value()); }
  static bool ContentOwnsMemory(const TXmlCharacterData& node) { return OwnsMemory(node.Text()); }
  static bool ContentOwnsMemory(const TXmlProcessingInstruction& node) {
    return OwnsMemory(node.Text());
  }
};

// Unlocked use of a name table by the one thread that builds or writes a document: the parser
// holds the table's lock for the whole load, the serialiser takes a copy of the name views.
struct NameTableAccess {
  static std::unique_lock<std::mutex> Lock(const TXmlNameTable& table) {
    return std::unique_lock<std::mutex>(table.mutex_);
  }
  // With the lock held; `hash` is TXmlNameTable::Hash(name), computed while the name was read.
  static int Add(TXmlNameTable& table, std::string_view name, uint32_t hash) {
    return table.AddLocked(name, hash);
  }
  static std::string_view Name(const TXmlNameTable& table, int id) {
    return table.entries_[id].name;
  }
  static size_t Count(const TXmlNameTable& table) { return table.count_; }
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

// Finds, in constant time, where an attribute of the node being read stands among the
// attributes collected so far: a slot per name id remembers which node last took that name and
// at which position, so a node with many attributes does not compare each new one with all the
// earlier ones. A repeated name replaces the earlier value in place.
class AttributeSlots {
 public:
  // The attributes that follow belong to a new node.
  void Begin() {
    if (++generation_ == 0) {
      std::fill(first_slots_, first_slots_ + first_valid_, Slot{});
      more_slots_.assign(more_slots_.size(), Slot{});
      generation_ = 1;
    }
  }
  // The position of the attribute `name_id` when the node has it already, else `count` (the
  // position of a new one).
  uint32_t Position(int name_id, uint32_t count) {
    Slot& slot = SlotOf(static_cast<size_t>(name_id));
    if (slot.generation == generation_) {
      return slot.index;
    }
    slot = Slot{generation_, count};
    return count;
  }

 private:
  struct Slot {
    uint32_t generation = 0;
    uint32_t index = 0;
  };
  static constexpr size_t kFirstSlots = 64;  // the names of a real document have small ids

  Slot& SlotOf(size_t id) {
    if (id < kFirstSlots) {
      // Slots are cleared as ids reach them, not all when the reader starts.
      for (; first_valid_ <= id; ++first_valid_) {
        first_slots_[first_valid_] = Slot{};
      }
      return first_slots_[id];
    }
    id -= kFirstSlots;
    if (id >= more_slots_.size()) {
      more_slots_.resize(id + 1);
    }
    return more_slots_[id];
  }

  Slot first_slots_[kFirstSlots];
  size_t first_valid_ = 0;
  std::vector<Slot> more_slots_;
  uint32_t generation_ = 0;
};

// Reads the binary document form into `document`; `bytes` starts after the 14 signature bytes.
// Counts the nodes, attributes and names that one load creates against the load's limits.
void ReadBinaryDocument(std::string_view bytes, TXmlDocument& document, LoadBudget& budget);

// Appends `text` converted from UTF-16 to `code_page`; false when it cannot be converted.
bool AppendWideText(std::u16string_view text, int code_page, std::string& out);

}  // namespace cardsrv::xml::detail
