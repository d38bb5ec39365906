// The XML document library: an in-memory tree of reference-counted nodes with a name table
// per document, a parser for the text and the binary document forms, and a serialiser whose
// output is the wire format of every RPC response.
//
// Everything works on single-byte characters: bytes are read, kept and written as they are,
// whatever encoding a document declares. A document and its nodes belong to one thread at a
// time; only the name table may be shared between threads.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <iterator>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"

namespace cardsrv::xml {

// Raised on a malformed document (text or binary form) and on malformed Base64 text.
class XmlException : public Exception {
 public:
  using Exception::Exception;
};

// Raised by TXmlNode::NeedChild: "Error: child element "NAME" not found."
class NeedChildException : public XmlException {
 public:
  using XmlException::XmlException;
};

// ---------------------------------------------------------------------------------------------
// Typed values: the value of an attribute, of a text node and of an element without children.

struct XmlNull {
  bool operator==(const XmlNull&) const = default;
};
// A currency amount in ten-thousandths of the unit.
struct XmlCurrency {
  int64_t ten_thousandths = 0;
  bool operator==(const XmlCurrency&) const = default;
};
// A point in time as a day count from 1899-12-30 00:00; the fraction is the time of day, also
// for negative counts (-1.25 is 1899-12-29 06:00).
struct XmlDate {
  double days = 0;
  bool operator==(const XmlDate&) const = default;
};
// A byte array; written as Base64 text without line breaks.
struct XmlBytes {
  std::string bytes;
  bool operator==(const XmlBytes&) const = default;
};

// std::monostate is the empty value (no text at all); std::string is the text value (a string
// literal converts to it, an int to int32_t, an int64_t stays 64-bit).
using XmlValue = std::variant<std::monostate, XmlNull, std::string, int8_t, uint8_t, int16_t,
                              uint16_t, int32_t, uint32_t, int64_t, uint64_t, bool, float, double,
                              XmlCurrency, XmlDate, std::u16string, XmlBytes>;

// Code pages used when a wide-string value is written as text.
inline constexpr int kCodePageDefault = 0;  // the system's own code page: UTF-8 on this platform
inline constexpr int kCodePageUtf8 = 65001;
inline constexpr int kCodePage1251 = 1251;
inline constexpr int kCodePage866 = 866;

// Appends the text form of a value: nothing for the empty value, the bytes of a text, decimal
// integers, "{{null}}", dates as YYYY-MM-DDThh:mm:ss, byte arrays as Base64, wide strings
// converted to `code_page` (characters the code page lacks become "?"); reals in their shortest
// exact form with ".", booleans as true/false, currency with up to four decimals. A value that
// cannot be converted (a date outside years 1 to 9999, a broken UTF-16 sequence for UTF-8, an
// unsupported code page) gives "*** ERROR !!! ***" in place of its text.
void AppendValueText(const XmlValue& value, int code_page, std::string& out);

// The text form of a value, as AppendValueText.
std::string ValueToText(const XmlValue& value, int code_page = kCodePageUtf8);

// ---------------------------------------------------------------------------------------------
// Name table: every element, attribute and target name of a document is stored once and nodes
// refer to it by id. Registration and look-up hold the table's lock, so one table may be used
// from several threads.

namespace detail {
struct NameTableAccess;
}

class TXmlNameTable {
 public:
  static constexpr size_t kBucketCount = 4096;
  // Names every new table starts with, in this order (ids 0 to 4).
  static constexpr int kTextId = 0;          // "#text"
  static constexpr int kCDataSectionId = 1;  // "#cdata-section"
  static constexpr int kCommentId = 2;       // "#comment"
  static constexpr int kDocumentId = 3;      // "#document"
  static constexpr int kXmlId = 4;           // "xml"

  // A table holding the five names above.
  TXmlNameTable();
  // A table holding exactly `names`, with ids 0, 1, ... in order (repeated names keep their
  // own ids; Find returns the latest of them).
  explicit TXmlNameTable(std::span<const std::string> names);
  TXmlNameTable(const TXmlNameTable&) = delete;
  TXmlNameTable& operator=(const TXmlNameTable&) = delete;
  TXmlNameTable(TXmlNameTable&&) = delete;
  TXmlNameTable& operator=(TXmlNameTable&&) = delete;
  ~TXmlNameTable() = default;

  // The id of `name`, registering it with the next id when it is new.
  int Add(std::string_view name);
  // The id of `name`, or -1 when it was never registered.
  int Find(std::string_view name) const;
  // The name look-up rule: the exact name if registered; else, if it starts with A-Z, the name
  // with that letter in lower case if registered; else, if it starts with a-z, the name with
  // that letter in upper case if registered; else the exact name is registered.
  int LookUp(std::string_view name);
  // The id LookUp would give without registering anything: -1 where LookUp would register.
  int FindByRule(std::string_view name) const;
  // The name of `id`; the view stays valid as long as the table. Throws std::out_of_range for
  // an id that was never given out.
  std::string_view Name(int id) const;
  // Number of registered names (= the next id).
  int Count() const;

  // h = h * 33 + byte over the name, 32-bit unsigned; the bucket is h % kBucketCount.
  static uint32_t Hash(std::string_view name);

 private:
  friend struct detail::NameTableAccess;
  struct Entry {
    std::string_view name;  // the preset names' static text, or a copy in chunks_
    uint32_t hash = 0;
  };
  int FindLocked(std::string_view name, uint32_t hash) const;
  int FindByRuleLocked(std::string_view name, uint32_t hash) const;
  int AddLocked(std::string_view name, uint32_t hash);
  int AppendLocked(std::string_view name, uint32_t hash);
  void Place(int32_t id);
  void Grow();

  mutable std::mutex mutex_;
  // A real document's names fit in the arrays inside the table; a larger table moves them to
  // the heap.
  static constexpr size_t kFirstEntries = 16;
  static constexpr size_t kFirstSlots = 32;
  Entry* entries_ = first_entries_;  // by id
  size_t count_ = 0;
  size_t capacity_ = kFirstEntries;
  // Open addressing over the whole hash: each slot holds an id or -1; a power of two in size,
  // at most half full.
  int32_t* slots_ = first_slots_;
  size_t slot_count_ = kFirstSlots;
  Entry first_entries_[kFirstEntries];
  int32_t first_slots_[kFirstSlots]{};
  std::unique_ptr<Entry[]> more_entries_;
  std::unique_ptr<int32_t[]> more_slots_;
  // The names' bytes, in blocks that never move, so a name's view lives as long as the table.
  std::vector<std::unique_ptr<char[]>> chunks_;
  char first_chunk_[256]{};
  char* chunk_free_ = first_chunk_;
  size_t chunk_left_ = sizeof first_chunk_;
};

// ---------------------------------------------------------------------------------------------
// Nodes. A document owns all its nodes: they live in the document's own memory, made a block
// at a time and freed all at once with the document, and every std::shared_ptr to a node
// shares the document's ownership. So a node lives as long as anyone holds it or its document,
// a child taken out of its parent lives on while someone holds it, and building or freeing a
// tree costs one allocation per block rather than one per node. Nodes are only made through
// the Append* calls of their parent (or by the parser), so a node never belongs to two parents
// or to another document.

enum class XmlNodeType : int {
  kElement = 1,
  kText = 3,
  kCDataSection = 4,
  kProcessingInstruction = 7,
  kComment = 8,
  kDocument = 9,
};

class TXmlNode;
class TXmlElement;
class TXmlText;
class TXmlCDATASection;
class TXmlComment;
class TXmlProcessingInstruction;
class TXmlDocument;

struct TXmlAttribute {
  int name_id = 0;
  XmlValue value;
};

namespace detail {

struct NodeAccess;

// The memory of one document: nodes and their lists are carved from blocks that grow in size
// and are released together.
class Arena {  // NOLINT(cppcoreguidelines-pro-type-member-init): see the constructor
 public:
  // The first block is left as it is, not zero-filled: nodes are constructed in it.
  Arena() = default;  // NOLINT(cppcoreguidelines-pro-type-member-init)
  Arena(const Arena&) = delete;
  Arena& operator=(const Arena&) = delete;
  Arena(Arena&&) = delete;
  Arena& operator=(Arena&&) = delete;
  ~Arena() = default;

  void* Allocate(size_t size, size_t align) {
    const size_t pad = (align - reinterpret_cast<uintptr_t>(free_) % align) % align;
    if (pad + size > left_) {
      return AllocateSlow(size, align);
    }
    std::byte* p = free_ + pad;
    free_ = p + size;
    left_ -= pad + size;
    return p;
  }

 private:
  void* AllocateSlow(size_t size, size_t align);

  // A request's few nodes fit in the first block, which is part of the arena itself.
  static constexpr size_t kFirstBlock = 1536;
  alignas(std::max_align_t) std::byte first_block_[kFirstBlock];
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* free_ = first_block_;
  size_t left_ = kFirstBlock;
  size_t next_block_ = 4096;
};

// A growable array in arena memory. The elements are destroyed with the list; the memory
// stays with the arena.
template <typename T>
class ArenaList {
 public:
  ArenaList() = default;
  ArenaList(const ArenaList&) = delete;
  ArenaList& operator=(const ArenaList&) = delete;
  ArenaList(ArenaList&&) = delete;
  ArenaList& operator=(ArenaList&&) = delete;
  ~ArenaList() { Clear(); }

  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  T* begin() { return data_; }
  T* end() { return data_ + size_; }
  const T* begin() const { return data_; }
  const T* end() const { return data_ + size_; }
  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T& back() { return data_[size_ - 1]; }

  void PushBack(Arena& arena, T value) {
    MakeRoom(arena);
    ::new (static_cast<void*>(data_ + size_)) T(std::move(value));
    ++size_;
  }
  // Appends T{args...}, made in place.
  template <typename... Args>
  void EmplaceBack(Arena& arena, Args&&... args) {
    MakeRoom(arena);
    ::new (static_cast<void*>(data_ + size_)) T{std::forward<Args>(args)...};
    ++size_;
  }
  // Room for `capacity` elements in all, in one piece of arena memory.
  void Reserve(Arena& arena, size_t capacity) {
    if (capacity <= capacity_) {
      return;
    }
    // T may be a pointer type: the list holds pointers then, and sizeof(T) is their size.
    // NOLINTNEXTLINE(bugprone-sizeof-expression)
    T* grown = static_cast<T*>(arena.Allocate(capacity * sizeof(T), alignof(T)));
    for (uint32_t i = 0; i < size_; ++i) {
      ::new (static_cast<void*>(grown + i)) T(std::move(data_[i]));
      data_[i].~T();
    }
    data_ = grown;
    capacity_ = static_cast<uint32_t>(capacity);
  }
  void Erase(size_t index) {
    for (size_t i = index; i + 1 < size_; ++i) {
      data_[i] = std::move(data_[i + 1]);
    }
    data_[--size_].~T();
  }
  void Clear() {
    for (uint32_t i = 0; i < size_; ++i) {
      data_[i].~T();
    }
    size_ = 0;
  }

 private:
  void MakeRoom(Arena& arena) {
    if (size_ == capacity_) {
      Reserve(arena, capacity_ == 0 ? 1 : capacity_ < 4 ? 4 : capacity_ * 2);
    }
  }

  T* data_ = nullptr;
  uint32_t size_ = 0;
  uint32_t capacity_ = 0;
};

}  // namespace detail

// The ordered children of a node. Items are handed out as std::shared_ptr sharing the
// document's ownership.
class TXmlNodeList {
 public:
  class Iterator {
   public:
    using iterator_category = std::forward_iterator_tag;
    using value_type = std::shared_ptr<TXmlNode>;
    using difference_type = std::ptrdiff_t;
    using pointer = void;
    using reference = std::shared_ptr<TXmlNode>;

    Iterator() = default;
    explicit Iterator(TXmlNode* const* at) : at_(at) {}
    std::shared_ptr<TXmlNode> operator*() const;
    Iterator& operator++() {
      ++at_;
      return *this;
    }
    Iterator operator++(int) {
      Iterator before = *this;
      ++at_;
      return before;
    }
    bool operator==(const Iterator&) const = default;

   private:
    TXmlNode* const* at_ = nullptr;
  };

  TXmlNodeList() = default;
  TXmlNodeList(const TXmlNodeList&) = delete;
  TXmlNodeList& operator=(const TXmlNodeList&) = delete;
  TXmlNodeList(TXmlNodeList&&) = delete;
  TXmlNodeList& operator=(TXmlNodeList&&) = delete;
  ~TXmlNodeList() = default;

  size_t Count() const { return items_.size(); }
  // The child at a zero-based index; throws std::out_of_range past the end.
  std::shared_ptr<TXmlNode> Item(size_t index) const;
  Iterator begin() const { return Iterator(items_.begin()); }
  Iterator end() const { return Iterator(items_.end()); }

 private:
  friend struct detail::NodeAccess;
  friend class TXmlNode;
  detail::ArenaList<TXmlNode*> items_;
};

// Only the library can make this key, so only the library constructs nodes.
class NodeKey {
  NodeKey() = default;
  friend class TXmlNode;
  friend class TXmlDocument;
  friend struct detail::NodeAccess;
};

class TXmlNode {
 public:
  TXmlNode(const TXmlNode&) = delete;
  TXmlNode& operator=(const TXmlNode&) = delete;
  TXmlNode(TXmlNode&&) = delete;
  TXmlNode& operator=(TXmlNode&&) = delete;

  XmlNodeType NodeType() const { return static_cast<XmlNodeType>(type_); }
  int NameId() const { return name_id_; }
  // The name of NameId(): the tag of an element, the target of a processing instruction,
  // "#text", "#cdata-section", "#comment" or "#document" for the others. Valid while the node
  // lives.
  std::string_view NodeName() const;
  // The document's name table, sharing the document's ownership.
  std::shared_ptr<TXmlNameTable> NameTable() const;

  const TXmlNodeList& ChildNodes() const { return children_; }
  std::span<const TXmlAttribute> Attributes() const {
    return {attributes_.begin(), attributes_.end()};
  }

  // The first child whose name id is that of `name` (name look-up rule), or null.
  std::shared_ptr<TXmlNode> FindChild(std::string_view name);
  // As FindChild, but throws NeedChildException when there is none.
  std::shared_ptr<TXmlNode> NeedChild(std::string_view name);
  // As FindChild, but appends a new element when there is none.
  std::shared_ptr<TXmlNode> EnsureChild(std::string_view name);
  // Append a new child at the end; names are registered exactly as given. Children of text,
  // CDATA, comment and processing-instruction nodes are kept but never written.
  std::shared_ptr<TXmlElement> AppendElement(std::string_view name);
  std::shared_ptr<TXmlText> AppendText(XmlValue value);
  std::shared_ptr<TXmlCDATASection> AppendCDATASection(std::string text);
  std::shared_ptr<TXmlComment> AppendComment(std::string text);
  // Attributes are written when the target is "xml", the raw text otherwise.
  std::shared_ptr<TXmlProcessingInstruction> AppendProcessingInstruction(std::string_view target,
                                                                         std::string text = {});
  // Takes `child` out of the children; false when it is not a child of this node.
  bool RemoveChild(const TXmlNode* child);

  // The value of the attribute `name` (name look-up rule) as text, or `default_text`.
  std::string GetAttribute(std::string_view name, std::string_view default_text = {}) const;
  // Sets the attribute of exactly `name`: replaced in place when present, else appended.
  void SetAttribute(std::string_view name, XmlValue value);

  // Element and document: the texts of the direct text children (a blank before each one when
  // text was already collected) and CDATA children (appended directly). Text node: its value
  // as text. CDATA, comment, processing instruction: their text. Wide strings become UTF-8.
  std::string TextContent() const;

 protected:
  TXmlNode(XmlNodeType type, TXmlDocument& document, int name_id)
      : type_(static_cast<uint8_t>(type)), name_id_(name_id), document_(&document) {}
  // Nodes are destroyed by their document only, each as its own type, and only those that
  // hold memory of their own (KeepForDestruction): the rest is released with the arena.
  ~TXmlNode() = default;
  // Called before a value that may own memory is stored in this node or its attributes.
  void KeepForDestruction();

 private:
  friend struct detail::NodeAccess;
  friend class TXmlDocument;

  uint8_t type_;  // an XmlNodeType
  bool kept_for_destruction_ = false;
  int name_id_;
  TXmlDocument* document_;
  TXmlNodeList children_;
  detail::ArenaList<TXmlAttribute> attributes_;
};

class TXmlElement final : public TXmlNode {
 public:
  TXmlElement(NodeKey, TXmlDocument& document, int name_id)
      : TXmlNode(XmlNodeType::kElement, document, name_id) {}

  // With children: their TextContent as a text value; without: the stored value (empty when
  // never set).
  XmlValue GetTypedValue() const;
  // Removes every child and stores `value`.
  void SetTypedValue(XmlValue value);
  // The stored value, whether or not there are children.
  const XmlValue& StoredValue() const { return value_; }

 private:
  friend struct detail::NodeAccess;
  XmlValue value_;
};

class TXmlText final : public TXmlNode {
 public:
  TXmlText(NodeKey, TXmlDocument& document, int name_id, XmlValue value)
      : TXmlNode(XmlNodeType::kText, document, name_id), value_(std::move(value)) {}
  // A text value made in place.
  TXmlText(NodeKey, TXmlDocument& document, int name_id, std::string_view text)
      : TXmlNode(XmlNodeType::kText, document, name_id),
        value_(std::in_place_type<std::string>, text) {}
  const XmlValue& Value() const { return value_; }
  void SetValue(XmlValue value) {
    KeepForDestruction();
    value_ = std::move(value);
  }

 private:
  XmlValue value_;
};

// Base of CDATA sections and comments: a text kept literally.
class TXmlCharacterData : public TXmlNode {
 public:
  const std::string& Text() const { return text_; }
  void SetText(std::string text) {
    KeepForDestruction();
    text_ = std::move(text);
  }

 protected:
  TXmlCharacterData(XmlNodeType type, TXmlDocument& document, int name_id, std::string text)
      : TXmlNode(type, document, name_id), text_(std::move(text)) {}
  ~TXmlCharacterData() = default;

 private:
  std::string text_;
};

class TXmlCDATASection final : public TXmlCharacterData {
 public:
  TXmlCDATASection(NodeKey, TXmlDocument& document, int name_id, std::string text)
      : TXmlCharacterData(XmlNodeType::kCDataSection, document, name_id, std::move(text)) {}
};

class TXmlComment final : public TXmlCharacterData {
 public:
  TXmlComment(NodeKey, TXmlDocument& document, int name_id, std::string text)
      : TXmlCharacterData(XmlNodeType::kComment, document, name_id, std::move(text)) {}
};

class TXmlProcessingInstruction final : public TXmlNode {
 public:
  TXmlProcessingInstruction(NodeKey, TXmlDocument& document, int name_id, std::string text)
      : TXmlNode(XmlNodeType::kProcessingInstruction, document, name_id), text_(std::move(text)) {}
  // The raw text after the target, leading blanks included (unused when the target is "xml").
  const std::string& Text() const { return text_; }
  void SetText(std::string text) {
    KeepForDestruction();
    text_ = std::move(text);
  }

 private:
  std::string text_;
};

class TXmlDocument final : public TXmlNode, public std::enable_shared_from_this<TXmlDocument> {
 public:
  // An empty document with a new name table.
  static std::shared_ptr<TXmlDocument> Create();
  explicit TXmlDocument(NodeKey);
  TXmlDocument(const TXmlDocument&) = delete;
  TXmlDocument& operator=(const TXmlDocument&) = delete;
  TXmlDocument(TXmlDocument&&) = delete;
  TXmlDocument& operator=(TXmlDocument&&) = delete;
  // Destroys every node of the document without recursion, so deep trees cannot overflow the
  // stack.
  ~TXmlDocument();

  // The first top-level element, or null.
  std::shared_ptr<TXmlElement> DocumentElement() const;
  // The code page for wide-string values: the "encoding" attribute of the first top-level node
  // ("utf-8" when absent), compared without case: UTF-8 65001, Windows-1251 1251, IBM866 and
  // CP866 866, anything else kCodePageDefault.
  int CodePage() const;

  // `part` (a node or the name table of this document), sharing the document's ownership.
  template <typename T>
  std::shared_ptr<T> Share(T* part) const {
    return std::shared_ptr<T>(std::const_pointer_cast<TXmlDocument>(shared_from_this()), part);
  }

 private:
  friend struct detail::NodeAccess;
  friend class TXmlNode;
  friend class TXmlElement;

  // The table of a new document is part of it; the binary form brings a table of its own.
  TXmlNameTable& Names() const { return loaded_names_ ? *loaded_names_ : own_names_; }

  mutable TXmlNameTable own_names_;
  std::shared_ptr<TXmlNameTable> loaded_names_;
  detail::Arena arena_;
  // The nodes that hold memory of their own, in or out of the tree: destroyed with the
  // document.
  std::vector<TXmlNode*> kept_;
};

// ---------------------------------------------------------------------------------------------
// Loading and saving.

// Parses a whole document from `bytes`: the binary form when the input is longer than 14 bytes
// and starts with "< binary-xml >", the text form otherwise. Throws XmlException with the
// system's message on malformed input, and "Error: no root element" when a text document has
// no element at top level. Never returns a partial document.
//
// `limits` bound what the input may make the load build, for callers that parse what a peer
// sends: a node takes far more memory than the few bytes that describe it, and every level of
// nesting adds a TAB to each line the subtree takes when it is saved again.
// - `max_items`: the nodes, attributes and binary-form names the document may hold together;
//   past it the load throws XmlException "Error: document too large".
// - `max_depth`: how deeply elements (and, in the binary form, processing instructions with
//   children) may nest, a top-level element being at depth 1; past it the load throws
//   XmlException "Error: document nested too deeply".
// Both are checked while reading, before the node that would pass them is made.
struct XmlLoadLimits {
  size_t max_items = static_cast<size_t>(-1);
  size_t max_depth = static_cast<size_t>(-1);
};
std::shared_ptr<TXmlDocument> LoadDocumentFromStream(std::string_view bytes,
                                                     const XmlLoadLimits& limits = {});

// Appends the document's serialisation to `out` (nothing when it is empty): elements on lines
// of their own (CR LF, one TAB per depth), values escaped, attribute values in double quotes.
//
// Throws XmlException "Error: document too large to save" once the text has grown past
// `max_size` bytes (what was appended stays, as far as it got).
void SaveDocumentToStream(const TXmlDocument& document, std::string& out,
                          size_t max_size = static_cast<size_t>(-1));

}  // namespace cardsrv::xml
