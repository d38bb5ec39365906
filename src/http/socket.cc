// POSIX sockets and threads.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>

#include "http/socket_internal.h"

namespace cardsrv::http::detail {

static_assert(sizeof(pthread_t) == sizeof(unsigned long), "pthread_t is held as unsigned long");

TSocket& TSocket::operator=(TSocket&& other) noexcept {
  if (this != &other) {
    Close();
    fd_ = other.fd_;
    other.fd_ = -1;
  }
  return *this;
}

void TSocket::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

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

void TSocketStream::Send(std::string_view first, std::string_view second) {
  iovec iov[2] = {{const_cast<char*>(first.data()), first.size()},
                  {const_cast<char*>(second.data()), second.size()}};
  iovec* next = iov;
  int count = 2;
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

std::string AddressText(const sockaddr_storage& address) {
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

bool IPv6Supported() {
  TSocket probe(::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0));
  return probe.valid();
}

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
