// The real server under load: many idle connections, slow senders, clients that reset their
// connection before reading, and a long run of calls watched for memory growth.
#include <gtest/gtest.h>
#include <sys/socket.h>

#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

std::vector<ExampleCall> AllCalls() {
  // The image command is left out: its reply depends on whether /zbsource/card.bmp exists.
  return {Example("getmaxprotocol"), Example("onecard"), Example("setprot"), Example("accdl"),
          Example("transex")};
}

class SystemLoad : public SystemTest {
 protected:
  // Waits until the server is back to at most `fds` descriptors (plus the error log, which the
  // error-log library keeps open from the first card command on) and `threads` threads.
  void ExpectSettlesTo(long fds, long threads) {
    fds += kErrorLogDescriptors;
    EXPECT_TRUE(DrainUntil(
        [&] { return proc::OpenDescriptors(pid()) <= fds && proc::Threads(pid()) <= threads; },
        milliseconds(10000)))
        << "descriptors " << proc::OpenDescriptors(pid()) << " (at start " << fds << "), threads "
        << proc::Threads(pid()) << " (allowed " << threads << ")";
  }

  // Connection threads the server keeps once its connections have ended: those parked for
  // later connections, and the one each of its two listeners holds for the next connection
  // (taken as the listener starts, possibly after the start-up log is complete).
  static constexpr long kKeptThreads = 64 + 2;
  static constexpr long kErrorLogDescriptors = 1;
};

TEST_F(SystemLoad, ThousandIdleConnectionsHeldWhileCallsSucceed) {
  constexpr int kIdle = 1000;
  constexpr int kCalls = 50;
  // Both processes need a descriptor per connection plus their own.
  if (open_file_limit_ < kIdle + 100) {
    GTEST_SKIP() << "the descriptor limit is " << open_file_limit_ << ", below " << kIdle + 100;
  }
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // The server's own limit (its `ulimit -n`), as raised before it started.
  const long server_limit = proc::OpenFileLimit(pid());
  ASSERT_TRUE(server_limit < 0 || server_limit >= kIdle + 100)
      << "the server may open only " << server_limit << " descriptors";
  Figure("1000 idle", "server descriptor limit", static_cast<double>(server_limit), "");
  const long base_fds = proc::OpenDescriptors(pid());
  const long base_threads = proc::Threads(pid());
  const long base_kib = proc::ResidentKiB(pid());

  const auto open_begin = Clock::now();
  std::vector<Fd> idle = OpenIdle(kIdle);
  ASSERT_EQ(idle.size(), static_cast<std::size_t>(kIdle));
  const double open_seconds = std::chrono::duration<double>(Clock::now() - open_begin).count();
  EXPECT_GE(proc::OpenDescriptors(pid()), base_fds + kIdle);

  Callers callers(port_, {Example("getmaxprotocol"), Example("onecard")}, 1, kCalls);
  ASSERT_TRUE(DrainUntil([&] { return callers.Done(); }, milliseconds(60000)));
  const Callers::Result result = callers.Stop();
  EXPECT_EQ(result.good, kCalls) << result.first_bad;

  // Every idle connection is still open: nothing was sent on it and it was not closed.
  int disturbed = 0;
  for (const Fd& fd : idle) {
    pollfd p{fd.fd(), POLLIN, 0};
    disturbed += ::poll(&p, 1, 0);
  }
  EXPECT_EQ(disturbed, 0);

  Figure("1000 idle", "connections opened per second", kIdle / open_seconds, "/s");
  Figure("1000 idle", "calls per second", result.CallsPerSecond(), "/s");
  Figure("1000 idle", "p50 latency", result.Percentile(0.50), "ms");
  Figure("1000 idle", "p99 latency", result.Percentile(0.99), "ms");
  const long holding_kib = proc::ResidentKiB(pid());
  const double kib_each = static_cast<double>(holding_kib - base_kib) / kIdle;
  Figure("1000 idle", "resident memory holding 1000 connections", MiB(holding_kib), "MiB");
  Figure("1000 idle", "resident memory per idle connection", kib_each, "KiB");
  if (!kSanitized) {
    // A thread's touched stack and the part of its receive buffer that was written: a
    // zero-filled 64 KiB buffer per connection once kept 75 MiB resident here.
    EXPECT_LT(kib_each, 32.0);
  }
  Figure("1000 idle", "peak resident memory", MiB(proc::PeakResidentKiB(pid())), "MiB");

  // Closing them ends their threads and gives back their descriptors.
  idle.clear();
  ExpectSettlesTo(base_fds, base_threads + kKeptThreads);
  Terminate();
}

TEST_F(SystemLoad, SlowSendersDoNotHoldUpOtherCalls) {
  constexpr int kSlow = 50;
  constexpr milliseconds kTick{20};
  const ExampleCall slow_call = Example("getmaxprotocol");
  StartServer();
  ASSERT_FALSE(HasFatalFailure());

  std::vector<Fd> slow;
  for (int i = 0; i < kSlow; ++i) {
    const int fd = ConnectLoopback(port_);
    ASSERT_GE(fd, 0);
    slow.emplace_back(fd);
  }
  Callers callers(port_, {Example("onecard"), Example("accdl")}, 2);
  // One byte on every slow connection each tick, until each has sent its whole request.
  const auto begin = Clock::now();
  for (std::size_t pos = 0; pos < slow_call.request.size(); ++pos) {
    for (const Fd& fd : slow) {
      ASSERT_TRUE(SendAll(fd.fd(), std::string_view(slow_call.request).substr(pos, 1)))
          << "byte " << pos;
    }
    const auto next = begin + kTick * static_cast<int>(pos + 1);
    DrainUntil([&] { return Clock::now() >= next; }, milliseconds(1000));
  }
  const double drip_seconds = std::chrono::duration<double>(Clock::now() - begin).count();
  const Callers::Result result = callers.Stop();

  int complete = 0;
  for (const Fd& fd : slow) {
    const Received reply = ReceiveUntilClosed(fd.fd());
    EXPECT_TRUE(reply.closed);
    complete += IsCompleteReply(reply.bytes, slow_call.reply_body) ? 1 : 0;
  }
  EXPECT_EQ(complete, kSlow);
  EXPECT_EQ(result.bad, 0) << result.first_bad;
  EXPECT_EQ(result.unanswered, 0);
  EXPECT_GE(result.good, 50) << "calls while " << kSlow << " slow senders dripped";

  Figure("50 slow senders", "seconds to drip one request", drip_seconds, "s");
  Figure("50 slow senders", "other calls per second", result.CallsPerSecond(), "/s");
  Figure("50 slow senders", "p99 latency of other calls", result.Percentile(0.99), "ms");
  Figure("50 slow senders", "peak resident memory", MiB(proc::PeakResidentKiB(pid())), "MiB");
  Terminate();
}

TEST_F(SystemLoad, ClientsThatResetBeforeReadingLeaveNothingBehind) {
  constexpr int kClients = 500;
  constexpr int kThreads = 2;
  // A reset connection still waits in the listen queue (15) until the server accepts it, and
  // clients that never wait would fill it faster than any accept loop empties it. The queue is
  // served in order, so a whole call after every kProbeEvery resets on each thread proves the
  // resets before it taken and keeps the queue below its limit.
  constexpr int kProbeEvery = 5;
  const ExampleCall call = Example("onecard");
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  ASSERT_TRUE(CallSucceeds(call));
  const long base_fds = proc::OpenDescriptors(pid());
  const long base_threads = proc::Threads(pid());

  // Each client sends a call (or half of one) and resets the connection: at once, after a
  // millisecond, or once the reply is waiting unread.
  std::atomic<int> sent{0};
  std::atomic<int> probes_failed{0};
  const auto begin = Clock::now();
  WhileDraining([&] {
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
      threads.emplace_back([&, t] {
        int mine = 0;
        for (int i = t; i < kClients; i += kThreads) {
          Fd fd(ConnectLoopback(port_));
          if (!fd.valid()) {
            continue;
          }
          const std::string_view request = call.request;
          const int mode = i / kThreads % 4;
          if (SendAll(fd.fd(), mode == 1 ? request.substr(0, request.size() / 2) : request)) {
            sent.fetch_add(1);
          }
          if (mode == 2) {
            std::this_thread::sleep_for(milliseconds(1));
          } else if (mode == 3) {
            pollfd p{fd.fd(), POLLIN, 0};
            ::poll(&p, 1, 1000);
          }
          const linger reset{1, 0};
          ::setsockopt(fd.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
          fd.Close();
          if (++mine % kProbeEvery == 0 && !CallSucceeds(call)) {
            probes_failed.fetch_add(1);
          }
        }
      });
    }
    for (std::thread& t : threads) {
      t.join();
    }
  });
  const double seconds_taken = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(sent.load(), kClients);
  EXPECT_EQ(probes_failed.load(), 0) << "whole calls between the resets";

  for (const ExampleCall& c : AllCalls()) {
    EXPECT_TRUE(CallSucceeds(c)) << c.name;
  }
  ExpectSettlesTo(base_fds, base_threads + kKeptThreads);
  EXPECT_EQ(server_->Stderr(), "");
  Figure("500 resets", "resetting clients per second (with a whole call after every 5)",
         kClients / seconds_taken, "/s");
  Figure("500 resets", "peak resident memory", MiB(proc::PeakResidentKiB(pid())), "MiB");
  Terminate();
}

TEST_F(SystemLoad, ResidentMemoryStaysFlatOverManyCalls) {
  constexpr int kCalls = 20000;
  constexpr int kStep = 1000;
  constexpr int kThreads = 4;
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  Figure("many calls", "calls made", kCalls, "");

  std::vector<long> resident;  // after each step
  double busy_seconds = 0;
  for (int done = 0; done < kCalls; done += kStep) {
    Callers callers(port_, AllCalls(), kThreads, kStep / kThreads);
    ASSERT_TRUE(DrainUntil([&] { return callers.Done(); }, milliseconds(120000)));
    const Callers::Result result = callers.Stop();
    ASSERT_EQ(result.good, kStep) << "bad " << result.bad << ", unanswered " << result.unanswered
                                  << ": " << result.first_bad;
    busy_seconds += result.seconds;
    resident.push_back(proc::ResidentKiB(pid()));
    Figure("many calls", "resident memory after " + std::to_string(done + kStep) + " calls",
           MiB(resident.back()), "MiB");
  }
  const std::size_t half = resident.size() / 2 - 1;
  const double growth_mib = MiB(resident.back() - resident[half]);
  const double steps = static_cast<double>(resident.size() - 1 - half);
  Figure("many calls", "calls per second", kCalls / busy_seconds, "/s");
  Figure("many calls", "resident growth over the last " + std::to_string(kCalls / 2) + " calls",
         growth_mib, "MiB");
  Figure("many calls", "resident growth per " + std::to_string(kStep) + " calls (second half)",
         growth_mib / steps, "MiB");
  Figure("many calls", "peak resident memory", MiB(proc::PeakResidentKiB(pid())), "MiB");
  // Under AddressSanitizer freed blocks wait in a quarantine (8 MiB for these servers) before
  // they are used again; ThreadSanitizer keeps shadow and history memory for what the calls
  // touch, which alone grew by 15 to 18 MiB over the second half. A server that keeps even
  // a few hundred bytes per call grows by more than either allowance.
  EXPECT_LT(growth_mib, kSanitizer == "thread" ? 32.0 : kSanitized ? 16.0 : 4.0);
  Terminate();
}

}  // namespace
}  // namespace cardsrv::testing
