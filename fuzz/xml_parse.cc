// The XML document library: both parsers on arbitrary bytes, and the round trip through the
// serialiser.
//
// Whatever loads must save. What it saves must load again when the text form can carry the
// document (always for text input; for binary input the names, comments and instructions must
// be writable as text). Saving is then a fixed point once a document has been through the
// text form (the first save for text input, the second for binary input, whose typed values,
// blank texts and adjacent text nodes come out of one round trip normalised), except where
// the serialiser's documented layout feeds on itself:
//   - a processing instruction with raw text is written with one blank after its target, and
//     the parser keeps leading blanks, so its text grows by one blank per round trip;
//   - a text node that shares its parent with an element, or with a comment, CDATA section or
//     instruction holding a line break, takes in the CR LF and TABs that the layout puts
//     before the next element or the end tag, and writes them back as references.
// Such nodes are taken out of a document before its fixed point is checked.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "fuzz_support.h"
#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

using fuzz::Check;
using fuzz::Fail;

// Indentation grows with the square of the nesting depth; beyond this size a deep input costs
// seconds per save without covering anything new.
constexpr std::size_t kMaxInput = 16384;

constexpr std::string_view kBinarySignature = "< binary-xml >";

bool IsNameStart(char c) {
  return (c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}

// A name the text parser reads back whole.
bool IsTextName(std::string_view name) {
  if (name.empty() || !IsNameStart(name.front())) {
    return false;
  }
  for (const char c : name.substr(1)) {
    if (!IsNameStart(c) && c != '-' && c != '.' && c != ':' && c != '&') {
      return false;
    }
  }
  return true;
}

bool HasLineBreak(std::string_view text) {
  return text.find_first_of("\r\n") != std::string_view::npos;
}

bool IsRawTextInstruction(const TXmlNode& node) {
  return node.NodeType() == XmlNodeType::kProcessingInstruction && node.NodeName() != "xml";
}

// The written text of a comment, CDATA section or raw-text instruction.
std::string_view LeafText(const TXmlNode& node) {
  switch (node.NodeType()) {
    case XmlNodeType::kComment:
    case XmlNodeType::kCDataSection:
      return static_cast<const TXmlCharacterData&>(node).Text();
    case XmlNodeType::kProcessingInstruction:
      return static_cast<const TXmlProcessingInstruction&>(node).Text();
    default:
      return {};
  }
}

// Calls `visit` for the document and every element, the nodes whose children are written
// (as const or not, as the document is given).
template <typename Document, typename Visit>
void ForEachContainer(Document& document, Visit visit) {
  using Node = std::conditional_t<std::is_const_v<Document>, const TXmlNode, TXmlNode>;
  std::vector<Node*> pending = {&document};
  while (!pending.empty()) {
    Node* node = pending.back();
    pending.pop_back();
    visit(*node);
    for (const auto& child : node->ChildNodes()) {
      if (child->NodeType() == XmlNodeType::kElement) {
        pending.push_back(child.get());
      }
    }
  }
}

bool AllAttributeNamesWritable(const TXmlNode& node) {
  for (const TXmlAttribute& attribute : node.Attributes()) {
    if (!IsTextName(node.NameTable()->Name(attribute.name_id))) {
      return false;
    }
  }
  return true;
}

// True when the text form can carry everything the serialiser writes of the document.
bool TextFormCarries(const TXmlDocument& document) {
  if (!document.DocumentElement()) {
    return false;
  }
  bool carries = true;
  ForEachContainer(document, [&](const TXmlNode& container) {
    if (&container != &document &&
        (!IsTextName(container.NodeName()) || !AllAttributeNamesWritable(container))) {
      carries = false;
    }
    for (const auto& child : container.ChildNodes()) {
      switch (child->NodeType()) {
        case XmlNodeType::kComment:
          carries = carries && LeafText(*child).find("-->") == std::string_view::npos;
          break;
        case XmlNodeType::kProcessingInstruction:
          carries =
              carries && IsTextName(child->NodeName()) &&
              (child->NodeName() == "xml" ? AllAttributeNamesWritable(*child)
                                          : LeafText(*child).find("?>") == std::string_view::npos);
          break;
        default:
          break;  // texts are escaped; CDATA holding "]]>" is split
      }
    }
  });
  return carries;
}

// True when saving the document and loading the text gives back a document that saves to the
// same bytes (see the top of the file for the two layouts that do not).
bool SavesToFixedPoint(const TXmlDocument& document) {
  bool fixed = true;
  ForEachContainer(document, [&](const TXmlNode& container) {
    bool has_text = false;
    bool has_line_break = false;
    for (const auto& child : container.ChildNodes()) {
      switch (child->NodeType()) {
        case XmlNodeType::kText:
          has_text = true;
          break;
        case XmlNodeType::kElement:
          has_line_break = true;
          break;
        default:
          if (IsRawTextInstruction(*child)) {
            fixed = false;
          }
          has_line_break = has_line_break || HasLineBreak(LeafText(*child));
          break;
      }
    }
    if (has_text && has_line_break) {
      fixed = false;
    }
  });
  return fixed;
}

// Takes out the nodes that keep a document from saving to a fixed point: every raw-text
// processing instruction, then every text node whose parent also writes a line break.
void RemoveUnstableNodes(TXmlDocument& document) {
  std::vector<std::pair<TXmlNode*, const TXmlNode*>> removals;
  ForEachContainer(document, [&](TXmlNode& container) {
    bool has_line_break = false;
    for (const auto& child : container.ChildNodes()) {
      if (IsRawTextInstruction(*child)) {
        removals.emplace_back(&container, child.get());
      } else if (child->NodeType() == XmlNodeType::kElement || HasLineBreak(LeafText(*child))) {
        has_line_break = true;
      }
    }
    for (const auto& child : container.ChildNodes()) {
      if (has_line_break && child->NodeType() == XmlNodeType::kText) {
        removals.emplace_back(&container, child.get());
      }
    }
  });
  for (const auto& [parent, child] : removals) {
    parent->RemoveChild(child);
  }
}

std::string Save(const TXmlDocument& document) {
  std::string out;
  SaveDocumentToStream(document, out);
  return out;
}

// Loads text the serialiser wrote; failing to is a finding.
std::shared_ptr<TXmlDocument> Reload(const std::string& saved) {
  try {
    return LoadDocumentFromStream(saved);
  } catch (const XmlException& e) {
    Fail("saved text does not load again", e.what());
  }
}

}  // namespace
}  // namespace cardsrv::xml

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cardsrv::xml;
  if (size > kMaxInput) {
    return 0;
  }
  const std::string_view input = cardsrv::fuzz::AsText(data, size);
  std::shared_ptr<TXmlDocument> document;
  try {
    document = LoadDocumentFromStream(input);
  } catch (const XmlException&) {
    return 0;  // malformed input is refused with the library's exception, nothing else
  }
  const bool binary = input.size() > kBinarySignature.size() && input.starts_with(kBinarySignature);
  std::string saved = Save(*document);
  if (binary) {
    if (!TextFormCarries(*document)) {
      return 0;
    }
    document = Reload(saved);
    saved = Save(*document);
  }
  Reload(saved);
  if (!SavesToFixedPoint(*document)) {
    RemoveUnstableNodes(*document);
    cardsrv::fuzz::Check(SavesToFixedPoint(*document), "unstable nodes left after removing them");
    saved = Save(*document);
  }
  const std::string saved_again = Save(*Reload(saved));
  cardsrv::fuzz::Check(saved_again == saved, "save -> load -> save changed the text",
                       saved + "\n  ----- became -----\n  " + saved_again);
  return 0;
}
