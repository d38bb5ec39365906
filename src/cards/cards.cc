/*
 * Answers pdsgetmaxprotocol with four fixed integers. Each unsigned constant is reinterpreted as a
 * signed 32-bit value, so 0xAC123456 goes out as -1408093098, then is copied into the results.
 */
#include "cards/cards.h"

#include <array>
#include <cstdint>

namespace cardsrv::cards {

void ProtocolVersionOperation(const TArrayOfConst& /*params*/, TArrayOfConst& results,
                              const DispatcherOptions& /*options*/) {
  static constexpr std::array<std::uint32_t, 4> kMaxProtocol = {0xAC123456, 30, 42, 0};
  results.SetLength(kMaxProtocol.size());
  for (std::size_t i = 0; i < kMaxProtocol.size(); ++i) {
    TypedValue value;
    ValueFromInt32(static_cast<std::int32_t>(kMaxProtocol[i]), value);
    CopyValue(value, results[i]);
  }
}

}  // namespace cardsrv::cards
