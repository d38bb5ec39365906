// pdsanyoperation: decodes the card command code and builds the demonstration reply.
#include <cstdint>
#include <limits>
#include <string>

#include "base/activity_log.h"
#include "cards/byte_io_internal.h"
#include "cards/card_info.h"
#include "cards/cards.h"
#include "cards/image_internal.h"
#include "mishap32.h"

namespace cardsrv::cards {
namespace {

// Card commands go to the error-log library first, then to the activity log.
void LogCommand(std::string_view name, std::uint8_t code, IActivityLog* activity_log) {
  // One text serves both logs, so the two lines always match.
  const std::string text = "Cmd [" + std::string(name) + "]: " + std::to_string(code);
  OutStringToLog(0, text.c_str());
  if (activity_log != nullptr) {
    activity_log->AddLogLine(text);
  }
}

std::string OneCardReply(std::string_view request) {
  detail::BlockReader reader(request);
  // Sixteen bytes are demanded although only the code byte and the 8-byte number at offset 1 are
  // used. A shorter block throws StreamReadError.
  const std::string_view head = reader.Read(16);
  const auto card_number = detail::LoadLE<std::int64_t>(head.data() + 1);
  return '\0' + BuildCardInfo(card_number);
}

std::string TransactionReply(std::string_view request) {
  const std::int32_t entries = ReadTransactionRequest(request);
  // The reply is entries + 1 bytes, which would overflow a signed 32-bit count at the maximum.
  if (entries == std::numeric_limits<std::int32_t>::max()) {
    throw IntegerOverflowError();
  }
  // A negative count gives an empty reply; for example, -1 yields 0 bytes, while 0 entries yields
  // 1 byte.
  return std::string(entries >= 0 ? static_cast<std::size_t>(entries) + 1 : 0, '\0');
}

}  // namespace

void CardCommandDispatcher(const TArrayOfConst& params, TArrayOfConst& results,
                           const DispatcherOptions& options) {
  if (params.Length() != 2) {
    return;
  }
  const std::string request = ValueAsString(params[0]);
  // The call is kept because it throws for a non-text parameter, rejecting the call before any
  // command runs.
  ValueAsString(params[1]);  // must be text, though nothing reads it
  if (request.empty()) {
    return;
  }
  const auto code = static_cast<std::uint8_t>(request[0]);
  std::string reply;
  std::string_view name;
  switch (code) {
    case CQSetProt:
      name = "CQSetProt";
      reply.assign(1, '\0');
      break;
    case CQOneCard:
      name = "CQOneCard";
      reply = OneCardReply(request);
      break;
    case CQGetImage:
      name = "CQGetImage";
      reply = detail::CardImageReply(options.image_path);
      break;
    case CQAccDL:
      name = "CQAccDL";
      reply.assign(11, '\0');
      break;
    case CQATransEx:
      name = "CQATransEx";
      reply = TransactionReply(request);
      break;
    default:
      // An unknown code returns before results are touched, so the reply is empty.
      OutStringToLog(0, ("Unknown command: " + std::to_string(code)).c_str());
      return;
  }
  // Results are written only after the reply is fully built, so a command that throws leaves them
  // empty and logs nothing.
  const TypedValue transient = TypedValue::LongString(std::move(reply));
  results.SetLength(1);
  CopyValue(transient, results[0]);
  LogCommand(name, code, options.activity_log);
}

}  // namespace cardsrv::cards
