// Side-by-side measurement for the benchmark programs: Google Benchmark runs each side, the
// sides alternate over several rounds, and every comparison ends in one line
//   target NAME: VALUE (goal >= X) ok|short
// so a script (or a reader) can tell at a glance which goals hold on this machine.
#pragma once

#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <vector>

namespace cardsrv::bench {

// Keeps the processor seconds per iteration of every run, by benchmark name, and prints the usual
// table.
class Collector : public benchmark::ConsoleReporter {
 public:
  void ReportRuns(const std::vector<Run>& runs) override {
    ConsoleReporter::ReportRuns(runs);
    for (const Run& run : runs) {
      if (run.iterations > 0) {
        // Processor time: on a shared machine it counts this program's work, not its waits
        // for a core.
        seconds_[run.run_name.function_name].push_back(run.cpu_accumulated_time /
                                                       static_cast<double>(run.iterations));
      }
    }
  }
  // Seconds per iteration of each round of `name`.
  const std::vector<double>& Seconds(const std::string& name) { return seconds_[name]; }

 private:
  std::map<std::string, std::vector<double>> seconds_;
};

// Runs the benchmarks named in `names` (exact names) one after the other, `rounds` times.
// BENCH_ONLY=NAME in the environment runs that one alone (for a profiler).
inline void RunAlternating(Collector& collector, const std::vector<std::string>& names,
                           int rounds) {
  const char* only = std::getenv("BENCH_ONLY");
  for (int round = 0; round < rounds; ++round) {
    for (const std::string& name : names) {
      if (only != nullptr && name != only) {
        continue;
      }
      benchmark::RunSpecifiedBenchmarks(&collector, "^" + name + "$");
    }
  }
}

inline double Median(std::vector<double> values) {
  if (values.empty()) {
    return 0;
  }
  std::sort(values.begin(), values.end());
  const std::size_t mid = values.size() / 2;
  return values.size() % 2 == 1 ? values[mid] : (values[mid - 1] + values[mid]) / 2;
}

// Per round: how many times faster `ours` is than `peer` (peer time / our time).
inline std::vector<double> SpeedRatios(Collector& collector, const std::string& ours,
                                       const std::string& peer) {
  const std::vector<double>& a = collector.Seconds(ours);
  const std::vector<double>& b = collector.Seconds(peer);
  std::vector<double> ratios;
  for (std::size_t i = 0; i < std::min(a.size(), b.size()); ++i) {
    ratios.push_back(a[i] > 0 ? b[i] / a[i] : 0);
  }
  return ratios;
}

// "ratio 0.91 (0.88..0.95 over 3 rounds)"
inline void PrintSpread(const std::string& what, const std::vector<double>& values) {
  if (values.empty()) {
    std::printf("%s: no runs\n", what.c_str());
    return;
  }
  const auto [low, high] = std::minmax_element(values.begin(), values.end());
  std::printf("%s: %.3f (%.3f..%.3f over %zu rounds)\n", what.c_str(), Median(values), *low, *high,
              values.size());
}

// The closing line of a comparison; `at_least` says whether the goal is a floor or a ceiling.
inline bool Target(const std::string& name, double value, double goal, bool at_least = true) {
  const bool ok = at_least ? value >= goal : value <= goal;
  std::printf("target %s: %.3f (goal %s %g) %s\n", name.c_str(), value,
              at_least ? ">=" : "<=", goal, ok ? "ok" : "short");
  return ok;
}

}  // namespace cardsrv::bench
