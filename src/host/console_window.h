// The console main window of cardsrv: log lines go to standard output, written by a thread of
// their own in the order appended, the error box is one line on standard error, and SIGINT or
// SIGTERM closes the window.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>

#include "host/main_window.h"

namespace cardsrv::host {

class ConsoleWindow : public IMainWindow {
 public:
  // Must be constructed on the thread that becomes the window's thread, before any other
  // thread exists: it blocks SIGINT and SIGTERM for the whole process so that only its own
  // signal thread receives them.
  ConsoleWindow();
  // Writes the log lines still queued as far as standard output takes them: output that does
  // not move for a quarter of a second is given up, so that an unread pipe or a stopped
  // terminal cannot hold the program's end.
  ~ConsoleWindow() override;
  ConsoleWindow(const ConsoleWindow&) = delete;
  ConsoleWindow& operator=(const ConsoleWindow&) = delete;
  ConsoleWindow(ConsoleWindow&&) = delete;
  ConsoleWindow& operator=(ConsoleWindow&&) = delete;

  void AppendLine(std::string_view line) override;
  void ShowErrorBox(std::string_view title, std::string_view message) override;
  void RunMessageLoop() override;
  void RunOnWindowThread(const std::function<void()>& task) override;
  void RunWhileServing(const std::function<void()>& work) override;
  bool OnWindowThread() const override;
  std::uint64_t LogLinesDropped() const override;

  // Closes the window: the message loop ends. Callable from any thread.
  void Close();

 private:
  // Carries out queued tasks until `until` holds; the caller holds `lock`.
  void Pump(std::unique_lock<std::mutex>& lock, const std::function<bool()>& until);

  class LogWriter;
  std::unique_ptr<LogWriter> log_writer_;

  std::thread::id window_thread_;
  std::mutex mutex_;
  // A task handed over by another thread; it lives on that thread's stack until `done`.
  struct Task {
    const std::function<void()>* run = nullptr;
    bool done = false;
    std::condition_variable finished;
  };

  std::condition_variable wake_;  // the window thread waits here for tasks or closing
  std::deque<Task*> tasks_;
  bool closed_ = false;
  std::thread signal_thread_;
};

}  // namespace cardsrv::host
