// The text form of a document: one pass over the input bytes with an explicit stack of open
// elements, so nesting depth is bounded by memory, not by the call stack.
#include <cstring>
#include <utility>
#include <vector>

#include "base/ascii.h"
#include "xml/xml.h"
#include "xml/xml_internal.h"

namespace cardsrv::xml {
namespace {

using detail::Is;
using detail::kBlank;
using detail::kHexDigit;
using detail::kNameChar;
using detail::kNameStart;
using detail::kTextStop;
using detail::kValueStop;
using detail::NodeAccess;

[[noreturn]] void Fail(const std::string& message) {
  throw XmlException(message);
}

std::string Quoted(std::string_view text) {
  std::string quoted;
  quoted.reserve(text.size() + 2);
  quoted += '"';
  quoted += text;
  quoted += '"';
  return quoted;
}

// An element whose children are being read, with its name for the end tag and where its
// children begin on the list of children not handed over yet.
struct OpenElement {
  TXmlElement* element;
  std::string_view name;
  size_t first_child;
};

// An attribute of the start tag being read: its value is a view of the input, or, when it held
// references, a run of ParseScratch::attribute_text.
struct PendingAttribute {
  int name_id;
  std::string_view value;
  size_t owned_at = std::string::npos;
};

// The working lists of a load, kept by each thread from one load to the next so that a load
// of a small document allocates nothing for them.
struct ParseScratch {
  std::vector<OpenElement> open;    // open elements, innermost last
  std::vector<TXmlNode*> children;  // children of the open elements, not handed over yet
  std::vector<PendingAttribute> attributes;
  std::string attribute_text;  // attribute values with references replaced
  std::string text;            // a text with references replaced
  detail::AttributeSlots slots;

  void Clear() {
    open.clear();
    children.clear();
    attributes.clear();
    attribute_text.clear();
    // A very large document's lists are not kept for the next load.
    constexpr size_t kKept = 4096;
    if (children.capacity() > kKept || open.capacity() > kKept || attributes.capacity() > kKept) {
      open.shrink_to_fit();
      children.shrink_to_fit();
      attributes.shrink_to_fit();
    }
    if (text.capacity() > kKept * 16 || attribute_text.capacity() > kKept * 16) {
      text.shrink_to_fit();
      attribute_text.shrink_to_fit();
    }
  }
};

class TextParser {
 public:
  TextParser(std::string_view input, TXmlDocument& document, detail::LoadBudget& budget,
             ParseScratch& scratch)
      : budget_(budget),
        p_(input.data()),
        end_(input.data() + input.size()),
        document_(document),
        names_(NodeAccess::NamesOf(document)),
        names_lock_(detail::NameTableAccess::Lock(names_)),
        work_(scratch),
        open_(scratch.open),
        children_(scratch.children),
        scratch_(scratch.text) {
    work_.Clear();
  }
  TextParser(const TextParser&) = delete;
  TextParser& operator=(const TextParser&) = delete;
  TextParser(TextParser&&) = delete;
  TextParser& operator=(TextParser&&) = delete;
  ~TextParser() { work_.Clear(); }

  // The children of each open element are collected on one list and handed to the element
  // at its end tag, so each element's child list is made once, in exactly its size.
  void Parse() {
    for (;;) {
      if (p_ == end_) {
        if (!open_.empty()) {
          Fail("Character / expected");
        }
        break;
      }
      if (*p_ != '<') {
        ReadText();
        continue;
      }
      ++p_;
      const char next = p_ == end_ ? '\0' : *p_;
      if (next == '/') {
        ++p_;
        if (open_.empty()) {
          break;  // a stray end tag at top level ends the document
        }
        const OpenElement& open = open_.back();
        ReadEndTag(open.name);
        Close(*open.element, open.first_child);
        open_.pop_back();
      } else if (next == '?') {
        ++p_;
        ReadProcessingInstruction();
      } else if (next == '!') {
        ++p_;
        ReadMarkupDeclaration();
      } else {
        ReadElementStart();
      }
    }
    Close(document_, 0);
  }

 private:
  void SkipBlanks() {
    while (p_ != end_ && Is(*p_, kBlank)) {
      ++p_;
    }
  }

  void Expect(char c) {
    if (p_ == end_ || *p_ != c) {
      Fail(std::string("Character ") + c + " expected");
    }
    ++p_;
  }

  void ExpectSequence(std::string_view sequence) {
    if (static_cast<size_t>(end_ - p_) < sequence.size() ||
        std::memcmp(p_, sequence.data(), sequence.size()) != 0) {
      Fail(Quoted(sequence) + " expected");
    }
    p_ += sequence.size();
  }

  // The bytes up to `terminator`, leaving the position after it.
  std::string_view Until(std::string_view terminator) {
    const std::string_view rest(p_, static_cast<size_t>(end_ - p_));
    const size_t found = rest.find(terminator);
    if (found == std::string_view::npos) {
      Fail(Quoted(terminator) + " expected");
    }
    p_ += found + terminator.size();
    return rest.substr(0, found);
  }

  struct Name {
    std::string_view text;
    uint32_t hash;  // TXmlNameTable::Hash of the text
  };

  Name ReadName() {
    if (p_ == end_ || !Is(*p_, kNameStart)) {
      Fail("Name must start with letter or \"_\"");
    }
    const char* start = p_;
    uint32_t hash = static_cast<unsigned char>(*p_++);
    while (p_ != end_ && Is(*p_, kNameChar)) {
      hash = hash * 33 + static_cast<unsigned char>(*p_++);
    }
    return {{start, static_cast<size_t>(p_ - start)}, hash};
  }

  int AddName(const Name& name) {
    return detail::NameTableAccess::Add(names_, name.text, name.hash);
  }

  // Makes a node and puts it on the children of the innermost open element.
  template <typename T, typename... Args>
  T* Append(Args&&... args) {
    T* node = NodeAccess::MakeNode<T>(document_, std::forward<Args>(args)...);
    children_.push_back(node);
    return node;
  }

  // Hands the children collected since `first_child` to `parent`.
  void Close(TXmlNode& parent, size_t first_child) {
    NodeAccess::AdoptChildren(parent, std::span(children_).subspan(first_child));
    children_.resize(first_child);
  }

  // At "&": the byte the reference stands for. Numbers keep their low 8 bits.
  char ReadReference() {
    ++p_;
    if (p_ == end_) {
      Fail("\"#\" expected or special symbol name");
    }
    char byte = 0;
    if (*p_ == '#') {
      ++p_;
      uint32_t number = 0;
      const char* digits = nullptr;
      if (p_ != end_ && *p_ == 'x') {
        digits = ++p_;
        for (; p_ != end_ && Is(*p_, kHexDigit); ++p_) {
          number = number * 16 + static_cast<uint32_t>(ascii::HexDigitValue(*p_));
        }
        if (p_ == digits) {
          Fail("Hexadecimal number expected");
        }
      } else {
        digits = p_;
        for (; p_ != end_ && *p_ >= '0' && *p_ <= '9'; ++p_) {
          number = number * 10 + static_cast<uint32_t>(*p_ - '0');
        }
        if (p_ == digits) {
          Fail("Number expected");
        }
      }
      byte = static_cast<char>(number & 0xFF);
    } else {
      const std::string_view name = ReadName().text;
      if (name == "amp") {
        byte = '&';
      } else if (name == "quot") {
        byte = '"';
      } else if (name == "lt") {
        byte = '<';
      } else if (name == "gt") {
        byte = '>';
      } else if (name == "apos") {
        byte = '\'';
      } else {
        Fail("Bad special symbol name: " + Quoted(name));
      }
    }
    Expect(';');
    return byte;
  }

  // Text up to the next "<"; kept only when some byte is above the blank.
  void ReadText() {
    const char* start = p_;
    while (p_ != end_ && !Is(*p_, kTextStop)) {
      ++p_;
    }
    std::string_view text(start, static_cast<size_t>(p_ - start));
    if (p_ != end_ && *p_ == '&') {
      scratch_.assign(text);
      while (p_ != end_ && *p_ == '&') {
        scratch_ += ReadReference();
        const char* run = p_;
        while (p_ != end_ && !Is(*p_, kTextStop)) {
          ++p_;
        }
        scratch_.append(run, p_);
      }
      text = scratch_;
    }
    for (char c : text) {
      if (!Is(c, kBlank)) {
        budget_.Take();
        Append<TXmlText>(TXmlNameTable::kTextId, text);
        return;
      }
    }
  }

  // After the opening quote: the value up to the matching quote, references replaced. The
  // view is of the input when there is no reference, else of scratch_.
  std::string_view ReadAttributeValue(char quote) {
    const char* start = p_;
    while (p_ != end_ && !Is(*p_, kValueStop)) {
      ++p_;
    }
    if (p_ != end_ && *p_ == quote) {
      return {start, static_cast<size_t>(p_++ - start)};
    }
    std::string& value = scratch_;
    value.assign(start, p_);
    for (;;) {
      const char* run = p_;
      while (p_ != end_ && !Is(*p_, kValueStop)) {
        ++p_;
      }
      value.append(run, p_);
      if (p_ == end_) {
        Fail(std::string("Character \"") + quote + "\" expected");
      }
      const char c = *p_;
      if (c == quote) {
        ++p_;
        return value;
      }
      if (c == '<') {
        Fail("Character \"<\" can not be used in attribute values");
      }
      if (c == '&') {
        value += ReadReference();
      } else {
        value += c;  // the other quotation mark
        ++p_;
      }
    }
  }

  void ReadAttributes(TXmlNode& node) {
    work_.slots.Begin();
    std::vector<PendingAttribute>& pending = work_.attributes;
    pending.clear();
    work_.attribute_text.clear();
    SkipBlanks();
    while (p_ != end_ && Is(*p_, kNameStart)) {
      const Name name = ReadName();
      SkipBlanks();
      Expect('=');
      SkipBlanks();
      if (p_ == end_) {
        Fail("Attribute value expected");
      }
      const char quote = *p_;
      if (quote != '"' && quote != '\'') {
        Fail("String constant expected");
      }
      ++p_;
      PendingAttribute attribute{0, ReadAttributeValue(quote)};
      if (attribute.value.data() == scratch_.data()) {
        attribute.owned_at = work_.attribute_text.size();
        work_.attribute_text += attribute.value;
      }
      SkipBlanks();
      budget_.Take();
      attribute.name_id = AddName(name);
      const uint32_t at =
          work_.slots.Position(attribute.name_id, static_cast<uint32_t>(pending.size()));
      if (at < pending.size()) {
        pending[at] = attribute;
      } else {
        pending.push_back(attribute);
      }
    }
    if (pending.empty()) {
      return;
    }
    NodeAccess::Attributes(node).Reserve(NodeAccess::ArenaOf(node), pending.size());
    for (const PendingAttribute& attribute : pending) {
      const std::string_view value = attribute.owned_at == std::string::npos
                                         ? attribute.value
                                         : std::string_view(work_.attribute_text)
                                               .substr(attribute.owned_at, attribute.value.size());
      NodeAccess::EmplaceAttribute(node, attribute.name_id, std::in_place_type<std::string>, value);
    }
  }

  // After "<": the start tag; an element with children to follow is opened.
  void ReadElementStart() {
    const Name name = ReadName();
    if (p_ == end_) {
      Fail("Element definition is not finished");
    }
    if (!Is(*p_, kBlank) && *p_ != '/' && *p_ != '>') {
      Fail("Bad character in element name");
    }
    budget_.Take();
    budget_.CheckDepth(open_.size() + 1);
    TXmlElement* element = Append<TXmlElement>(AddName(name));
    ReadAttributes(*element);
    if (p_ != end_ && *p_ == '/') {
      ExpectSequence("/>");
      return;
    }
    Expect('>');
    open_.push_back({element, name.text, children_.size()});
  }

  // After "</": the element's own name, optional blanks, ">".
  void ReadEndTag(std::string_view name) {
    if (static_cast<size_t>(end_ - p_) < name.size() ||
        std::memcmp(p_, name.data(), name.size()) != 0) {
      Fail(Quoted(name) + " expected");
    }
    p_ += name.size();
    SkipBlanks();
    Expect('>');
  }

  // After "<?".
  void ReadProcessingInstruction() {
    const Name target = ReadName();
    budget_.Take();
    auto* instruction = Append<TXmlProcessingInstruction>(AddName(target), std::string());
    if (target.text == "xml") {
      ReadAttributes(*instruction);
      ExpectSequence("?>");
    } else {
      instruction->SetText(std::string(Until("?>")));
    }
  }

  // After "<!": a comment, a CDATA section, or a DOCTYPE declaration that is skipped.
  void ReadMarkupDeclaration() {
    const char next = p_ == end_ ? '\0' : *p_;
    if (next == '-') {
      ExpectSequence("--");
      budget_.Take();
      Append<TXmlComment>(TXmlNameTable::kCommentId, std::string(Until("-->")));
    } else if (next == '[') {
      ExpectSequence("[CDATA[");
      budget_.Take();
      Append<TXmlCDATASection>(TXmlNameTable::kCDataSectionId, std::string(Until("]]>")));
    } else {
      ExpectSequence("DOCTYPE");
      Until(">");
    }
  }

  detail::LoadBudget& budget_;
  const char* p_;
  const char* const end_;
  TXmlDocument& document_;
  // The document is not shared yet: its name table is locked once for the whole load.
  TXmlNameTable& names_;
  std::unique_lock<std::mutex> names_lock_;
  ParseScratch& work_;
  std::vector<OpenElement>& open_;
  std::vector<TXmlNode*>& children_;
  std::string& scratch_;  // a text or attribute value with references replaced
};

}  // namespace

std::shared_ptr<TXmlDocument> LoadDocumentFromStream(std::string_view bytes,
                                                     const XmlLoadLimits& limits) {
  detail::LoadBudget budget(limits);
  std::shared_ptr<TXmlDocument> document = TXmlDocument::Create();
  constexpr std::string_view kBinarySignature = "< binary-xml >";
  if (bytes.size() > kBinarySignature.size() && bytes.starts_with(kBinarySignature)) {
    detail::ReadBinaryDocument(bytes.substr(kBinarySignature.size()), *document, budget);
    return document;
  }
  thread_local ParseScratch scratch;
  TextParser(bytes, *document, budget, scratch).Parse();
  if (!document->DocumentElement()) {
    throw XmlException("Error: no root element");
  }
  return document;
}

}  // namespace cardsrv::xml
