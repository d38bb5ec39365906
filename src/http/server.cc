// The server object: its settings and bindings, and activation, which binds every binding,
// starts the connection threads' scheduler and a listener per binding; deactivation stops them
// in the reverse order.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <memory>
#include <vector>

#include "http/connection_threads_internal.h"
#include "http/http.h"
#include "http/listener_internal.h"
#include "http/socket_internal.h"

namespace cardsrv::http {

using detail::TSocket;

namespace {

// How long a stopping server lets replies that have started go on being written.
constexpr std::chrono::milliseconds kReplyGrace{5000};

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
      scheduler_ = std::make_unique<detail::TThreadScheduler>(config_);
      std::vector<TSocket> sockets = detail::BindAll(bindings_);
      scheduler_->Start();
      for (std::size_t i = 0; i < sockets.size(); ++i) {
        detail::Listen(sockets[i], settings_.ListenQueue);
        listeners_.push_back(
            std::make_unique<detail::TListener>(std::move(sockets[i]), *scheduler_));
        listeners_.back()->Start(static_cast<int>(i + 1));
      }
      active_.store(true);
    } catch (...) {
      Deactivate();
      throw;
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

  THttpServerStatistics Statistics() const {
    return scheduler_ ? scheduler_->Statistics() : THttpServerStatistics{};
  }

  std::uint16_t default_port_ = 80;
  THttpCommandEvent on_command_get_;
  THttpConnectEvent on_connect_;
  THttpServerSettings settings_;
  std::vector<THttpBinding> bindings_;
  std::atomic<bool> active_{false};

 private:
  detail::TServerConfig config_;
  std::unique_ptr<detail::TThreadScheduler> scheduler_;
  std::vector<std::unique_ptr<detail::TListener>> listeners_;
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

void THttpServer::SetBindings(std::vector<THttpBinding> bindings) {
  if (!impl_->active_.load()) {
    impl_->bindings_ = std::move(bindings);
  }
}

THttpServerStatistics THttpServer::Statistics() const {
  return impl_->Statistics();
}

std::uint16_t THttpServer::BoundPort() const {
  if (!impl_->active_.load() || impl_->bindings_.empty()) {
    return 0;
  }
  return impl_->bindings_.front().Port;
}

}  // namespace cardsrv::http
