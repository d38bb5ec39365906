#include "base/ascii.h"
#include "base/little_endian.h"
#include "rpc/endpoint_internal.h"

namespace cardsrv::rpc {
namespace {

// What a request may make the server build is bounded while it is read, so the reply it
// causes is bounded too; content the server makes itself (a card image) is not capped here.
//
// A parsed node, attribute or name costs some hundred bytes however few bytes describe it, so
// a request may hold at most this many of them together; a real request holds a handful.
constexpr std::size_t kMaxRequestItems = 100000;
// The reply repeats whatever top-level nodes the request carried besides its request element,
// each line indented by its depth: at most items x depth TABs. Real requests nest 3 levels.
constexpr std::size_t kMaxRequestDepth = 64;

std::optional<std::size_t> FindOperation(std::string_view name) {
  for (std::size_t i = 0; i < OperationNames.size(); ++i) {
    if (ascii::EqualsIgnoringCase(OperationNames[i], name)) {
      return i;
    }
  }
  return std::nullopt;
}

}  // namespace

const std::array<cards::RemoteOperation, 2> OperationTable = {cards::ProtocolVersionOperation,
                                                              cards::CardCommandDispatcher};

std::optional<std::size_t> RouteOperation(std::string_view document_path,
                                          std::string& operation_name) {
  const std::string path = ascii::ToLower(document_path);
  if (!path.starts_with("/api/")) {
    return std::nullopt;
  }
  // The last segment runs from after the last separator ("/" or ":"); its extension is cut at
  // a final "." that comes after both.
  std::string_view segment = path;
  if (const auto at = segment.find_last_of("/\\:"); at != std::string_view::npos) {
    segment.remove_prefix(at + 1);
  }
  if (const auto dot = segment.find_last_of('.'); dot != std::string_view::npos) {
    segment = segment.substr(0, dot);
  }
  const std::optional<std::size_t> index = FindOperation(segment);
  if (index) {
    operation_name = segment;
  }
  return index;
}

std::string RunOperation(std::string_view body, std::size_t index, std::string_view operation_name,
                         const cards::DispatcherOptions& options, CallSummary& summary) {
  const std::shared_ptr<xml::TXmlDocument> document =
      xml::LoadDocumentFromStream(body, xml::XmlLoadLimits{kMaxRequestItems, kMaxRequestDepth});
  cards::TArrayOfConst params;
  std::string procname;
  ReadRequestDocument(*document, params, procname);
  if (OperationTable.at(index) == cards::CardCommandDispatcher && !params.empty() &&
      !params[0].bytes().empty()) {
    const std::string_view block = params[0].bytes();
    summary.command_code = static_cast<std::uint8_t>(block.front());
    if (*summary.command_code == cards::CQOneCard && block.size() >= 9) {
      summary.card_number = LoadLE<std::int64_t>(block.data() + 1);
    }
  }

  // Logged before the operation runs, so a failing call still leaves its line.
  if (options.activity_log != nullptr) {
    options.activity_log->AddLogLine("Command: " + std::string(operation_name));
  }
  cards::TArrayOfConst results;
  OperationTable.at(index)(params, results, options);

  WriteResponseDocument(*document, operation_name, results);
  std::string reply;
  xml::SaveDocumentToStream(*document, reply);
  return reply;
}

std::string RunRpcCall(std::string_view body, std::string_view operation_name,
                       const cards::DispatcherOptions& options) {
  const std::optional<std::size_t> index = FindOperation(operation_name);
  if (!index) {
    throw Exception("Unknown operation: " + std::string(operation_name));
  }
  CallSummary summary;
  return RunOperation(body, *index, operation_name, options, summary);
}

std::optional<std::string> HandleRpcRequest(const std::optional<std::string>& body,
                                            std::string_view combined_params,
                                            std::string_view document_path,
                                            IActivityLog& activity_log, CallSummary* summary) {
  if (!body || !combined_params.empty()) {
    throw EAssertionFailed("Incorrect engine version");
  }
  CallSummary ignored;
  CallSummary& filled = summary != nullptr ? *summary : ignored;
  const std::optional<std::size_t> index = RouteOperation(document_path, filled.operation);
  if (!index) {
    return std::nullopt;
  }
  cards::DispatcherOptions options;
  options.activity_log = &activity_log;
  return RunOperation(*body, *index, filled.operation, options, filled);
}

}  // namespace cardsrv::rpc
