// POSIX sockets and threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>

#include "http/socket_internal.h"

namespace cardsrv::http::detail {

namespace {

// The numeric address of a socket address ("127.0.0.1", "::1").
std::string AddressText(const sockaddr_storage& address) {
  // Zero-filled, so a family other than IPv4 or IPv6 yields an empty string.
  char text[INET6_ADDRSTRLEN] = {};
  if (address.ss_family == AF_INET) {
    const auto& a = reinterpret_cast<const sockaddr_in&>(address);
    ::inet_ntop(AF_INET, &a.sin_addr, text, sizeof text);
  } else if (address.ss_family == AF_INET6) {
    const auto& a = reinterpret_cast<const sockaddr_in6&>(address);
    ::inet_ntop(AF_INET6, &a.sin6_addr, text, sizeof text);
  }
  return text;
}

// Raised both for an address that does not parse and for a failed bind, with the one message.
[[noreturn]] void ThrowBindError() {
  throw EHttpError("Could not bind socket. Address and port are already in use.");
}

}  // namespace

// TThread keeps the handle as unsigned long; this check makes the conversions in Start and Join
// lossless.
static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is held as unsigned long");

// Blocks until data arrives; 0 means the peer closed its side, which TConnectionIO treats as end
// of input.
std::size_t TSocketStream::Receive(std::span<char> buf) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), 0);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno != EINTR) {
      throw ESocketError(errno);
    }
  }
}

// A non-blocking receive comes first, so queued bytes return without a poll. On EAGAIN it waits up
// to `timeout`, returns nullopt when nothing became readable, and otherwise loops to receive.
std::optional<std::size_t> TSocketStream::ReceiveWithin(std::span<char> buf,
                                                        std::chrono::milliseconds timeout) {
  for (;;) {
    const ssize_t n = ::recv(fd_, buf.data(), buf.size(), MSG_DONTWAIT);
    if (n >= 0) {
      return static_cast<std::size_t>(n);
    }
    if (errno == EINTR) {
      continue;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      throw ESocketError(errno);
    }
    if (!WaitReadable(timeout)) {
      return std::nullopt;
    }
  }
}

// Both pieces go out through one sendmsg, so a collected head and the first body piece leave
// together. Partial sends resume: with pieces of 100 and 50 bytes and 120 sent, the first is
// skipped and the second resumes at its byte 20 with 30 left.
void TSocketStream::Send(std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  iovec* next = iov;
  int count = 2;
  // With both pieces empty the loop below never runs and no call is made.
  while (count > 0 && next->iov_len == 0) {
    ++next;
    --count;
  }
  while (count > 0) {
    msghdr msg{};
    msg.msg_iov = next;
    msg.msg_iovlen = static_cast<std::size_t>(count);
    const ssize_t n = ::sendmsg(fd_, &msg, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      throw ESocketError(errno);
    }
    auto sent = static_cast<std::size_t>(n);
    // A trailing empty piece is also passed over here, so it costs no extra sendmsg.
    while (count > 0 && sent >= next->iov_len) {
      sent -= next->iov_len;
      ++next;
      --count;
    }
    if (count > 0) {
      next->iov_base = static_cast<char*>(next->iov_base) + sent;
      next->iov_len -= sent;
    }
  }
}

// Poll also reports errors and hang-ups, so true means a receive will not block, not that data is
// there.
bool TSocketStream::WaitReadable(std::chrono::milliseconds timeout) {
  pollfd p{fd_, POLLIN, 0};
  for (;;) {
    const int r = ::poll(&p, 1, static_cast<int>(timeout.count()));
    if (r >= 0) {
      return r > 0;
    }
    if (errno != EINTR) {
      throw ESocketError(errno);
    }
  }
}

TSocket BindStreamSocket(bool ipv6, const std::string& address_text, std::uint16_t port,
                         std::uint16_t& bound_port) {
  const int family = ipv6 ? AF_INET6 : AF_INET;
  // Non-blocking, so Accept returns at once with EAGAIN when nothing is pending instead of
  // stalling its thread.
  TSocket socket(::socket(family, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (!socket.valid()) {
    throw ESocketError(errno);
  }
  // Address reuse lets a restarted server bind its port while connections of the previous
  // run wait out TIME_WAIT; it never lets two sockets listen on one port.
  const int on = 1;
  if (::setsockopt(socket.fd(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on) != 0) {
    throw ESocketError(errno);
  }
  sockaddr_storage address{};
  socklen_t address_len = 0;
  if (ipv6) {
    // IPv6-only lets an IPv4 and an IPv6 socket share one port.
    if (::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      throw ESocketError(errno);
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    // inet_pton returns 1 only for a numeric address of the family; a host name fails.
    if (!address_text.empty() && ::inet_pton(AF_INET6, address_text.c_str(), &a.sin6_addr) != 1) {
      ThrowBindError();
    }
    address_len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!address_text.empty() && ::inet_pton(AF_INET, address_text.c_str(), &a.sin_addr) != 1) {
      ThrowBindError();
    }
    address_len = sizeof a;
  }
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), address_len) != 0) {
    ThrowBindError();
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  // Reads the port back, since a requested port of 0 is chosen by the system at bind.
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    throw ESocketError(errno);
  }
  bound_port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return socket;
}

void Listen(const TSocket& socket, int queue) {
  if (::listen(socket.fd(), queue) != 0) {
    throw ESocketError(errno);
  }
}

// The accepted socket is not non-blocking, so Receive on it blocks. On failure `peer` is left as
// it was.
TSocket Accept(const TSocket& listener, std::string& peer, int& error) {
  sockaddr_storage address{};
  socklen_t address_len = sizeof address;
  TSocket accepted(
      ::accept4(listener.fd(), reinterpret_cast<sockaddr*>(&address), &address_len, SOCK_CLOEXEC));
  if (!accepted.valid()) {
    error = errno;
    return accepted;
  }
  error = 0;
  peer = AddressText(address);
  return accepted;
}

void WaitForConnection(const TSocket& listener, std::chrono::milliseconds timeout) {
  pollfd p{listener.fd(), POLLIN, 0};
  ::poll(&p, 1, static_cast<int>(timeout.count()));
}

void ShutdownReceiving(int fd) {
  ::shutdown(fd, SHUT_RD);
}

void ShutdownBoth(int fd) {
  ::shutdown(fd, SHUT_RDWR);
}

// Reads away at most 16 times 4096 bytes without blocking, stopping at the first read that finds
// nothing, fails or sees end of input.
void Disconnect(TSocket& socket) {
  if (!socket.valid()) {
    return;
  }
  ::shutdown(socket.fd(), SHUT_WR);
  char sink[4096];
  for (int i = 0; i < 16; ++i) {
    const ssize_t n = ::recv(socket.fd(), sink, sizeof sink, MSG_DONTWAIT);
    if (n <= 0) {
      break;
    }
  }
  socket.Close();
}

bool IPv6Supported() {
  TSocket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid();
}

// The Body is owned here and reached by the new thread through a raw pointer, so it must live
// until Join has waited. The stack is never below PTHREAD_STACK_MIN.
void TThread::Start(std::size_t stack_size, const char* name, std::function<void()> body) {
  // pthread_setname_np allows 15 bytes; the thread names itself (one system call, where naming
  // another thread goes through /proc).
  body_ = std::make_unique<Body>(Body{std::move(body), std::string(name).substr(0, 15)});
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, std::max<std::size_t>(stack_size, PTHREAD_STACK_MIN));
  pthread_t handle;
  const int rc = ::pthread_create(&handle, &attr, &TThread::Run, body_.get());
  pthread_attr_destroy(&attr);
  if (rc != 0) {
    body_.reset();
    throw EHttpError(std::string("Could not create thread: ") + strerrordesc_np(rc));
  }
  handle_ = handle;
  joinable_ = true;
}

// Does nothing when never started or already joined, so the destructor may run after an explicit
// Join.
void TThread::Join() {
  if (!joinable_) {
    return;
  }
  ::pthread_join(static_cast<pthread_t>(handle_), nullptr);
  joinable_ = false;
  body_.reset();
}

void* TThread::Run(void* arg) {
  const Body& body = *static_cast<const Body*>(arg);
  ::pthread_setname_np(::pthread_self(), body.name.c_str());
  body.run();
  return nullptr;
}

}  // namespace cardsrv::http::detail
