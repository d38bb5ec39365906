#include "host/qt/qt_window.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <QApplication>
#include <QEventLoop>
#include <QFont>
#include <QMessageBox>
#include <QMetaObject>
#include <QPlainTextEdit>
#include <QResizeEvent>
#include <QSocketNotifier>
#include <QTextCursor>
#include <QTextDocument>
#include <array>
#include <atomic>
#include <csignal>

namespace cardsrv::host {
namespace {

// The window layout, in pixels.
constexpr int kLeft = 560;
constexpr int kTop = 295;
constexpr int kClientWidth = 605;
constexpr int kClientHeight = 274;
constexpr int kLogLeft = 16;
constexpr int kLogTop = 16;
constexpr int kLogWidth = 577;
constexpr int kLogHeight = 249;
// The log keeps its distance to the right and bottom edges as the window is resized.
constexpr int kLogRightGap = kClientWidth - kLogLeft - kLogWidth;
constexpr int kLogBottomGap = kClientHeight - kLogTop - kLogHeight;

// Written by the signal handler, read by the window thread.
std::array<int, 2> close_signal_pipe = {-1, -1};

extern "C" void OnCloseSignal(int /*signal_number*/) {
  const char byte = 1;
  const ssize_t ignored = ::write(close_signal_pipe[1], &byte, 1);
  static_cast<void>(ignored);
}

QString FromBytes(std::string_view bytes) {
  return QString::fromLatin1(bytes.data(), static_cast<qsizetype>(bytes.size()));
}

}  // namespace

QtMainWindow::QtMainWindow()
    : meInfo_(new QPlainTextEdit(this)),  // owned by its Qt parent
      window_thread_(std::this_thread::get_id()) {
  setWindowTitle(QStringLiteral("<>"));
  setBackgroundRole(QPalette::Button);
  QFont font(QStringLiteral("MS Sans Serif"));
  font.setPixelSize(11);
  setFont(font);
  move(kLeft, kTop);
  resize(kClientWidth, kClientHeight);

  meInfo_->setObjectName(QStringLiteral("meInfo"));
  meInfo_->setGeometry(kLogLeft, kLogTop, kLogWidth, kLogHeight);
  meInfo_->setLineWrapMode(QPlainTextEdit::NoWrap);
  meInfo_->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
  // A scroll bar once the log is longer than the view, so earlier lines can be read back.
  meInfo_->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
  meInfo_->setReadOnly(true);
  meInfo_->setMaximumBlockCount(kMaxLogLines);
  meInfo_->setFocus();
}

void QtMainWindow::resizeEvent(QResizeEvent* event) {
  QWidget::resizeEvent(event);
  meInfo_->setGeometry(kLogLeft, kLogTop, std::max(0, width() - kLogLeft - kLogRightGap),
                       std::max(0, height() - kLogTop - kLogBottomGap));
}

void QtMainWindow::AppendLine(std::string_view line) {
  const bool wake = log_queue_.Push(line);
  if (OnWindowThread()) {
    ShowQueuedLines();
    return;
  }
  if (wake) {
    PostShowQueuedLines();
  }
}

void QtMainWindow::PostShowQueuedLines() {
  QMetaObject::invokeMethod(
      this, [this] { ShowQueuedLines(); }, Qt::QueuedConnection);
}

void QtMainWindow::ShowQueuedLines() {
  batch_.clear();
  log_queue_.TakeAll(batch_);
  if (!batch_.empty()) {
    // One block per line: the batch goes in as one text with line breaks between its lines.
    batch_.pop_back();
    const QString text = FromBytes(batch_);
    QTextDocument* document = meInfo_->document();
    if (shown_any_ && document->isEmpty()) {
      // Every line so far was empty, and appendPlainText would put this one on the same line.
      QTextCursor cursor(document);
      cursor.movePosition(QTextCursor::End);
      cursor.insertBlock();
      cursor.insertText(text);
    } else {
      // Keeps the view on the newest line when it was there, and costs the same however long
      // the log is.
      meInfo_->appendPlainText(text);
    }
    shown_any_ = true;
  }
  // Lines that came meanwhile wait for the next turn of the event loop, so that a steady
  // stream of them cannot keep the window from painting and from its other events.
  if (!log_queue_.PrepareToSleep()) {
    PostShowQueuedLines();
  }
}

void QtMainWindow::ShowErrorBox(std::string_view title, std::string_view message) {
  if (closing_) {
    return;
  }
  QMessageBox box(QMessageBox::Critical, FromBytes(title), FromBytes(message), QMessageBox::Ok,
                  this);
  error_box_ = &box;
  box.exec();
  error_box_ = nullptr;
}

void QtMainWindow::CloseForGood() {
  closing_ = true;
  if (error_box_ != nullptr) {
    error_box_->reject();
  }
  close();
}

void QtMainWindow::CloseOnSignals() {
  // One pipe for the process, made by the first window; each window listens on it.
  if (close_signal_pipe[0] < 0 && ::pipe2(close_signal_pipe.data(), O_CLOEXEC | O_NONBLOCK) != 0) {
    return;
  }
  auto* notifier =  // owned by this widget (Qt parent)
      new QSocketNotifier(close_signal_pipe[0], QSocketNotifier::Read, this);
  connect(notifier, &QSocketNotifier::activated, this, [this] {
    char byte = 0;
    while (::read(close_signal_pipe[0], &byte, 1) > 0) {
    }
    CloseForGood();
  });
  struct sigaction action {};
  action.sa_handler = OnCloseSignal;
  sigemptyset(&action.sa_mask);
  action.sa_flags = SA_RESTART;
  ::sigaction(SIGINT, &action, nullptr);
  ::sigaction(SIGTERM, &action, nullptr);
  sigset_t close_signals;
  sigemptyset(&close_signals);
  sigaddset(&close_signals, SIGINT);
  sigaddset(&close_signals, SIGTERM);
  ::pthread_sigmask(SIG_UNBLOCK, &close_signals, nullptr);
}

void QtMainWindow::RunMessageLoop() {
  if (closing_) {
    return;
  }
  show();
  QApplication::exec();
}

void QtMainWindow::RunOnWindowThread(const std::function<void()>& task) {
  if (OnWindowThread()) {
    task();
    return;
  }
  QMetaObject::invokeMethod(
      this, [&task] { task(); }, Qt::BlockingQueuedConnection);
}

void QtMainWindow::RunWhileServing(const std::function<void()>& work) {
  std::atomic<bool> finished{false};
  QEventLoop loop;
  std::thread worker([&] {
    work();
    finished = true;
    QMetaObject::invokeMethod(&loop, &QEventLoop::quit, Qt::QueuedConnection);
  });
  if (!finished) {
    loop.exec();
  }
  worker.join();
}

bool QtMainWindow::OnWindowThread() const {
  return std::this_thread::get_id() == window_thread_;
}

}  // namespace cardsrv::host
