#include "console/journal.h"

#include <algorithm>

namespace cardsrv::console {

Journal::Journal(std::size_t capacity) : slots_(std::max<std::size_t>(capacity, 1)) {}

std::uint64_t Journal::Record(CallRecord call) {
  const std::uint64_t seq = claimed_.fetch_add(1, std::memory_order_relaxed) + 1;
  std::shared_ptr<const JournalEntry> entry =
      std::make_shared<JournalEntry>(JournalEntry{seq, std::move(call)});
  {
    Slot& slot = SlotOf(seq);
    std::lock_guard lock(slot.mutex);
    // The ring went round while this recorder was slow: a newer call holds the slot already.
    if (!slot.entry || slot.entry->seq < seq) {
      slot.entry.swap(entry);
    }
  }
  // The call this one pushed out (or this one, when it came too late) is freed here, outside
  // the slot's lock.
  entry.reset();
  Publish();
  return seq;
}

std::uint64_t Journal::SeqInSlot(std::uint64_t seq) const {
  const Slot& slot = SlotOf(seq);
  std::lock_guard lock(slot.mutex);
  return slot.entry ? slot.entry->seq : 0;
}

void Journal::Publish() {
  std::uint64_t last = published_.load(std::memory_order_acquire);
  // Each step publishes the next number once its entry, or a newer one in the same slot, is
  // in place. A recorder that finds the next one missing leaves it to that one's recorder.
  while (last < claimed_.load(std::memory_order_acquire) && SeqInSlot(last + 1) >= last + 1) {
    if (published_.compare_exchange_weak(last, last + 1, std::memory_order_acq_rel)) {
      ++last;
    }
  }
}

std::vector<std::shared_ptr<const JournalEntry>> Journal::After(std::uint64_t after,
                                                                std::size_t limit) const {
  std::vector<std::shared_ptr<const JournalEntry>> entries;
  const std::uint64_t last = Last();
  const std::uint64_t oldest = last > slots_.size() ? last - slots_.size() + 1 : 1;
  for (std::uint64_t seq = std::max(after + 1, oldest); seq <= last && entries.size() < limit;
       ++seq) {
    if (auto entry = Find(seq)) {
      entries.push_back(std::move(entry));
    }
  }
  return entries;
}

std::shared_ptr<const JournalEntry> Journal::Find(std::uint64_t seq) const {
  if (seq == 0 || seq > Last()) {
    return nullptr;
  }
  const Slot& slot = SlotOf(seq);
  std::lock_guard lock(slot.mutex);
  return slot.entry && slot.entry->seq == seq ? slot.entry : nullptr;
}

std::size_t Journal::Size() const {
  return static_cast<std::size_t>(std::min<std::uint64_t>(Last(), slots_.size()));
}

}  // namespace cardsrv::console
