// The Qt 6 main window of cardsrv-gui: caption "<>", the activity log as a read-only plain
// text control that fills the window and keeps the newest 100,000 lines, QMessageBox for the
// error box.
#pragma once

#include <QWidget>
#include <string>
#include <thread>

#include "base/activity_log.h"
#include "host/main_window.h"

class QDialog;
class QPlainTextEdit;

namespace cardsrv::host {

class QtMainWindow : public QWidget, public IMainWindow {
 public:
  // The most lines the log keeps; the oldest go first.
  static constexpr int kMaxLogLines = 100000;

  // Create on the GUI thread, after the QApplication.
  QtMainWindow();

  // Queues the line; on the window's thread it is shown at once (after the lines queued
  // before it), from another thread with the next turn of the message loop. Costs the same
  // whatever the length of the log.
  void AppendLine(std::string_view line) override;
  void ShowErrorBox(std::string_view title, std::string_view message) override;
  void RunMessageLoop() override;
  void RunOnWindowThread(const std::function<void()>& task) override;
  void RunWhileServing(const std::function<void()>& work) override;
  bool OnWindowThread() const override;
  std::uint64_t LogLinesDropped() const override { return log_queue_.DroppedTotal(); }

  // The log control, for tests.
  QPlainTextEdit* meInfo() const { return meInfo_; }

  // Makes SIGINT and SIGTERM close the program in every state: an open error box is closed
  // and shows no more, a message loop not yet started does not start, a running one ends as
  // when the window is closed by hand. The signal handler only writes one byte to a pipe; the
  // window thread does the rest. Unblocks both signals on the calling thread (the window
  // thread), so a signal blocked since the program started is handled now.
  void CloseOnSignals();

 protected:
  void resizeEvent(QResizeEvent* event) override;

 private:
  // Closes the error box if one is open and the window, for good.
  void CloseForGood();
  // Shows the lines queued so far. Window thread only.
  void ShowQueuedLines();
  void PostShowQueuedLines();

  QPlainTextEdit* meInfo_;  // owned by this widget (Qt parent)
  std::thread::id window_thread_;
  LogLineQueue log_queue_;
  std::string batch_;             // window thread only
  bool shown_any_ = false;        // window thread only
  bool closing_ = false;          // a close signal came; window thread only
  QDialog* error_box_ = nullptr;  // the open error box; window thread only
};

}  // namespace cardsrv::host
