// The journal's ring in-process: its bound, the order of its sequence numbers, and many
// recorders at once.
#include "console/journal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <set>
#include <thread>
#include <vector>

namespace cardsrv::console {
namespace {

CallRecord Call(const std::string& path) {
  CallRecord call;
  call.path = path;
  call.status = 200;
  return call;
}

std::vector<std::uint64_t> Seqs(const std::vector<std::shared_ptr<const JournalEntry>>& entries) {
  std::vector<std::uint64_t> seqs;
  for (const auto& entry : entries) {
    seqs.push_back(entry->seq);
  }
  return seqs;
}

TEST(Journal, KeepsTheLastCallsAndForgetsTheOldest) {
  Journal journal(3);
  EXPECT_EQ(journal.Last(), 0u);
  EXPECT_TRUE(journal.After(0, 100).empty());
  EXPECT_EQ(journal.Find(1), nullptr);
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(journal.Record(Call("/" + std::to_string(i))), static_cast<std::uint64_t>(i));
  }
  EXPECT_EQ(journal.Last(), 5u);
  EXPECT_EQ(journal.Capacity(), 3u);
  EXPECT_EQ(journal.Size(), 3u);

  struct Case {
    std::uint64_t after;
    std::size_t limit;
    std::vector<std::uint64_t> seqs;
  };
  const Case cases[] = {
      {0, 100, {3, 4, 5}}, {3, 100, {4, 5}}, {0, 2, {3, 4}}, {4, 1, {5}}, {5, 100, {}}, {0, 0, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "after " << c.after << " limit " << c.limit);
    EXPECT_EQ(Seqs(journal.After(c.after, c.limit)), c.seqs);
  }
  for (std::uint64_t seq : {0, 1, 2, 6}) {
    EXPECT_EQ(journal.Find(seq), nullptr) << seq;
  }
  ASSERT_NE(journal.Find(4), nullptr);
  EXPECT_EQ(journal.Find(4)->call.path, "/4");
}

TEST(Journal, ACapacityOfZeroKeepsOne) {
  Journal journal(0);
  journal.Record(Call("/a"));
  journal.Record(Call("/b"));
  EXPECT_EQ(journal.Capacity(), 1u);
  EXPECT_EQ(Seqs(journal.After(0, 10)), std::vector<std::uint64_t>{2});
}

// Sixteen recorders at once, with a reader polling as a page would: every call gets one
// number, the numbers run 1..N without a gap, and a reader that goes on after the last number
// it was given misses none of them.
TEST(Journal, ManyRecordersAtOnceEveryCallOnceInOrder) {
  constexpr int kThreads = 16;
  constexpr int kEach = 200;
  Journal journal(kThreads * kEach);
  std::atomic<bool> done{false};
  std::vector<std::uint64_t> polled;
  std::thread reader([&] {
    std::uint64_t after = 0;
    // Once the recorders are done, one more poll until nothing is left.
    for (bool last_round = false;;) {
      const auto entries = journal.After(after, 1000);
      for (const auto& entry : entries) {
        polled.push_back(entry->seq);
        after = entry->seq;
      }
      if (last_round && entries.empty()) {
        break;
      }
      last_round = last_round || done.load();
    }
  });
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&journal, t] {
      for (int i = 0; i < kEach; ++i) {
        journal.Record(Call("/" + std::to_string(t) + "/" + std::to_string(i)));
      }
    });
  }
  for (std::thread& recorder : recorders) {
    recorder.join();
  }
  done.store(true);
  reader.join();

  constexpr auto kTotal = static_cast<std::uint64_t>(kThreads * kEach);
  EXPECT_EQ(journal.Last(), kTotal);
  const auto entries = journal.After(0, kTotal);
  ASSERT_EQ(entries.size(), kTotal);
  std::set<std::string> paths;
  for (std::uint64_t i = 0; i < kTotal; ++i) {
    EXPECT_EQ(entries[i]->seq, i + 1);
    paths.insert(entries[i]->call.path);
  }
  EXPECT_EQ(paths.size(), kTotal) << "a call was journaled twice or lost";
  std::vector<std::uint64_t> expected(kTotal);
  std::iota(expected.begin(), expected.end(), std::uint64_t{1});
  EXPECT_EQ(polled, expected);
}

// A small ring under many recorders: it never holds more than its capacity, and what it holds
// at the end is the newest calls.
TEST(Journal, SmallRingUnderManyRecordersHoldsTheNewest) {
  constexpr int kThreads = 16;
  constexpr int kEach = 100;
  Journal journal(7);
  std::vector<std::thread> recorders;
  for (int t = 0; t < kThreads; ++t) {
    recorders.emplace_back([&journal] {
      for (int i = 0; i < kEach; ++i) {
        journal.Record(Call("/"));
        EXPECT_LE(journal.Size(), 7u);
      }
    });
  }
  for (std::thread& recorder : recorders) {
    recorder.join();
  }
  constexpr auto kTotal = static_cast<std::uint64_t>(kThreads * kEach);
  EXPECT_EQ(journal.Last(), kTotal);
  EXPECT_EQ(Seqs(journal.After(0, 100)),
            (std::vector<std::uint64_t>{kTotal - 6, kTotal - 5, kTotal - 4, kTotal - 3, kTotal - 2,
                                        kTotal - 1, kTotal}));
}

}  // namespace
}  // namespace cardsrv::console
