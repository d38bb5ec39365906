#include "host/config.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <string>

#include "base/activity_log.h"
#include "base/ascii.h"
#include "base/descriptor.h"
#include "base/error.h"
#include "host/command_line.h"
#include "xml/xml.h"

namespace cardsrv::host {
namespace {

std::string SystemErrorText(int error) {
  std::array<char, 256> buffer{};
  // The GNU strerror_r returns the text, which may or may not live in `buffer`.
  return ::strerror_r(error, buffer.data(), buffer.size());
}

std::string FullPath(std::string_view path) {
  std::error_code ignored;
  const std::filesystem::path absolute = std::filesystem::absolute(path, ignored);
  return absolute.empty() ? std::string(path) : absolute.string();
}

bool IsExistingFile(const std::string& path) {
  struct stat info {};
  return !path.empty() && ::stat(path.c_str(), &info) == 0 && !S_ISDIR(info.st_mode);
}

[[noreturn]] void ThrowCannotOpen(const std::string& path, int error) {
  throw Exception("Cannot open file \"" + FullPath(path) + "\". " + SystemErrorText(error));
}

// The whole file, read through one descriptor. Only a regular file is read: a FIFO would
// block start-up until a writer came, and a device or socket is no configuration. The type
// is checked before the open, so such a file is never opened, and again on the open
// descriptor (opened without blocking), in case the path was replaced in between.
std::string ReadWholeFile(const std::string& path) {
  struct stat info {};
  if (::stat(path.c_str(), &info) == 0 && !S_ISREG(info.st_mode)) {
    ThrowCannotOpen(path, EINVAL);
  }
  const TDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (!file.valid()) {
    ThrowCannotOpen(path, errno);
  }
  if (::fstat(file.fd(), &info) != 0 || !S_ISREG(info.st_mode)) {
    ThrowCannotOpen(path, EINVAL);
  }
  std::string bytes;
  std::array<char, 65536> buffer{};
  for (;;) {
    const ssize_t n = ::read(file.fd(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      ThrowCannotOpen(path, errno);
    }
    if (n == 0) {
      break;
    }
    bytes.append(buffer.data(), static_cast<std::size_t>(n));
  }
  return bytes;
}

constexpr std::int32_t kDefaultJournalSize = 1000;
constexpr std::int32_t kMaxJournalSize = 100000;

}  // namespace

void ReadHttpPort(std::string_view path, std::int32_t& port, IActivityLog& log,
                  AdminConfig* admin) {
  const std::string file(path);
  if (!IsExistingFile(file)) {
    log.AddLogLine("File not found");
    return;
  }
  log.AddLogLine("File exists");
  const std::shared_ptr<xml::TXmlDocument> document =
      xml::LoadDocumentFromStream(ReadWholeFile(file));
  const std::shared_ptr<xml::TXmlElement> root = document->DocumentElement();
  // A binary document need not have a root element; it then sets no port.
  const std::string text = root ? root->EnsureChild("httpPort")->TextContent() : std::string();
  port = TextToIntDefault(text, 0);
  if (port <= 0) {
    port = DefaultHttpPort;
  }
  if (admin == nullptr || !root) {
    return;
  }
  admin->port = std::max(TextToIntDefault(root->EnsureChild("adminPort")->TextContent(), 0), 0);
  const std::string address = root->EnsureChild("adminAddress")->TextContent();
  if (const std::string_view trimmed = ascii::TrimControlAndSpace(address); !trimmed.empty()) {
    admin->address = trimmed;
  }
  const std::int32_t journal_size =
      TextToIntDefault(root->EnsureChild("journalSize")->TextContent(), 0);
  admin->journal_size =
      journal_size <= 0 ? kDefaultJournalSize : std::min(journal_size, kMaxJournalSize);
}

}  // namespace cardsrv::host
