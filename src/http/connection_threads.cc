/*
 * Runs each accepted connection on a thread of its own and reuses threads between connections. A
 * listener takes a thread with Acquire and hands it a socket with Assign. The thread serves and
 * closes the socket, then Park either caches the thread in parked_ or marks it exiting for the
 * next Acquire to join. The spawner keeps up to spare_ threads parked ahead of demand. Each
 * thread's mu_ guards its connection state; the scheduler's mu_ guards the lists and counters.
 */
#include <algorithm>
#include <exception>
#include <thread>

#include "http/connection_threads_internal.h"

namespace cardsrv::http::detail {

namespace {

// How often a stopping server looks whether the replies that have started are done.
constexpr std::chrono::milliseconds kReplyGracePoll{10};

// The socket transport of one connection; tells its thread when a reply starts to go out.
class TConnectionStream final : public TByteStream {
 public:
  TConnectionStream(int fd, TConnectionThread& thread) : socket_(fd), thread_(thread) {}
  std::size_t Receive(std::span<char> buf) override { return socket_.Receive(buf); }
  // Marks the reply as started before any byte is sent, so from then on a Disconnect shuts down
  // only receiving unless replies are to be cut.
  void Send(std::string_view first, std::string_view second) override {
    thread_.Replying();
    socket_.Send(first, second);
  }
  bool WaitReadable(std::chrono::milliseconds timeout) override {
    return socket_.WaitReadable(timeout);
  }
  std::optional<std::size_t> ReceiveWithin(std::span<char> buf,
                                           std::chrono::milliseconds timeout) override {
    return socket_.ReceiveWithin(buf, timeout);
  }

 private:
  TSocketStream socket_;
  TConnectionThread& thread_;
};

}  // namespace

void TConnectionThread::Start() {
  thread_.Start(EffectiveStackSize(config_.settings.ConnectionStackSize), "http connection",
                [this] { Run(); });
}

void TConnectionThread::Assign(TTask task) {
  {
    std::lock_guard lock(mu_);
    // Set together with the task, so a Disconnect that arrives before the thread wakes still finds
    // the socket.
    active_fd_ = task.socket.fd();
    task_ = std::move(task);
  }
  cv_.notify_one();
}

void TConnectionThread::Terminate() {
  {
    std::lock_guard lock(mu_);
    terminate_ = true;
  }
  cv_.notify_one();
}

void TConnectionThread::Disconnect(bool cut_replies) {
  std::lock_guard lock(mu_);
  if (active_fd_ >= 0) {
    if (replying_ && !cut_replies) {
      ShutdownReceiving(active_fd_);
    } else {
      ShutdownBoth(active_fd_);
    }
  }
}

void TConnectionThread::Replying() {
  if (replying_) {  // written only by this thread
    return;
  }
  std::lock_guard lock(mu_);
  replying_ = true;
}

bool TConnectionThread::Serving() {
  std::lock_guard lock(mu_);
  // Also counts a task not yet picked up, so WaitUntilNoneServing does not miss a connection that
  // has just been assigned.
  return task_.has_value() || active_fd_ >= 0;
}

void TConnectionThread::Run() {
  for (;;) {
    TTask task;
    {
      std::unique_lock lock(mu_);
      // A pending task wins over terminate_, so a connection assigned before Terminate is still
      // served.
      cv_.wait(lock, [this] { return task_.has_value() || terminate_; });
      if (!task_) {
        return;
      }
      task = std::move(*task_);
      task_.reset();
    }
    Serve(task);
    // False means the thread is marked exiting; returning ends it, and Acquire or Stop joins it.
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
    // active_fd_ is cleared under the lock before the socket is closed, so Disconnect never shuts
    // down a descriptor number the kernel has already reused for another connection.
    std::lock_guard lock(mu_);
    active_fd_ = -1;
    replying_ = false;
  }
  detail::Disconnect(task.socket);
}

TThreadScheduler::TThreadScheduler(const TServerConfig& config)
    : config_(config),
      spare_(std::min(config.settings.SpareThreads, config.settings.ParkedThreadLimit)) {}

void TThreadScheduler::Start() {
  if (spare_ > 0) {
    spawner_.Start(std::size_t{128} * 1024, "http spawner", [this] { KeepSpares(); });
  }
}

TConnectionThread* TThreadScheduler::Acquire() {
  std::vector<std::unique_ptr<TConnectionThread>> ended;
  TConnectionThread* thread = nullptr;
  bool top_up = false;
  {
    std::lock_guard lock(mu_);
    // Threads that Park marked exiting are taken out under the lock and joined after it, so the
    // lock is not held while they finish.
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

void TThreadScheduler::Release(TConnectionThread* thread) {
  std::lock_guard lock(mu_);
  parked_.push_back(thread);
}

bool TThreadScheduler::Park(TConnectionThread* thread) {
  std::lock_guard lock(mu_);
  ++ended_connections_;
  // descriptor_waiters_ lets Park skip the notify when no WaitForEndedConnection call is waiting.
  if (descriptor_waiters_ > 0) {
    ended_cv_.notify_all();
  }
  // With the cache full or the scheduler stopping, the thread is marked exiting under the lock so
  // that the next Acquire reaps it.
  if (stopping_ || parked_.size() >= config_.settings.ParkedThreadLimit) {
    thread->exiting = true;
    return false;
  }
  parked_.push_back(thread);
  return true;
}

void TThreadScheduler::WaitForEndedConnection(std::chrono::milliseconds timeout) {
  std::unique_lock lock(mu_);
  // Returns once ended_connections_ moves past the value seen here, when stopping_ is set, or when
  // the timeout passes; the caller cannot tell which.
  const std::uint64_t seen = ended_connections_;
  ++descriptor_waiters_;
  ended_cv_.wait_for(lock, timeout, [&] { return ended_connections_ != seen || stopping_; });
  --descriptor_waiters_;
}

void TThreadScheduler::DisconnectAll(bool cut_replies) {
  std::lock_guard lock(mu_);
  for (auto& t : threads_) {
    t->Disconnect(cut_replies);
  }
}

bool TThreadScheduler::WaitUntilNoneServing(std::chrono::steady_clock::time_point deadline) {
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

THttpServerStatistics TThreadScheduler::Statistics() {
  std::lock_guard lock(mu_);
  THttpServerStatistics statistics;
  statistics.LiveThreads = threads_.size();
  statistics.ParkedThreads = parked_.size();
  statistics.OpenConnections = static_cast<std::size_t>(std::count_if(
      threads_.begin(), threads_.end(), [](const auto& thread) { return thread->Serving(); }));
  return statistics;
}

void TThreadScheduler::Stop() {
  {
    std::lock_guard lock(mu_);
    stopping_ = true;
  }
  // The spawner is joined first, so threads_ stops growing before the threads are terminated.
  spare_cv_.notify_all();
  spawner_.Join();
  {
    std::lock_guard lock(mu_);
    parked_.clear();
    for (auto& t : threads_) {
      t->Terminate();
    }
  }
  // Joined outside the lock because a serving thread still takes it in Park before it ends.
  for (auto& t : threads_) {
    t->Join();
  }
  threads_.clear();
}

std::unique_ptr<TConnectionThread> TThreadScheduler::Create() {
  auto created = std::make_unique<TConnectionThread>(*this, config_);
  created->Start();
  return created;
}

void TThreadScheduler::KeepSpares() {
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
      // When creation fails, it waits kAcceptPoll (250 ms) or until stopping before trying again.
      spare_cv_.wait_for(lock, kAcceptPoll, [this] { return stopping_; });
      continue;
    }
    // Added even if stopping began during creation; Stop joins the spawner before terminating
    // threads, so this thread ends too.
    parked_.push_back(created.get());
    threads_.push_back(std::move(created));
  }
}

}  // namespace cardsrv::http::detail
