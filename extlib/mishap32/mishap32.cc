#include "mishap32.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <shared_mutex>
#include <string>

namespace {

constexpr const char* kLogFileName = "mishap32.log";

// Size of the error record handed to callers that keep one per error.
constexpr int kErrorInfoSize = 1024;

// Registered codes below this bound are remembered; nothing reads them back but a debugger.
constexpr int kTrackedCodes = 4096;
std::array<std::atomic<unsigned char>, kTrackedCodes> registered_codes{};

void Register(int code, unsigned char how) {
  if (code >= 0 && code < kTrackedCodes) {
    registered_codes[static_cast<std::size_t>(code)].store(how, std::memory_order_relaxed);
  }
}

// The log file, opened once in append mode and kept open. Before each line, the path is looked
// up again (relative, so in the current directory of the moment): when it no longer names the
// open file (moved away or deleted by log rotation, or another directory is current) the file
// is opened again, created when missing. Writers share the lock; only reopening takes it alone,
// so that no descriptor is closed under a write.
class LogFile {
 public:
  void WriteLine(const char* line, std::size_t size) {
    struct stat path {};
    const bool found = ::stat(kLogFileName, &path) == 0;
    {
      const std::shared_lock lock(mutex_);
      if (found && IsOpenFile(path)) {
        Write(line, size);
        return;
      }
    }
    const std::unique_lock lock(mutex_);
    if (!(::stat(kLogFileName, &path) == 0 && IsOpenFile(path))) {
      Reopen();
    }
    Write(line, size);
  }

 private:
  bool IsOpenFile(const struct stat& path) const {
    return fd_ >= 0 && path.st_dev == dev_ && path.st_ino == ino_;
  }

  void Reopen() {
    const int fd = ::open(kLogFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    struct stat opened {};
    if (fd >= 0 && ::fstat(fd, &opened) != 0) {
      ::close(fd);
      return;
    }
    if (fd < 0) {
      return;  // keep the old file, if any: the line is better there than lost
    }
    if (fd_ >= 0) {
      ::close(fd_);
    }
    fd_ = fd;
    dev_ = opened.st_dev;
    ino_ = opened.st_ino;
  }

  // One write() per line on an O_APPEND descriptor: the kernel appends it whole, so lines from
  // many threads and many processes never interleave.
  void Write(const char* line, std::size_t size) const {
    if (fd_ < 0) {
      return;
    }
    ssize_t written = 0;
    do {
      written = ::write(fd_, line, size);
    } while (written < 0 && errno == EINTR);
  }

  std::shared_mutex mutex_;
  int fd_ = -1;
  dev_t dev_ = 0;
  ino_t ino_ = 0;
};

LogFile log_file;

}  // namespace

extern "C" void OutStringToLog(int /*kind*/, const char* text) {
  // The line and its line feed in one buffer, on the stack when it is short.
  const std::size_t length = text != nullptr ? std::strlen(text) : 0;
  std::array<char, 512> small;
  std::string large;
  char* line = small.data();
  if (length + 1 > small.size()) {
    large.resize(length + 1);
    line = large.data();
  }
  if (length > 0) {
    std::memcpy(line, text, length);
  }
  line[length] = '\n';
  log_file.WriteLine(line, length + 1);
}

extern "C" void IgnoreError(int code) {
  Register(code, 1);
}

extern "C" void ExceptError(int code) {
  Register(code, 2);
}

extern "C" int GetErrorInfoSize(void) {
  return kErrorInfoSize;
}
