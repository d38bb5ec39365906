// The console's counters: calls by operation, card command and HTTP status, and a histogram of
// the calls' durations. Counting is a few relaxed atomic additions on fixed arrays: no lock,
// no allocation. The text form is the Prometheus exposition format (version 0.0.4).
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cardsrv::console {

// Figures that are read from elsewhere when the metrics are written.
struct Gauges {
  std::size_t open_connections = 0;
  std::size_t live_threads = 0;
  std::size_t parked_threads = 0;
  std::uint64_t log_lines_dropped = 0;
  std::size_t journal_entries = 0;
};

class Metrics {
 public:
  // The upper bounds of the duration buckets, in microseconds; the last bucket is +Inf.
  static constexpr std::array<std::uint64_t, 15> kBucketBounds = {
      100,   250,    500,    1000,   2500,    5000,    10000,   25000,
      50000, 100000, 250000, 500000, 1000000, 2500000, 10000000};

  // Counts one call. `operation` is the routed name (empty when none), `command` the card
  // command code of a pdsanyoperation call.
  void Count(std::string_view operation, std::optional<std::uint8_t> command, int status,
             std::chrono::microseconds duration);

  // Every metric in the text exposition format, with `gauges`.
  std::string Text(const Gauges& gauges) const;

 private:
  // Operations: none, pdsgetmaxprotocol, pdsanyoperation, another name. Commands: none or a
  // code the server does not know, then the five known codes. Statuses: 100 to 599 (others
  // count as 0).
  static constexpr std::size_t kOperations = 4;
  static constexpr std::size_t kCommands = 6;
  static constexpr std::size_t kStatuses = 600;

  std::array<std::atomic<std::uint64_t>, kOperations * kCommands * kStatuses> calls_{};
  std::array<std::atomic<std::uint64_t>, kBucketBounds.size() + 1> buckets_{};
  std::atomic<std::uint64_t> duration_sum_us_{0};
  std::atomic<std::uint64_t> count_{0};
};

}  // namespace cardsrv::console
