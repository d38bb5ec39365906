// Request documents and command blocks.
#include <memory>

#include "base/ascii.h"
#include "cards/cards.h"
#include "decode/decode.h"
#include "xml/base64.h"
#include "xml/xml.h"

namespace cardsrv::decode {
namespace {

// A request document with the declaration and the ZBRPCREQ element of `procname`; returns
// the ConstantParams element to be filled.
std::shared_ptr<xml::TXmlElement> StartRequest(xml::TXmlDocument& document,
                                               std::string_view procname) {
  // The declaration is appended first so it comes before the root element. The declared encoding
  // is windows-1251.
  const auto declaration = document.AppendProcessingInstruction("xml");
  declaration->SetAttribute("version", std::string("1.0"));
  declaration->SetAttribute("encoding", std::string("windows-1251"));
  const auto request = document.AppendElement("ZBRPCREQ");
  request->SetAttribute("procname", std::string(procname));
  return request->AppendElement("ConstantParams");
}

std::string Save(const xml::TXmlDocument& document) {
  std::string out;
  xml::SaveDocumentToStream(document, out);
  return out;
}

// The four blanks that ParseHex skips.
bool IsBlank(char c) {
  return c == ' ' || c == '\t' || c == '\r' || c == '\n';
}

// `digits` is a 16-character table, and it decides the case of the output.
void AppendHexPair(std::string& out, unsigned char byte, const char* digits) {
  out += digits[byte >> 4];
  out += digits[byte & 0x0F];
}

}  // namespace

// ConstantParams stays empty for this operation.
std::string BuildProtocolRequest() {
  const auto document = xml::TXmlDocument::Create();
  StartRequest(*document, kProtocolOperation);
  return Save(*document);
}

std::string BuildCardCommandRequest(std::string_view block) {
  const auto document = xml::TXmlDocument::Create();
  const auto params = StartRequest(*document, kCardOperation);
  const auto command = params->AppendElement("B64Value");
  command->SetAttribute("id", std::int32_t{0});
  // An empty block leaves B64Value id 0 with no text at all.
  if (!block.empty()) {
    command->SetTypedValue(xml::Base64Encode(block));  // one line: no breaks inside the text
  }
  // The second parameter is always present and always empty.
  params->AppendElement("B64Value")->SetAttribute("id", std::int32_t{1});
  return Save(*document);
}

std::optional<std::string> BlockOfRequestDocument(std::string_view text) {
  // Empty or all-blank text is also taken for a raw block.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos || text[first] != '<') {
    return std::nullopt;
  }
  try {
    const auto document = xml::LoadDocumentFromStream(text);
    const auto params = document->NeedChild("ZBRPCREQ")->NeedChild("ConstantParams");
    // The first B64Value whose id is exactly the text "0" is used. The id is compared as text, so
    // "00" does not match.
    for (const auto& node : params->ChildNodes()) {
      if (node->NodeType() == xml::XmlNodeType::kElement && node->NodeName() == "B64Value" &&
          node->GetAttribute("id") == "0") {
        return xml::Base64Decode(node->TextContent());
      }
    }
  } catch (const xml::XmlException& e) {
    throw ReplyError(std::string("not a request document: ") + e.what());
  }
  // Reached when the document parses but no parameter matches.
  throw ReplyError("the request document has no block (B64Value id=\"0\" in ConstantParams)");
}

// Example: card 8002 (0x1F42) gives bytes 1 to 8 as 42 1F 00 00 00 00 00 00, followed by seven
// zero bytes. A negative number is written as its two's complement.
std::string OneCardBlock(std::int64_t card_number) {
  std::string block(16, '\0');
  block[0] = static_cast<char>(cards::CQOneCard);
  auto bits = static_cast<std::uint64_t>(card_number);
  for (std::size_t i = 1; i <= 8; ++i, bits >>= 8) {
    block[i] = static_cast<char>(bits & 0xFF);
  }
  return block;
}

// `high` holds a first digit still waiting for its partner, or -1. Example: "A B" gives 0xAB,
// while "0a 1" ends with a digit left over and gives nothing. Empty text gives an empty string,
// not nothing.
std::optional<std::string> ParseHex(std::string_view text) {
  std::string bytes;
  bytes.reserve(text.size() / 2);
  int high = -1;
  for (const char c : text) {
    if (IsBlank(c)) {
      continue;
    }
    const int value = ascii::HexDigitValue(c);
    if (value < 0) {
      return std::nullopt;
    }
    if (high < 0) {
      high = value;
    } else {
      bytes.push_back(static_cast<char>(high << 4 | value));
      high = -1;
    }
  }
  if (high >= 0) {
    return std::nullopt;
  }
  return bytes;
}

// A per_line of 0 is treated as 16, which keeps the modulo away from zero. Example: three bytes at
// 2 per line give "01 02\n03\n".
std::string FormatHexLines(std::string_view bytes, std::size_t per_line) {
  if (per_line == 0) {
    per_line = 16;
  }
  std::string out;
  out.reserve(bytes.size() * 3);
  for (std::size_t i = 0; i < bytes.size(); ++i) {
    AppendHexPair(out, static_cast<unsigned char>(bytes[i]), "0123456789ABCDEF");
    out += (i + 1) % per_line == 0 || i + 1 == bytes.size() ? '\n' : ' ';
  }
  return out;
}

std::string HexDigits(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  for (const char c : bytes) {
    AppendHexPair(out, static_cast<unsigned char>(c), "0123456789abcdef");
  }
  return out;
}

}  // namespace cardsrv::decode
