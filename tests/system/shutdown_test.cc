// The real server ending while it works: SIGTERM closes it in order with exit code 0 and
// finishes every reply it had started, also while nobody reads its log; the end of its parent
// process ends it at once with exit code 1.
#include <gtest/gtest.h>

#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

std::vector<ExampleCall> Calls() {
  return {Example("onecard"), Example("getmaxprotocol"), Example("accdl"), Example("setprot"),
          Example("transex")};
}

class SystemShutdown : public SystemTest {};

TEST_F(SystemShutdown, TerminationMidTrafficFinishesStartedRepliesAndExitsZero) {
  constexpr int kClients = 8;
  constexpr int kIdle = 100;
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Fd> idle = OpenIdle(kIdle);

  Callers callers(port_, Calls(), kClients);
  ASSERT_TRUE(DrainUntil([&] { return callers.Good() >= 200; }, milliseconds(60000)));
  const auto begin = Clock::now();
  server_->Signal(SIGTERM);
  const std::optional<int> code = server_->WaitExit(milliseconds(10000));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  const Callers::Result result = callers.Stop();

  EXPECT_EQ(code, 0) << server_->Stderr();
  EXPECT_LT(took, milliseconds(10000));
  EXPECT_EQ(result.bad, 0) << "a reply that had started was cut off or wrong: " << result.first_bad;
  // The idle connections were closed without a byte sent on them.
  for (const Fd& fd : idle) {
    const Received rest = ReceiveUntilClosed(fd.fd(), milliseconds(1000));
    EXPECT_TRUE(rest.closed);
    EXPECT_EQ(rest.bytes, "");
  }
  Figure("SIGTERM under load", "exit after SIGTERM", static_cast<double>(took.count()), "ms");
  Figure("SIGTERM under load", "whole replies", result.good, "calls");
  Figure("SIGTERM under load", "calls per second before the signal", result.CallsPerSecond(), "/s");
}

TEST_F(SystemShutdown, ParentEndingUnderLoadEndsWithCodeOneAtOnce) {
  constexpr int kClients = 8;
  ChildProcess parent({"/bin/sleep", "60"}, dir_.path());
  StartServer({"parentID=" + std::to_string(parent.pid())});
  ASSERT_FALSE(HasFatalFailure());
  std::vector<Fd> idle = OpenIdle(100);

  Callers callers(port_, Calls(), kClients);
  ASSERT_TRUE(DrainUntil([&] { return callers.Good() >= 200; }, milliseconds(60000)));
  const auto begin = Clock::now();
  parent.Signal(SIGKILL);
  const std::optional<int> code = server_->WaitExit(milliseconds(5000));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  const Callers::Result result = callers.Stop();

  EXPECT_EQ(code, 1);
  EXPECT_LT(took, milliseconds(1000));
  EXPECT_EQ(parent.WaitExit(), 128 + SIGKILL);
  Figure("parent ends under load", "exit after the parent ended", static_cast<double>(took.count()),
         "ms");
  Figure("parent ends under load", "calls per second before", result.CallsPerSecond(), "/s");
}

// Replies far larger than the socket buffers are still being written when SIGTERM comes: the
// one to a client that reads late is finished before the program exits, and one to a client
// that never reads holds the exit up only for the grace the server gives replies (5 s).
TEST_F(SystemShutdown, TerminationFinishesRepliesStillBeingWritten) {
  // The response document keeps the request's other top-level nodes, so a large comment in the
  // request makes a large reply.
  const std::string declaration = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>";
  const std::string comment = "<!--" + std::string(16 * 1024 * 1024, 'c') + "-->";
  const std::string known = Source("tests/data/responses/getmaxprotocol.response.xml");
  const std::string root = known.substr(known.find("<ZBRPCRSP"));
  const std::string request =
      PostRequest("/api/pdsgetmaxprotocol",
                  declaration + comment + "\r\n" + "<ZBRPCREQ><ConstantParams/></ZBRPCREQ>");
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  Fd late_reader(ConnectLoopback(port_));
  Fd never_reader(ConnectLoopback(port_));
  ASSERT_TRUE(late_reader.valid() && never_reader.valid());
  ASSERT_TRUE(SendAll(late_reader.fd(), request));
  ASSERT_TRUE(SendAll(never_reader.fd(), request));
  // Both replies have started: their first bytes wait unread.
  WhileDraining([&] {
    for (const Fd* fd : {&late_reader, &never_reader}) {
      pollfd p{fd->fd(), POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 10000), 1);
    }
  });

  const auto begin = Clock::now();
  server_->Signal(SIGTERM);
  std::this_thread::sleep_for(milliseconds(300));
  const Received reply = ReceiveUntilClosed(late_reader.fd(), milliseconds(20000));
  const std::optional<int> code = server_->WaitExit(milliseconds(10000));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, milliseconds(10000));
  EXPECT_TRUE(reply.closed);
  const std::optional<ParsedReply> parsed = ParseReply(reply.bytes);
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->status, 200);
  EXPECT_EQ(parsed->content_length, static_cast<long long>(parsed->body.size()));
  EXPECT_EQ(parsed->body.size(), declaration.size() + comment.size() + 2 + root.size());
  EXPECT_TRUE(parsed->body.starts_with(declaration + comment));
  EXPECT_TRUE(parsed->body.ends_with(root));
  Figure("SIGTERM with a 16 MiB reply unread", "exit after SIGTERM",
         static_cast<double>(took.count()), "ms");
}

// Calls made while nobody reads the server's standard output: enough log lines to fill the
// 64 KiB pipe many times over (two lines, 44 bytes, per call).
int UnreadLogCalls() {
  return kSanitized ? 5000 : 15000;
}

// Makes `calls` CQOneCard calls from 8 threads without reading the server's output; every one
// must be answered in full.
void CallWithoutReading(int port, int calls) {
  constexpr int kClients = 8;
  Callers callers(port, {Example("onecard")}, kClients, calls / kClients);
  const auto deadline = Clock::now() + milliseconds(60000);
  while (!callers.Done() && Clock::now() < deadline) {
    std::this_thread::sleep_for(milliseconds(20));
  }
  const Callers::Result result = callers.Stop();
  EXPECT_EQ(result.good, calls / kClients * kClients)
      << result.bad << " bad, " << result.unanswered << " unanswered; " << result.first_bad;
  Figure("log not read", "calls per second", result.CallsPerSecond(), "/s");
}

// An unread log does not hold calls up, and SIGTERM then ends the server at once with exit
// code 0 although its writer cannot write.
TEST_F(SystemShutdown, UnreadLogDoesNotStopCallsOrTheEnd) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  CallWithoutReading(port_, UnreadLogCalls());
  const auto begin = Clock::now();
  server_->Signal(SIGTERM);
  std::optional<int> code;
  // Waits without reading the output, which would let the writer go on.
  while (!code && Clock::now() - begin < milliseconds(10000)) {
    int status = 0;
    if (::waitpid(pid(), &status, WNOHANG) == pid()) {
      code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
      break;
    }
    std::this_thread::sleep_for(milliseconds(5));
  }
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
  EXPECT_EQ(code, 0);
  EXPECT_LT(took, milliseconds(2000));
  Figure("log not read", "exit after SIGTERM", static_cast<double>(took.count()), "ms");
  if (!code) {
    server_->WaitExit();  // lets the fixture reap it
  }
}

// Once the output is read again, every line of the calls made meanwhile arrives whole and in
// the order of each call (no line was dropped: the queue holds more lines than were made).
TEST_F(SystemShutdown, LogCatchesUpWholeOnceReadAgain) {
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  const int calls = UnreadLogCalls() / 8 * 8;
  CallWithoutReading(port_, calls);
  const auto count = [&](std::string_view line) {
    const std::vector<std::string> lines = server_->StdoutLines();
    return std::count(lines.begin(), lines.end(), line);
  };
  EXPECT_TRUE(
      DrainUntil([&] { return count("Cmd [CQOneCard]: 5") == calls; }, milliseconds(20000)));
  const std::vector<std::string> lines = server_->StdoutLines();
  const auto first = std::find(lines.begin(), lines.end(), "Command: pdsanyoperation");
  ASSERT_NE(first, lines.end());
  int commands = 0;
  int cards = 0;
  for (auto line = first; line != lines.end(); ++line) {
    if (*line == "Command: pdsanyoperation") {
      ++commands;
    } else {
      ASSERT_EQ(*line, "Cmd [CQOneCard]: 5");
      ASSERT_LT(cards++, commands) << "a call's card line before its command line";
    }
  }
  EXPECT_EQ(commands, calls);
  EXPECT_EQ(cards, calls);
  EXPECT_TRUE(server_->Stdout().ends_with("\n"));
  Terminate();
}

}  // namespace
}  // namespace cardsrv::testing
