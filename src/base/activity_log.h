// The activity log: the operator's list of plain lines (no time stamps, no levels). Whoever
// starts a part of the system hands it the sink its lines go to: the host hands its window to
// the configuration reader and, through each call, to the RPC endpoint and the card
// operations; tests hand a MemoryActivityLog.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

namespace cardsrv {

// Where activity-log lines end up. AddLogLine is called from the window's thread and from
// connection threads, several at once. A window sink hands the line over and returns without
// waiting for it to be shown.
class IActivityLog {
 public:
  virtual ~IActivityLog() = default;
  // Appends one line, exactly as given. Reports no failure.
  virtual void AddLogLine(std::string_view line) = 0;
};

// A sink that keeps the lines in memory, in the order their appends were carried out.
class MemoryActivityLog : public IActivityLog {
 public:
  void AddLogLine(std::string_view line) override;
  std::vector<std::string> Lines() const;

 private:
  mutable std::mutex mutex_;
  std::vector<std::string> lines_;
};

// The hand-off between the threads that log and the one thread that shows the log (the
// console's writer, the Qt window's thread). Push never blocks and takes no lock: many threads
// push at once, and the lines come out in the order their pushes claimed a slot. The queue
// holds at most `capacity` lines; a push that finds it full drops its line and counts it, and
// the next TakeAll ends its batch with the line "N log lines dropped", which thus stands where
// the lines went missing.
//
// The reader sleeps only after PrepareToSleep returned true; from then on, the first Push
// returns true, and its caller must wake the reader (one wake-up per sleep, not per line).
// The padding keeps the writers' and the reader's positions on cache lines of their own.
class LogLineQueue {  // NOLINT(clang-analyzer-optin.performance.Padding)
 public:
  static constexpr std::size_t kDefaultCapacity = std::size_t{1} << 16;

  // `capacity` is rounded up to a power of two. The reader starts out asleep.
  explicit LogLineQueue(std::size_t capacity = kDefaultCapacity);
  LogLineQueue(const LogLineQueue&) = delete;
  LogLineQueue& operator=(const LogLineQueue&) = delete;
  LogLineQueue(LogLineQueue&&) = delete;
  LogLineQueue& operator=(LogLineQueue&&) = delete;
  ~LogLineQueue() = default;

  // Queues `line`, or drops and counts it when the queue is full. True when the reader sleeps
  // and the caller must wake it. Any thread.
  bool Push(std::string_view line);

  // Reader only: appends every line queued so far to `out`, each followed by '\n', then the
  // drop line when lines were dropped. Returns the number of queued lines taken.
  std::size_t TakeAll(std::string& out);

  // Reader only: true when nothing is queued and nothing dropped, and the next Push is to wake
  // the reader; false when there is more to take (the reader should not sleep).
  bool PrepareToSleep();

  // Lines that pushes have claimed a slot for so far; the reader has taken them all once
  // Taken() reaches this figure. Any thread.
  std::uint64_t Pushed() const { return enqueue_position_.load(std::memory_order_acquire); }
  // Lines dropped since the queue was made (the drop lines count only since the last batch).
  // Any thread.
  std::uint64_t DroppedTotal() const { return dropped_total_.load(std::memory_order_relaxed); }
  // Lines taken by the reader so far. Reader only.
  std::uint64_t Taken() const { return dequeue_position_; }

  static std::string DroppedLine(std::uint64_t count);

 private:
  // A slot's sequence says whose turn it is: equal to a push position, the slot is free for
  // that push; one more, it holds that push's line for the reader.
  struct Slot {
    std::atomic<std::uint64_t> sequence{0};
    std::string text;
  };

  bool HasWork() const;
  bool ReaderWantsWaking();

  std::vector<Slot> slots_;
  std::uint64_t mask_;
  alignas(64) std::atomic<std::uint64_t> enqueue_position_{0};
  alignas(64) std::atomic<std::uint64_t> dropped_{0};
  std::atomic<std::uint64_t> dropped_total_{0};
  std::atomic<bool> reader_asleep_{true};
  alignas(64) std::uint64_t dequeue_position_ = 0;  // the reader's alone
};

}  // namespace cardsrv
