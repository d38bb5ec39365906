// Shared parts of the system tests: the real cardsrv started on a free loopback port, the
// request and reply bytes of the examples, a check that a reply is whole, client threads that
// call the server in a loop, and the figures each scenario prints.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <climits>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/descriptor.h"
#include "support/process.h"
#include "support/server.h"

namespace cardsrv::testing {

// The sanitizer this program and the server were built with: "", "address" or "thread".
#ifdef CARDSRV_SYSTEM_SANITIZER
inline constexpr std::string_view kSanitizer = CARDSRV_SYSTEM_SANITIZER;
#else
inline constexpr std::string_view kSanitizer = "";
#endif
inline constexpr bool kSanitized = !kSanitizer.empty();

// Prints one measured figure on a line of its own, prefixed so that it can be found and quoted.
inline void Figure(std::string_view scenario, std::string_view name, double value,
                   std::string_view unit) {
  char number[32];
  std::snprintf(number, sizeof number, "%.2f", value);
  std::string line = "[figures] ";
  line.append(scenario).append(": ").append(name).append(" = ").append(number);
  line.append(" ").append(unit);
  if (kSanitized) {
    line.append(" (").append(kSanitizer).append(" build)");
  }
  line += '\n';
  std::fputs(line.c_str(), stdout);
  std::fflush(stdout);
}

// One call of the examples: its request bytes and the body of its reply.
struct ExampleCall {
  std::string name;
  std::string request;
  std::string reply_body;
};

inline ExampleCall Example(const std::string& name) {
  const std::string path =
      name == "getmaxprotocol" ? "/api/pdsgetmaxprotocol" : "/api/pdsanyoperation";
  return {name, PostRequest(path, Source("examples/" + name + ".xml")),
          Source("tests/data/responses/" + name + ".response.xml")};
}

// The parts of a reply: status code, head (status line and header lines) and body.
struct ParsedReply {
  int status = 0;
  std::string head;
  std::string body;
  std::optional<long long> content_length;
};

// Splits a reply; nothing when the status line or the end of the head is missing. An interim
// "100 Continue" reply in front is skipped.
inline std::optional<ParsedReply> ParseReply(std::string_view bytes) {
  for (;;) {
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos || !bytes.starts_with("HTTP/1.") || bytes.size() < 13 ||
        bytes[8] != ' ' || bytes[12] != ' ') {
      return std::nullopt;
    }
    ParsedReply reply;
    for (std::size_t i = 9; i < 12; ++i) {
      if (bytes[i] < '0' || bytes[i] > '9') {
        return std::nullopt;
      }
      reply.status = reply.status * 10 + (bytes[i] - '0');
    }
    if (reply.status == 100) {
      bytes.remove_prefix(head_end + 4);
      continue;
    }
    reply.head = bytes.substr(0, head_end);
    reply.body = bytes.substr(head_end + 4);
    const std::string_view key = "\r\nContent-Length: ";
    if (const std::size_t at = reply.head.find(key); at != std::string::npos) {
      reply.content_length = std::strtoll(reply.head.c_str() + at + key.size(), nullptr, 10);
    }
    return reply;
  }
}

// True when `reply` is a whole "200 OK" reply whose Content-Length matches and whose body is
// exactly `body`.
inline bool IsCompleteReply(std::string_view reply, std::string_view body) {
  const std::optional<ParsedReply> parsed = ParseReply(reply);
  return parsed && reply.starts_with("HTTP/1.1 200 OK\r\n") && parsed->body == body &&
         parsed->content_length == static_cast<long long>(body.size());
}

// A connection of the test, closed on destruction.
using Fd = TDescriptor;

// Client threads that call the server in a loop, round-robin over `calls`, until stopped or
// until each has made `calls_each` calls. Each call is a connection of its own; a call counts
// as good when its reply is whole and exactly the example's reply.
class Callers {
 public:
  struct Result {
    int good = 0;
    int bad = 0;                       // a reply that started but was wrong or cut off
    int unanswered = 0;                // refused, or closed with nothing sent back
    std::vector<double> latencies_ms;  // of the good calls
    double seconds = 0;
    std::string first_bad;

    double CallsPerSecond() const { return seconds > 0 ? good / seconds : 0; }
    // The latency below which `fraction` of the good calls fall.
    double Percentile(double fraction) const {
      if (latencies_ms.empty()) {
        return 0;
      }
      std::vector<double> sorted = latencies_ms;
      std::sort(sorted.begin(), sorted.end());
      const auto index = static_cast<std::size_t>(fraction * static_cast<double>(sorted.size()));
      return sorted[std::min(index, sorted.size() - 1)];
    }
  };

  Callers(int port, std::vector<ExampleCall> calls, int threads, int calls_each = INT_MAX)
      : calls_(std::move(calls)), start_(Clock::now()) {
    for (int t = 0; t < threads; ++t) {
      threads_.emplace_back([this, port, t, calls_each] { Run(port, t, calls_each); });
    }
  }
  ~Callers() { Stop(); }
  Callers(const Callers&) = delete;
  Callers& operator=(const Callers&) = delete;

  int Good() const { return good_.load(); }
  int Finished() const { return finished_.load(); }
  bool Done() const { return finished_.load() == static_cast<int>(threads_.size()); }

  // Stops the loops, waits for the threads and returns what they saw.
  Result Stop() {
    stop_.store(true);
    for (std::thread& t : threads_) {
      if (t.joinable()) {
        t.join();
      }
    }
    if (!stopped_) {
      stopped_ = true;
      result_.seconds = std::chrono::duration<double>(Clock::now() - start_).count();
    }
    return result_;
  }

 private:
  void Run(int port, int index, int calls_each) {
    Result mine;
    for (int n = 0; n < calls_each && !stop_.load(); ++n) {
      const ExampleCall& call = calls_[static_cast<std::size_t>(index + n) % calls_.size()];
      const auto begin = Clock::now();
      const std::optional<std::string> reply = Exchange(port, call.request, milliseconds(10000));
      const double ms = std::chrono::duration<double, std::milli>(Clock::now() - begin).count();
      if (!reply || reply->empty()) {
        ++mine.unanswered;
      } else if (IsCompleteReply(*reply, call.reply_body)) {
        ++mine.good;
        good_.fetch_add(1);
        mine.latencies_ms.push_back(ms);
      } else {
        if (mine.bad++ == 0) {
          mine.first_bad = call.name + ": " + reply->substr(0, 300);
        }
      }
    }
    finished_.fetch_add(1);
    const std::lock_guard lock(mu_);
    result_.good += mine.good;
    result_.bad += mine.bad;
    result_.unanswered += mine.unanswered;
    result_.latencies_ms.insert(result_.latencies_ms.end(), mine.latencies_ms.begin(),
                                mine.latencies_ms.end());
    if (result_.first_bad.empty()) {
      result_.first_bad = mine.first_bad;
    }
  }

  std::vector<ExampleCall> calls_;
  Clock::time_point start_;
  std::atomic<bool> stop_{false};
  std::atomic<int> good_{0};
  std::atomic<int> finished_{0};
  std::mutex mu_;
  Result result_;  // guarded by mu_ until the threads are joined
  bool stopped_ = false;
  std::vector<std::thread> threads_;
};

// The fixture: a temporary directory as the server's working directory, and the server.
class SystemTest : public ::testing::Test {
 protected:
  // Descriptors the test process and the server may open: the idle-connection scenario holds
  // a thousand connections and the server one descriptor for each.
  static constexpr rlim_t kOpenFiles = 4096;

  static void SetUpTestSuite() { open_file_limit_ = RaiseOpenFileLimit(kOpenFiles); }

  // ThreadSanitizer sleeps a second before a process exits (to catch races at exit), which
  // would hide how fast the server ends; its other options are kept.
  //
  // AddressSanitizer holds freed memory back in a quarantine of 256 MiB before reusing it, so
  // the server's resident memory would grow with the bytes its calls free until that fills,
  // whatever the server keeps; a small quarantine keeps resident memory a measure of what the
  // server holds.
  static std::vector<std::string> SanitizerEnvironment() {
    const auto with = [](const char* name, const char* extra) {
      const char* options = std::getenv(name);
      return std::string(name) + "=" + (options != nullptr ? options : "") + extra;
    };
    if (kSanitizer == "thread") {
      return {with("TSAN_OPTIONS", ":atexit_sleep_ms=0")};
    }
    if (kSanitizer == "address") {
      return {with("ASAN_OPTIONS", ":quarantine_size_mb=8")};
    }
    return {};
  }

  // Starts the server on a free port with a raised descriptor limit (or with exactly the
  // limits `open_files`) and waits for its last start-up line. `extra_config`, called with the
  // chosen port, gives more elements of the configuration file (whole lines).
  void StartServer(std::vector<std::string> extra_args = {},
                   std::optional<rlimit> open_files = std::nullopt,
                   std::function<std::string(int port)> extra_config = nullptr) {
    StartedServer started = StartServerProcess(CARDSRV_BINARY, dir_.path(),
                                               {std::move(extra_args), SanitizerEnvironment(),
                                                kOpenFiles, open_files, std::move(extra_config)});
    server_ = std::move(started.process);
    port_ = started.port;
    if (!started.ready) {
      FAIL() << "server did not start: " << server_->Stdout() << server_->Stderr();
    }
  }

  // Runs `work` on a thread of its own while this thread keeps the server's log drained: the
  // server writes a log line per call and would stall on a full pipe.
  void WhileDraining(const std::function<void()>& work) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      work();
      done.store(true);
    });
    while (!done.load()) {
      server_->Drain(milliseconds(5));
    }
    worker.join();
  }

  // Waits, draining the log, until `condition` holds; false after `timeout`.
  bool DrainUntil(const std::function<bool()>& condition, milliseconds timeout) {
    const auto deadline = Clock::now() + timeout;
    while (!condition()) {
      if (Clock::now() >= deadline) {
        return false;
      }
      server_->Drain(milliseconds(2));
    }
    return true;
  }

  // One call on a connection of its own; true when its reply is whole and right.
  bool CallSucceeds(const ExampleCall& call) {
    const std::optional<std::string> reply = Exchange(port_, call.request);
    return reply && IsCompleteReply(*reply, call.reply_body);
  }

  // Ends the server with SIGTERM and expects exit code 0 within `timeout`; returns how long it
  // took.
  milliseconds Terminate(milliseconds timeout = milliseconds(10000)) {
    const auto begin = Clock::now();
    server_->Signal(SIGTERM);
    const std::optional<int> code = server_->WaitExit(timeout);
    const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - begin);
    EXPECT_EQ(code, 0) << server_->Stderr();
    return took;
  }

  // Opens `count` connections that send nothing, or (every other one) the start of a request
  // head, on 127.0.0.1 and (every fourth one, where the machine has it) on ::1. Connects in
  // bursts no larger than the listen backlog and waits until the server holds a descriptor
  // for each connection, so that no connect waits out a dropped handshake.
  std::vector<Fd> OpenIdle(int count) {
    std::vector<Fd> idle;
    idle.reserve(static_cast<std::size_t>(count));
    const long base_fds = proc::OpenDescriptors(pid());
    bool ipv6 = true;
    for (int i = 0; i < count; ++i) {
      int fd = -1;
      if (ipv6 && i % 4 == 3) {
        fd = ConnectLoopback(port_, AF_INET6);
        ipv6 = fd >= 0;
      }
      if (fd < 0) {
        fd = ConnectLoopback(port_);
      }
      EXPECT_GE(fd, 0) << "idle connection " << i << ": " << std::strerror(errno);
      if (fd < 0) {
        break;
      }
      idle.emplace_back(fd);
      if (i % 2 == 1) {
        EXPECT_TRUE(
            SendAll(fd, "POST /api/pdsgetmaxprotocol HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Le"));
      }
      if ((i + 1) % 10 == 0 || i + 1 == count) {
        EXPECT_TRUE(DrainUntil([&] { return proc::OpenDescriptors(pid()) >= base_fds + i + 1; },
                               milliseconds(10000)))
            << "the server did not take connection " << i;
      }
    }
    return idle;
  }

  pid_t pid() const { return server_->pid(); }

  static inline rlim_t open_file_limit_ = 0;
  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
};

inline double MiB(long kib) {
  return static_cast<double>(kib) / 1024.0;
}

}  // namespace cardsrv::testing
