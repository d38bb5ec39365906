/*
 * Maps XML names to small integer ids and back, using an open-addressing hash table of int32 slots
 * probed linearly, with entries indexed by id. Ids are handed out in order of first appearance.
 * Name text is copied into chunks of at least 1024 bytes that never move, so the views held in
 * entries stay valid when the entry or slot arrays are replaced. Public methods take the mutex and
 * call the Locked helpers, which expect it to be held already.
 */
#include <algorithm>
#include <array>
#include <cstring>
#include <stdexcept>

#include "base/ascii.h"
#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

constexpr std::string_view kPresetNames[] = {"#text", "#cdata-section", "#comment", "#document",
                                             "xml"};

constexpr size_t kChunkSize = 1024;

}  // namespace

TXmlNameTable::TXmlNameTable() {
  // Every new table starts the same, so its first slots are worked out once.
  struct Presets {
    std::array<Entry, std::size(kPresetNames)> entries;
    std::array<int32_t, kFirstSlots> slots;
  };
  // Built once, on first use; preset names point to string literals, so they need no chunk.
  static const Presets presets = [] {
    Presets p{};
    p.slots.fill(-1);
    for (size_t id = 0; id < std::size(kPresetNames); ++id) {
      const uint32_t hash = Hash(kPresetNames[id]);
      p.entries[id] = Entry{kPresetNames[id], hash};
      size_t slot = hash & (kFirstSlots - 1);
      while (p.slots[slot] >= 0) {
        slot = (slot + 1) & (kFirstSlots - 1);
      }
      p.slots[slot] = static_cast<int32_t>(id);
    }
    return p;
  }();
  std::copy(presets.entries.begin(), presets.entries.end(), first_entries_);
  std::copy(presets.slots.begin(), presets.slots.end(), first_slots_);
  count_ = presets.entries.size();
}

// A list-built table has no presets: ids follow the list, so a name's id is its index, and a
// repeated name gets a fresh id.
TXmlNameTable::TXmlNameTable(std::span<const std::string> names) {
  std::fill(std::begin(first_slots_), std::end(first_slots_), -1);
  for (const std::string& name : names) {
    AppendLocked(name, Hash(name));
  }
}

// Multiplies by 33 and adds each byte, wrapping at 32 bits: "ab" gives 97, then 97 * 33 + 98 =
// 3299.
uint32_t TXmlNameTable::Hash(std::string_view name) {
  uint32_t h = 0;
  for (char c : name) {
    h = h * 33 + static_cast<unsigned char>(c);
  }
  return h;
}

int TXmlNameTable::FindLocked(std::string_view name, uint32_t hash) const {
  const size_t mask = slot_count_ - 1;
  // The probe ends at the first empty slot; appends grow the slots before names would fill more
  // than half of them, so an empty slot is there to stop it.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const int32_t id = slots_[i];
    if (id < 0) {
      return -1;
    }
    const Entry& entry = entries_[id];
    if (entry.hash == hash && entry.name == name) {
      return id;
    }
  }
}

int TXmlNameTable::AddLocked(std::string_view name, uint32_t hash) {
  const int id = FindLocked(name, hash);
  return id >= 0 ? id : AppendLocked(name, hash);
}

int TXmlNameTable::AppendLocked(std::string_view name, uint32_t hash) {
  if (!name.empty()) {
    // A name that does not fit in the current chunk starts a new chunk of at least 1024 bytes, and
    // the rest of the old chunk is left unused.
    if (name.size() > chunk_left_) {
      const size_t size = std::max(kChunkSize, name.size());
      chunks_.push_back(std::make_unique_for_overwrite<char[]>(size));
      chunk_free_ = chunks_.back().get();
      chunk_left_ = size;
    }
    std::memcpy(chunk_free_, name.data(), name.size());
    name = std::string_view(chunk_free_, name.size());
    chunk_free_ += name.size();
    chunk_left_ -= name.size();
  }
  // Entries hold views into the chunks, so copying them to the doubled array keeps their names
  // valid.
  if (count_ == capacity_) {
    auto grown = std::make_unique_for_overwrite<Entry[]>(capacity_ * 2);
    std::copy(entries_, entries_ + count_, grown.get());
    more_entries_ = std::move(grown);
    entries_ = more_entries_.get();
    capacity_ *= 2;
  }
  const auto id = static_cast<int32_t>(count_);
  entries_[count_++] = Entry{name, hash};
  // Once names would fill more than half the slots, Grow places every id, the new one included, so
  // Place is skipped; with 16 slots the 9th name triggers it.
  if (count_ * 2 > slot_count_) {
    Grow();
    return id;
  }
  Place(id);
  return id;
}

// Puts `id` in its slot. A repeated name (possible only in a table built from a list) takes
// over the slot of the earlier one, so Find returns the latest id.
void TXmlNameTable::Place(int32_t id) {
  const Entry& entry = entries_[id];
  const size_t mask = slot_count_ - 1;
  for (size_t i = entry.hash & mask;; i = (i + 1) & mask) {
    int32_t& slot = slots_[i];
    if (slot < 0 || (entries_[slot].hash == entry.hash && entries_[slot].name == entry.name)) {
      slot = id;
      return;
    }
  }
}

// Doubles the slots and places every id again, in id order so later repeats win.
void TXmlNameTable::Grow() {
  auto grown = std::make_unique_for_overwrite<int32_t[]>(slot_count_ * 2);
  more_slots_ = std::move(grown);
  slots_ = more_slots_.get();
  slot_count_ *= 2;
  std::fill(slots_, slots_ + slot_count_, -1);
  for (size_t id = 0; id < count_; ++id) {
    Place(static_cast<int32_t>(id));
  }
}

int TXmlNameTable::Add(std::string_view name) {
  const uint32_t hash = Hash(name);
  std::lock_guard lock(mutex_);
  return AddLocked(name, hash);
}

int TXmlNameTable::Find(std::string_view name) const {
  const uint32_t hash = Hash(name);
  std::lock_guard lock(mutex_);
  return FindLocked(name, hash);
}

int TXmlNameTable::FindByRuleLocked(std::string_view name, uint32_t hash) const {
  if (int id = FindLocked(name, hash); id >= 0) {
    return id;
  }
  if (!name.empty()) {
    const char first = name.front();
    // Only the first character's case is flipped: "Item" falls back to "item" and "item" to
    // "Item". If flipping leaves the character unchanged, nothing is found.
    const char varied =
        first >= 'A' && first <= 'Z' ? ascii::ToLower(first) : ascii::ToUpper(first);
    if (varied != first) {
      std::string other(name);
      other.front() = varied;
      return FindLocked(other, Hash(other));
    }
  }
  return -1;
}

// Unlike Add, this reuses an existing name that differs only in the case of its first character
// instead of giving it a new id.
int TXmlNameTable::LookUp(std::string_view name) {
  const uint32_t hash = Hash(name);
  std::lock_guard lock(mutex_);
  if (int id = FindByRuleLocked(name, hash); id >= 0) {
    return id;
  }
  return AppendLocked(name, hash);
}

int TXmlNameTable::FindByRule(std::string_view name) const {
  const uint32_t hash = Hash(name);
  std::lock_guard lock(mutex_);
  return FindByRuleLocked(name, hash);
}

std::string_view TXmlNameTable::Name(int id) const {
  std::lock_guard lock(mutex_);
  if (id < 0 || static_cast<size_t>(id) >= count_) {
    throw std::out_of_range("name id out of range");
  }
  return entries_[id].name;
}

int TXmlNameTable::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(count_);
}

}  // namespace cardsrv::xml
