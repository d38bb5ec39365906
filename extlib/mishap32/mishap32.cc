#include "mishap32.h"

#include <fcntl.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstring>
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

}  // namespace

extern "C" void OutStringToLog(int /*kind*/, const char* text) {
  // One write() per line on an O_APPEND descriptor: the kernel appends it whole, so lines
  // from many threads and many processes never interleave. The file is opened per call so
  // that it always lands in the current directory of the moment.
  std::string line = text != nullptr ? text : "";
  line.push_back('\n');
  const int fd = ::open(kLogFileName, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) {
    return;
  }
  ssize_t written = 0;
  do {
    written = ::write(fd, line.data(), line.size());
  } while (written < 0 && errno == EINTR);
  ::close(fd);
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
