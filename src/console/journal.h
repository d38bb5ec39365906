// The journal of calls: the last N calls of the card port in a ring, each under a sequence
// number given in the order the calls ended. Recording copies the call in and returns; nothing
// is decoded then. The bodies are taken apart only when the console asks for an entry.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace cardsrv::console {

// One finished call as the card port's request handler saw it.
struct CallRecord {
  std::chrono::system_clock::time_point arrived;  // when the handler was called
  std::chrono::microseconds duration{0};          // the handler's run
  std::string peer;
  std::string method;
  std::string path;
  std::string operation;                // routed name, lower case; empty when not routed
  std::optional<std::uint8_t> command;  // pdsanyoperation: the code of the request block
  std::optional<std::int64_t> card;     // CQOneCard: the card number of the request block
  int status = 0;                       // the HTTP status of the reply
  std::string request_body;
  std::string reply_body;
  std::optional<std::string> error;  // the message of a 500
};

// A recorded call and its sequence number. Immutable once recorded, so readers share it.
struct JournalEntry {
  std::uint64_t seq = 0;
  CallRecord call;
};

class Journal {
 public:
  // Keeps the last `capacity` calls (at least 1).
  explicit Journal(std::size_t capacity);
  Journal(const Journal&) = delete;
  Journal& operator=(const Journal&) = delete;
  Journal(Journal&&) = delete;
  Journal& operator=(Journal&&) = delete;
  ~Journal() = default;

  // Records a call; returns its sequence number (1, 2, 3 ...). Any thread, many at once: the
  // number is claimed with one atomic step and only the call's own slot is locked while the
  // entry is put in it (an entry a slower recorder would put over a newer one is dropped).
  std::uint64_t Record(CallRecord call);

  // The entries with a sequence number above `after`, oldest first, at most `limit`. Only
  // numbers up to Last() are given, so a reader that goes on after the last number it saw
  // misses none that is still in the ring.
  std::vector<std::shared_ptr<const JournalEntry>> After(std::uint64_t after,
                                                         std::size_t limit) const;

  // The entry `seq`, or null when it was never recorded or has left the ring.
  std::shared_ptr<const JournalEntry> Find(std::uint64_t seq) const;

  // The highest sequence number up to which every call is in place (0 before the first).
  std::uint64_t Last() const { return published_.load(std::memory_order_acquire); }
  std::size_t Capacity() const { return slots_.size(); }
  // Entries in the ring.
  std::size_t Size() const;

 private:
  struct Slot {
    mutable std::mutex mutex;
    std::shared_ptr<const JournalEntry> entry;  // guarded by mutex
  };

  Slot& SlotOf(std::uint64_t seq) const { return slots_[seq % slots_.size()]; }
  // The sequence number of the entry in the slot of `seq`, 0 when empty.
  std::uint64_t SeqInSlot(std::uint64_t seq) const;
  // Moves Last() past every number whose entry is in place (or already replaced by a newer).
  void Publish();

  mutable std::vector<Slot> slots_;
  std::atomic<std::uint64_t> claimed_{0};
  std::atomic<std::uint64_t> published_{0};
};

}  // namespace cardsrv::console
