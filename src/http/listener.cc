#include <algorithm>
#include <cerrno>
#include <exception>
#include <string>
#include <thread>

#include "http/listener_internal.h"

namespace cardsrv::http::detail {

namespace {

// With every descriptor in use, the listener waits for a connection to end (which frees one)
// before it accepts again, but no longer than this: descriptors freed elsewhere in the
// process are noticed too.
constexpr std::chrono::milliseconds kDescriptorWait{100};

// How often binding to a port the system picked is tried before the failure is reported.
constexpr int kEphemeralBindAttempts = 5;

}  // namespace

std::vector<TSocket> BindAll(std::vector<THttpBinding>& bindings) {
  const bool ephemeral = std::all_of(bindings.begin(), bindings.end(),
                                     [](const THttpBinding& b) { return b.Port == 0; });
  for (int attempt = 1;; ++attempt) {
    std::vector<TSocket> sockets;
    std::uint16_t shared_port = 0;
    try {
      for (THttpBinding& binding : bindings) {
        const std::uint16_t port = binding.Port != 0 ? binding.Port : shared_port;
        sockets.push_back(BindStreamSocket(binding.IPv6, binding.Address, port, binding.Port));
        if (shared_port == 0) {
          shared_port = binding.Port;
        }
      }
      return sockets;
    } catch (const EHttpError&) {
      if (!ephemeral || sockets.empty() || attempt == kEphemeralBindAttempts) {
        throw;
      }
      for (THttpBinding& binding : bindings) {
        binding.Port = 0;
      }
    }
  }
}

void TListener::Start(int position) {
  const std::string name = "http listen #" + std::to_string(position);
  thread_.Start(std::size_t{256} * 1024, name.c_str(), [this] { Run(); });
}

void TListener::RequestStop() {
  stop_.store(true);
  ShutdownBoth(socket_.fd());
}

void TListener::Join() {
  thread_.Join();
  socket_.Close();
}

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
      std::string peer;
      int error = 0;
      TSocket accepted = Accept(socket_, peer, error);
      if (!accepted.valid()) {
        if (error == EAGAIN || error == EWOULDBLOCK) {
          WaitForConnection(socket_, kAcceptPoll);
        } else if (error == EMFILE || error == ENFILE ||
                   (error != ECONNABORTED && error != EINTR && !stop_.load())) {
          // Out of descriptors, the pending connection stays in the queue: the connections
          // already accepted go on being served, and the next of them to end frees a
          // descriptor for this one. Out of memory or buffers, the listener backs off the
          // same way instead of spinning.
          scheduler_.WaitForEndedConnection(kDescriptorWait);
        }
        continue;
      }
      thread->Assign(TTask{std::move(accepted), std::move(peer)});
      break;
    }
  }
}

}  // namespace cardsrv::http::detail
