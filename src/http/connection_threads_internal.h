// The connection threads of a server: each live connection has a thread of its own, and a
// thread whose connection has ended parks in the scheduler's cache to be handed the next one.
// A few spare threads are kept parked ahead of connections by a thread of the scheduler's own,
// so a burst of connections is not held up by thread creation. Only the hand-off takes the
// scheduler's lock: a listener takes a parked thread, a thread parks itself.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "http/http.h"
#include "http/socket_internal.h"
#include "http/stream.h"

namespace cardsrv::http::detail {

// How long a thread that finds no thread to be had waits before it tries again.
inline constexpr std::chrono::milliseconds kAcceptPoll{250};

// Sanitizer builds need several times the stack for the same frames.
constexpr std::size_t EffectiveStackSize(std::size_t requested) {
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

// An accepted connection and the numeric address of its peer.
struct TTask {
  TSocket socket;
  std::string peer;
};

class TThreadScheduler;

// One connection thread; serves one connection at a time and parks in between.
class TConnectionThread {
 public:
  TConnectionThread(TThreadScheduler& scheduler, const TServerConfig& config)
      : scheduler_(scheduler), config_(config) {}

  void Start();

  // Hands the thread its next connection.
  void Assign(TTask task);

  void Terminate();

  // Shuts the current connection down: a read in progress returns the end of the stream. A
  // reply that has started to go out is left to finish unless `cut_replies`; otherwise a send
  // fails too. The descriptor stays open until the thread itself closes it, so it cannot be
  // reused under this call.
  void Disconnect(bool cut_replies);

  // Called on this thread before each send of the current connection.
  void Replying();

  // True while the thread has a connection.
  bool Serving();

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
  explicit TThreadScheduler(const TServerConfig& config);
  ~TThreadScheduler() { Stop(); }
  TThreadScheduler(const TThreadScheduler&) = delete;
  TThreadScheduler& operator=(const TThreadScheduler&) = delete;
  TThreadScheduler(TThreadScheduler&&) = delete;
  TThreadScheduler& operator=(TThreadScheduler&&) = delete;

  // Starts the thread that keeps the spare threads ready.
  void Start();

  // A parked thread, or a new one when none is parked. Raises when a thread cannot be created.
  TConnectionThread* Acquire();

  // A listener that stops gives back the thread it took.
  void Release(TConnectionThread* thread);

  // Called by a thread whose connection has ended and whose descriptor is closed: true when
  // it is parked for the next one, false when it is to end (cache full, or stopping).
  bool Park(TConnectionThread* thread);

  // Waits until a connection ends, at most `timeout`.
  void WaitForEndedConnection(std::chrono::milliseconds timeout);

  void DisconnectAll(bool cut_replies);

  // Waits until no thread serves a connection, at most until `deadline`; false on time-out.
  // Only called once no listener runs, so no connection starts meanwhile.
  bool WaitUntilNoneServing(std::chrono::steady_clock::time_point deadline);

  // Connections being served, threads alive and threads parked.
  THttpServerStatistics Statistics();

  // Ends every thread and waits for each; a thread serving a connection ends after it.
  // Only called once no listener runs; once the spare-thread maker has ended, the thread list
  // no longer changes.
  void Stop();

 private:
  std::unique_ptr<TConnectionThread> Create();

  // The spare-thread maker: whenever fewer than spare_ threads are parked, it creates one
  // (outside the lock) and parks it, where it waits for its first connection.
  void KeepSpares();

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

}  // namespace cardsrv::http::detail
