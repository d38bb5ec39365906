// The binary document form (read only). Every read is bounded by the end of the input; a
// count, a length or a name id that the data cannot satisfy is "Error reading data.".
#include <bit>
#include <cstring>
#include <vector>

#include "xml/xml.h"
#include "xml/xml_internal.h"

namespace cardsrv::xml::detail {
namespace {

constexpr char kReadError[] = "Error reading data.";
constexpr char kBadValueType[] = "Error reading value: bad type.";
// The system's message for an unknown node type ("Binary XML read error: invalid node type"),
// written in Russian as the UTF-8 bytes below.
constexpr char kBadNodeType[] =
    "\xD0\x9E\xD1\x88\xD0\xB8\xD0\xB1\xD0\xBA\xD0\xB0 \xD1\x87\xD1\x82\xD0\xB5\xD0\xBD\xD0\xB8"
    "\xD1\x8F \xD0\xB4\xD0\xB2\xD0\xBE\xD0\xB8\xD1\x87\xD0\xBD\xD0\xBE\xD0\xB3\xD0\xBE XML: "
    "\xD0\xBD\xD0\xB5\xD0\xBA\xD0\xBE\xD1\x80\xD1\x80\xD0\xB5\xD0\xBA\xD1\x82\xD0\xBD\xD1\x8B"
    "\xD0\xB9 \xD1\x82\xD0\xB8\xD0\xBF \xD1\x83\xD0\xB7\xD0\xBB\xD0\xB0";

[[noreturn]] void Fail(const char* message) {
  throw XmlException(message);
}

class BinaryReader {
 public:
  explicit BinaryReader(std::string_view bytes)
      : p_(reinterpret_cast<const unsigned char*>(bytes.data())), end_(p_ + bytes.size()) {}

  void Skip(size_t n) {
    Need(n);
    p_ += n;
  }

  uint8_t Byte() {
    Need(1);
    return *p_++;
  }

  // `n` little-endian bytes as an unsigned number.
  uint64_t Fixed(size_t n) {
    Need(n);
    uint64_t v = 0;
    for (size_t i = 0; i < n; ++i) {
      v |= uint64_t{p_[i]} << (8 * i);
    }
    p_ += n;
    return v;
  }

  // Below 128: the byte; 255: a signed 32-bit number follows; else (b - 128) * 256 + next byte.
  int32_t Compact() {
    const uint8_t b = Byte();
    if (b < 128) {
      return b;
    }
    if (b == 255) {
      return static_cast<int32_t>(static_cast<uint32_t>(Fixed(4)));
    }
    return (b - 128) * 256 + Byte();
  }

  // A compact number used as a count or length: never negative.
  size_t Count() {
    const int32_t n = Compact();
    if (n < 0) {
      Fail(kReadError);
    }
    return static_cast<size_t>(n);
  }

  std::string ByteString() {
    const size_t n = Count();
    Need(n);
    std::string s(reinterpret_cast<const char*>(p_), n);
    p_ += n;
    return s;
  }

  XmlValue Value() {
    switch (Compact()) {
      case 0:
        return std::monostate{};
      case 1:
        return XmlNull{};
      case 2:
        return static_cast<int16_t>(Fixed(2));
      case 3:
        return static_cast<int32_t>(Fixed(4));
      case 4:
        return std::bit_cast<float>(static_cast<uint32_t>(Fixed(4)));
      case 5:
        return std::bit_cast<double>(Fixed(8));
      case 6:
        return XmlCurrency{static_cast<int64_t>(Fixed(8))};
      case 7:
        return XmlDate{std::bit_cast<double>(Fixed(8))};
      case 8: {
        const size_t n = Count();
        Need(n * 2);
        std::u16string text(n, u'\0');
        for (char16_t& c : text) {
          c = static_cast<char16_t>(Fixed(2));
        }
        return text;
      }
      case 11:
        return Fixed(2) != 0;
      case 16:
        return static_cast<int8_t>(Fixed(1));
      case 17:
        return static_cast<uint8_t>(Fixed(1));
      case 18:
        return static_cast<uint16_t>(Fixed(2));
      case 19:
        return static_cast<uint32_t>(Fixed(4));
      case 20:
        return static_cast<int64_t>(Fixed(8));
      case 256:
        return ByteString();
      case 8209:
        return XmlBytes{ByteString()};
      default:
        Fail(kBadValueType);
    }
  }

 private:
  void Need(size_t n) const {
    if (static_cast<size_t>(end_ - p_) < n) {
      Fail(kReadError);
    }
  }

  const unsigned char* p_;
  const unsigned char* const end_;
};

class TreeReader {
 public:
  // Name ids in the data must be below `name_count`, the number of names the data listed.
  TreeReader(BinaryReader& in, TXmlNameTable& table, size_t name_count, LoadBudget& budget)
      : in_(in),
        budget_(budget),
        name_count_(name_count),
        text_id_(table.Add("#text")),
        cdata_id_(table.Add("#cdata-section")),
        comment_id_(table.Add("#comment")) {}

  // The node's attributes and its whole subtree, depth first with an explicit stack.
  void Read(TXmlNode& root) {
    struct Frame {
      TXmlNode* node;
      size_t remaining;
    };
    std::vector<Frame> stack;
    ReadAttributes(root);
    stack.push_back({&root, in_.Count()});
    while (!stack.empty()) {
      if (stack.back().remaining == 0) {
        stack.pop_back();
        continue;
      }
      --stack.back().remaining;
      budget_.Take();
      TXmlNode& parent = *stack.back().node;
      switch (in_.Byte()) {
        case 1: {
          const int id = NameId();
          budget_.CheckDepth(stack.size());
          auto* element = NodeAccess::AppendChild<TXmlElement>(parent, id);
          NodeAccess::SetStoredValue(*element, in_.Value());
          ReadAttributes(*element);
          stack.push_back({element, in_.Count()});
          break;
        }
        case 3: {
          XmlValue value = in_.Value();
          NodeAccess::AppendChild<TXmlText>(parent, text_id_, std::move(value));
          break;
        }
        case 4:
          NodeAccess::AppendChild<TXmlCDATASection>(parent, cdata_id_, in_.ByteString());
          break;
        case 7: {
          const int id = NameId();
          budget_.CheckDepth(stack.size());
          std::string text = in_.ByteString();
          auto* instruction =
              NodeAccess::AppendChild<TXmlProcessingInstruction>(parent, id, std::move(text));
          ReadAttributes(*instruction);
          stack.push_back({instruction, in_.Count()});
          break;
        }
        case 8:
          NodeAccess::AppendChild<TXmlComment>(parent, comment_id_, in_.ByteString());
          break;
        default:
          Fail(kBadNodeType);
      }
    }
  }

 private:
  // A name id must be one of the names the data listed.
  int NameId() {
    const size_t id = in_.Count();
    if (id >= name_count_) {
      Fail(kReadError);
    }
    return static_cast<int>(id);
  }

  void ReadAttributes(TXmlNode& node) {
    slots_.Begin();
    pending_.clear();
    for (size_t n = in_.Count(); n > 0; --n) {
      const int id = NameId();
      budget_.Take();
      XmlValue value = in_.Value();
      const uint32_t at = slots_.Position(id, static_cast<uint32_t>(pending_.size()));
      if (at < pending_.size()) {
        pending_[at].value = std::move(value);
      } else {
        pending_.push_back(TXmlAttribute{id, std::move(value)});
      }
    }
    NodeAccess::Attributes(node).Reserve(NodeAccess::ArenaOf(node), pending_.size());
    for (TXmlAttribute& attribute : pending_) {
      NodeAccess::AppendAttribute(node, std::move(attribute));
    }
  }

  BinaryReader& in_;
  LoadBudget& budget_;
  AttributeSlots slots_;
  std::vector<TXmlAttribute> pending_;  // the attributes of the node being read
  size_t name_count_;
  int text_id_;
  int cdata_id_;
  int comment_id_;
};

}  // namespace

void ReadBinaryDocument(std::string_view bytes, TXmlDocument& document, LoadBudget& budget) {
  BinaryReader in(bytes);
  in.Skip(4);
  // A name costs its table entry however short it is, so names count like nodes.
  std::vector<std::string> names;
  for (size_t n = in.Count(); n > 0; --n) {
    budget.Take();
    names.push_back(in.ByteString());
  }
  // The stored hash buckets are checked for completeness only: the table is rebuilt from the
  // names, which gives the same ids.
  in.Count();
  for (size_t records = in.Count(); records > 0; --records) {
    in.Count();
    const size_t entries = in.Count();
    in.Skip(entries * 4);
  }
  auto table = std::make_shared<TXmlNameTable>(names);
  const int document_id = table->Add("#document");
  NodeAccess::ReplaceNameTable(document, table, document_id);
  TreeReader(in, *table, names.size(), budget).Read(document);
}

}  // namespace cardsrv::xml::detail
