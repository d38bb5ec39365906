// Response documents and the image reply.
#include <algorithm>
#include <memory>

#include "cardctl/decode.h"
#include "cardctl/decode_internal.h"
#include "xml/base64.h"
#include "xml/xml.h"

namespace cardsrv::cardctl {
// Parses the reply document and returns the values under ZBRPCRSP/VariableParams, ordered by their
// id attribute. Any parse failure, missing element, result without a numeric id, non-integer text,
// bad base64 or unknown kind is rethrown as a ReplyError. A caller therefore gets every value or
// none.
std::vector<ReplyValue> ReadResponseDocument(std::string_view body) {
  std::shared_ptr<xml::TXmlDocument> document;
  std::shared_ptr<xml::TXmlNode> params;
  try {
    document = xml::LoadDocumentFromStream(body);
    params = document->NeedChild("ZBRPCRSP")->NeedChild("VariableParams");
  } catch (const xml::XmlException& e) {
    throw ReplyError(std::string("not a response document: ") + e.what());
  }

  struct Numbered {
    std::int64_t id;
    ReplyValue value;
  };
  std::vector<Numbered> results;
  // Every child node is examined, not only elements, so a non-element child fails the id check at
  // the next step and rejects the whole document.
  for (const auto& node : params->ChildNodes()) {
    const std::string name(node->NodeName());
    const auto id = detail::ParseInteger(node->GetAttribute("id"));
    if (node->NodeType() != xml::XmlNodeType::kElement || !id) {
      throw ReplyError("response result without a numeric id: " + name);
    }
    ReplyValue value;
    const std::string text = node->TextContent();
    if (name == "I32Value" || name == "I64Value") {
      const auto number = detail::ParseInteger(text);
      if (!number) {
        std::string message = "response result ";
        message += name;
        message += " is not an integer: ";
        message += text;
        throw ReplyError(message);
      }
      value.integer = *number;
    } else if (name == "B64Value" || name == "B63Value") {
      value.kind = ReplyValue::Kind::kBytes;
      try {
        value.bytes = xml::Base64Decode(text);
      } catch (const xml::XmlException& e) {
        throw ReplyError("response result " + name + ": " + e.what());
      }
    } else {
      throw ReplyError("response result of unknown kind: " + name);
    }
    results.push_back({*id, std::move(value)});
  }
  // stable_sort keeps results that share an id in document order. For example, ids 3, 1, 3 come
  // out as the 1 first, then both 3s in the order they appeared.
  std::stable_sort(results.begin(), results.end(),
                   [](const Numbered& a, const Numbered& b) { return a.id < b.id; });
  std::vector<ReplyValue> values;
  values.reserve(results.size());
  for (Numbered& result : results) {
    values.push_back(std::move(result.value));
  }
  return values;
}

// A block is one status byte, a signed little-endian 32-bit length, then exactly that many bytes.
// A 1086-byte image gives a 1091-byte block whose length field reads 1086. The returned image view
// points into `block`, so `block` must outlive it.
ImageReply DecodeImageReply(std::string_view block) {
  if (block.size() < 5) {
    throw ReplyError("image reply of " + std::to_string(block.size()) +
                     " bytes: at least 5 expected");
  }
  const auto length = detail::LoadLE<std::int32_t>(block.substr(1, 4));
  if (length < 0 || static_cast<std::size_t>(length) != block.size() - 5) {
    throw ReplyError("image reply announces " + std::to_string(length) + " bytes and carries " +
                     std::to_string(block.size() - 5));
  }
  return {static_cast<std::uint8_t>(block[0]), block.substr(5)};
}

std::optional<std::string> DescribeBmp(std::string_view image) {
  // The 14-byte file header starts with "BM"; the information header after it starts with its
  // own size: 12 for the old form with 16-bit dimensions, 40 or more for the later forms.
  if (image.size() < 26 || image.substr(0, 2) != "BM") {
    return std::nullopt;
  }
  const auto header_size = detail::LoadLE<std::uint32_t>(image.substr(14, 4));
  std::int64_t width = 0;
  std::int64_t height = 0;
  unsigned bits = 0;
  if (header_size == 12) {
    width = detail::LoadLE<std::uint16_t>(image.substr(18, 2));
    height = detail::LoadLE<std::uint16_t>(image.substr(20, 2));
    bits = detail::LoadLE<std::uint16_t>(image.substr(24, 2));
  } else if (header_size >= 40 && image.size() >= 30) {
    width = detail::LoadLE<std::int32_t>(image.substr(18, 4));
    height = detail::LoadLE<std::int32_t>(image.substr(22, 4));  // negative: rows top-down
    bits = detail::LoadLE<std::uint16_t>(image.substr(28, 2));
  } else {
    return std::nullopt;
  }
  // Only header fields are read, never pixels. The height is printed as its magnitude because a
  // negative height only marks top-down rows.
  return "BMP " + std::to_string(width) + " x " + std::to_string(height < 0 ? -height : height) +
         ", " + std::to_string(bits) + " bits per pixel";
}

}  // namespace cardsrv::cardctl
