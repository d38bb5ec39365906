// The RPC endpoint on arbitrary request bodies: the request reader on whatever the XML library
// loads, then the whole call (parse, read, operation, response writer, serialiser) on the same
// bytes. Failures must be the system's exceptions; a response must load again when the request
// was in the text form. No activity log is given, so its lines go nowhere; the error-log
// library writes into the scratch directory.
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/ascii.h"
#include "base/error.h"
#include "cards/typed_value.h"
#include "fuzz_support.h"
#include "rpc/endpoint_internal.h"
#include "xml/xml.h"

namespace {

// The response repeats the request document, whose indentation grows with the square of its
// depth; larger inputs add time, not coverage.
constexpr std::size_t kMaxInput = 16384;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cardsrv;
  if (size > kMaxInput) {
    return 0;
  }
  const std::string_view body = fuzz::AsText(data, size);
  std::shared_ptr<xml::TXmlDocument> document;
  try {
    document = xml::LoadDocumentFromStream(body);
  } catch (const xml::XmlException&) {
    return 0;
  }

  cards::TArrayOfConst params;
  std::string procname;
  try {
    rpc::ReadRequestDocument(*document, params, procname);
  } catch (const Exception&) {
    return 0;  // a request the reader refuses, with the system's message
  }
  for (const cards::TypedValue& value : params) {
    fuzz::Check(value.kind() == cards::kKindInt32 || value.kind() == cards::kKindInt64 ||
                    value.kind() == cards::kKindLongString,
                "a parameter of a kind the wire names do not give", std::to_string(value.kind()));
  }

  const std::string_view operation = ascii::EqualsIgnoringCase(procname, rpc::OperationNames[0])
                                         ? rpc::OperationNames[0]
                                         : rpc::OperationNames[1];
  std::string response;
  try {
    const fuzz::InScratchDirectory in_scratch;
    response = rpc::RunRpcCall(body, operation);
  } catch (const Exception&) {
    return 0;  // the failure a 500 reply would carry
  }

  if (!body.starts_with("< binary-xml >")) {
    try {
      xml::LoadDocumentFromStream(response);
    } catch (const xml::XmlException& e) {
      fuzz::Fail("the response does not load again", std::string(e.what()) + "\n  " + response);
    }
  }
  return 0;
}
