// A bounded reader of card command and reply blocks, over the little-endian loads of base/.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/little_endian.h"
#include "cards/errors.h"

namespace cardsrv::cards::detail {

using cardsrv::AppendLE;
using cardsrv::LoadLE;
using cardsrv::StoreLE;

// Reads a block front to back; every read demands its full width and throws StreamReadError
// when the block ends first. Views returned by Read point into the block.
class BlockReader {
 public:
  explicit BlockReader(std::string_view block, std::size_t position = 0)
      : block_(block), position_(position <= block.size() ? position : block.size()) {}

  std::string_view Read(std::size_t count) {
    if (count > block_.size() - position_) {
      throw StreamReadError();
    }
    const std::string_view bytes = block_.substr(position_, count);
    position_ += count;
    return bytes;
  }

  template <typename T>
  T ReadLE() {
    return LoadLE<T>(Read(sizeof(T)).data());
  }

  std::size_t position() const { return position_; }
  bool AtEnd() const { return position_ == block_.size(); }

 private:
  std::string_view block_;
  std::size_t position_;
};

}  // namespace cardsrv::cards::detail
