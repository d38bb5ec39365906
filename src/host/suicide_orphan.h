// The parent-process watchdog: a thread that waits on the process given as parentID and
// ends this process at once, with exit code 1, the moment that process ends.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>

namespace cardsrv::host {

class ISuicideOrphan {
 public:
  virtual ~ISuicideOrphan() = default;

  // Starts watching the process `process_id`; returns this watchdog. An id of 0, or a process
  // that cannot be opened for waiting, starts nothing. Never fails.
  virtual std::shared_ptr<ISuicideOrphan> WatchParent(std::uint32_t process_id) = 0;

  // Whether a watch thread is running.
  virtual bool Watching() const = 0;
};

// A new watchdog with no thread. Releasing the last reference stops the watch thread and
// waits for it (at most one 500 ms slice).
std::shared_ptr<ISuicideOrphan> NewSuicideOrphan();

// As NewSuicideOrphan, but runs `on_parent_end` instead of ending the process, so the
// watching can be observed in-process.
std::shared_ptr<ISuicideOrphan> NewSuicideOrphan(std::function<void()> on_parent_end);

}  // namespace cardsrv::host
