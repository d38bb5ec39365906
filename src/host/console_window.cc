#include "host/console_window.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <string>

namespace cardsrv::host {
namespace {

void WriteAll(int fd, std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) {
        continue;
      }
      return;
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

// Sent by the destructor to end the signal thread; blocked like the close signals.
constexpr int kStopSignal = SIGUSR2;

sigset_t CloseSignals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, kStopSignal);
  return set;
}

}  // namespace

ConsoleWindow::ConsoleWindow() : window_thread_(std::this_thread::get_id()) {
  // The close signals are blocked everywhere and taken by one thread with sigwait, so no work
  // happens inside a signal handler.
  const sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal_thread_ = std::thread([this, set] {
    for (;;) {
      int signal_number = 0;
      if (sigwait(&set, &signal_number) != 0) {
        continue;
      }
      if (signal_number == kStopSignal) {
        return;
      }
      Close();
    }
  });
}

ConsoleWindow::~ConsoleWindow() {
  // Wake the signal thread with a signal only it waits for.
  pthread_kill(signal_thread_.native_handle(), kStopSignal);
  signal_thread_.join();
}

void ConsoleWindow::AppendLine(std::string_view line) {
  std::string text(line);
  text.push_back('\n');
  WriteAll(STDOUT_FILENO, text);
}

void ConsoleWindow::ShowErrorBox(std::string_view title, std::string_view message) {
  std::string text(title);
  text += ": ";
  text += message;
  text.push_back('\n');
  WriteAll(STDERR_FILENO, text);
}

void ConsoleWindow::Close() {
  const std::lock_guard lock(mutex_);
  closed_ = true;
  wake_.notify_all();
}

void ConsoleWindow::Pump(std::unique_lock<std::mutex>& lock, const std::function<bool()>& until) {
  for (;;) {
    while (!tasks_.empty()) {
      Task* task = tasks_.front();
      tasks_.pop_front();
      lock.unlock();
      (*task->run)();
      lock.lock();
      // Each waiting thread has a condition of its own, so finishing one task wakes only the
      // thread that handed it over.
      task->done = true;
      task->finished.notify_one();
    }
    if (until()) {
      return;
    }
    wake_.wait(lock);
  }
}

void ConsoleWindow::RunMessageLoop() {
  std::unique_lock lock(mutex_);
  Pump(lock, [this] { return closed_; });
}

void ConsoleWindow::RunOnWindowThread(const std::function<void()>& task) {
  if (OnWindowThread()) {
    task();
    return;
  }
  Task handed;
  handed.run = &task;
  std::unique_lock lock(mutex_);
  tasks_.push_back(&handed);
  wake_.notify_one();
  handed.finished.wait(lock, [&] { return handed.done; });
}

void ConsoleWindow::RunWhileServing(const std::function<void()>& work) {
  bool finished = false;
  std::thread worker([&] {
    work();
    const std::lock_guard lock(mutex_);
    finished = true;
    wake_.notify_all();
  });
  {
    std::unique_lock lock(mutex_);
    Pump(lock, [&] { return finished; });
  }
  worker.join();
}

bool ConsoleWindow::OnWindowThread() const {
  return std::this_thread::get_id() == window_thread_;
}

}  // namespace cardsrv::host
