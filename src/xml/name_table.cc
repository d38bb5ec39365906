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

}  // namespace

TXmlNameTable::TXmlNameTable() {
  heads_.fill(-1);
  for (std::string_view name : kPresetNames) {
    AppendLocked(name, Hash(name));
  }
}

TXmlNameTable::TXmlNameTable(std::span<const std::string> names) {
  heads_.fill(-1);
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
  for (int32_t id = heads_[hash % kBucketCount]; id >= 0; id = next_[id]) {
    if (hashes_[id] == hash && names_[id] == name) {
      return id;
    }
  }
  return -1;
}

int TXmlNameTable::AppendLocked(std::string_view name, uint32_t hash) {
  const auto id = static_cast<int32_t>(names_.size());
  names_.emplace_back(name);
  hashes_.push_back(hash);
  int32_t& head = heads_[hash % kBucketCount];
  next_.push_back(head);
  head = id;
  return id;
}

int TXmlNameTable::Add(std::string_view name) {
  const uint32_t hash = Hash(name);
  std::lock_guard lock(mutex_);
  const int id = FindLocked(name, hash);
  return id >= 0 ? id : AppendLocked(name, hash);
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
  if (id < 0 || static_cast<size_t>(id) >= names_.size()) {
    throw std::out_of_range("name id out of range");
  }
  return names_[static_cast<size_t>(id)];
}

int TXmlNameTable::Count() const {
  std::lock_guard lock(mutex_);
  return static_cast<int>(names_.size());
}

}  // namespace cardsrv::xml
