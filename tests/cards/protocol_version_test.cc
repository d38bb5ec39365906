/*
 * Checks that ProtocolVersionOperation fills its results with the same four kind-0 values whether
 * it gets no parameters or five of mixed kinds, so the parameters never change the answer.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <memory>

#include "cards/cards.h"

namespace cardsrv::cards {
namespace {

void ExpectMaxProtocol(const TArrayOfConst& results) {
  const std::int64_t expected[] = {-1408093098, 30, 42, 0};
  ASSERT_EQ(results.Length(), 4u);
  for (std::size_t i = 0; i < 4; ++i) {
    SCOPED_TRACE(i);
    // Kind 0 is the 32-bit integer kind, which ValueAsInt64 reads sign-extended.
    EXPECT_EQ(results[i].kind(), 0);
    EXPECT_EQ(ValueAsInt64(results[i]), expected[i]);
  }
}

TEST(ProtocolVersionOperationTest, IgnoresParameters) {
  TArrayOfConst none;
  TArrayOfConst mixed;
  mixed.SetLength(5);
  ValueFromString("text", mixed[0]);
  ValueFromInt64(-1, mixed[1]);
  mixed[2] = TypedValue::Immediate(9, 9);
  mixed[3] = TypedValue::WideString(u"w");
  mixed[4] = TypedValue::Object(std::make_shared<int>(0));

  for (const TArrayOfConst* params : {&none, &mixed}) {
    SCOPED_TRACE(params->Length());
    // Results start empty on each run, so the length check covers that call alone.
    TArrayOfConst results;
    ProtocolVersionOperation(*params, results, DispatcherOptions{});
    ExpectMaxProtocol(results);
  }
}

}  // namespace
}  // namespace cardsrv::cards
