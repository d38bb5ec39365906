#include "base/activity_log.h"

#include <bit>

namespace cardsrv {
namespace {

// A slot keeps the buffer of its last line for the next one, unless the line was long (the
// start-up lines with a path); so that a full queue of short lines costs no allocation.
constexpr std::size_t kKeptSlotCapacity = 256;

}  // namespace

void MemoryActivityLog::AddLogLine(std::string_view line) {
  const std::lock_guard lock(mutex_);
  lines_.emplace_back(line);
}

std::vector<std::string> MemoryActivityLog::Lines() const {
  const std::lock_guard lock(mutex_);
  return lines_;
}

LogLineQueue::LogLineQueue(std::size_t capacity)
    : slots_(std::bit_ceil(std::max<std::size_t>(capacity, 2))), mask_(slots_.size() - 1) {
  for (std::size_t i = 0; i < slots_.size(); ++i) {
    slots_[i].sequence.store(i, std::memory_order_relaxed);
  }
}

bool LogLineQueue::Push(std::string_view line) {
  std::uint64_t position = enqueue_position_.load(std::memory_order_relaxed);
  Slot* slot = nullptr;
  for (;;) {
    slot = &slots_[position & mask_];
    const std::uint64_t sequence = slot->sequence.load(std::memory_order_acquire);
    const auto lead = static_cast<std::int64_t>(sequence - position);
    if (lead == 0) {
      if (enqueue_position_.compare_exchange_weak(position, position + 1,
                                                  std::memory_order_relaxed)) {
        break;
      }
    } else if (lead < 0) {
      // The slot still holds a line from one lap ago: the queue is full.
      dropped_.fetch_add(1, std::memory_order_seq_cst);
      dropped_total_.fetch_add(1, std::memory_order_relaxed);
      return ReaderWantsWaking();
    } else {
      position = enqueue_position_.load(std::memory_order_relaxed);
    }
  }
  slot->text.assign(line);
  slot->sequence.store(position + 1, std::memory_order_seq_cst);
  return ReaderWantsWaking();
}

bool LogLineQueue::ReaderWantsWaking() {
  // The line (or drop) was stored sequentially consistent, as PrepareToSleep stores the
  // reader's sleep before it looks at the queue: so either this push sees the reader asleep,
  // or the reader sees this push's line before it sleeps.
  return reader_asleep_.load(std::memory_order_seq_cst) &&
         reader_asleep_.exchange(false, std::memory_order_seq_cst);
}

std::size_t LogLineQueue::TakeAll(std::string& out) {
  std::size_t taken = 0;
  for (;;) {
    Slot& slot = slots_[dequeue_position_ & mask_];
    // A slot claimed but not yet filled stops the batch, so that order is kept.
    if (slot.sequence.load(std::memory_order_acquire) != dequeue_position_ + 1) {
      break;
    }
    out.append(slot.text);
    out.push_back('\n');
    if (slot.text.capacity() > kKeptSlotCapacity) {
      std::string().swap(slot.text);
    }
    slot.sequence.store(dequeue_position_ + mask_ + 1, std::memory_order_release);
    ++dequeue_position_;
    ++taken;
  }
  if (const std::uint64_t dropped = dropped_.exchange(0, std::memory_order_relaxed); dropped > 0) {
    out += DroppedLine(dropped);
    out.push_back('\n');
  }
  return taken;
}

bool LogLineQueue::HasWork() const {
  const Slot& slot = slots_[dequeue_position_ & mask_];
  return slot.sequence.load(std::memory_order_seq_cst) == dequeue_position_ + 1 ||
         dropped_.load(std::memory_order_seq_cst) > 0;
}

bool LogLineQueue::PrepareToSleep() {
  reader_asleep_.store(true, std::memory_order_seq_cst);
  if (!HasWork()) {
    return true;
  }
  // A push may have claimed the wake-up meanwhile; that costs one needless wake, no more.
  reader_asleep_.store(false, std::memory_order_relaxed);
  return false;
}

std::string LogLineQueue::DroppedLine(std::uint64_t count) {
  return std::to_string(count) + " log lines dropped";
}

}  // namespace cardsrv
