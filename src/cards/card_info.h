// The card command blocks that carry data: the card information record of CQOneCard and the
// transaction request of CQATransEx. All integers in both are little-endian.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "cards/errors.h"

namespace cardsrv::cards {

// The card number whose record carries other limits, a long screen message and a packed XML
// payload.
inline constexpr std::int64_t kRichCardNumber = 8002;

// The card information record of `card_number` (without the leading 0x00 of the reply):
// named "Test <number>", 189 + N bytes for an ordinary card, 409 + S bytes for card 8002.
// Throws RangeCheckError when the low 32 bits of the number are negative as a signed 32-bit
// integer (for example -1 or 4294967295).
std::string BuildCardInfo(std::int64_t card_number);

// Walks a CQATransEx request block (command byte included) to the end of its entries and
// returns the entry count N it declares; the packed XML part is unpacked and dropped. Throws
// StreamReadError when the block ends inside a field, an entry or an entry's tail.
std::int32_t ReadTransactionRequest(std::string_view block);

}  // namespace cardsrv::cards
