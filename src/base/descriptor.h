// The one owner of a file descriptor in the system: move-only, closes what it holds when
// destroyed or given another descriptor.
#pragma once

#include <utility>

namespace cardsrv {

class TDescriptor {
 public:
  TDescriptor() = default;
  explicit TDescriptor(int fd) : fd_(fd) {}
  ~TDescriptor() { Close(); }
  TDescriptor(TDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
  TDescriptor& operator=(TDescriptor&& other) noexcept {
    if (this != &other) {
      Close();
      fd_ = std::exchange(other.fd_, -1);
    }
    return *this;
  }
  TDescriptor(const TDescriptor&) = delete;
  TDescriptor& operator=(const TDescriptor&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Closes the descriptor now; a later Close does nothing.
  void Close();

 private:
  int fd_ = -1;
};

}  // namespace cardsrv
