// The card-system operations: the typed values that remote calls carry and the two remote
// operations, pdsgetmaxprotocol (ProtocolVersionOperation) and pdsanyoperation
// (CardCommandDispatcher).
#pragma once

#include <filesystem>
#include <string_view>

#include "base/activity_log.h"
#include "cards/errors.h"
#include "cards/typed_value.h"

namespace cardsrv::cards {

struct DispatcherOptions;

// The signature of every remote operation: it reads `params` and fills `results`, which is
// handed in empty, with the settings of the call in `options`. Failure is reported only by
// throwing (a cardsrv::Exception carrying the message for the reply).
using RemoteOperation = void (*)(const TArrayOfConst& params, TArrayOfConst& results,
                                 const DispatcherOptions& options);

// pdsgetmaxprotocol: ignores its parameters and answers four kind-0 integers:
// -1408093098 (0xAC123456), 30, 42, 0. Cannot fail.
void ProtocolVersionOperation(const TArrayOfConst& params, TArrayOfConst& results,
                              const DispatcherOptions& options);

// Card command codes: the first byte of the request block of pdsanyoperation.
inline constexpr std::uint8_t CQSetProt = 2;
inline constexpr std::uint8_t CQOneCard = 5;
inline constexpr std::uint8_t CQGetImage = 26;
inline constexpr std::uint8_t CQAccDL = 61;
inline constexpr std::uint8_t CQATransEx = 194;

// The bitmap that CQGetImage sends.
inline constexpr std::string_view kCardImagePath = "/zbsource/card.bmp";

// The settings every remote operation is called with.
struct DispatcherOptions {
  // The bitmap that CQGetImage loads; tests point it elsewhere.
  std::filesystem::path image_path{kCardImagePath};
  // Where the operations write their activity-log lines; nowhere when null.
  IActivityLog* activity_log = nullptr;
};

// pdsanyoperation: takes exactly two text parameters, the request block and a second one
// that is converted but not used, and answers one kind-11 reply block:
//   2 CQSetProt   00
//   5 CQOneCard   00, then BuildCardInfo of the 64-bit card number at request offset 1
//  26 CQGetImage  00, the 32-bit image length, the image in BMP file format (5 zero bytes
//                 when the image cannot be read)
//  61 CQAccDL     11 zero bytes
// 194 CQATransEx  N + 1 zero bytes, N from ReadTransactionRequest (none when N + 1 <= 0)
// Each known command then writes "Cmd [<name>]: <code>" to the error-log library and to the
// activity log of `options`, in that order. Other codes write "Unknown command: <code>" to the
// error-log library only and answer nothing. A parameter count other than 2 or an empty request
// block answers nothing and logs nothing. Throws EVarRecException for a parameter that is not text,
// StreamReadError for a block too short for its command, RangeCheckError for a card number
// BuildCardInfo refuses and IntegerOverflowError for an entry count of 2147483647; nothing is
// logged then.
void CardCommandDispatcher(const TArrayOfConst& params, TArrayOfConst& results,
                           const DispatcherOptions& options);

}  // namespace cardsrv::cards
