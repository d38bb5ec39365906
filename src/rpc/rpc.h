// The RPC endpoint as the host sees it: one HTTP request in, the response document (ZBRPCRSP)
// out. A request document (ZBRPCREQ) names one of the two remote operations, pdsgetmaxprotocol
// and pdsanyoperation, through its path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/activity_log.h"
#include "base/error.h"

namespace cardsrv::rpc {

// Raised when the engine hands over a request that the endpoint cannot have been given: no
// body, or query or form parameters. Message: "Incorrect engine version".
class EAssertionFailed : public Exception {
 public:
  using Exception::Exception;
};

// What a call was, as far as it got: the operation its path routes to (lower case, empty when
// none) and, for pdsanyoperation, the card command code (the first byte of its request block)
// and, for CQOneCard, the card number the block carries.
struct CallSummary {
  std::string operation;
  std::optional<std::uint8_t> command_code;
  std::optional<std::int64_t> card_number;
};

// The whole handling of one HTTP request by the endpoint. Throws EAssertionFailed when `body`
// is absent or `combined_params` is not empty (before looking at the path); returns nothing
// when the path is not routed; otherwise the response document bytes, or throws the failure
// of the call. The call's lines ("Command: ...", "Cmd [...]: ...") go to `activity_log`; what
// the call was goes to `summary` when one is given, also when the call fails.
std::optional<std::string> HandleRpcRequest(const std::optional<std::string>& body,
                                            std::string_view combined_params,
                                            std::string_view document_path,
                                            IActivityLog& activity_log,
                                            CallSummary* summary = nullptr);

}  // namespace cardsrv::rpc
