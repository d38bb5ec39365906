// The hand-off queue of the activity log: order, the bound and its drop line, the reader's
// wake-ups, and many threads pushing while the reader takes.
#include "base/activity_log.h"

#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace cardsrv {
namespace {

std::string TakeAll(LogLineQueue& queue) {
  std::string out;
  queue.TakeAll(out);
  return out;
}

TEST(LogLineQueue, KeepsOrderAndCountsWhatTheBoundDrops) {
  LogLineQueue queue(4);
  const std::string long_line(100000, 'x');
  EXPECT_EQ(TakeAll(queue), "");
  for (const std::string line : {"", "one", long_line.c_str(), "three", "four", "five"}) {
    queue.Push(line);
  }
  // Four lines fit; the two beyond the bound are counted in a line after the kept ones.
  EXPECT_EQ(TakeAll(queue), "\none\n" + long_line + "\nthree\n2 log lines dropped\n");
  EXPECT_EQ(TakeAll(queue), "");
  // The slots are free again and the count starts over.
  for (int i = 0; i < 6; ++i) {
    queue.Push("again " + std::to_string(i));
  }
  EXPECT_EQ(TakeAll(queue), "again 0\nagain 1\nagain 2\nagain 3\n2 log lines dropped\n");
  queue.Push("after");
  EXPECT_EQ(TakeAll(queue), "after\n");
  EXPECT_EQ(queue.Pushed(), 9u);
  EXPECT_EQ(queue.Taken(), 9u);
}

TEST(LogLineQueue, WakesTheReaderOncePerSleep) {
  LogLineQueue queue(2);
  EXPECT_TRUE(queue.Push("a")) << "the reader starts asleep";
  EXPECT_FALSE(queue.Push("b"));
  EXPECT_FALSE(queue.Push("dropped"));
  EXPECT_FALSE(queue.PrepareToSleep()) << "lines wait";
  EXPECT_EQ(TakeAll(queue), "a\nb\n1 log lines dropped\n");
  EXPECT_TRUE(queue.PrepareToSleep());
  EXPECT_TRUE(queue.Push("c"));
  EXPECT_FALSE(queue.Push("d"));
  EXPECT_EQ(TakeAll(queue), "c\nd\n");
  EXPECT_TRUE(queue.PrepareToSleep());
  EXPECT_FALSE(queue.PrepareToSleep() && queue.Push("e") && queue.Push("f"))
      << "one wake-up for the first line after the sleep, none for the second";
  EXPECT_EQ(TakeAll(queue), "e\nf\n");
}

// Producers push while the reader takes and sleeps as a window's writer does. With a bound far
// above what is pushed nothing is lost; with a small one every line is either taken or counted,
// and each thread's lines keep their order either way. A lost wake-up shows as a reader that
// stops taking.
TEST(LogLineQueue, ManyThreadsPushWhileTheReaderTakes) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 20000;
  for (const std::size_t capacity : {std::size_t{1} << 17, std::size_t{64}}) {
    SCOPED_TRACE(capacity);
    LogLineQueue queue(capacity);
    std::mutex mutex;
    std::condition_variable woken;
    bool wake = false;
    std::atomic<int> producers_done{0};

    std::vector<std::thread> producers;
    for (int t = 0; t < kThreads; ++t) {
      producers.emplace_back([&, t] {
        for (int i = 0; i < kLinesEach; ++i) {
          if (queue.Push("t" + std::to_string(t) + " " + std::to_string(i))) {
            const std::lock_guard lock(mutex);
            wake = true;
            woken.notify_one();
          }
        }
        // The reader also wakes for the end of the pushes, so that it can stop.
        producers_done.fetch_add(1);
        const std::lock_guard lock(mutex);
        wake = true;
        woken.notify_one();
      });
    }

    std::vector<int> next(kThreads, 0);
    long long taken = 0;
    long long dropped = 0;
    bool stalled = false;
    std::string batch;
    for (;;) {
      batch.clear();
      queue.TakeAll(batch);
      std::size_t start = 0;
      while (start < batch.size()) {
        const std::size_t end = batch.find('\n', start);
        const std::string line = batch.substr(start, end - start);
        start = end + 1;
        int t = 0;
        int i = 0;
        long long n = 0;
        if (std::sscanf(line.c_str(), "t%d %d", &t, &i) == 2) {
          ASSERT_TRUE(t >= 0 && t < kThreads) << line;
          ASSERT_GE(i, next[static_cast<std::size_t>(t)]) << "order of thread " << t;
          next[static_cast<std::size_t>(t)] = i + 1;
          ++taken;
        } else {
          ASSERT_EQ(std::sscanf(line.c_str(), "%lld log lines dropped", &n), 1) << line;
          dropped += n;
        }
      }
      if (!batch.empty()) {
        continue;
      }
      const bool all_pushed = producers_done.load() == kThreads;
      if (queue.PrepareToSleep()) {
        if (all_pushed) {
          break;
        }
        std::unique_lock lock(mutex);
        if (!woken.wait_for(lock, std::chrono::seconds(20), [&] { return wake; })) {
          stalled = true;
          break;
        }
        wake = false;
      }
    }
    for (std::thread& producer : producers) {
      producer.join();
    }
    ASSERT_FALSE(stalled) << "the reader was not woken";
    EXPECT_EQ(taken + dropped, kThreads * kLinesEach);
    if (capacity > kThreads * kLinesEach) {
      EXPECT_EQ(dropped, 0);
      for (int t = 0; t < kThreads; ++t) {
        EXPECT_EQ(next[static_cast<std::size_t>(t)], kLinesEach);
      }
    }
  }
}

}  // namespace
}  // namespace cardsrv
