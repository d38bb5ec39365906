/*
 * Raw socket helpers for the tests. ConnectLoopback opens loopback connections, SendAll writes to
 * them, and ReceiveUntilClosed or ReceiveUntil reads from them. Each read is bounded by one
 * deadline set at its start and checked through poll before every recv. Exchange runs one request
 * on a new RawClient, while PostRequest, MaskDate and ReplyBody build and trim the HTTP text
 * around it. FreePort and SilentListener both bind to port 0 and read the kernel's choice back
 * with getsockname.
 */
#include "support/raw_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <regex>
#include <stdexcept>

namespace cardsrv::testing {
namespace {

// The time left until `deadline` in whole milliseconds, at least 0.
int MillisecondsLeft(Clock::time_point deadline) {
  // duration_cast truncates toward zero, so 0.9 ms left counts as 0 and the deadline as passed.
  const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now()).count();
  return left > 0 ? static_cast<int>(left) : 0;
}

// Waits until `fd` has something to read (or has closed); false when `deadline` passed first.
bool Readable(int fd, Clock::time_point deadline) {
  const int left = MillisecondsLeft(deadline);
  pollfd p{fd, POLLIN, 0};
  // With no time left poll is not called at all; a hang-up also makes poll report the descriptor,
  // so the following recv sees the close.
  return left > 0 && ::poll(&p, 1, left) > 0;
}

}  // namespace

int FreePort() {
  const TDescriptor socket(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  sockaddr_in6 address{};
  address.sin6_family = AF_INET6;
  address.sin6_addr = in6addr_any;
  socklen_t length = sizeof address;
  // Any of the three steps failing throws; sin6_port was left zero, so bind lets the kernel pick
  // the port that getsockname then reads back.
  if (!socket.valid() ||
      ::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) != 0 ||
      ::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&address), &length) != 0) {
    throw std::runtime_error("no free port");
  }
  return ntohs(address.sin6_port);
}

int ConnectLoopback(int port, int family, Handshake handshake) {
  const int type =
      SOCK_STREAM | SOCK_CLOEXEC | (handshake == Handshake::kStart ? SOCK_NONBLOCK : 0);
  const int fd = ::socket(family, type, 0);
  if (fd < 0) {
    return -1;
  }
  sockaddr_storage address{};
  socklen_t length = 0;
  // Any family other than AF_INET6 is treated as IPv4.
  if (family == AF_INET6) {
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(static_cast<std::uint16_t>(port));
    a.sin6_addr = in6addr_loopback;
    length = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    length = sizeof a;
  }
  // EINPROGRESS is accepted only for kStart; every other failure closes the socket and returns -1.
  if (::connect(fd, reinterpret_cast<sockaddr*>(&address), length) != 0 &&
      !(handshake == Handshake::kStart && errno == EINPROGRESS)) {
    // errno is saved first because close may overwrite it.
    const int error = errno;
    ::close(fd);
    errno = error;  // for the caller's message
    return -1;
  }
  return fd;
}

bool SendAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    // MSG_NOSIGNAL turns a send to a closed peer into an error return instead of SIGPIPE; partial
    // sends loop on the remaining bytes.
    const ssize_t n = ::send(fd, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    // A zero return is treated like an error, so the loop cannot spin without progress.
    if (n <= 0) {
      return false;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

Received ReceiveUntilClosed(int fd, milliseconds timeout) {
  Received got;
  // One deadline for the whole read, so a peer trickling bytes cannot extend it.
  const auto deadline = Clock::now() + timeout;
  char buffer[16384];
  while (Readable(fd, deadline)) {
    const ssize_t n = ::recv(fd, buffer, sizeof buffer, 0);
    if (n <= 0) {
      // Only end of stream or a reset counts as closed; another recv error, or the deadline
      // passing in the loop condition, leaves closed false.
      got.closed = n == 0 || errno == ECONNRESET;
      break;
    }
    got.bytes.append(buffer, static_cast<std::size_t>(n));
  }
  return got;
}

std::string ReceiveAll(int fd, milliseconds timeout) {
  return ReceiveUntilClosed(fd, timeout).bytes;
}

std::string ReceiveUntil(int fd, std::string_view marker, milliseconds timeout) {
  std::string bytes;
  const auto deadline = Clock::now() + timeout;
  char c = 0;
  // ends_with is checked before each one-byte recv, so nothing after the marker is consumed; an
  // empty marker returns at once with no bytes read.
  while (!bytes.ends_with(marker) && Readable(fd, deadline) && ::recv(fd, &c, 1, 0) == 1) {
    bytes += c;
  }
  return bytes;
}

std::optional<std::string> Exchange(int port, std::string_view request, milliseconds timeout,
                                    int family) {
  // RawClient connects with the default Handshake::kWait, so a refused connection shows here as
  // not connected.
  RawClient client(port, family);
  if (!client.connected()) {
    return std::nullopt;
  }
  client.Send(request);
  // The bytes are returned whether or not the server closed before the timeout.
  return client.ReceiveUntilClosed(timeout).bytes;
}

std::string PostRequest(std::string_view path, std::string_view body) {
  std::string request = "POST ";
  request.append(path).append(" HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n");
  // Content-Length is the body's byte count, e.g. 15 for "this is not XML".
  request.append("Content-Length: ").append(std::to_string(body.size())).append("\r\n\r\n");
  request.append(body);
  return request;
}

std::string MaskDate(const std::string& reply) {
  // Static so the pattern is compiled once; it matches only a fixed-width day, date, 24-hour time
  // and GMT ending in CRLF, which the replacement keeps.
  static const std::regex kDate(
      "Date: [A-Z][a-z]{2}, \\d{2} [A-Z][a-z]{2} \\d{4} \\d{2}:\\d{2}:\\d{2} GMT\r\n");
  return std::regex_replace(reply, kDate, "Date: *\r\n");
}

std::string ReplyBody(const std::string& reply) {
  const std::size_t at = reply.find("\r\n\r\n");
  // at + 4 skips the four bytes of the blank line itself.
  return at == std::string::npos ? reply : reply.substr(at + 4);
}

bool RawClient::ResetOnClose() {
  // l_onoff 1 with l_linger 0 makes close discard unsent data and send a reset instead of a normal
  // end of stream.
  const linger reset{1, 0};
  return ::setsockopt(fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset) == 0;
}

SilentListener::SilentListener(int port)
    : descriptor_(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0)) {
  // The zeroed sin_addr is INADDR_ANY, and a zero port lets the kernel choose one.
  sockaddr_in address{};
  address.sin_family = AF_INET;
  address.sin_port = htons(static_cast<std::uint16_t>(port));
  socklen_t length = sizeof address;
  // port_ is set only when every step succeeds, so listening() reports any failure; the backlog of
  // 8 lets completed handshakes queue although accept is never called.
  if (descriptor_.valid() &&
      ::bind(descriptor_.fd(), reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
      ::listen(descriptor_.fd(), 8) == 0 &&
      ::getsockname(descriptor_.fd(), reinterpret_cast<sockaddr*>(&address), &length) == 0) {
    port_ = ntohs(address.sin_port);
  }
}

}  // namespace cardsrv::testing
