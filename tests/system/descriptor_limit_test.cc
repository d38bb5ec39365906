// The real server at its descriptor limit: it raises its soft limit to the hard one at
// start-up, and once idle clients have taken every descriptor and left, calls are answered
// again at once.
#include <gtest/gtest.h>

#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

class SystemDescriptorLimit : public SystemTest {};

TEST_F(SystemDescriptorLimit, CallsAreAnsweredAgainSoonAfterIdleClientsLeave) {
  // A soft limit below the hard one, as the default 1,024 usually is; both small, so that a
  // few dozen idle clients fill the server.
  constexpr rlim_t kSoft = 32;
  constexpr rlim_t kHard = 64;
  constexpr int kQueued = 3;  // idle clients left waiting in the listen queue
  StartServer({}, rlimit{kSoft, kHard});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(proc::OpenFileLimit(pid()), static_cast<long>(kHard));

  // Idle clients, one at a time, until the server holds every descriptor it may open.
  std::vector<Fd> idle;
  while (proc::OpenDescriptors(pid()) < static_cast<long>(kHard)) {
    ASSERT_LT(idle.size(), kHard) << "the server holds fewer descriptors than connections";
    const long before = proc::OpenDescriptors(pid());
    idle.emplace_back(ConnectLoopback(port_));
    ASSERT_TRUE(idle.back().valid());
    ASSERT_TRUE(
        DrainUntil([&] { return proc::OpenDescriptors(pid()) > before; }, milliseconds(10000)))
        << "the server took no connection beyond " << before << " descriptors";
  }
  for (int i = 0; i < kQueued; ++i) {
    idle.emplace_back(ConnectLoopback(port_));
    ASSERT_TRUE(idle.back().valid());
  }

  // A valid call waits in the listen queue behind them until the idle clients leave.
  const ExampleCall call = Example("getmaxprotocol");
  Fd waiting(ConnectLoopback(port_));
  ASSERT_TRUE(waiting.valid());
  ASSERT_TRUE(SendAll(waiting.get(), call.request));
  idle.clear();
  const auto left = Clock::now();
  std::string reply;
  WhileDraining([&] { reply = ReceiveAll(waiting.get(), milliseconds(10000)); });
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - left);
  EXPECT_TRUE(IsCompleteReply(reply, call.reply_body)) << reply.substr(0, 300);
  EXPECT_LE(took, milliseconds(2000));
  EXPECT_TRUE(CallSucceeds(call));
  Figure("descriptor limit", "answer after idle clients left", static_cast<double>(took.count()),
         "ms");
  Terminate();
}

}  // namespace
}  // namespace cardsrv::testing
