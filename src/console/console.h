// The integrator's console: a journal of the card port's calls, metrics, and a second server
// of the engine (the admin server) that serves them with the page, on its own address and
// port. It is off unless the configuration gives it a port; the card port's behaviour does
// not depend on it.
//
// The admin server answers GET (and HEAD):
//   /                      the page (text/html)
//   /journal?after=&limit= the entries after a sequence number, oldest first (JSON)
//   /journal/SEQ           one entry with the raw bodies (JSON), 404 when not in the ring
//   /metrics               the metrics in the Prometheus text format
// and 404 to anything else. Every reply carries "Cache-Control: no-store".
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "console/journal.h"
#include "console/metrics.h"
#include "http/http.h"

namespace cardsrv::console {

inline constexpr std::string_view kDefaultAdminAddress = "127.0.0.1";
inline constexpr std::size_t kDefaultJournalSize = 1000;
inline constexpr std::size_t kMaxJournalSize = 100000;
// Entries one /journal reply gives when the query asks for none, and at most.
inline constexpr std::size_t kDefaultJournalLimit = 100;
inline constexpr std::size_t kMaxJournalLimit = 1000;

struct ConsoleSettings {
  std::uint16_t port = 0;  // 0 takes an ephemeral port (the host never starts a console on 0)
  std::string address{kDefaultAdminAddress};
  std::size_t journal_size = kDefaultJournalSize;
};

// Where the console reads the figures it does not count itself, when /metrics is asked for.
// Either may be empty (the figures are then 0).
struct ConsoleSources {
  std::function<http::THttpServerStatistics()> card_port;
  std::function<std::uint64_t()> log_lines_dropped;
};

class Console {
 public:
  Console(const ConsoleSettings& settings, ConsoleSources sources);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;
  Console(Console&&) = delete;
  Console& operator=(Console&&) = delete;

  // Activates the admin server on the settings' address and port. Throws the engine's error
  // when the address cannot be bound.
  void Start();
  // Stops the admin server; Record may still be called (the card port may still be serving).
  void Stop();

  // The admin server's port while started, else 0.
  std::uint16_t BoundPort() const;
  // "http://ADDRESS:PORT/" of the started admin server (IPv6 addresses in brackets).
  std::string Url() const;

  // Journals and counts one finished call of the card port. Any thread; never blocks on the
  // admin server and decodes nothing.
  void Record(CallRecord call);

  const Journal& journal() const { return journal_; }

  // The admin server's request handler.
  void Serve(const http::THttpRequestInfo& request, http::THttpResponseInfo& reply) const;

 private:
  std::string address_;
  std::uint16_t port_;
  ConsoleSources sources_;
  Journal journal_;
  Metrics metrics_;
  std::unique_ptr<http::THttpServer> server_;
};

}  // namespace cardsrv::console
