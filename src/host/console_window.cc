#include "host/console_window.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <string>

#include "base/activity_log.h"
#include "base/descriptor.h"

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

// How long the log output may stand still at the end before the lines still queued are given
// up.
constexpr int kCloseGraceMs = 250;
// How long an error box waits for the log lines before it.
constexpr auto kErrorBoxFlushLimit = std::chrono::seconds(1);

}  // namespace

// The log's writer thread. Connection threads queue their lines and go on; the writer takes
// whatever has queued and writes it with one call. Standard output is written without
// blocking (through a descriptor of its own for a pipe or terminal, so that the mode does not
// reach the other holders of that pipe or terminal), so that the writer can always be told to
// end; while the output stands still, lines beyond the queue's bound are dropped and counted.
class ConsoleWindow::LogWriter {  // NOLINT(clang-analyzer-optin.performance.Padding)
 public:
  explicit LogWriter(int fd) : wake_(::eventfd(0, EFD_CLOEXEC)) {
    OpenOutput(fd);
    thread_ = std::thread([this] { Run(); });
  }
  ~LogWriter() {
    closing_.store(true);
    Wake();
    thread_.join();
  }
  LogWriter(const LogWriter&) = delete;
  LogWriter& operator=(const LogWriter&) = delete;
  LogWriter(LogWriter&&) = delete;
  LogWriter& operator=(LogWriter&&) = delete;

  std::uint64_t Dropped() const { return queue_.DroppedTotal(); }

  void Append(std::string_view line) {
    if (queue_.Push(line)) {
      Wake();
    }
  }

  // Waits until the lines appended so far are written, at most `limit`.
  void Flush(std::chrono::milliseconds limit) {
    const std::uint64_t target = queue_.Pushed();
    std::unique_lock lock(mutex_);
    written_changed_.wait_for(lock, limit, [&] { return written_ >= target; });
  }

 private:
  void OpenOutput(int fd) {
    fd_ = fd;
    struct stat status {};
    if (::fstat(fd, &status) != 0) {
      return;
    }
    if (S_ISSOCK(status.st_mode)) {
      socket_ = true;  // send() takes MSG_DONTWAIT per call
      return;
    }
    if (S_ISFIFO(status.st_mode) || S_ISCHR(status.st_mode)) {
      const std::string path = "/proc/self/fd/" + std::to_string(fd);
      TDescriptor own(::open(path.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
      if (own.valid()) {
        fd_ = own.fd();
        own_output_ = std::move(own);
      }
    }
    // A regular file (or a descriptor that could not be reopened) is written as it is.
  }

  void Wake() {
    const std::uint64_t one = 1;
    const ssize_t ignored = ::write(wake_.fd(), &one, sizeof one);
    static_cast<void>(ignored);
  }

  void ClearWake() {
    std::uint64_t count = 0;
    const ssize_t ignored = ::read(wake_.fd(), &count, sizeof count);
    static_cast<void>(ignored);
  }

  ssize_t WriteSome(std::string_view bytes) const {
    if (socket_) {
      return ::send(fd_, bytes.data(), bytes.size(), MSG_DONTWAIT | MSG_NOSIGNAL);
    }
    return ::write(fd_, bytes.data(), bytes.size());
  }

  // Writes `bytes`, waiting for room while the output is full. False when the window is
  // closing and the output did not move within the grace: the rest is given up.
  bool Write(std::string_view bytes) {
    while (!bytes.empty()) {
      const ssize_t n = WriteSome(bytes);
      if (n >= 0) {
        bytes.remove_prefix(static_cast<std::size_t>(n));
        continue;
      }
      if (errno == EINTR) {
        continue;
      }
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return true;  // the output is gone (closed pipe, closed descriptor): nothing to wait for
      }
      const bool closing = closing_.load();
      pollfd fds[2] = {{fd_, POLLOUT, 0}, {wake_.fd(), POLLIN, 0}};
      const int ready = ::poll(fds, closing ? 1 : 2, closing ? kCloseGraceMs : -1);
      if (ready == 0) {
        return false;
      }
      if (ready > 0 && (fds[1].revents & POLLIN) != 0) {
        ClearWake();  // the close, seen on the next turn
      }
    }
    return true;
  }

  void Run() {
    std::string batch;
    for (;;) {
      batch.clear();
      queue_.TakeAll(batch);
      if (!batch.empty()) {
        if (!Write(batch)) {
          return;
        }
        {
          const std::lock_guard lock(mutex_);
          written_ = queue_.Taken();
        }
        written_changed_.notify_all();
        continue;
      }
      if (closing_.load()) {
        return;
      }
      if (queue_.PrepareToSleep()) {
        ClearWake();  // blocks until a push or the close wakes the writer
      }
    }
  }

  int fd_ = -1;             // where the lines go: standard output or own_output_
  TDescriptor own_output_;  // standard output reopened for writes that do not block
  bool socket_ = false;
  TDescriptor wake_;
  LogLineQueue queue_;
  std::atomic<bool> closing_{false};
  std::mutex mutex_;
  std::condition_variable written_changed_;
  std::uint64_t written_ = 0;  // guarded by mutex_
  std::thread thread_;
};

ConsoleWindow::ConsoleWindow() : window_thread_(std::this_thread::get_id()) {
  // The close signals are blocked everywhere and taken by one thread with sigwait, so no work
  // happens inside a signal handler.
  const sigset_t set = CloseSignals();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  log_writer_ = std::make_unique<LogWriter>(STDOUT_FILENO);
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
  log_writer_.reset();
  // Wake the signal thread with a signal only it waits for.
  pthread_kill(signal_thread_.native_handle(), kStopSignal);
  signal_thread_.join();
}

std::uint64_t ConsoleWindow::LogLinesDropped() const {
  return log_writer_ ? log_writer_->Dropped() : 0;
}

void ConsoleWindow::AppendLine(std::string_view line) {
  log_writer_->Append(line);
}

void ConsoleWindow::ShowErrorBox(std::string_view title, std::string_view message) {
  log_writer_->Flush(kErrorBoxFlushLimit);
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
