// The Qt 6 main window of cardsrv-gui: caption "<>", the activity log as a plain text control
// that fills the window, QMessageBox for the error box.
#pragma once

#include <QWidget>
#include <thread>

#include "host/main_window.h"

class QDialog;
class QPlainTextEdit;

namespace cardsrv::host {

class QtMainWindow : public QWidget, public IMainWindow {
 public:
  // Create on the GUI thread, after the QApplication.
  QtMainWindow();

  void AppendLine(std::string_view line) override;
  void ShowErrorBox(std::string_view title, std::string_view message) override;
  void RunMessageLoop() override;
  void RunOnWindowThread(const std::function<void()>& task) override;
  void RunWhileServing(const std::function<void()>& work) override;
  bool OnWindowThread() const override;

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

  QPlainTextEdit* meInfo_;  // owned by this widget (Qt parent)
  std::thread::id window_thread_;
  bool closing_ = false;          // a close signal came; window thread only
  QDialog* error_box_ = nullptr;  // the open error box; window thread only
};

}  // namespace cardsrv::host
