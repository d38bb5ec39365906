/*
 * Counts each card-port call into fixed arrays of atomic counters and writes them as Prometheus
 * text, together with gauges supplied by the caller. Count flattens operation, command and status
 * into one index of calls_ and picks a duration bucket. Text walks the same index order, so both
 * depend on kCommands and kStatuses alike. Count may run on any thread while Text reads with
 * relaxed loads, so one reply may show a call in the counters but not yet in the histogram.
 */
#include "console/metrics.h"

#include <algorithm>
#include <charconv>

namespace cardsrv::console {
namespace {

// Index 0 is the unrouted call and index 3 any other routed name; OperationIndex searches only 1
// and 2.
constexpr std::array<std::string_view, 4> kOperationLabels = {"", "pdsgetmaxprotocol",
                                                              "pdsanyoperation", "other"};
// The code at position i is labelled by kCommandLabels[i + 1], so the two arrays must stay in the
// same order.
constexpr std::array<std::uint8_t, 5> kCommandCodes = {2, 5, 26, 61, 194};
// A code the server does not know counts with the calls that carry no command.
constexpr std::array<std::string_view, 6> kCommandLabels = {
    "", "CQSetProt", "CQOneCard", "CQGetImage", "CQAccDL", "CQATransEx"};

std::size_t OperationIndex(std::string_view operation) {
  if (operation.empty()) {
    return 0;
  }
  // Names compare exactly: "pdsanyoperation" gives 2, while "PdsAnyOperation" or "foo" gives 3.
  for (std::size_t i = 1; i < 3; ++i) {
    if (operation == kOperationLabels[i]) {
      return i;
    }
  }
  return 3;
}

std::size_t CommandIndex(std::optional<std::uint8_t> command) {
  if (!command) {
    return 0;
  }
  const auto* found = std::find(kCommandCodes.begin(), kCommandCodes.end(), *command);
  // The found position is shifted by one past the no-command slot; a code not listed, such as 7,
  // gives 0.
  return found == kCommandCodes.end() ? 0
                                      : static_cast<std::size_t>(found - kCommandCodes.begin()) + 1;
}

// Seconds from microseconds, exactly: "0.000250", "12.5" style text without the locale.
std::string Seconds(std::uint64_t microseconds) {
  std::string text = std::to_string(microseconds / 1000000);
  const std::uint64_t fraction = microseconds % 1000000;
  if (fraction != 0) {
    std::string digits = std::to_string(fraction);
    // Padding to six digits before trimming keeps the fraction's leading zeros: 250 gives
    // "0.00025", 12500000 gives "12.5" and 1000000 gives "1".
    digits.insert(0, 6 - digits.size(), '0');
    while (digits.back() == '0') {
      digits.pop_back();
    }
    text += "." + digits;
  }
  return text;
}

void AppendSample(std::string& out, std::string_view name, std::string_view labels,
                  std::uint64_t value) {
  out += name;
  out += labels;
  out += ' ';
  out += std::to_string(value);
  out += '\n';
}

}  // namespace

void Metrics::Count(std::string_view operation, std::optional<std::uint8_t> command, int status,
                    std::chrono::microseconds duration) {
  // Statuses outside 100 to 599, such as an unset 0 or 700, are counted under status "0".
  const std::size_t status_index =
      status >= 100 && status < 600 ? static_cast<std::size_t>(status) : 0;
  // The index is row-major: operation 2, no command and status 200 give (2 * 6 + 0) * 600 + 200 =
  // 7400 of 14400 counters.
  const std::size_t index =
      (OperationIndex(operation) * kCommands + CommandIndex(command)) * kStatuses + status_index;
  calls_[index].fetch_add(1, std::memory_order_relaxed);
  // A negative duration counts as 0.
  const auto us = static_cast<std::uint64_t>(std::max<std::int64_t>(duration.count(), 0));
  // lower_bound finds the first bound not below the duration, so bounds are inclusive. 100
  // microseconds goes to bucket 0 and 101 to bucket 1. Anything above 10000000 goes to index 15,
  // the +Inf bucket.
  const auto* bound = std::lower_bound(kBucketBounds.begin(), kBucketBounds.end(), us);
  buckets_[static_cast<std::size_t>(bound - kBucketBounds.begin())].fetch_add(
      1, std::memory_order_relaxed);
  duration_sum_us_.fetch_add(us, std::memory_order_relaxed);
  count_.fetch_add(1, std::memory_order_relaxed);
}

std::string Metrics::Text(const Gauges& gauges) const {
  std::string out;
  out +=
      "# HELP cardsrv_calls_total Calls of the card port by operation, card command and HTTP "
      "status.\n# TYPE cardsrv_calls_total counter\n";
  for (std::size_t operation = 0; operation < kOperations; ++operation) {
    for (std::size_t command = 0; command < kCommands; ++command) {
      for (std::size_t status = 0; status < kStatuses; ++status) {
        const std::uint64_t count =
            calls_[(operation * kCommands + command) * kStatuses + status].load(
                std::memory_order_relaxed);
        // Only combinations that have been counted are written.
        if (count == 0) {
          continue;
        }
        std::string labels = "{operation=\"";
        labels += kOperationLabels[operation];
        labels += "\",command=\"";
        labels += kCommandLabels[command];
        labels += "\",status=\"";
        labels += std::to_string(status);
        labels += "\"}";
        AppendSample(out, "cardsrv_calls_total", labels, count);
      }
    }
  }

  out +=
      "# HELP cardsrv_call_duration_seconds How long the card port's request handler took.\n"
      "# TYPE cardsrv_call_duration_seconds histogram\n";
  std::uint64_t cumulative = 0;
  for (std::size_t i = 0; i < buckets_.size(); ++i) {
    // Each bucket line carries the running total up to its bound, as the histogram type requires;
    // the last one, past kBucketBounds, is +Inf.
    cumulative += buckets_[i].load(std::memory_order_relaxed);
    const std::string le = i < kBucketBounds.size() ? Seconds(kBucketBounds[i]) : "+Inf";
    AppendSample(out, "cardsrv_call_duration_seconds_bucket", "{le=\"" + le + "\"}", cumulative);
  }
  out += "cardsrv_call_duration_seconds_sum " +
         Seconds(duration_sum_us_.load(std::memory_order_relaxed)) + "\n";
  // The count is the +Inf bucket, so the two always agree.
  AppendSample(out, "cardsrv_call_duration_seconds_count", "", cumulative);

  out +=
      "# HELP cardsrv_open_connections Connections the card port is serving.\n"
      "# TYPE cardsrv_open_connections gauge\n";
  AppendSample(out, "cardsrv_open_connections", "", gauges.open_connections);
  out +=
      "# HELP cardsrv_connection_threads Connection threads of the card port, serving or parked.\n"
      "# TYPE cardsrv_connection_threads gauge\n";
  AppendSample(out, "cardsrv_connection_threads", "{state=\"live\"}", gauges.live_threads);
  AppendSample(out, "cardsrv_connection_threads", "{state=\"parked\"}", gauges.parked_threads);
  out +=
      "# HELP cardsrv_log_lines_dropped_total Activity-log lines dropped because the log's "
      "queue was full.\n# TYPE cardsrv_log_lines_dropped_total counter\n";
  AppendSample(out, "cardsrv_log_lines_dropped_total", "", gauges.log_lines_dropped);
  out +=
      "# HELP cardsrv_journal_entries Calls held in the console's journal.\n"
      "# TYPE cardsrv_journal_entries gauge\n";
  AppendSample(out, "cardsrv_journal_entries", "", gauges.journal_entries);
  return out;
}

}  // namespace cardsrv::console
