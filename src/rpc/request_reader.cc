#include <algorithm>
#include <vector>

#include "rpc/conversions_internal.h"
#include "rpc/endpoint_internal.h"
#include "xml/base64.h"

namespace cardsrv::rpc {
namespace {

constexpr std::size_t kShortStringLimit = 255;

[[noreturn]] void ThrowIdError() {
  throw Exception("Attribute \"id\" must be a integer");
}

[[noreturn]] void ThrowCouldNotConvert(std::string_view target) {
  throw Exception("Could not convert variant of type (String) into type (" + std::string(target) +
                  ")");
}

std::int32_t ParseId(const xml::TXmlNode& node) {
  const std::optional<std::int32_t> id = detail::ParseInt32Syntax(node.GetAttribute("id", ""));
  if (!id) {
    ThrowIdError();
  }
  // Ids only order the parameters; a negative one can never be found again, so it is refused
  // up front with a message that says why.
  if (*id < 0) {
    throw Exception("Attribute \"id\" must not be negative");
  }
  return *id;
}

std::int32_t ConvertInt32(std::string_view text) {
  const detail::Int32Result plain = detail::ConvertTextToInt32(text);
  if (plain.status == detail::NumberStatus::kOk) {
    return plain.value;
  }
  if (plain.status == detail::NumberStatus::kOverflow) {
    throw Exception("Overflow while converting variant of type (String) into type (Integer)");
  }
  if (const std::optional<std::int32_t> value = detail::ParseInt32Syntax(text)) {
    return *value;
  }
  ThrowCouldNotConvert("Integer");
}

std::int64_t ConvertInt64(std::string_view text) {
  if (const std::optional<std::int64_t> value = detail::ParseInt64Syntax(text)) {
    return *value;
  }
  if (const detail::Int32Result plain = detail::ConvertTextToInt32(text);
      plain.status == detail::NumberStatus::kOk) {
    return plain.value;
  }
  if (const std::optional<std::int64_t> value = detail::ConvertTextToInt64ViaDouble(text)) {
    return *value;
  }
  ThrowCouldNotConvert("Int64");
}

// Converts the text of one parameter element into the list's new last slot.
void AppendParameter(const xml::TXmlNode& element, cards::TArrayOfConst& params) {
  const std::string_view name = element.NodeName();
  std::uint8_t kind = 0;
  if (!cards::TConvToVarRec::KindFromName(name, kind)) {
    throw Exception("Unsupported type data: " + std::string(name));
  }
  const std::string text = element.TextContent();
  cards::TypedValue transient;
  std::string bytes;
  switch (kind) {
    case cards::kKindInt32:
      cards::ValueFromInt32(ConvertInt32(text), transient);
      break;
    case cards::kKindInt64:
      cards::ValueFromInt64(ConvertInt64(text), transient);
      break;
    case cards::kKindShortString:
      bytes = xml::Base64Decode(std::string_view(text).substr(0, kShortStringLimit));
      bytes.resize(std::min(bytes.size(), kShortStringLimit));
      cards::ValueFromString(bytes, transient);
      break;
    default:  // kKindLongString: KindFromName only knows the four wire names
      bytes = xml::Base64Decode(text);
      cards::ValueFromString(bytes, transient);
      break;
  }
  params.SetLength(params.Length() + 1);
  cards::CopyValue(transient, params[params.Length() - 1]);
}

}  // namespace

std::shared_ptr<xml::TXmlNode> FindParamById(const xml::TXmlNode& container, std::int64_t id) {
  for (const std::shared_ptr<xml::TXmlNode>& child : container.ChildNodes()) {
    const std::optional<std::int32_t> child_id =
        detail::ParseInt32Syntax(child->GetAttribute("id", ""));
    if (child_id && *child_id == id) {
      return child;
    }
  }
  return nullptr;
}

void ReadRequestDocument(xml::TXmlDocument& document, cards::TArrayOfConst& params,
                         std::string& procname) {
  const std::shared_ptr<xml::TXmlNode> request = document.NeedChild("ZBRPCREQ");
  procname = request->GetAttribute("procname", "");
  const std::shared_ptr<xml::TXmlNode> container = request->NeedChild("ConstantParams");

  // The parameters in id order, each with its element. The stable sort keeps document order
  // among equal ids, so the first of a run is the first element carrying that id: a duplicated
  // id repeats the value of its first element, as a look-up from the first child would find
  // it, without walking the children once per parameter (which made a request of a few
  // thousand parameters cost seconds).
  struct Parameter {
    std::int32_t id;
    const xml::TXmlNode* element;
  };
  std::vector<Parameter> order;
  order.reserve(container->ChildNodes().Count());
  for (const std::shared_ptr<xml::TXmlNode>& child : container->ChildNodes()) {
    order.push_back({ParseId(*child), child.get()});
  }
  std::stable_sort(order.begin(), order.end(),
                   [](const Parameter& a, const Parameter& b) { return a.id < b.id; });

  const xml::TXmlNode* first_with_id = nullptr;
  for (std::size_t i = 0; i < order.size(); ++i) {
    if (i == 0 || order[i].id != order[i - 1].id) {
      first_with_id = order[i].element;
    }
    AppendParameter(*first_with_id, params);
  }
}

}  // namespace cardsrv::rpc
