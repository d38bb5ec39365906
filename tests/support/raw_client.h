// Raw TCP over loopback for the tests: connections that send exactly the bytes a test gives and
// read back exactly what a server sends, a listener that never answers, and a free port. Every
// read is bounded in time.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

#include "base/descriptor.h"

namespace cardsrv::testing {

using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;

// How long a read waits at most where a test gives no time of its own.
inline constexpr milliseconds kReadTimeout{10000};

// A TCP port on which nothing listens at the moment of the call (IPv4 and IPv6 any-address).
int FreePort();

// How ConnectLoopback waits for the handshake.
enum class Handshake {
  kWait,   // a blocking socket, connected when returned
  kStart,  // a non-blocking socket whose handshake may still be running
};

// A socket connected to the loopback address of `family` (127.0.0.1 or ::1) on `port`, or -1
// when the connection was refused.
int ConnectLoopback(int port, int family = AF_INET, Handshake handshake = Handshake::kWait);

bool SendAll(int fd, std::string_view bytes);

// What a peer sent before it closed, and whether it closed (end of stream or reset) before the
// time-out.
struct Received {
  std::string bytes;
  bool closed = false;
};

Received ReceiveUntilClosed(int fd, milliseconds timeout = kReadTimeout);

// Reads until the peer closes or `timeout` passes.
std::string ReceiveAll(int fd, milliseconds timeout = kReadTimeout);

// Reads a byte at a time until `marker` has arrived (nothing after it is taken), the peer
// closes or `timeout` passes.
std::string ReceiveUntil(int fd, std::string_view marker, milliseconds timeout = kReadTimeout);

// Sends `request` on a new loopback connection and returns everything the server sent before
// closing; nothing when the connection was refused.
std::optional<std::string> Exchange(int port, std::string_view request,
                                    milliseconds timeout = kReadTimeout, int family = AF_INET);

// A POST of `body` to `path` with a text/xml body, as a point-of-sale host sends it.
std::string PostRequest(std::string_view path, std::string_view body);

// `reply` with the value of its Date header replaced by "*", so that replies compare byte for
// byte.
std::string MaskDate(const std::string& reply);

// The body of a raw HTTP reply (after the blank line), or the whole text when there is none.
std::string ReplyBody(const std::string& reply);

// One loopback connection, closed on destruction.
class RawClient {
 public:
  explicit RawClient(int port, int family = AF_INET) : descriptor_(ConnectLoopback(port, family)) {}

  bool connected() const { return descriptor_.valid(); }
  int fd() const { return descriptor_.fd(); }

  bool Send(std::string_view bytes) { return SendAll(fd(), bytes); }
  Received ReceiveUntilClosed(milliseconds timeout = kReadTimeout) {
    return testing::ReceiveUntilClosed(fd(), timeout);
  }
  std::string ReceiveUntil(std::string_view marker, milliseconds timeout = kReadTimeout) {
    return testing::ReceiveUntil(fd(), marker, timeout);
  }
  // Makes the close a reset: the peer sees the connection vanish, not end.
  bool ResetOnClose();

 private:
  TDescriptor descriptor_;
};

// A TCP socket listening on the IPv4 any-address that never accepts: it holds a port (`port` 0
// takes a free one), and a client connecting to it gets through the handshake and then waits
// for an answer that never comes.
class SilentListener {
 public:
  explicit SilentListener(int port = 0);

  bool listening() const { return port_ != 0; }
  int port() const { return port_; }

 private:
  TDescriptor descriptor_;
  int port_ = 0;
};

}  // namespace cardsrv::testing
