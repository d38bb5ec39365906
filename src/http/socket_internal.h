// The socket layer: the only code of the engine that makes socket calls. A descriptor is held by
// the move-only TSocket; TSocketStream is the byte transport over a connected socket; binding,
// listening, accepting and shutting down are the functions below. Also the thread wrapper that
// gives each thread an explicit stack size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/descriptor.h"
#include "http/stream.h"

namespace cardsrv::http::detail {

// A socket is held by the system's descriptor owner.
using TSocket = TDescriptor;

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

// A bound, not yet listening, non-blocking stream socket on `address` (empty: every address)
// and `port` (0: one the system picks); IPv6 sockets are IPv6 only, so that an IPv4 socket can
// share the port. Returns the socket and sets `bound_port` to the port actually bound. Raises
// EHttpError when the address is no numeric address of the family or cannot be bound,
// ESocketError on any other failure.
TSocket BindStreamSocket(bool ipv6, const std::string& address, std::uint16_t port,
                         std::uint16_t& bound_port);

// Makes a bound socket listen with a queue of `queue` pending connections; raises ESocketError.
void Listen(const TSocket& socket, int queue);

// Takes one pending connection off a non-blocking listening socket and sets `peer` to its
// numeric address. An invalid socket and the errno value in `error` when none could be taken.
TSocket Accept(const TSocket& listener, std::string& peer, int& error);

// Waits until a listening socket has a pending connection, or at most `timeout`.
void WaitForConnection(const TSocket& listener, std::chrono::milliseconds timeout);

// Shuts a socket down for receiving only, or for both directions; a failure is ignored.
void ShutdownReceiving(int fd);
void ShutdownBoth(int fd);

// Shuts down the sending side, reads away whatever the peer already sent (so that closing does
// not reset the connection under a reply the peer has not read yet), and closes.
void Disconnect(TSocket& socket);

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
