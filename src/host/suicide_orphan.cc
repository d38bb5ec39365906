#include "host/suicide_orphan.h"

#include <poll.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <climits>
#include <thread>
#include <utility>

#include "base/descriptor.h"

namespace cardsrv::host {
namespace {

constexpr int kWaitSliceMs = 500;
constexpr int kParentEndedExitCode = 1;

// A process descriptor that can only be waited on; closed with the object.
class ProcessHandle {
 public:
  ProcessHandle() = default;

  static ProcessHandle Open(std::uint32_t process_id) {
    if (process_id == 0 || process_id > static_cast<std::uint32_t>(INT_MAX)) {
      return {};
    }
    const long fd = ::syscall(SYS_pidfd_open, static_cast<pid_t>(process_id), 0U);
    return ProcessHandle(TDescriptor(fd < 0 ? -1 : static_cast<int>(fd)));
  }

  bool Valid() const { return descriptor_.valid(); }

  // True when the process has ended within `timeout_ms`; false on time-out or failure.
  bool WaitEnded(int timeout_ms) const {
    pollfd p{descriptor_.fd(), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) > 0 && (p.revents & (POLLIN | POLLHUP)) != 0;
  }

 private:
  explicit ProcessHandle(TDescriptor descriptor) : descriptor_(std::move(descriptor)) {}

  TDescriptor descriptor_;
};

// The watch thread: waits on the parent in 500 ms slices until a stop is requested.
class TSuicideThread {
 public:
  TSuicideThread(ProcessHandle parent, std::function<void()> on_parent_end)
      : ParentHandle(std::move(parent)),
        on_parent_end_(std::move(on_parent_end)),
        thread_([this] { Execute(); }) {}
  TSuicideThread(const TSuicideThread&) = delete;
  TSuicideThread& operator=(const TSuicideThread&) = delete;
  TSuicideThread(TSuicideThread&&) = delete;
  TSuicideThread& operator=(TSuicideThread&&) = delete;

  // Requests a stop and waits for the thread to end.
  ~TSuicideThread() {
    stop_requested_.store(true);
    thread_.join();
  }

 private:
  void Execute() {
    while (!stop_requested_.load()) {
      if (ParentHandle.WaitEnded(kWaitSliceMs)) {
        on_parent_end_();
        return;
      }
    }
  }

  ProcessHandle ParentHandle;
  std::function<void()> on_parent_end_;
  std::atomic<bool> stop_requested_{false};
  std::thread thread_;  // last: starts once everything it reads is in place
};

class TSuicideOrphan : public ISuicideOrphan, public std::enable_shared_from_this<TSuicideOrphan> {
 public:
  explicit TSuicideOrphan(std::function<void()> on_parent_end)
      : on_parent_end_(std::move(on_parent_end)) {}

  std::shared_ptr<ISuicideOrphan> WatchParent(std::uint32_t process_id) override {
    if (process_id == 0 || WatchThread) {
      return shared_from_this();
    }
    ProcessHandle parent = ProcessHandle::Open(process_id);
    if (parent.Valid()) {
      WatchThread = std::make_unique<TSuicideThread>(std::move(parent), on_parent_end_);
    }
    return shared_from_this();
  }

  bool Watching() const override { return WatchThread != nullptr; }

 private:
  std::function<void()> on_parent_end_;
  std::unique_ptr<TSuicideThread> WatchThread;
};

}  // namespace

std::shared_ptr<ISuicideOrphan> NewSuicideOrphan() {
  // Ends at once: no clean-up of the program runs, open connections are cut by the kernel.
  return NewSuicideOrphan([] { ::_exit(kParentEndedExitCode); });
}

std::shared_ptr<ISuicideOrphan> NewSuicideOrphan(std::function<void()> on_parent_end) {
  return std::make_shared<TSuicideOrphan>(std::move(on_parent_end));
}

}  // namespace cardsrv::host
