// Failures of the card commands, each with its fixed message. All end the current operation
// and reach the RPC endpoint like any other cardsrv::Exception.
#pragma once

#include "base/error.h"

namespace cardsrv::cards {

// A value does not fit its field: a card number whose low 32 bits are negative as a signed
// 32-bit integer, or a packed payload longer than 65535 bytes.
class RangeCheckError : public cardsrv::Exception {
 public:
  RangeCheckError() : cardsrv::Exception("Range check error") {}
};

// A command block ends before a field that has to be read.
class StreamReadError : public cardsrv::Exception {
 public:
  StreamReadError() : cardsrv::Exception("Stream read error") {}
};

// The reply length of a transaction does not fit a signed 32-bit integer.
class IntegerOverflowError : public cardsrv::Exception {
 public:
  IntegerOverflowError() : cardsrv::Exception("Integer overflow") {}
};

}  // namespace cardsrv::cards
