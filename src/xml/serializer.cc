// Writes a document as text. Elements are walked with an explicit stack; an element's closing
// form depends on its content, so the content is written first and the start tag's ">" is
// turned into "/>" afterwards when the content came out empty.
#include <algorithm>
#include <array>
#include <vector>

#ifdef __SSE2__
#include <emmintrin.h>
#endif

#include "xml/xml.h"
#include "xml/xml_internal.h"

namespace cardsrv::xml {
namespace {

// 0: written as is; 1: dropped; 2: written as a reference.
// clang-format off
constexpr std::array<uint8_t, 256> kEscape = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 0; c < 32; ++c) {
    t[c] = 1;
  }
  for (char c : {'\t', '\n', '\r', '&', '<', '>', '"'}) {
    t[static_cast<unsigned char>(c)] = 2;
  }
  return t;
}();
// clang-format on

// The length of the run at the start of [p, end) that is written as it is, found 16 bytes at
// a time where the processor allows; the byte that ends it (if any) is found by the caller.
const char* SkipPlainRun(const char* p, const char* end) {
#ifdef __SSE2__
  const __m128i below_blank = _mm_set1_epi8(0x1F);
  const __m128i quote = _mm_set1_epi8('"');
  const __m128i ampersand = _mm_set1_epi8('&');
  const __m128i less = _mm_set1_epi8('<');
  const __m128i greater = _mm_set1_epi8('>');
  while (end - p >= 16) {
    const __m128i bytes = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
    // max(b, 31) == 31 exactly for the bytes 0 to 31, compared without sign.
    __m128i special = _mm_cmpeq_epi8(_mm_max_epu8(bytes, below_blank), below_blank);
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, quote));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, ampersand));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, less));
    special = _mm_or_si128(special, _mm_cmpeq_epi8(bytes, greater));
    if (_mm_movemask_epi8(special) != 0) {
      break;
    }
    p += 16;
  }
#endif
  return p;
}

bool HasLineBreak(std::string_view text) {
  return std::any_of(text.begin(), text.end(), [](char c) { return c == '\r' || c == '\n'; });
}

// An element whose content is being written.
struct Frame {
  const TXmlNode* node;
  size_t next_child;
  size_t content_start;  // where the element's content begins in the output
  bool line_break;       // the content holds a CR or LF byte
};

// The working lists of a save, kept by each thread from one save to the next.
struct SaveScratch {
  std::vector<Frame> stack;
  std::vector<std::string_view> names;  // by id
};

class Writer {
 public:
  Writer(const TXmlDocument& document, std::string& out, size_t max_size)
      : document_(document), out_(out), limit_(out.size() > max_size ? out.size() : max_size) {
    // The names as they stand now, taken under one lock: a name registered while writing (the
    // code page look-up may register one) belongs to no node of this document.
    const TXmlNameTable& table = detail::NodeAccess::NamesOf(document);
    const auto lock = detail::NameTableAccess::Lock(table);
    const size_t count = detail::NameTableAccess::Count(table);
    names_.clear();
    names_.reserve(count);
    for (size_t id = 0; id < count; ++id) {
      names_.push_back(detail::NameTableAccess::Name(table, static_cast<int>(id)));
    }
  }

  void Write() {
    std::vector<Frame>& stack = work_.stack;
    stack.clear();
    stack.push_back({&document_, 0, 0, false});
    while (!stack.empty()) {
      // Indentation makes the text grow with the square of the nesting depth, so a small
      // document can ask for a huge text; each step adds a bounded amount, so checking here
      // keeps the text near the limit.
      if (out_.size() > limit_) {
        throw XmlException("Error: document too large to save");
      }
      Frame& top = stack.back();
      const detail::ArenaList<TXmlNode*>& children = detail::NodeAccess::Children(*top.node);
      if (top.next_child == children.size()) {
        const Frame done = top;
        stack.pop_back();
        if (!stack.empty()) {
          CloseElement(*done.node, stack.size() - 1, done.content_start, done.line_break);
          stack.back().line_break = true;
        }
        continue;
      }
      const TXmlNode& child = *children[top.next_child++];
      if (child.NodeType() != XmlNodeType::kElement) {
        const size_t start = out_.size();
        WriteLeaf(child);
        // Escaping turns every CR and LF of a text node into a reference; the other leaves
        // write names and raw text as they are, and any of them may hold a line break.
        if (child.NodeType() != XmlNodeType::kText &&
            HasLineBreak(std::string_view(out_).substr(start))) {
          top.line_break = true;
        }
        continue;
      }
      // Every element starts with CR LF, so the content it lands in holds a line break.
      top.line_break = true;
      const size_t depth = stack.size() - 1;
      out_ += "\r\n";
      out_.append(depth, '\t');
      out_ += '<';
      out_ += NameOf(child);
      WriteAttributes(child);
      out_ += '>';
      const size_t content_start = out_.size();
      if (!detail::NodeAccess::Children(child).empty()) {
        stack.push_back({&child, 0, content_start, false});
      } else {
        WriteValue(static_cast<const TXmlElement&>(child).StoredValue());
        CloseElement(child, depth, content_start, false);
      }
    }
  }

 private:
  void CloseElement(const TXmlNode& element, size_t depth, size_t content_start, bool line_break) {
    const size_t content_size = out_.size() - content_start;
    if (content_size == 0) {
      out_.back() = '/';  // the start tag's ">"
      out_ += '>';
      return;
    }
    if (line_break) {
      if (content_size < 2 || out_.compare(out_.size() - 2, 2, "\r\n") != 0) {
        out_ += "\r\n";
      }
      out_.append(depth, '\t');
    }
    out_ += "</";
    out_ += NameOf(element);
    out_ += '>';
  }

  // Writes a node other than an element.
  void WriteLeaf(const TXmlNode& node) {
    switch (node.NodeType()) {
      case XmlNodeType::kText:
        WriteValue(static_cast<const TXmlText&>(node).Value());
        break;
      case XmlNodeType::kCDataSection:
        WriteCData(static_cast<const TXmlCDATASection&>(node).Text());
        break;
      case XmlNodeType::kComment:
        out_ += "<!--";
        out_ += static_cast<const TXmlComment&>(node).Text();
        out_ += "-->";
        break;
      case XmlNodeType::kProcessingInstruction:
        out_ += "<?";
        out_ += NameOf(node);
        if (NameOf(node) == "xml") {
          WriteAttributes(node);
        } else {
          out_ += ' ';
          out_ += static_cast<const TXmlProcessingInstruction&>(node).Text();
        }
        out_ += "?>";
        break;
      case XmlNodeType::kElement:
      case XmlNodeType::kDocument:
        break;
    }
  }

  // A text holding "]]>" is split after its first "]"; the rest starts a new section.
  void WriteCData(std::string_view text) {
    for (;;) {
      out_ += "<![CDATA[";
      const size_t end = text.find("]]>");
      if (end == std::string_view::npos) {
        out_ += text;
        out_ += "]]>";
        return;
      }
      out_ += text.substr(0, end + 1);
      out_ += "]]>";
      text.remove_prefix(end + 1);
    }
  }

  void WriteAttributes(const TXmlNode& node) {
    for (const TXmlAttribute& attribute : node.Attributes()) {
      out_ += ' ';
      out_ += names_[static_cast<size_t>(attribute.name_id)];
      out_ += "=\"";
      WriteValue(attribute.value);
      out_ += '"';
    }
  }

  // Value to text, escaped. Only text and wide strings can hold bytes that need escaping.
  void WriteValue(const XmlValue& value) {
    if (const auto* text = std::get_if<std::string>(&value)) {
      WriteEscaped(*text);
    } else if (const auto* wide = std::get_if<std::u16string>(&value)) {
      if (code_page_ < 0) {
        code_page_ = document_.CodePage();
      }
      scratch_.clear();
      AppendValueText(*wide, code_page_, scratch_);
      WriteEscaped(scratch_);
    } else {
      AppendValueText(value, kCodePageUtf8, out_);
    }
  }

  void WriteEscaped(std::string_view text) {
    const char* p = text.data();
    const char* const end = p + text.size();
    while (p != end) {
      const char* run = p;
      p = SkipPlainRun(p, end);
      while (p != end && kEscape[static_cast<unsigned char>(*p)] == 0) {
        ++p;
      }
      out_.append(run, p);
      if (p == end) {
        return;
      }
      switch (*p++) {
        case '\t':
          out_ += "&#9;";
          break;
        case '\n':
          out_ += "&#10;";
          break;
        case '\r':
          out_ += "&#13;";
          break;
        case '&':
          out_ += "&amp;";
          break;
        case '<':
          out_ += "&lt;";
          break;
        case '>':
          out_ += "&gt;";
          break;
        case '"':
          out_ += "&quot;";
          break;
        default:
          break;  // other control bytes are dropped
      }
    }
  }

  std::string_view NameOf(const TXmlNode& node) const {
    return names_[static_cast<size_t>(node.NameId())];
  }

  const TXmlDocument& document_;
  static thread_local SaveScratch work_;
  std::vector<std::string_view>& names_ = work_.names;
  std::string& out_;
  size_t limit_;
  int code_page_ = -1;   // the document's code page, looked up at the first wide string
  std::string scratch_;  // a wide string's converted text before escaping
};

thread_local SaveScratch Writer::work_;

}  // namespace

void SaveDocumentToStream(const TXmlDocument& document, std::string& out, size_t max_size) {
  Writer(document, out, max_size).Write();
}

}  // namespace cardsrv::xml
