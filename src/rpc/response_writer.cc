/*
 * Turns the request document into its reply in place: the ZBRPCREQ element is dropped, and a
 * ZBRPCRSP element gets the operation name in upper case and a VariableParams container. Each
 * result becomes one element named for its kind, with an id equal to its position, so ids run 0,
 * 1, 2 and so on.
 */
#include <string>

#include "base/ascii.h"
#include "rpc/endpoint_internal.h"
#include "xml/base64.h"

namespace cardsrv::rpc {

void WriteResponseDocument(xml::TXmlDocument& document, std::string_view operation_name,
                           const cards::TArrayOfConst& results) {
  const std::shared_ptr<xml::TXmlNode> request = document.NeedChild("ZBRPCREQ");
  // Only the request element is removed; any other top-level node of the request stays in the
  // reply.
  document.RemoveChild(request.get());

  const std::shared_ptr<xml::TXmlNode> response = document.EnsureChild("ZBRPCRSP");
  response->SetAttribute("procname", ascii::ToUpper(operation_name));
  const std::shared_ptr<xml::TXmlNode> container = response->EnsureChild("VariableParams");

  for (std::size_t i = 0; i < results.Length(); ++i) {
    cards::TypedValue copy;
    cards::CopyValue(results[i], copy);
    const std::uint8_t kind = copy.kind();
    // Short strings and every other kind are refused, with the numeric kind in the message.
    if (kind != cards::kKindInt32 && kind != cards::kKindInt64 && kind != cards::kKindLongString) {
      throw Exception("Unsupported result type: " + std::to_string(kind));
    }
    const std::shared_ptr<xml::TXmlElement> element =
        container->AppendElement(cards::KindNames[kind]);
    element->SetAttribute("id", std::to_string(i));
    if (kind == cards::kKindInt32) {
      element->SetTypedValue(static_cast<std::int32_t>(cards::ValueAsInt64(copy)));
    } else if (kind == cards::kKindInt64) {
      element->SetTypedValue(cards::ValueAsInt64(copy));
    } else {
      const std::string bytes = cards::ValueAsString(copy);
      // The line length is the byte count: CR LF after every L characters, L the largest
      // multiple of 4 not above it; the serialiser turns them into references.
      element->SetTypedValue(bytes.empty() ? std::string()
                                           : xml::Base64Encode(bytes, bytes.size()));
    }
  }
}

}  // namespace cardsrv::rpc
