// The card-system operations: the typed values that remote calls carry and the two remote
// operations, pdsgetmaxprotocol (ProtocolVersionOperation) and pdsanyoperation
// (CardCommandDispatcher).
#pragma once

#include "cards/typed_value.h"

namespace cardsrv::cards {

// The signature of every remote operation: it reads `params` and fills `results`, which is
// handed in empty. Failure is reported only by throwing (a cardsrv::Exception carrying the
// message for the reply).
using RemoteOperation = void (*)(const TArrayOfConst& params, TArrayOfConst& results);

// pdsgetmaxprotocol: ignores its parameters and answers four kind-0 integers:
// -1408093098 (0xAC123456), 30, 42, 0. Cannot fail.
void ProtocolVersionOperation(const TArrayOfConst& params, TArrayOfConst& results);

}  // namespace cardsrv::cards
