// The real server taking many connections: a burst of connects is accepted at once, and at its
// descriptor limit (raised at start-up to the hard limit) calls are answered again as soon as
// the idle clients that filled it leave.
#include <gtest/gtest.h>

#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

class SystemConnections : public SystemTest {};

TEST_F(SystemConnections, CallsAreAnsweredAgainSoonAfterIdleClientsLeaveAFullServer) {
  // A soft limit below the hard one, as the default 1,024 usually is; both small, so that a
  // few dozen idle clients fill the server.
  constexpr rlim_t kSoft = 32;
  constexpr rlim_t kHard = 64;
  constexpr int kQueued = 3;  // idle clients left waiting in the listen queue
  StartServer({}, rlimit{kSoft, kHard});
  ASSERT_FALSE(HasFatalFailure());
  EXPECT_EQ(proc::OpenFileLimit(pid()), static_cast<long>(kHard));

  // A client that leaves without a request, and a call, while descriptors are free: a
  // sanitizer runtime needs a descriptor for some checks it makes the first time a type is
  // seen, and the server throws on these paths once it is full.
  const ExampleCall call = Example("getmaxprotocol");
  const long base = proc::OpenDescriptors(pid());
  Fd(ConnectLoopback(port_)).Close();
  EXPECT_TRUE(CallSucceeds(call));
  ASSERT_TRUE(
      DrainUntil([&] { return proc::OpenDescriptors(pid()) == base; }, milliseconds(10000)));

  // Idle clients, one at a time, until the server holds every descriptor it may open.
  std::vector<Fd> idle;
  while (proc::OpenDescriptors(pid()) < static_cast<long>(kHard)) {
    ASSERT_LT(idle.size(), kHard) << "the server holds fewer descriptors than connections";
    idle.emplace_back(ConnectLoopback(port_));
    ASSERT_TRUE(idle.back().valid());
    const long wanted = base + static_cast<long>(idle.size());
    ASSERT_TRUE(
        DrainUntil([&] { return proc::OpenDescriptors(pid()) >= wanted; }, milliseconds(10000)))
        << "the server took no connection beyond " << wanted - 1 << " descriptors";
  }
  for (int i = 0; i < kQueued; ++i) {
    idle.emplace_back(ConnectLoopback(port_));
    ASSERT_TRUE(idle.back().valid());
  }

  // A valid call waits in the listen queue behind them until the idle clients leave.
  Fd waiting(ConnectLoopback(port_));
  ASSERT_TRUE(waiting.valid());
  ASSERT_TRUE(SendAll(waiting.fd(), call.request));
  idle.clear();
  const auto left = Clock::now();
  std::string reply;
  WhileDraining([&] { reply = ReceiveAll(waiting.fd(), milliseconds(10000)); });
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - left);
  EXPECT_TRUE(IsCompleteReply(reply, call.reply_body)) << reply.substr(0, 300);
  EXPECT_LE(took, milliseconds(2000));
  EXPECT_TRUE(CallSucceeds(call));
  Figure("descriptor limit", "answer after idle clients left", static_cast<double>(took.count()),
         "ms");
  Terminate();
}

// A listen queue of 15 dropped most of a burst of connects, whose clients then waited out
// the handshake's retransmission (1, 3, 7 s and more); and the listener made a thread for each
// connection while the rest waited.
TEST_F(SystemConnections, BurstOfConnectsIsAcceptedWithinFiveSeconds) {
  // Thread creation alone takes milliseconds under ThreadSanitizer.
  const int burst = kSanitizer == "thread" ? 300 : kSanitized ? 1000 : 5000;
  if (RaiseOpenFileLimit(static_cast<rlim_t>(burst) + 200) < static_cast<rlim_t>(burst) + 200) {
    GTEST_SKIP() << "this process may not open " << burst << " connections";
  }
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  const long limit = proc::OpenFileLimit(pid());
  if (limit >= 0 && limit < burst + 100) {
    GTEST_SKIP() << "the server may not open " << burst << " connections";
  }
  const long base = proc::OpenDescriptors(pid());
  const auto begin = Clock::now();
  std::vector<Fd> clients;
  clients.reserve(static_cast<std::size_t>(burst));
  for (int i = 0; i < burst; ++i) {
    clients.emplace_back(ConnectLoopback(port_, AF_INET, Handshake::kStart));
    ASSERT_TRUE(clients.back().valid()) << "connect " << i << ": " << std::strerror(errno);
  }
  const bool all =
      DrainUntil([&] { return proc::OpenDescriptors(pid()) >= base + burst; }, milliseconds(30000));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  EXPECT_TRUE(all) << "accepted " << proc::OpenDescriptors(pid()) - base << " of " << burst;
  EXPECT_LE(took, milliseconds(5000));
  Figure("burst of connects", "all " + std::to_string(burst) + " accepted after",
         static_cast<double>(took.count()), "ms");
  clients.clear();
  EXPECT_TRUE(CallSucceeds(Example("getmaxprotocol")));
  Terminate();
}

}  // namespace
}  // namespace cardsrv::testing
