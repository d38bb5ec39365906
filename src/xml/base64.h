// Base64 as the XML library uses it for byte strings: the shared codec of base/base64.h, with a
// strict decoder that reports bad text as XmlException "Bad Base64 format".
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "base/base64.h"
#include "xml/xml.h"

namespace cardsrv::xml {

using cardsrv::Base64Encode;
using cardsrv::Base64EncodedSize;

// The strict decode (TBase64Strictness::kStrict); throws XmlException "Bad Base64 format".
inline std::string Base64Decode(std::string_view text) {
  try {
    return cardsrv::Base64Decode(text, TBase64Strictness::kStrict);
  } catch (const EBase64Format& e) {
    throw XmlException(e.what());
  }
}

}  // namespace cardsrv::xml
