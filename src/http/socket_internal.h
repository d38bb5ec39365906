// The socket layer: the only code of the engine that touches file descriptors. A descriptor is
// held by the move-only TSocket; TSocketStream is the byte transport over a connected socket.
// Also the thread wrapper that gives each thread an explicit stack size.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "http/stream.h"

namespace cardsrv::http::detail {

// Owns one descriptor and closes it when destroyed.
class TSocket {
 public:
  TSocket() = default;
  explicit TSocket(int fd) : fd_(fd) {}
  ~TSocket() { Close(); }
  TSocket(TSocket&& other) noexcept : fd_(other.fd_) { other.fd_ = -1; }
  TSocket& operator=(TSocket&& other) noexcept;
  TSocket(const TSocket&) = delete;
  TSocket& operator=(const TSocket&) = delete;

  int fd() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  void Close();

 private:
  int fd_ = -1;
};

// Byte transport over a connected socket. Sends never raise SIGPIPE; failures raise
// ESocketError with the errno value.
class TSocketStream final : public TByteStream {
 public:
  explicit TSocketStream(int fd) : fd_(fd) {}
  std::size_t Receive(std::span<char> buf) override;
  void Send(std::string_view first, std::string_view second) override;
  bool WaitReadable(std::chrono::milliseconds timeout) override;
  // Tries the receive first and waits only when nothing is pending.
  std::optional<std::size_t> ReceiveWithin(std::span<char> buf,
                                           std::chrono::milliseconds timeout) override;

 private:
  int fd_;
};

// Shuts down the sending side, reads away whatever the peer already sent (so that closing does
// not reset the connection under a reply the peer has not read yet), and closes.
void Disconnect(TSocket& socket);

// The numeric address of a socket address ("127.0.0.1", "::1").
std::string AddressText(const sockaddr_storage& address);

// True when an IPv6 stream socket can be created.
bool IPv6Supported();

// A joinable thread started with an explicit stack size and a name (at most 15 bytes shown).
class TThread {
 public:
  TThread() = default;
  ~TThread() { Join(); }
  TThread(const TThread&) = delete;
  TThread& operator=(const TThread&) = delete;
  TThread(TThread&&) = delete;
  TThread& operator=(TThread&&) = delete;

  // Raises EHttpError when the thread cannot be created.
  void Start(std::size_t stack_size, const char* name, std::function<void()> body);
  void Join();

 private:
  struct Body {
    std::function<void()> run;
    std::string name;
  };
  static void* Run(void* arg);

  std::unique_ptr<Body> body_;
  unsigned long handle_ = 0;  // pthread_t
  bool joinable_ = false;
};

}  // namespace cardsrv::http::detail
