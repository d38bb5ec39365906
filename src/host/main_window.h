// The main window as the host sees it: a log control, an error box, a message loop and a way
// to run work on the window's thread. The console window (cardsrv) and the Qt window
// (cardsrv-gui) implement it.
#pragma once

#include <cstdint>
#include <functional>
#include <string_view>

namespace cardsrv::host {

class IMainWindow {
 public:
  virtual ~IMainWindow() = default;

  // Appends one line to the log control. Any thread: the line is handed over and shown later
  // by the window, in the order of the appends, and the caller does not wait for that. When
  // the window cannot keep up, lines beyond its queue are dropped and counted in a line of
  // their own.
  virtual void AppendLine(std::string_view line) = 0;

  // Shows the modal error box, after the log lines appended before it. Window thread only.
  virtual void ShowErrorBox(std::string_view title, std::string_view message) = 0;

  // Runs the message loop until the window is closed.
  virtual void RunMessageLoop() = 0;

  // Runs `task` on the window's thread and returns once it has run; runs it at once when
  // called on the window's thread.
  virtual void RunOnWindowThread(const std::function<void()>& task) = 0;

  // Runs `work` on another thread while the window's thread keeps carrying out the tasks
  // handed to it, and returns when `work` has ended. Shutdown uses it so that connection
  // threads waiting on the window can finish while the window waits for them.
  virtual void RunWhileServing(const std::function<void()>& work) = 0;

  // True on the window's thread.
  virtual bool OnWindowThread() const = 0;

  // Log lines dropped so far because the window could not keep up. Any thread.
  virtual std::uint64_t LogLinesDropped() const { return 0; }
};

}  // namespace cardsrv::host
