// Response and request documents read into typed values, and the image reply.
#include <algorithm>
#include <initializer_list>
#include <memory>

#include "decode/decode.h"
#include "decode/decode_internal.h"
#include "xml/base64.h"
#include "xml/xml.h"

namespace cardsrv::decode {
namespace {

std::string Joined(std::initializer_list<std::string_view> parts) {
  std::string text;
  for (const std::string_view part : parts) {
    text += part;
  }
  return text;
}

// The typed values under `root`/`container` of the document `body`, ordered by their "id"
// attributes. `what` names the document and its values in messages ("response", "result").
std::vector<ReplyValue> ReadValues(std::string_view body, const char* root, const char* container,
                                   std::string_view what, std::string_view item) {
  // The document is held alongside `params` so the nodes stay alive. Only XmlException from
  // loading or NeedChild becomes "not a ... document".
  std::shared_ptr<xml::TXmlDocument> document;
  std::shared_ptr<xml::TXmlNode> params;
  try {
    document = xml::LoadDocumentFromStream(body);
    params = document->NeedChild(root)->NeedChild(container);
  } catch (const xml::XmlException& e) {
    throw ReplyError(Joined({"not a ", what, " document: ", e.what()}));
  }

  std::vector<ReplyValue> values;
  // Any child that is not an element, or whose id ParseInteger rejects, throws. The name is taken
  // first so the message can show it.
  for (const auto& node : params->ChildNodes()) {
    const std::string name(node->NodeName());
    const auto id = ParseInteger(node->GetAttribute("id"));
    if (node->NodeType() != xml::XmlNodeType::kElement || !id) {
      throw ReplyError(Joined({what, " ", item, " without a numeric id: ", name}));
    }
    ReplyValue value;
    value.id = *id;
    value.element = name;
    const std::string text = node->TextContent();
    // I32Value and I64Value are both read into int64, so the range accepted is int64's for both.
    if (name == "I32Value" || name == "I64Value") {
      const auto number = ParseInteger(text);
      if (!number) {
        throw ReplyError(Joined({what, " ", item, " ", name, " is not an integer: ", text}));
      }
      value.integer = *number;
    } else if (name == "B64Value" || name == "B63Value") {
      value.kind = ReplyValue::Kind::kBytes;
      try {
        value.bytes = xml::Base64Decode(text);
      } catch (const xml::XmlException& e) {
        throw ReplyError(Joined({what, " ", item, " ", name, ": ", e.what()}));
      }
    } else {
      throw ReplyError(Joined({what, " ", item, " of unknown kind: ", name}));
    }
    values.push_back(std::move(value));
  }
  // A stable sort keeps document order among equal ids. Example: ids 1, 0, 1 become 0 followed by
  // the two 1s in their original order.
  std::stable_sort(values.begin(), values.end(),
                   [](const ReplyValue& a, const ReplyValue& b) { return a.id < b.id; });
  return values;
}

}  // namespace

std::vector<ReplyValue> ReadResponseDocument(std::string_view body) {
  return ReadValues(body, "ZBRPCRSP", "VariableParams", "response", "result");
}

std::vector<ReplyValue> ReadRequestParameters(std::string_view body) {
  return ReadValues(body, "ZBRPCREQ", "ConstantParams", "request", "parameter");
}

// Example: the block 00 03 00 00 00 AA BB CC gives status 0 and the 3 image bytes AA BB CC. The
// view points into the caller's block, so that block must outlive the result.
ImageReply DecodeImageReply(std::string_view block) {
  if (block.size() < 5) {
    throw ReplyError("image reply of " + std::to_string(block.size()) +
                     " bytes: at least 5 expected");
  }
  const auto length = detail::LoadLE<std::int32_t>(block.substr(1, 4));
  // The negative check comes first, so the cast to size_t never sees a negative length.
  if (length < 0 || static_cast<std::size_t>(length) != block.size() - 5) {
    throw ReplyError("image reply announces " + std::to_string(length) + " bytes and carries " +
                     std::to_string(block.size() - 5));
  }
  return {static_cast<std::uint8_t>(block[0]), block.substr(5)};
}

std::optional<BmpHeader> ReadBmpHeader(std::string_view image) {
  // The 14-byte file header starts with "BM"; the information header after it starts with its
  // own size: 12 for the old form with 16-bit dimensions, 40 or more for the later forms.
  if (image.size() < 26 || image.substr(0, 2) != "BM") {
    return std::nullopt;
  }
  // Header sizes from 13 to 39 match neither branch and give nothing.
  const auto header_size = detail::LoadLE<std::uint32_t>(image.substr(14, 4));
  BmpHeader header;
  if (header_size == 12) {
    // In the 12-byte form, the width is at 18, the height at 20 and the bit count at 24, after the
    // 16-bit plane count at 22. The 26-byte minimum covers all of these.
    header.width = detail::LoadLE<std::uint16_t>(image.substr(18, 2));
    header.height = detail::LoadLE<std::uint16_t>(image.substr(20, 2));
    header.bits_per_pixel = detail::LoadLE<std::uint16_t>(image.substr(24, 2));
  } else if (header_size >= 40 && image.size() >= 30) {
    // The later forms need 30 bytes to reach the bit count at 28.
    header.width = detail::LoadLE<std::int32_t>(image.substr(18, 4));
    const std::int64_t height = detail::LoadLE<std::int32_t>(image.substr(22, 4));
    // The negation happens in int64, so the smallest int32 height does not overflow.
    header.height = height < 0 ? -height : height;  // negative: rows top-down
    header.bits_per_pixel = detail::LoadLE<std::uint16_t>(image.substr(28, 2));
  } else {
    return std::nullopt;
  }
  return header;
}

// Example: "BMP 640 x 480, 24 bits per pixel".
std::optional<std::string> DescribeBmp(std::string_view image) {
  const std::optional<BmpHeader> header = ReadBmpHeader(image);
  if (!header) {
    return std::nullopt;
  }
  return "BMP " + std::to_string(header->width) + " x " + std::to_string(header->height) + ", " +
         std::to_string(header->bits_per_pixel) + " bits per pixel";
}

}  // namespace cardsrv::decode
