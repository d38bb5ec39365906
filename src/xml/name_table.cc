#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "xml/xml.h"

namespace cardsrv::xml {
namespace {

constexpr std::string_view kPresetNames[] = {"#text", "#cdata-section", "#comment", "#document",
                                             "xml"};

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}
constexpr char AsciiUpper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}

constexpr size_t kFirstSlots = 32;
constexpr size_t kChunkSize = 1024;

}  // namespace

TXmlNameTable::TXmlNameTable() : slots_(kFirstSlots, -1) {
  entries_.reserve(kFirstSlots / 2);  // as many as fit before the slots grow
  for (std::string_view name : kPresetNames) {
    AppendLocked(name, Hash(name), false);  // static text: nothing to copy
  }
}

TXmlNameTable::TXmlNameTable(std::span<const std::string> names) : slots_(kFirstSlots, -1) {
  entries_.reserve(names.size());
  for (const std::string& name : names) {
    AppendLocked(name, Hash(name));
  }
}

uint32_t TXmlNameTable::Hash(std::string_view name) {
  uint32_t h = 0;
  for (char c : name) {
    h = h * 33 + static_cast<unsigned char>(c);
  }
  return h;
}

int TXmlNameTable::FindLocked(std::string_view name, uint32_t hash) const {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const int32_t id = slots_[i];
    if (id < 0) {
      return -1;
    }
    const Entry& entry = entries_[static_cast<size_t>(id)];
    if (entry.hash == hash && entry.name == name) {
      return id;
    }
  }
}

int TXmlNameTable::AddLocked(std::string_view name) {
  const uint32_t hash = Hash(name);
  const int id = FindLocked(name, hash);
  return id >= 0 ? id : AppendLocked(name, hash);
}

int TXmlNameTable::AppendLocked(std::string_view name, uint32_t hash, bool copy) {
  if (copy && !name.empty()) {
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
  const auto id = static_cast<int32_t>(entries_.size());
  entries_.push_back(Entry{name, hash});
  if (entries_.size() * 2 > slots_.size()) {
    Grow();
    return id;
  }
  // A repeated name (possible only in a table built from a list) takes over the slot, so Find
  // returns the latest id.
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    int32_t& slot = slots_[i];
    if (slot < 0 || (entries_[static_cast<size_t>(slot)].hash == hash &&
                     entries_[static_cast<size_t>(slot)].name == name)) {
      slot = id;
      return id;
    }
  }
}

// Doubles the slots and places every id again, in id order so later repeats win.
void TXmlNameTable::Grow() {
  slots_.assign(slots_.size() * 2, -1);
  const size_t mask = slots_.size() - 1;
  for (size_t id = 0; id < entries_.size(); ++id) {
    const Entry& entry = entries_[id];
    for (size_t i = entry.hash & mask;; i = (i + 1) & mask) {
      int32_t& slot = slots_[i];
      if (slot < 0 || (entries_[static_cast<size_t>(slot)].hash == entry.hash &&
                       entries_[static_cast<size_t>(slot)].name == entry.name)) {
        slot = static_cast<int32_t>(id);
        break;
      }
    }
  }
}

int TXmlNameTable::Add(std::string_view name) {
  std::lock_guard lock(mutex_);
  return AddLocked(name);
}

int TXmlNameTable::Find(std::string_view name) const {
  const uint32_t hash = Hash(name);
  std::lock_guard lock(mutex_);
  return FindLocked(name, hash);
}

int TXmlNameTable::LookUp(std::string_view name) {
  const uint32_t hash = Hash(name);
  std::lock_guard lock(mutex_);
  if (int id = FindLocked(name, hash); id >= 0) {
    return id;
  }
  if (!name.empty()) {
    const char first = name.front();
    const char varied = first >= 'A' && first <= 'Z' ? AsciiLower(first) : AsciiUpper(first);
    if (varied != first) {
      std::string other(name);
      other.front() = varied;
      if (int id = FindLocked(other, Hash(other)); id >= 0) {
        return id;
      }
    }
  }
  return AppendLocked(name, hash);
}

std::string_view TXmlNameTable::Name(int id) const {
  std::lock_guard lock(mutex_);
  if (id < 0 || static_cast<size_t>(id) >= entries_.size()) {
    throw std::out_of_range("name id out of range");
  }
  return entries_[static_cast<size_t>(id)].name;
}

int TXmlNameTable::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(entries_.size());
}

}  // namespace cardsrv::xml
