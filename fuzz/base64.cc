// Base64 of the XML library. Decoding arbitrary text either refuses it with "Bad Base64 format"
// or gives bytes whose encoding decodes to the same bytes. Encoding the input after its first
// byte, with that byte as the line length, gives text of the announced size with CR LF after
// every L = N & ~3 characters (N > 3), which decodes back to the input.
#include "xml/base64.h"

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz_support.h"
#include "xml/xml.h"

namespace {

using cardsrv::fuzz::Check;

bool IsAlphabet(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '+' ||
         c == '/';
}

// Lines of exactly L characters, each followed by CR LF, then a last line of fewer than L
// characters without one (empty when the text ends at a line end); alphabet characters with
// "=" only at the end.
void CheckLayout(std::string_view text, std::size_t input_size, std::size_t line_length) {
  const std::size_t chars = (input_size + 2) / 3 * 4;
  const std::size_t l = line_length > 3 ? line_length & ~std::size_t{3} : chars + 1;
  std::size_t pos = 0;
  std::size_t seen = 0;
  while (pos < text.size()) {
    const std::size_t line_end = text.find("\r\n", pos);
    const std::string_view line = text.substr(
        pos, line_end == std::string_view::npos ? std::string_view::npos : line_end - pos);
    if (line_end != std::string_view::npos) {
      Check(line.size() == l, "a Base64 line that is not L characters long");
      pos = line_end + 2;
    } else {
      Check(line.size() < l, "a last Base64 line of L characters or more without CR LF");
      pos = text.size();
    }
    for (const char c : line) {
      Check(IsAlphabet(c) || c == '=', "a byte outside the Base64 alphabet in encoded text");
    }
    seen += line.size();
  }
  Check(seen == chars, "encoded text of the wrong number of characters");
  const std::size_t padding = (3 - input_size % 3) % 3;
  const std::string_view tail = text.substr(0, text.find_last_not_of("\r\n") + 1);
  for (std::size_t i = 0; i < 2; ++i) {
    const bool pad = i < padding;
    Check(tail.size() > i && (tail[tail.size() - 1 - i] == '=') == pad,
          "the wrong number of \"=\" at the end");
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cardsrv::xml;
  const std::string_view input = cardsrv::fuzz::AsText(data, size);

  try {
    const std::string bytes = Base64Decode(input);
    const std::string encoded = Base64Encode(bytes);
    Check(Base64Decode(encoded) == bytes, "decode -> encode -> decode changed the bytes");
  } catch (const XmlException& e) {
    Check(std::string_view(e.what()) == "Bad Base64 format", "an unexpected decoder message",
          e.what());
  }

  if (size == 0) {
    return 0;
  }
  const std::size_t line_length = data[0];
  const std::string_view bytes = input.substr(1);
  const std::string text = Base64Encode(bytes, line_length);
  Check(text.size() == Base64EncodedSize(bytes.size(), line_length),
        "encoded text of another size than Base64EncodedSize announced");
  if (!bytes.empty()) {
    CheckLayout(text, bytes.size(), line_length);
  } else {
    Check(text.empty(), "no bytes encoded to some text");
  }
  Check(Base64Decode(text) == bytes, "encode -> decode changed the bytes");
  return 0;
}
