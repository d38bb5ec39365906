// The listeners of a server: one listening socket per binding, each with an accept loop on a
// thread of its own. Each listener takes a connection thread before it waits for a
// connection, so an accepted connection starts at once.
#pragma once

#include <atomic>
#include <vector>

#include "http/connection_threads_internal.h"
#include "http/http.h"
#include "http/socket_internal.h"

namespace cardsrv::http::detail {

// Binds every binding; on a failure the sockets bound so far are closed. The bindings' ports
// become the ports actually bound. Bindings without a port share the port the system picks for
// the first one; should another socket already hold that port for the second address family,
// a new port is picked (a few times).
std::vector<TSocket> BindAll(std::vector<THttpBinding>& bindings);

// One listening socket and its accept loop.
class TListener {
 public:
  TListener(TSocket socket, TThreadScheduler& scheduler)
      : socket_(std::move(socket)), scheduler_(scheduler) {}

  // Starts the accept loop on a thread named after the listener's `position` (from 1).
  void Start(int position);

  // Stops the accept loop: the flag ends it at the next 250 ms poll at the latest; shutting
  // the socket down wakes the poll at once.
  void RequestStop();

  // Waits for the accept loop to end and closes the socket.
  void Join();

 private:
  void Run();

  TSocket socket_;
  TThreadScheduler& scheduler_;
  TThread thread_;
  std::atomic<bool> stop_{false};
};

}  // namespace cardsrv::http::detail
