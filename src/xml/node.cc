#include <algorithm>
#include <utility>

#include "xml/xml.h"
#include "xml/xml_internal.h"

namespace cardsrv::xml {

using detail::NodeAccess;

namespace detail {

void NodeAccess::SetAttribute(TXmlNode& node, int name_id, XmlValue value) {
  for (TXmlAttribute& attribute : node.attributes_) {
    if (attribute.name_id == name_id) {
      attribute.value = std::move(value);
      return;
    }
  }
  node.attributes_.push_back(TXmlAttribute{name_id, std::move(value)});
}

}  // namespace detail

namespace {

template <typename T>
std::shared_ptr<T> LastChildAs(TXmlNode& parent) {
  return std::static_pointer_cast<T>(NodeAccess::Children(parent).back());
}

}  // namespace

TXmlNode::TXmlNode(XmlNodeType type, int name_id, std::shared_ptr<TXmlNameTable> names)
    : type_(type), name_id_(name_id), names_(std::move(names)) {}

TXmlNode::~TXmlNode() {
  // Destroying a child through its shared_ptr would recurse once per nesting level. Instead,
  // every child this destructor solely owns hands its own children over to the work list
  // before it goes, so each node dies childless.
  if (children_.items_.empty()) {
    return;
  }
  TXmlNodeList::Items pending = std::move(children_.items_);
  while (!pending.empty()) {
    std::shared_ptr<TXmlNode> node = std::move(pending.back());
    pending.pop_back();
    if (node.use_count() == 1) {
      TXmlNodeList::Items& grandchildren = node->children_.items_;
      std::move(grandchildren.begin(), grandchildren.end(), std::back_inserter(pending));
      grandchildren.clear();
    }
  }
}

std::string_view TXmlNode::NodeName() const {
  return names_->Name(name_id_);
}

std::shared_ptr<TXmlNode> TXmlNode::FindChild(std::string_view name) {
  const int id = names_->LookUp(name);
  for (const std::shared_ptr<TXmlNode>& child : children_.items_) {
    if (child->name_id_ == id) {
      return child;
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

std::shared_ptr<TXmlNode> TXmlNode::EnsureChild(std::string_view name) {
  const int id = names_->LookUp(name);
  for (const std::shared_ptr<TXmlNode>& child : children_.items_) {
    if (child->name_id_ == id) {
      return child;
    }
  }
  // The new element takes the id the look-up resolved to, which may be a variant spelling.
  NodeAccess::AppendChild<TXmlElement>(*this, id, names_);
  return children_.items_.back();
}

std::shared_ptr<TXmlElement> TXmlNode::AppendElement(std::string_view name) {
  NodeAccess::AppendChild<TXmlElement>(*this, names_->Add(name), names_);
  return LastChildAs<TXmlElement>(*this);
}

std::shared_ptr<TXmlText> TXmlNode::AppendText(XmlValue value) {
  NodeAccess::AppendChild<TXmlText>(*this, names_->Add("#text"), names_, std::move(value));
  return LastChildAs<TXmlText>(*this);
}

std::shared_ptr<TXmlCDATASection> TXmlNode::AppendCDATASection(std::string text) {
  NodeAccess::AppendChild<TXmlCDATASection>(*this, names_->Add("#cdata-section"), names_,
                                            std::move(text));
  return LastChildAs<TXmlCDATASection>(*this);
}

std::shared_ptr<TXmlComment> TXmlNode::AppendComment(std::string text) {
  NodeAccess::AppendChild<TXmlComment>(*this, names_->Add("#comment"), names_, std::move(text));
  return LastChildAs<TXmlComment>(*this);
}

std::shared_ptr<TXmlProcessingInstruction> TXmlNode::AppendProcessingInstruction(
    std::string_view target, std::string text) {
  NodeAccess::AppendChild<TXmlProcessingInstruction>(*this, names_->Add(target), names_,
                                                     std::move(text));
  return LastChildAs<TXmlProcessingInstruction>(*this);
}

bool TXmlNode::RemoveChild(const TXmlNode* child) {
  auto& items = children_.items_;
  auto it =
      std::find_if(items.begin(), items.end(),
                   [child](const std::shared_ptr<TXmlNode>& item) { return item.get() == child; });
  if (it == items.end()) {
    return false;
  }
  items.erase(it);
  return true;
}

std::string TXmlNode::GetAttribute(std::string_view name, std::string_view default_text) const {
  const int id = names_->LookUp(name);
  for (const TXmlAttribute& attribute : attributes_) {
    if (attribute.name_id == id) {
      return ValueToText(attribute.value);
    }
  }
  return std::string(default_text);
}

void TXmlNode::SetAttribute(std::string_view name, XmlValue value) {
  NodeAccess::SetAttribute(*this, names_->Add(name), std::move(value));
}

std::string TXmlNode::TextContent() const {
  switch (type_) {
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
  for (const std::shared_ptr<TXmlNode>& child : children_.items_) {
    if (child->type_ == XmlNodeType::kText) {
      if (!text.empty()) {
        text += ' ';
      }
      AppendValueText(static_cast<const TXmlText&>(*child).Value(), kCodePageUtf8, text);
    } else if (child->type_ == XmlNodeType::kCDataSection) {
      text += static_cast<const TXmlCDATASection&>(*child).Text();
    }
  }
  return text;
}

TXmlElement::TXmlElement(NodeKey, int name_id, std::shared_ptr<TXmlNameTable> names)
    : TXmlNode(XmlNodeType::kElement, name_id, std::move(names)) {}

XmlValue TXmlElement::GetTypedValue() const {
  if (ChildNodes().Count() > 0) {
    return XmlValue(TextContent());
  }
  return value_;
}

void TXmlElement::SetTypedValue(XmlValue value) {
  NodeAccess::Children(*this).clear();
  value_ = std::move(value);
}

TXmlText::TXmlText(NodeKey, int name_id, std::shared_ptr<TXmlNameTable> names, XmlValue value)
    : TXmlNode(XmlNodeType::kText, name_id, std::move(names)), value_(std::move(value)) {}

TXmlCharacterData::TXmlCharacterData(XmlNodeType type, int name_id,
                                     std::shared_ptr<TXmlNameTable> names, std::string text)
    : TXmlNode(type, name_id, std::move(names)), text_(std::move(text)) {}

TXmlCDATASection::TXmlCDATASection(NodeKey, int name_id, std::shared_ptr<TXmlNameTable> names,
                                   std::string text)
    : TXmlCharacterData(XmlNodeType::kCDataSection, name_id, std::move(names), std::move(text)) {}

TXmlComment::TXmlComment(NodeKey, int name_id, std::shared_ptr<TXmlNameTable> names,
                         std::string text)
    : TXmlCharacterData(XmlNodeType::kComment, name_id, std::move(names), std::move(text)) {}

TXmlProcessingInstruction::TXmlProcessingInstruction(NodeKey, int name_id,
                                                     std::shared_ptr<TXmlNameTable> names,
                                                     std::string text)
    : TXmlNode(XmlNodeType::kProcessingInstruction, name_id, std::move(names)),
      text_(std::move(text)) {}

TXmlDocument::TXmlDocument(NodeKey, int name_id, std::shared_ptr<TXmlNameTable> names)
    : TXmlNode(XmlNodeType::kDocument, name_id, std::move(names)) {}

std::shared_ptr<TXmlDocument> TXmlDocument::Create() {
  return std::make_shared<TXmlDocument>(NodeKey{}, TXmlNameTable::kDocumentId,
                                        std::make_shared<TXmlNameTable>());
}

std::shared_ptr<TXmlElement> TXmlDocument::DocumentElement() const {
  for (const std::shared_ptr<TXmlNode>& child : ChildNodes()) {
    if (child->NodeType() == XmlNodeType::kElement) {
      return std::static_pointer_cast<TXmlElement>(child);
    }
  }
  return nullptr;
}

namespace {

bool EqualsIgnoringAsciiCase(std::string_view a, std::string_view b) {
  return std::equal(a.begin(), a.end(), b.begin(), b.end(), [](char x, char y) {
    auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c; };
    return lower(x) == lower(y);
  });
}

}  // namespace

int TXmlDocument::CodePage() const {
  const TXmlNodeList& top = ChildNodes();
  const std::string name =
      top.Count() > 0 ? top.Item(0)->GetAttribute("encoding", "utf-8") : "utf-8";
  if (EqualsIgnoringAsciiCase(name, "UTF-8")) {
    return kCodePageUtf8;
  }
  if (EqualsIgnoringAsciiCase(name, "Windows-1251")) {
    return kCodePage1251;
  }
  if (EqualsIgnoringAsciiCase(name, "IBM866") || EqualsIgnoringAsciiCase(name, "CP866")) {
    return kCodePage866;
  }
  return kCodePageDefault;
}

}  // namespace cardsrv::xml
