// bench_qt_append [ROUNDS]: the cost of appending one line to the Qt window's log when it
// holds 1,000 lines and when it holds 80,000, and (for information) once it is full and the
// oldest lines go. Two figures at each mark: the appends alone, and the appends with a turn of
// the event loop every 100 lines (the window is shown on Qt's offscreen platform, so that
// includes layout and painting as on a screen). Ends with
//   target qt_append_80k_vs_1k: RATIO (goal <= 2.0) ok|short
#include <QApplication>
#include <QElapsedTimer>
#include <QPlainTextEdit>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "host/qt/qt_window.h"

namespace {

using cardsrv::host::QtMainWindow;

constexpr int kSample = 1000;     // lines timed at each mark
constexpr int kEventsEvery = 20;  // lines between two turns of the event loop
constexpr int kMarks[] = {1000, 80000, QtMainWindow::kMaxLogLines + 20000};

// A line like the ones a served call writes.
std::string Line(int n) {
  return "Cmd [CQOneCard]: " + std::to_string(n);
}

// Appends lines until the log has seen `count`.
void FillTo(QtMainWindow& window, int& appended, int count) {
  while (appended < count) {
    window.AppendLine(Line(appended++));
    if (appended % 1000 == 0) {
      QCoreApplication::processEvents();
    }
  }
}

// Nanoseconds per appended line over kSample lines, with or without the event loop's turns.
double TimeAppends(QtMainWindow& window, int& appended, bool with_events) {
  QCoreApplication::processEvents();
  QElapsedTimer timer;
  timer.start();
  for (int i = 0; i < kSample; ++i) {
    window.AppendLine(Line(appended++));
    if (with_events && i % kEventsEvery == kEventsEvery - 1) {
      QCoreApplication::processEvents();
    }
  }
  const double ns = static_cast<double>(timer.nsecsElapsed()) / kSample;
  QCoreApplication::processEvents();
  return ns;
}

struct Spread {
  double median;
  double low;
  double high;
};

Spread Of(std::vector<double> values) {
  std::sort(values.begin(), values.end());
  return {values[values.size() / 2], values.front(), values.back()};
}

}  // namespace

int main(int argc, char** argv) {
  if (std::getenv("QT_QPA_PLATFORM") == nullptr) {
    setenv("QT_QPA_PLATFORM", "offscreen", 1);
  }
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  QApplication application(argc, argv);

  constexpr int kMarkCount = static_cast<int>(std::size(kMarks));
  // [with events][mark] -> one figure per round
  std::vector<std::vector<double>> costs[2] = {std::vector<std::vector<double>>(kMarkCount),
                                               std::vector<std::vector<double>>(kMarkCount)};
  std::vector<double> ratios[2];
  for (int round = 0; round < rounds; ++round) {
    QtMainWindow window;
    window.show();
    int appended = 0;
    for (int m = 0; m < kMarkCount; ++m) {
      FillTo(window, appended, kMarks[m]);
      for (int e = 0; e < 2; ++e) {
        costs[e][m].push_back(TimeAppends(window, appended, e == 1));
      }
    }
    for (int e = 0; e < 2; ++e) {
      ratios[e].push_back(costs[e][1].back() / costs[e][0].back());
    }
    std::printf("round %d (log kept %d lines): ns/line", round + 1, window.meInfo()->blockCount());
    for (int m = 0; m < kMarkCount; ++m) {
      std::printf("  at %d: %.0f alone, %.0f with events", kMarks[m], costs[0][m].back(),
                  costs[1][m].back());
    }
    std::printf("\n");
  }
  const char* kinds[2] = {"appends alone", "with events"};
  for (int e = 0; e < 2; ++e) {
    for (int m = 0; m < kMarkCount; ++m) {
      const Spread s = Of(costs[e][m]);
      std::printf("%-13s at %6d lines: %8.0f ns/line (min %.0f, max %.0f)\n", kinds[e], kMarks[m],
                  s.median, s.low, s.high);
    }
  }
  for (int e = 0; e < 2; ++e) {
    const Spread s = Of(ratios[e]);
    std::printf("ratio 80k / 1k, %s: median %.2f (min %.2f, max %.2f over %d rounds)\n", kinds[e],
                s.median, s.low, s.high, rounds);
  }
  const double alone = Of(ratios[0]).median;
  const double with_events = Of(ratios[1]).median;
  std::printf("target qt_append_80k_vs_1k: %.2f (goal <= 2.0) %s\n", alone,
              alone <= 2.0 ? "ok" : "short");
  std::printf("target qt_append_80k_vs_1k_with_events: %.2f (goal <= 2.0) %s\n", with_events,
              with_events <= 2.0 ? "ok" : "short");
  return 0;
}
