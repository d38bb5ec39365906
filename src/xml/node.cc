/*
 * Gives the node tree its operations: arena blocks for node storage, finding and appending
 * children, attributes, text content and document-level queries. Nodes sit in arena lists as raw
 * pointers and are handed out as shared_ptr through their document's Share. Names are stored as
 * ids in the document's name table: appends register the name, while look-ups only resolve it. A
 * node that takes a value which may own memory puts itself once on the document's kept_ list. The
 * document's destructor clears its own attributes and then runs each kept node's destructor by its
 * node type.
 */
#include <algorithm>
#include <utility>

#include "base/ascii.h"
#include "xml/xml.h"
#include "xml/xml_internal.h"

namespace cardsrv::xml {

using detail::NodeAccess;

namespace detail {

// Called when the current block cannot fit the item; whatever is left of that block is abandoned.
// The item is then served by Allocate from the fresh block.
void* Arena::AllocateSlow(size_t size, size_t align) {
  // Blocks double up to 1 MiB, so a small document takes one or two blocks and a large one
  // frees its tree in a few dozen; an item larger than a block gets a block of its own.
  constexpr size_t kLargestBlock = size_t{1} << 20;
  // Adding align leaves room for padding, so the retried Allocate always fits. For example, with
  // next_block_ at 4096 a 10000-byte item with align 8 gets a 10008-byte block.
  const size_t block = std::max(next_block_, size + align);
  blocks_.push_back(std::make_unique_for_overwrite<std::byte[]>(block));
  free_ = blocks_.back().get();
  left_ = block;
  // Doubling stops at the cap: 512 KiB becomes 1 MiB and then stays there.
  next_block_ = std::min(next_block_ * 2, kLargestBlock);
  return Allocate(size, align);
}

// Replaces the value of an attribute that already has this name id and appends only when there is
// none, so a name never gets two entries. An owning value marks the node so that the value is
// destroyed with the document.
void NodeAccess::SetAttribute(TXmlNode& node, int name_id, XmlValue value) {
  for (TXmlAttribute& attribute : node.attributes_) {
    if (attribute.name_id == name_id) {
      if (OwnsMemory(value)) {
        node.KeepForDestruction();
      }
      attribute.value = std::move(value);
      return;
    }
  }
  AppendAttribute(node, TXmlAttribute{name_id, std::move(value)});
}

}  // namespace detail

namespace {

template <typename T>
std::shared_ptr<T> Shared(T* node) {
  return NodeAccess::DocumentOf(*node).Share(node);
}

// Destroys a node as the type it was made as.
void DestroyNode(TXmlNode* node) {
  switch (node->NodeType()) {
    case XmlNodeType::kElement:
      static_cast<TXmlElement*>(node)->~TXmlElement();
      break;
    case XmlNodeType::kText:
      static_cast<TXmlText*>(node)->~TXmlText();
      break;
    case XmlNodeType::kCDataSection:
      static_cast<TXmlCDATASection*>(node)->~TXmlCDATASection();
      break;
    case XmlNodeType::kComment:
      static_cast<TXmlComment*>(node)->~TXmlComment();
      break;
    case XmlNodeType::kProcessingInstruction:
      static_cast<TXmlProcessingInstruction*>(node)->~TXmlProcessingInstruction();
      break;
    case XmlNodeType::kDocument:
      break;  // never a child
  }
}

}  // namespace

std::shared_ptr<TXmlNode> TXmlNodeList::Iterator::operator*() const {
  return Shared(*at_);
}

// Bounds-checked, so Item(0) on an empty list throws rather than returning null.
std::shared_ptr<TXmlNode> TXmlNodeList::Item(size_t index) const {
  if (index >= items_.size()) {
    throw std::out_of_range("child index out of range");
  }
  return Shared(items_[index]);
}

std::string_view TXmlNode::NodeName() const {
  return document_->Names().Name(name_id_);
}

// A table the document was loaded with takes precedence; otherwise the document's own table is
// shared.
std::shared_ptr<TXmlNameTable> TXmlNode::NameTable() const {
  if (document_->loaded_names_) {
    return document_->loaded_names_;
  }
  return document_->Share(&document_->own_names_);
}

// Searches only direct children, in order, and returns the first whose id matches; grandchildren
// are never found.
std::shared_ptr<TXmlNode> TXmlNode::FindChild(std::string_view name) {
  const int id = document_->Names().LookUp(name);
  for (TXmlNode* child : children_.items_) {
    if (child->name_id_ == id) {
      return Shared(child);
    }
  }
  return nullptr;
}

std::shared_ptr<TXmlNode> TXmlNode::NeedChild(std::string_view name) {
  std::shared_ptr<TXmlNode> child = FindChild(name);
  if (!child) {
    std::string message = "Error: child element \"";
    message += name;
    message += "\" not found.";
    throw NeedChildException(message);
  }
  return child;
}

// Get-or-create: returns the first matching child, otherwise appends a new element as the last
// child.
std::shared_ptr<TXmlNode> TXmlNode::EnsureChild(std::string_view name) {
  const int id = document_->Names().LookUp(name);
  for (TXmlNode* child : children_.items_) {
    if (child->name_id_ == id) {
      return Shared(child);
    }
  }
  // The new element takes the id the look-up resolved to, which may be a variant spelling.
  return Shared<TXmlNode>(NodeAccess::AppendChild<TXmlElement>(*this, id));
}

// Always appends, even when a child of that name already exists.
std::shared_ptr<TXmlElement> TXmlNode::AppendElement(std::string_view name) {
  return Shared(NodeAccess::AppendChild<TXmlElement>(*this, document_->Names().Add(name)));
}

std::shared_ptr<TXmlText> TXmlNode::AppendText(XmlValue value) {
  return Shared(
      NodeAccess::AppendChild<TXmlText>(*this, document_->Names().Add("#text"), std::move(value)));
}

std::shared_ptr<TXmlCDATASection> TXmlNode::AppendCDATASection(std::string text) {
  return Shared(NodeAccess::AppendChild<TXmlCDATASection>(
      *this, document_->Names().Add("#cdata-section"), std::move(text)));
}

std::shared_ptr<TXmlComment> TXmlNode::AppendComment(std::string text) {
  return Shared(NodeAccess::AppendChild<TXmlComment>(*this, document_->Names().Add("#comment"),
                                                     std::move(text)));
}

std::shared_ptr<TXmlProcessingInstruction> TXmlNode::AppendProcessingInstruction(
    std::string_view target, std::string text) {
  return Shared(NodeAccess::AppendChild<TXmlProcessingInstruction>(
      *this, document_->Names().Add(target), std::move(text)));
}

// Matches by pointer identity and removes only the list entry. The node itself is not destroyed,
// and false means it was not a direct child.
bool TXmlNode::RemoveChild(const TXmlNode* child) {
  auto& items = children_.items_;
  const auto it = std::find(items.begin(), items.end(), child);
  if (it == items.end()) {
    return false;
  }
  items.Erase(static_cast<size_t>(it - items.begin()));
  return true;
}

std::string TXmlNode::GetAttribute(std::string_view name, std::string_view default_text) const {
  // A name the table does not hold cannot name an attribute, and a look-up registers nothing.
  const int id = document_->Names().FindByRule(name);
  if (id < 0) {
    return std::string(default_text);
  }
  for (const TXmlAttribute& attribute : attributes_) {
    if (attribute.name_id == id) {
      return ValueToText(attribute.value);
    }
  }
  return std::string(default_text);
}

// The flag keeps kept_ free of duplicates. The document is left out because it is not destroyed
// through DestroyNode.
void TXmlNode::KeepForDestruction() {
  if (!kept_for_destruction_ && type_ != static_cast<uint8_t>(XmlNodeType::kDocument)) {
    kept_for_destruction_ = true;
    document_->kept_.push_back(this);
  }
}

void TXmlNode::SetAttribute(std::string_view name, XmlValue value) {
  // Marks the node whatever the value type, before delegating.
  KeepForDestruction();
  NodeAccess::SetAttribute(*this, document_->Names().Add(name), std::move(value));
}

// Leaves return their own text. Elements and documents join only their direct text and CDATA
// children, and nested elements add nothing. A space goes before a text child once anything has
// been collected, but never before CDATA: text "a", CDATA "b", text "c" gives "a", "ab", "ab c".
std::string TXmlNode::TextContent() const {
  switch (NodeType()) {
    case XmlNodeType::kText:
      return ValueToText(static_cast<const TXmlText&>(*this).Value());
    case XmlNodeType::kCDataSection:
    case XmlNodeType::kComment:
      return static_cast<const TXmlCharacterData&>(*this).Text();
    case XmlNodeType::kProcessingInstruction:
      return static_cast<const TXmlProcessingInstruction&>(*this).Text();
    case XmlNodeType::kElement:
    case XmlNodeType::kDocument:
      break;
  }
  std::string text;
  for (const TXmlNode* child : children_.items_) {
    if (child->NodeType() == XmlNodeType::kText) {
      if (!text.empty()) {
        text += ' ';
      }
      AppendValueText(static_cast<const TXmlText&>(*child).Value(), kCodePageUtf8, text);
    } else if (child->NodeType() == XmlNodeType::kCDataSection) {
      text += static_cast<const TXmlCDATASection&>(*child).Text();
    }
  }
  return text;
}

// A value set through SetTypedValue is only visible while the element has no children.
XmlValue TXmlElement::GetTypedValue() const {
  if (ChildNodes().Count() > 0) {
    return XmlValue(TextContent());
  }
  return value_;
}

// Children are cleared first so that GetTypedValue returns the stored value afterwards.
void TXmlElement::SetTypedValue(XmlValue value) {
  NodeAccess::Children(*this).Clear();
  KeepForDestruction();
  value_ = std::move(value);
}

TXmlDocument::TXmlDocument(NodeKey)
    : TXmlNode(XmlNodeType::kDocument, *this, TXmlNameTable::kDocumentId) {}

TXmlDocument::~TXmlDocument() {
  // The document's own attributes live in its arena, which goes before the node part of the
  // document does.
  NodeAccess::Attributes(*this).Clear();
  // Only nodes marked through KeepForDestruction are destroyed here, in the order they were
  // marked.
  for (TXmlNode* node : kept_) {
    DestroyNode(node);
  }
}

std::shared_ptr<TXmlDocument> TXmlDocument::Create() {
  return std::make_shared<TXmlDocument>(NodeKey{});
}

// Returns the first element child, skipping comments, processing instructions and text.
std::shared_ptr<TXmlElement> TXmlDocument::DocumentElement() const {
  for (TXmlNode* child : NodeAccess::Children(*this)) {
    if (child->NodeType() == XmlNodeType::kElement) {
      return Share(static_cast<TXmlElement*>(child));
    }
  }
  return nullptr;
}

int TXmlDocument::CodePage() const {
  const detail::ArenaList<TXmlNode*>& top = NodeAccess::Children(*this);
  // Reads the encoding attribute of the first top-level node. An empty document, or a first node
  // without that attribute, counts as utf-8.
  const std::string name = top.empty() ? "utf-8" : top[0]->GetAttribute("encoding", "utf-8");
  // Names are compared ignoring case, so "windows-1251" gives kCodePage1251. Any name not listed
  // gives kCodePageDefault.
  if (ascii::EqualsIgnoringCase(name, "UTF-8")) {
    return kCodePageUtf8;
  }
  if (ascii::EqualsIgnoringCase(name, "Windows-1251")) {
    return kCodePage1251;
  }
  if (ascii::EqualsIgnoringCase(name, "IBM866") || ascii::EqualsIgnoringCase(name, "CP866")) {
    return kCodePage866;
  }
  return kCodePageDefault;
}

}  // namespace cardsrv::xml
