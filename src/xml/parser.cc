// The text form of a document: one pass over the input bytes with an explicit stack of open
// elements, so nesting depth is bounded by memory, not by the call stack.
#include <cstring>
#include <utility>
#include <vector>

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

int HexValue(char c) {
  if (c <= '9') {
    return c - '0';
  }
  return (c | 0x20) - 'a' + 10;
}

class TextParser {
 public:
  TextParser(std::string_view input, TXmlDocument& document, detail::LoadBudget& budget)
      : budget_(budget),
        p_(input.data()),
        end_(input.data() + input.size()),
        document_(document),
        names_(*document.NameTable()),
        names_lock_(detail::NameTableAccess::Lock(names_)) {}

  void Parse() {
    TXmlNode* parent = &document_;
    for (;;) {
      if (p_ == end_) {
        if (!open_.empty()) {
          Fail("Character / expected");
        }
        return;
      }
      if (*p_ != '<') {
        ReadText(*parent);
        continue;
      }
      ++p_;
      const char next = p_ == end_ ? '\0' : *p_;
      if (next == '/') {
        ++p_;
        if (open_.empty()) {
          return;  // a stray end tag at top level ends the document
        }
        ReadEndTag(open_.back().name);
        open_.pop_back();
        parent = open_.empty() ? static_cast<TXmlNode*>(&document_) : open_.back().element;
      } else if (next == '?') {
        ++p_;
        ReadProcessingInstruction(*parent);
      } else if (next == '!') {
        ++p_;
        ReadMarkupDeclaration(*parent);
      } else if (const OpenElement open = ReadElementStart(*parent); open.element != nullptr) {
        open_.push_back(open);
        parent = open.element;
      }
    }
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

  std::string_view ReadName() {
    if (p_ == end_ || !Is(*p_, kNameStart)) {
      Fail("Name must start with letter or \"_\"");
    }
    const char* start = p_++;
    while (p_ != end_ && Is(*p_, kNameChar)) {
      ++p_;
    }
    return {start, static_cast<size_t>(p_ - start)};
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
          number = number * 16 + static_cast<uint32_t>(HexValue(*p_));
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
      const std::string_view name = ReadName();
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
  void ReadText(TXmlNode& parent) {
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
        NodeAccess::AppendChild<TXmlText>(parent, TXmlNameTable::kTextId,
                                          XmlValue(std::string(text)));
        return;
      }
    }
  }

  // After the opening quote: the value up to the matching quote, references replaced.
  std::string ReadAttributeValue(char quote) {
    std::string value;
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
    attributes_.Begin();
    SkipBlanks();
    while (p_ != end_ && Is(*p_, kNameStart)) {
      const std::string_view name = ReadName();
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
      std::string value = ReadAttributeValue(quote);
      SkipBlanks();
      budget_.Take();
      attributes_.Set(node, AddName(name), XmlValue(std::move(value)));
    }
  }

  int AddName(std::string_view name) { return detail::NameTableAccess::Add(names_, name); }

  // An element whose children are being read, with its name for the end tag.
  struct OpenElement {
    TXmlElement* element;
    std::string_view name;
  };

  // After "<": the start tag. Returns the element when it is open (children follow).
  OpenElement ReadElementStart(TXmlNode& parent) {
    const std::string_view name = ReadName();
    if (p_ == end_) {
      Fail("Element definition is not finished");
    }
    if (!Is(*p_, kBlank) && *p_ != '/' && *p_ != '>') {
      Fail("Bad character in element name");
    }
    budget_.Take();
    budget_.CheckDepth(open_.size() + 1);
    TXmlElement* element = NodeAccess::AppendChild<TXmlElement>(parent, AddName(name));
    ReadAttributes(*element);
    if (p_ != end_ && *p_ == '/') {
      ExpectSequence("/>");
      return {nullptr, {}};
    }
    Expect('>');
    return {element, name};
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
  void ReadProcessingInstruction(TXmlNode& parent) {
    const std::string_view target = ReadName();
    budget_.Take();
    auto* instruction =
        NodeAccess::AppendChild<TXmlProcessingInstruction>(parent, AddName(target), std::string());
    if (target == "xml") {
      ReadAttributes(*instruction);
      ExpectSequence("?>");
    } else {
      instruction->SetText(std::string(Until("?>")));
    }
  }

  // After "<!": a comment, a CDATA section, or a DOCTYPE declaration that is skipped.
  void ReadMarkupDeclaration(TXmlNode& parent) {
    const char next = p_ == end_ ? '\0' : *p_;
    if (next == '-') {
      ExpectSequence("--");
      budget_.Take();
      NodeAccess::AppendChild<TXmlComment>(parent, TXmlNameTable::kCommentId,
                                           std::string(Until("-->")));
    } else if (next == '[') {
      ExpectSequence("[CDATA[");
      budget_.Take();
      NodeAccess::AppendChild<TXmlCDATASection>(parent, TXmlNameTable::kCDataSectionId,
                                                std::string(Until("]]>")));
    } else {
      ExpectSequence("DOCTYPE");
      Until(">");
    }
  }

  detail::LoadBudget& budget_;
  detail::AttributeIndex attributes_;
  const char* p_;
  const char* const end_;
  TXmlDocument& document_;
  // The document is not shared yet: its name table is locked once for the whole load.
  TXmlNameTable& names_;
  std::unique_lock<std::mutex> names_lock_;
  std::vector<OpenElement> open_;  // open elements, innermost last
  std::string scratch_;            // text with references replaced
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
  TextParser(bytes, *document, budget).Parse();
  if (!document->DocumentElement()) {
    throw XmlException("Error: no root element");
  }
  return document;
}

}  // namespace cardsrv::xml
