// Test support: running the real programs as child processes, and figures of a running process.
// Every wait is bounded in time. Includes the loopback client, the files and the temporary
// directories of the tests, which every test of a running program needs.
#pragma once

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "support/files.h"
#include "support/raw_client.h"
#include "support/temp_dir.h"

namespace cardsrv::testing {

// A child process with its standard output and error captured. Killed and reaped on
// destruction if still running. With `min_open_files` above 0, the child's descriptor limit is
// raised to at least that many (as far as the hard limit allows) before it starts; with
// `open_files`, its soft and hard descriptor limits are set to exactly these.
class ChildProcess {
 public:
  ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
               const std::vector<std::string>& extra_env = {}, rlim_t min_open_files = 0,
               std::optional<rlimit> open_files = std::nullopt) {
    int out[2];
    int err[2];
    if (::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0) {
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> env_strings = extra_env;
    pid_ = ::fork();
    if (pid_ == 0) {
      ::dup2(out[1], STDOUT_FILENO);
      ::dup2(err[1], STDERR_FILENO);
      if (::chdir(cwd.c_str()) != 0) {
        ::_exit(127);
      }
      for (std::string& e : env_strings) {
        ::putenv(e.data());
      }
      rlimit files{};
      if (min_open_files > 0 && ::getrlimit(RLIMIT_NOFILE, &files) == 0 &&
          files.rlim_cur < min_open_files) {
        files.rlim_cur = std::min(min_open_files, files.rlim_max);
        ::setrlimit(RLIMIT_NOFILE, &files);
      }
      if (open_files && ::setrlimit(RLIMIT_NOFILE, &*open_files) != 0) {
        ::_exit(127);
      }
      std::vector<char*> args;
      for (const std::string& a : argv) {
        args.push_back(const_cast<char*>(a.c_str()));
      }
      args.push_back(nullptr);
      // Start with the default signal mask and dispositions.
      sigset_t none;
      sigemptyset(&none);
      ::sigprocmask(SIG_SETMASK, &none, nullptr);
      ::execv(args[0], args.data());
      ::_exit(127);
    }
    ::close(out[1]);
    ::close(err[1]);
    out_fd_ = out[0];
    err_fd_ = err[0];
  }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;
  ~ChildProcess() {
    if (!exit_code_) {
      ::kill(pid_, SIGKILL);
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    ::close(out_fd_);
    ::close(err_fd_);
  }

  pid_t pid() const { return pid_; }
  void Signal(int signal_number) const { ::kill(pid_, signal_number); }

  // Everything read from standard output / error so far.
  const std::string& Stdout() const { return out_; }
  const std::string& Stderr() const { return err_; }

  // Standard output split into lines (without their line ends).
  std::vector<std::string> StdoutLines() const { return SplitLines(out_); }

  // Reads output until `done` holds or `timeout` passes; true when it held.
  bool WaitFor(const std::function<bool()>& done, milliseconds timeout = milliseconds(10000)) {
    const auto deadline = Clock::now() + timeout;
    while (!done()) {
      const auto left = std::chrono::duration_cast<milliseconds>(deadline - Clock::now());
      if (left.count() <= 0 || !ReadSome(static_cast<int>(left.count()))) {
        return done();
      }
    }
    return true;
  }

  // Waits until standard output holds a line starting with `prefix`.
  bool WaitForLine(const std::string& prefix, milliseconds timeout = milliseconds(10000)) {
    return WaitFor(
        [&] {
          for (const std::string& line : StdoutLines()) {
            if (line.starts_with(prefix)) {
              return true;
            }
          }
          return false;
        },
        timeout);
  }

  // Waits for the process to end, draining its output; the exit code, 128 + signal number
  // when killed, or nothing on time-out.
  std::optional<int> WaitExit(milliseconds timeout = milliseconds(10000)) {
    const auto deadline = Clock::now() + timeout;
    while (!exit_code_) {
      int status = 0;
      const pid_t r = ::waitpid(pid_, &status, WNOHANG);
      if (r == pid_) {
        exit_code_ = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        break;
      }
      if (Clock::now() >= deadline) {
        return std::nullopt;
      }
      ReadSome(10);
    }
    while (ReadSome(0)) {
    }
    return exit_code_;
  }

  // Reads what output arrives within `slice`. A child that logs a line per request blocks
  // once its pipe is full, so a test that makes many requests calls this while they run.
  void Drain(milliseconds slice = milliseconds(10)) { ReadSome(static_cast<int>(slice.count())); }

  static std::vector<std::string> SplitLines(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t start = 0;
    while (start < text.size()) {
      const std::size_t end = text.find('\n', start);
      if (end == std::string::npos) {
        lines.push_back(text.substr(start));
        break;
      }
      lines.push_back(text.substr(start, end - start));
      start = end + 1;
    }
    return lines;
  }

 private:
  // Reads what is available within `timeout_ms`; false when both pipes are closed or nothing
  // arrived.
  bool ReadSome(int timeout_ms) {
    pollfd fds[2] = {{out_fd_, POLLIN, 0}, {err_fd_, POLLIN, 0}};
    if (::poll(fds, 2, timeout_ms) <= 0) {
      return false;
    }
    bool got = false;
    char buffer[4096];
    for (int i = 0; i < 2; ++i) {
      if ((fds[i].revents & (POLLIN | POLLHUP)) == 0) {
        continue;
      }
      const ssize_t n = ::read(fds[i].fd, buffer, sizeof buffer);
      if (n > 0) {
        (i == 0 ? out_ : err_).append(buffer, static_cast<std::size_t>(n));
        got = true;
      }
    }
    return got;
  }

  pid_t pid_ = -1;
  int out_fd_ = -1;
  int err_fd_ = -1;
  std::string out_;
  std::string err_;
  std::optional<int> exit_code_;
};

// Raises this process's descriptor limit to at least `wanted` (the hard limit too, where the
// process may); returns the soft limit in effect afterwards.
inline rlim_t RaiseOpenFileLimit(rlim_t wanted) {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0) {
    return 0;
  }
  if (files.rlim_cur >= wanted) {
    return files.rlim_cur;
  }
  if (files.rlim_max < wanted) {
    rlimit raised{wanted, wanted};
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      return wanted;
    }
  }
  files.rlim_cur = std::min(wanted, files.rlim_max);
  ::setrlimit(RLIMIT_NOFILE, &files);
  ::getrlimit(RLIMIT_NOFILE, &files);
  return files.rlim_cur;
}

// Figures of a running process read from /proc.
namespace proc {

// A "Name:   value kB" or "Name:   value" field of /proc/PID/status; nothing when absent.
inline std::optional<long> StatusField(pid_t pid, std::string_view name) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.size() > name.size() && line.compare(0, name.size(), name) == 0 &&
        line[name.size()] == ':') {
      return std::strtol(line.c_str() + name.size() + 1, nullptr, 10);
    }
  }
  return std::nullopt;
}

// Resident memory now and at its peak, in KiB.
inline long ResidentKiB(pid_t pid) {
  return StatusField(pid, "VmRSS").value_or(-1);
}
inline long PeakResidentKiB(pid_t pid) {
  return StatusField(pid, "VmHWM").value_or(-1);
}
inline long Threads(pid_t pid) {
  return StatusField(pid, "Threads").value_or(-1);
}

// Processor time the process's live threads have used, in seconds, to the nanosecond (the sum of
// the first field of /proc/PID/task/*/schedstat). Unlike the time on the clock it does not grow
// when other programs keep the processors busy.
inline double ProcessorSeconds(pid_t pid) {
  std::error_code error;
  long long nanoseconds = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/task", error), end;
       !error && it != end; it.increment(error)) {
    std::ifstream in(it->path() / "schedstat");
    long long on_cpu = 0;
    if (in >> on_cpu) {
      nanoseconds += on_cpu;
    }
  }
  return static_cast<double>(nanoseconds) / 1e9;
}

// Number of open descriptors.
inline long OpenDescriptors(pid_t pid) {
  std::error_code error;
  long count = 0;
  for (std::filesystem::directory_iterator it("/proc/" + std::to_string(pid) + "/fd", error), end;
       !error && it != end; it.increment(error)) {
    ++count;
  }
  return error ? -1 : count;
}

// The soft descriptor limit ("Max open files" of /proc/PID/limits); -1 when unlimited or
// unreadable.
inline long OpenFileLimit(pid_t pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/limits");
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("Max open files")) {
      const char* value = line.c_str() + std::string_view("Max open files").size();
      char* end = nullptr;
      const long limit = std::strtol(value, &end, 10);
      return end == value ? -1 : limit;
    }
  }
  return -1;
}

}  // namespace proc

}  // namespace cardsrv::testing
