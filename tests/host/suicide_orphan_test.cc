#include "host/suicide_orphan.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>

namespace cardsrv::host {
namespace {

// A child process that stays alive until it is killed; reaped by the destructor.
class ChildProcess {
 public:
  ChildProcess() : pid_(::fork()) {
    if (pid_ == 0) {
      ::pause();
      ::_exit(0);
    }
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    Kill();
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
  pid_t pid() const { return pid_; }
  void Kill() const { ::kill(pid_, SIGKILL); }

 private:
  pid_t pid_;
};

TEST(SuicideOrphan, NothingWatchedForZeroOrMissingProcess) {
  const auto never = [] { ADD_FAILURE() << "no parent is watched"; };
  for (const std::uint32_t id : {0U, 0x7FFFFFF0U, 0xFFFFFFFFU}) {
    SCOPED_TRACE(id);
    auto watchdog = NewSuicideOrphan(never);
    auto same = watchdog->WatchParent(id);
    EXPECT_EQ(same, watchdog) << "WatchParent returns the watchdog it was called on";
    EXPECT_FALSE(watchdog->Watching());
  }
}

TEST(SuicideOrphan, ParentEndIsNoticedAtOnce) {
  ChildProcess parent;
  std::mutex mutex;
  std::condition_variable ended_cv;
  bool ended = false;
  auto watchdog = NewSuicideOrphan([&] {
    const std::lock_guard lock(mutex);
    ended = true;
    ended_cv.notify_all();
  });
  watchdog->WatchParent(static_cast<std::uint32_t>(parent.pid()));
  ASSERT_TRUE(watchdog->Watching());
  const auto killed_at = std::chrono::steady_clock::now();
  parent.Kill();
  std::unique_lock lock(mutex);
  ASSERT_TRUE(ended_cv.wait_for(lock, std::chrono::seconds(5), [&] { return ended; }));
  // Generous bound: the wait returns on the end itself, not at the next 500 ms slice.
  EXPECT_LT(std::chrono::steady_clock::now() - killed_at, std::chrono::milliseconds(450));
}

TEST(SuicideOrphan, ReleaseStopsTheThreadWhileTheParentLives) {
  ChildProcess parent;
  std::atomic<bool> fired{false};
  auto watchdog = NewSuicideOrphan([&] { fired = true; });
  watchdog->WatchParent(static_cast<std::uint32_t>(parent.pid()));
  ASSERT_TRUE(watchdog->Watching());
  const auto start = std::chrono::steady_clock::now();
  watchdog.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(2));
  EXPECT_FALSE(fired);
}

TEST(SuicideOrphanDeathTest, EndsTheProcessWithCodeOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        ChildProcess parent;
        auto watchdog = NewSuicideOrphan();
        watchdog->WatchParent(static_cast<std::uint32_t>(parent.pid()));
        parent.Kill();
        for (;;) {
          ::pause();
        }
      },
      ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace cardsrv::host
