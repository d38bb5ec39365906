// The RPC endpoint's own parts, for its tests, fuzz targets and benchmarks: the operation
// table, the request and response documents, the routing of a path and the call in memory.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cards/cards.h"
#include "rpc/rpc.h"
#include "xml/xml.h"

namespace cardsrv::rpc {

// The operation names, compared without regard to ASCII case, and their entry points.
inline constexpr std::array<std::string_view, 2> OperationNames = {"pdsgetmaxprotocol",
                                                                   "pdsanyoperation"};
extern const std::array<cards::RemoteOperation, 2> OperationTable;

// Turns the request document into the parameter list (ordered by the "id" attributes of the
// children of ZBRPCREQ/ConstantParams) and returns the procname attribute (empty when absent).
// `params` must be empty. Throws NeedChildException when ZBRPCREQ or ConstantParams is
// missing, cardsrv::Exception for a bad or negative id, an unsupported element name or an
// integer text that does not convert, and XmlException for malformed Base64.
void ReadRequestDocument(xml::TXmlDocument& document, cards::TArrayOfConst& params,
                         std::string& procname);

// The first child of `container`, in document order, whose "id" attribute parses to `id`,
// or null.
std::shared_ptr<xml::TXmlNode> FindParamById(const xml::TXmlNode& container, std::int64_t id);

// Replaces the request element of `document` by ZBRPCRSP (procname = the upper-cased
// `operation_name`) holding VariableParams with one element per result. Throws for a result
// kind that has no wire name. The document is left half rewritten when it throws.
void WriteResponseDocument(xml::TXmlDocument& document, std::string_view operation_name,
                           const cards::TArrayOfConst& results);

// The operation a request path routes to: the path must begin with "/api/" (ASCII case
// ignored); the operation name is its last segment, lower-cased, without an extension.
// Returns the index into OperationNames and sets `operation_name`, or nothing when the path is
// not an RPC path.
std::optional<std::size_t> RouteOperation(std::string_view document_path,
                                          std::string& operation_name);

// One RPC call in memory: parses `body`, reads the parameters, logs "Command: <name>" to
// `options.activity_log`, runs the operation at `index` with `options`, writes and serialises
// the response document. `operation_name` is the name as routed (lower case). Fills
// `summary`'s command code as soon as the parameters are read. Every failure is thrown.
std::string RunOperation(std::string_view body, std::size_t index, std::string_view operation_name,
                         const cards::DispatcherOptions& options, CallSummary& summary);

// As RunOperation, looking `operation_name` up in OperationNames; throws cardsrv::Exception
// "Unknown operation: <name>" when it is none of them.
std::string RunRpcCall(std::string_view body, std::string_view operation_name,
                       const cards::DispatcherOptions& options = {});

}  // namespace cardsrv::rpc
