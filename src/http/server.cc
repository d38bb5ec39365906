// The server object: bindings, listener threads and the connection threads.
//
// Each listener takes a connection thread before it waits for a connection, so an accepted
// connection starts at once. A connection thread that has ended its connection parks itself
// in the scheduler's cache and is handed the next connection, which saves creating a thread
// per connection; every live connection still has a thread of its own and there is no cap on
// connections. A few spare threads are kept parked ahead of connections by a thread of the
// scheduler's own, which creates them while the listener accepts, so a burst of connections is
// not held up by thread creation (the listener creates one itself only when none is parked).
// Only the hand-off takes the scheduler's lock: a listener takes a parked thread, a thread
// parks itself.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "http/http.h"
#include "http/socket_internal.h"
#include "http/stream.h"

namespace cardsrv::http {

using detail::TSocket;
using detail::TThread;

namespace {

constexpr std::chrono::milliseconds kAcceptPoll{250};
// With every descriptor in use, the listener waits for a connection to end (which frees one)
// before it accepts again, but no longer than this: descriptors freed elsewhere in the
// process are noticed too.
constexpr std::chrono::milliseconds kDescriptorWait{100};
// How long a stopping server lets replies that have started go on being written, and how
// often it looks whether they are done.
constexpr std::chrono::milliseconds kReplyGrace{5000};
constexpr std::chrono::milliseconds kReplyGracePoll{10};

// Sanitizer builds need several times the stack for the same frames.
std::size_t EffectiveStackSize(std::size_t requested) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  return requested * 4;
#else
  return requested;
#endif
}

// What the threads of one activation read; constant while the server is active.
struct TServerConfig {
  THttpServerSettings settings;
  THttpCommandEvent on_command_get;
  THttpConnectEvent on_connect;
};

struct TTask {
  TSocket socket;
  std::string peer;
};

class TThreadScheduler;
class TConnectionThread;

// The socket transport of one connection; tells its thread when a reply starts to go out.
class TConnectionStream final : public TByteStream {
 public:
  TConnectionStream(int fd, TConnectionThread& thread) : socket_(fd), thread_(thread) {}
  std::size_t Receive(std::span<char> buf) override { return socket_.Receive(buf); }
  void Send(std::string_view first, std::string_view second) override;
  bool WaitReadable(std::chrono::milliseconds timeout) override {
    return socket_.WaitReadable(timeout);
  }
  std::optional<std::size_t> ReceiveWithin(std::span<char> buf,
                                           std::chrono::milliseconds timeout) override {
    return socket_.ReceiveWithin(buf, timeout);
  }

 private:
  detail::TSocketStream socket_;
  TConnectionThread& thread_;
};

// One connection thread; serves one connection at a time and parks in between.
class TConnectionThread {
 public:
  TConnectionThread(TThreadScheduler& scheduler, const TServerConfig& config)
      : scheduler_(scheduler), config_(config) {}

  void Start() {
    thread_.Start(EffectiveStackSize(config_.settings.ConnectionStackSize), "http connection",
                  [this] { Run(); });
  }

  // Hands the thread its next connection.
  void Assign(TTask task) {
    {
      std::lock_guard lock(mu_);
      active_fd_ = task.socket.fd();
      task_ = std::move(task);
    }
    cv_.notify_one();
  }

  void Terminate() {
    {
      std::lock_guard lock(mu_);
      terminate_ = true;
    }
    cv_.notify_one();
  }

  // Shuts the current connection down: a read in progress returns the end of the stream. A
  // reply that has started to go out is left to finish unless `cut_replies`; otherwise a send
  // fails too. The descriptor stays open until the thread itself closes it, so it cannot be
  // reused under this call.
  void Disconnect(bool cut_replies) {
    std::lock_guard lock(mu_);
    if (active_fd_ >= 0) {
      ::shutdown(active_fd_, replying_ && !cut_replies ? SHUT_RD : SHUT_RDWR);
    }
  }

  // Called on this thread before each send of the current connection.
  void Replying() {
    if (replying_) {  // written only by this thread
      return;
    }
    std::lock_guard lock(mu_);
    replying_ = true;
  }

  // True while the thread has a connection.
  bool Serving() {
    std::lock_guard lock(mu_);
    return task_.has_value() || active_fd_ >= 0;
  }

  void Join() { thread_.Join(); }

  // Guarded by the scheduler's lock.
  bool exiting = false;

 private:
  void Run();
  void Serve(TTask& task);

  TThreadScheduler& scheduler_;
  const TServerConfig& config_;
  TThread thread_;
  TConnectionIO io_;  // its buffers serve every connection of this thread
  std::mutex mu_;
  std::condition_variable cv_;
  std::optional<TTask> task_;  // guarded by mu_
  int active_fd_ = -1;         // guarded by mu_
  bool replying_ = false;      // guarded by mu_: a send of the connection has begun
  bool terminate_ = false;     // guarded by mu_
};

// Keeps every connection thread, the cache of parked ones, and the spare threads ahead of
// connections.
class TThreadScheduler {
 public:
  explicit TThreadScheduler(const TServerConfig& config)
      : config_(config),
        spare_(std::min(config.settings.SpareThreads, config.settings.ParkedThreadLimit)) {}
  ~TThreadScheduler() { Stop(); }
  TThreadScheduler(const TThreadScheduler&) = delete;
  TThreadScheduler& operator=(const TThreadScheduler&) = delete;
  TThreadScheduler(TThreadScheduler&&) = delete;
  TThreadScheduler& operator=(TThreadScheduler&&) = delete;

  // Starts the thread that keeps the spare threads ready.
  void Start() {
    if (spare_ > 0) {
      spawner_.Start(std::size_t{128} * 1024, "http spawner", [this] { KeepSpares(); });
    }
  }

  // A parked thread, or a new one when none is parked. Raises when a thread cannot be created.
  TConnectionThread* Acquire() {
    std::vector<std::unique_ptr<TConnectionThread>> ended;
    TConnectionThread* thread = nullptr;
    bool top_up = false;
    {
      std::lock_guard lock(mu_);
      for (auto it = threads_.begin(); it != threads_.end();) {
        if ((*it)->exiting) {
          ended.push_back(std::move(*it));
          it = threads_.erase(it);
        } else {
          ++it;
        }
      }
      if (!parked_.empty()) {
        thread = parked_.back();
        parked_.pop_back();
      }
      top_up = parked_.size() < spare_;
    }
    if (top_up) {
      spare_cv_.notify_one();
    }
    for (auto& t : ended) {
      t->Join();
    }
    if (thread != nullptr) {
      return thread;
    }
    std::unique_ptr<TConnectionThread> created = Create();
    thread = created.get();
    std::lock_guard lock(mu_);
    threads_.push_back(std::move(created));
    return thread;
  }

  // A listener that stops gives back the thread it took.
  void Release(TConnectionThread* thread) {
    std::lock_guard lock(mu_);
    parked_.push_back(thread);
  }

  // Called by a thread whose connection has ended and whose descriptor is closed: true when
  // it is parked for the next one, false when it is to end (cache full, or stopping).
  bool Park(TConnectionThread* thread) {
    std::lock_guard lock(mu_);
    ++ended_connections_;
    if (descriptor_waiters_ > 0) {
      ended_cv_.notify_all();
    }
    if (stopping_ || parked_.size() >= config_.settings.ParkedThreadLimit) {
      thread->exiting = true;
      return false;
    }
    parked_.push_back(thread);
    return true;
  }

  // Waits until a connection ends, at most `timeout`.
  void WaitForEndedConnection(std::chrono::milliseconds timeout) {
    std::unique_lock lock(mu_);
    const std::uint64_t seen = ended_connections_;
    ++descriptor_waiters_;
    ended_cv_.wait_for(lock, timeout, [&] { return ended_connections_ != seen || stopping_; });
    --descriptor_waiters_;
  }

  void DisconnectAll(bool cut_replies) {
    std::lock_guard lock(mu_);
    for (auto& t : threads_) {
      t->Disconnect(cut_replies);
    }
  }

  // Waits until no thread serves a connection, at most until `deadline`; false on time-out.
  // Only called once no listener runs, so no connection starts meanwhile.
  bool WaitUntilNoneServing(std::chrono::steady_clock::time_point deadline) {
    for (;;) {
      {
        std::lock_guard lock(mu_);
        if (std::none_of(threads_.begin(), threads_.end(),
                         [](const auto& t) { return t->Serving(); })) {
          return true;
        }
      }
      if (std::chrono::steady_clock::now() >= deadline) {
        return false;
      }
      std::this_thread::sleep_for(kReplyGracePoll);
    }
  }

  // Ends every thread and waits for each; a thread serving a connection ends after it.
  // Only called once no listener runs; once the spare-thread maker has ended, the thread list
  // no longer changes.
  void Stop() {
    {
      std::lock_guard lock(mu_);
      stopping_ = true;
    }
    spare_cv_.notify_all();
    spawner_.Join();
    {
      std::lock_guard lock(mu_);
      parked_.clear();
      for (auto& t : threads_) {
        t->Terminate();
      }
    }
    for (auto& t : threads_) {
      t->Join();
    }
    threads_.clear();
  }

 private:
  std::unique_ptr<TConnectionThread> Create() {
    auto created = std::make_unique<TConnectionThread>(*this, config_);
    created->Start();
    return created;
  }

  // The spare-thread maker: whenever fewer than spare_ threads are parked, it creates one
  // (outside the lock) and parks it, where it waits for its first connection.
  void KeepSpares() {
    std::unique_lock lock(mu_);
    for (;;) {
      spare_cv_.wait(lock, [this] { return stopping_ || parked_.size() < spare_; });
      if (stopping_) {
        return;
      }
      lock.unlock();
      std::unique_ptr<TConnectionThread> created;
      try {
        created = Create();
      } catch (const std::exception&) {
        // No thread to be had now; the listener makes its own when none is parked.
      }
      lock.lock();
      if (!created) {
        spare_cv_.wait_for(lock, kAcceptPoll, [this] { return stopping_; });
        continue;
      }
      parked_.push_back(created.get());
      threads_.push_back(std::move(created));
    }
  }

  const TServerConfig& config_;
  const std::size_t spare_;  // threads to keep parked ahead of connections
  std::condition_variable spare_cv_;
  TThread spawner_;
  std::mutex mu_;
  std::vector<std::unique_ptr<TConnectionThread>> threads_;  // every live thread
  std::vector<TConnectionThread*> parked_;                   // waiting for a connection
  bool stopping_ = false;
  std::condition_variable ended_cv_;     // a connection ended while a listener waits for one
  std::uint64_t ended_connections_ = 0;  // guarded by mu_
  int descriptor_waiters_ = 0;           // guarded by mu_
};

void TConnectionStream::Send(std::string_view first, std::string_view second) {
  thread_.Replying();
  socket_.Send(first, second);
}

void TConnectionThread::Run() {
  for (;;) {
    TTask task;
    {
      std::unique_lock lock(mu_);
      cv_.wait(lock, [this] { return task_.has_value() || terminate_; });
      if (!task_) {
        return;
      }
      task = std::move(*task_);
      task_.reset();
    }
    Serve(task);
    if (!scheduler_.Park(this)) {
      return;
    }
  }
}

void TConnectionThread::Serve(TTask& task) {
  TConnectionStream stream(task.socket.fd(), *this);
  io_.Attach(stream);
  // Whatever ends the connection (the peer leaving, a bad request, a failed send, a handler
  // that threw something else) ends only this connection.
  try {
    if (config_.on_connect) {
      config_.on_connect(task.peer);
    }
    ServeConnection(io_, config_.settings, config_.on_command_get, task.peer);
  } catch (...) {
  }
  io_.Detach();
  {
    std::lock_guard lock(mu_);
    active_fd_ = -1;
    replying_ = false;
  }
  detail::Disconnect(task.socket);
}

// One listening socket and its accept loop.
class TListener {
 public:
  TListener(TSocket socket, TThreadScheduler& scheduler)
      : socket_(std::move(socket)), scheduler_(scheduler) {}

  void Start(int position) {
    const std::string name = "http listen #" + std::to_string(position);
    thread_.Start(std::size_t{256} * 1024, name.c_str(), [this] { Run(); });
  }

  // Stops the accept loop: the flag ends it at the next 250 ms poll at the latest; shutting
  // the socket down wakes the poll at once.
  void RequestStop() {
    stop_.store(true);
    ::shutdown(socket_.fd(), SHUT_RDWR);
  }

  void Join() {
    thread_.Join();
    socket_.Close();
  }

 private:
  void Run();

  TSocket socket_;
  TThreadScheduler& scheduler_;
  TThread thread_;
  std::atomic<bool> stop_{false};
};

void TListener::Run() {
  while (!stop_.load()) {
    TConnectionThread* thread = nullptr;
    try {
      thread = scheduler_.Acquire();
    } catch (const std::exception&) {
      // No thread to be had: try again after one poll slice.
      std::this_thread::sleep_for(kAcceptPoll);
      continue;
    }
    for (;;) {
      if (stop_.load()) {
        scheduler_.Release(thread);
        return;
      }
      // The listening socket does not block: a queue of pending connections is taken one
      // accept each, and the listener waits only when the queue is empty.
      sockaddr_storage peer{};
      socklen_t peer_len = sizeof peer;
      const int fd =
          ::accept4(socket_.fd(), reinterpret_cast<sockaddr*>(&peer), &peer_len, SOCK_CLOEXEC);
      if (fd < 0) {
        const int error = errno;
        if (error == EAGAIN || error == EWOULDBLOCK) {
          pollfd p{socket_.fd(), POLLIN, 0};
          ::poll(&p, 1, static_cast<int>(kAcceptPoll.count()));
        } else if (error == EMFILE || error == ENFILE) {
          // The pending connection stays in the queue. The connections already accepted go
          // on being served, and the next of them to end frees a descriptor for this one.
          scheduler_.WaitForEndedConnection(kDescriptorWait);
        } else if (error != ECONNABORTED && error != EINTR && !stop_.load()) {
          // Out of memory or buffers: back off instead of spinning.
          scheduler_.WaitForEndedConnection(kDescriptorWait);
        }
        continue;
      }
      thread->Assign(TTask{TSocket(fd), detail::AddressText(peer)});
      break;
    }
  }
}

[[noreturn]] void ThrowBindError() {
  throw EHttpError("Could not bind socket. Address and port are already in use.");
}

// A bound (not yet listening) socket for the binding; the binding's port becomes the port
// actually bound. `shared_port` is used instead of an unset port.
TSocket BindSocket(THttpBinding& binding, std::uint16_t shared_port) {
  const int family = binding.IPv6 ? AF_INET6 : AF_INET;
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
  const std::uint16_t port = binding.Port != 0 ? binding.Port : shared_port;
  sockaddr_storage address{};
  socklen_t address_len = 0;
  if (binding.IPv6) {
    // IPv6 only, so that the IPv4 binding can share the port.
    if (::setsockopt(socket.fd(), IPPROTO_IPV6, IPV6_V6ONLY, &on, sizeof on) != 0) {
      throw ESocketError(errno);
    }
    auto& a = reinterpret_cast<sockaddr_in6&>(address);
    a.sin6_family = AF_INET6;
    a.sin6_port = htons(port);
    a.sin6_addr = in6addr_any;
    if (!binding.Address.empty() &&
        ::inet_pton(AF_INET6, binding.Address.c_str(), &a.sin6_addr) != 1) {
      ThrowBindError();
    }
    address_len = sizeof a;
  } else {
    auto& a = reinterpret_cast<sockaddr_in&>(address);
    a.sin_family = AF_INET;
    a.sin_port = htons(port);
    a.sin_addr.s_addr = htonl(INADDR_ANY);
    if (!binding.Address.empty() &&
        ::inet_pton(AF_INET, binding.Address.c_str(), &a.sin_addr) != 1) {
      ThrowBindError();
    }
    address_len = sizeof a;
  }
  if (::bind(socket.fd(), reinterpret_cast<sockaddr*>(&address), address_len) != 0) {
    ThrowBindError();
  }
  sockaddr_storage bound{};
  socklen_t bound_len = sizeof bound;
  if (::getsockname(socket.fd(), reinterpret_cast<sockaddr*>(&bound), &bound_len) != 0) {
    throw ESocketError(errno);
  }
  binding.Port =
      ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<const sockaddr_in6&>(bound).sin6_port
                                        : reinterpret_cast<const sockaddr_in&>(bound).sin_port);
  return socket;
}

}  // namespace

class THttpServer::Impl {
 public:
  Impl() = default;
  ~Impl() { Deactivate(); }
  Impl(const Impl&) = delete;
  Impl& operator=(const Impl&) = delete;
  Impl(Impl&&) = delete;
  Impl& operator=(Impl&&) = delete;

  void Activate() {
    if (bindings_.empty()) {
      bindings_.push_back(THttpBinding{false, "", default_port_});
      if (detail::IPv6Supported()) {
        bindings_.push_back(THttpBinding{true, "", default_port_});
      }
    }
    config_.settings = settings_;
    config_.on_command_get = on_command_get_;
    config_.on_connect = on_connect_;
    try {
      scheduler_ = std::make_unique<TThreadScheduler>(config_);
      std::vector<TSocket> sockets = BindAll();
      scheduler_->Start();
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        if (::listen(sockets[i].fd(), settings_.ListenQueue) != 0) {
          throw ESocketError(errno);
        }
        listeners_.push_back(std::make_unique<TListener>(std::move(sockets[i]), *scheduler_));
        listeners_.back()->Start(static_cast<int>(i + 1));
      }
      active_.store(true);
    } catch (...) {
      Deactivate();
      throw;
    }
  }

  // Binds every binding; on a failure the sockets bound so far are closed. Bindings without a
  // port share the port the system picks for the first one; should another socket already
  // hold that port for the second address family, a new port is picked (a few times).
  std::vector<TSocket> BindAll() {
    const bool ephemeral = std::all_of(bindings_.begin(), bindings_.end(),
                                       [](const THttpBinding& b) { return b.Port == 0; });
    for (int attempt = 1;; ++attempt) {
      std::vector<TSocket> sockets;
      std::uint16_t shared_port = 0;
      try {
        for (THttpBinding& binding : bindings_) {
          sockets.push_back(BindSocket(binding, shared_port));
          if (shared_port == 0) {
            shared_port = binding.Port;
          }
        }
        return sockets;
      } catch (const EHttpError&) {
        if (!ephemeral || sockets.empty() || attempt == 5) {
          throw;
        }
        for (THttpBinding& binding : bindings_) {
          binding.Port = 0;
        }
      }
    }
  }

  // Stops the listeners, disconnects every connection, then waits for every connection
  // thread. A reply that has started to go out is given up to kReplyGrace to finish first.
  void Deactivate() {
    active_.store(false);
    for (auto& listener : listeners_) {
      listener->RequestStop();
    }
    for (auto& listener : listeners_) {
      listener->Join();
    }
    listeners_.clear();
    if (scheduler_) {
      // Replies that have started go on being written for a while; every other connection
      // ends at once.
      scheduler_->DisconnectAll(false);
      if (!scheduler_->WaitUntilNoneServing(std::chrono::steady_clock::now() + kReplyGrace)) {
        scheduler_->DisconnectAll(true);
      }
      scheduler_->Stop();
      scheduler_.reset();
    }
  }

  std::uint16_t default_port_ = 80;
  THttpCommandEvent on_command_get_;
  THttpConnectEvent on_connect_;
  THttpServerSettings settings_;
  std::vector<THttpBinding> bindings_;
  std::atomic<bool> active_{false};

 private:
  TServerConfig config_;
  std::unique_ptr<TThreadScheduler> scheduler_;
  std::vector<std::unique_ptr<TListener>> listeners_;
};

THttpServer::THttpServer() : impl_(std::make_unique<Impl>()) {}
THttpServer::~THttpServer() = default;

std::uint16_t THttpServer::DefaultPort() const {
  return impl_->default_port_;
}
void THttpServer::SetDefaultPort(std::uint16_t port) {
  impl_->default_port_ = port;
}
const THttpCommandEvent& THttpServer::OnCommandGet() const {
  return impl_->on_command_get_;
}
void THttpServer::SetOnCommandGet(THttpCommandEvent handler) {
  impl_->on_command_get_ = std::move(handler);
}
void THttpServer::SetOnConnect(THttpConnectEvent handler) {
  impl_->on_connect_ = std::move(handler);
}
THttpServerSettings& THttpServer::Settings() {
  return impl_->settings_;
}
bool THttpServer::Active() const {
  return impl_->active_.load();
}

void THttpServer::SetActive(bool active) {
  if (active == impl_->active_.load()) {
    return;
  }
  if (active) {
    impl_->Activate();
  } else {
    impl_->Deactivate();
  }
}

std::vector<THttpBinding> THttpServer::Bindings() const {
  return impl_->bindings_;
}

std::uint16_t THttpServer::BoundPort() const {
  if (!impl_->active_.load() || impl_->bindings_.empty()) {
    return 0;
  }
  return impl_->bindings_.front().Port;
}

}  // namespace cardsrv::http
