// The host's command line and configuration file. The input, split at LF, is a key (first
// line) and the arguments (the other lines); the whole input is also the configuration file.
//   - FindArgumentValue: keys match whatever the case of their ASCII letters, and the trimmed
//     value is the untrimmed one without bytes 0..32 at either end.
//   - TextToIntDefault, on every line and argument value, agrees with a reference reading of
//     its documented syntax, whatever the default.
//   - ReadHttpPort on the input as a file fails only with the system's exceptions and
//     otherwise gives a port above 0.
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/activity_log.h"
#include "base/error.h"
#include "fuzz_support.h"
#include "host/command_line.h"
#include "host/config.h"

namespace {

using cardsrv::fuzz::Check;

std::string_view TrimControl(std::string_view s) {
  while (!s.empty() && static_cast<unsigned char>(s.front()) <= 32) {
    s.remove_prefix(1);
  }
  while (!s.empty() && static_cast<unsigned char>(s.back()) <= 32) {
    s.remove_suffix(1);
  }
  return s;
}

std::string WithCase(std::string_view text, bool upper) {
  std::string out(text);
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') {
      c = static_cast<char>(c - 32);
    } else if (!upper && c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c + 32);
    }
  }
  return out;
}

int DigitValue(char c, int base) {
  int v = 99;
  if (c >= '0' && c <= '9') {
    v = c - '0';
  } else if (c >= 'a' && c <= 'f') {
    v = c - 'a' + 10;
  } else if (c >= 'A' && c <= 'F') {
    v = c - 'A' + 10;
  }
  return v < base ? v : -1;
}

// The documented syntax read the long way: spaces, a sign, a hexadecimal prefix or none, the
// digits; then the range rule of each base. Nothing when the text does not follow it.
std::optional<std::int32_t> ReferenceTextToInt(std::string_view text) {
  std::size_t i = text.find_first_not_of(' ');
  if (i == std::string_view::npos) {
    return std::nullopt;
  }
  bool negative = false;
  if (text[i] == '+' || text[i] == '-') {
    negative = text[i] == '-';
    ++i;
  }
  std::string_view digits = text.substr(i);
  int base = 10;
  for (const std::string_view prefix : {"0x", "0X", "$", "x", "X"}) {
    if (digits.starts_with(prefix)) {
      digits.remove_prefix(prefix.size());
      base = 16;
      break;
    }
  }
  if (digits.empty()) {
    return std::nullopt;
  }
  for (const char c : digits) {
    if (DigitValue(c, base) < 0) {
      return std::nullopt;
    }
  }
  if (base == 16) {
    const std::string_view significant =
        digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
    if (significant.size() > 8) {
      return std::nullopt;
    }
    std::uint32_t pattern = 0;
    for (const char c : significant) {
      pattern = pattern * 16 + static_cast<std::uint32_t>(DigitValue(c, 16));
    }
    return static_cast<std::int32_t>(negative ? 0U - pattern : pattern);
  }
  const std::string_view significant =
      digits.substr(std::min(digits.find_first_not_of('0'), digits.size()));
  if (significant.size() > 10) {
    return std::nullopt;
  }
  long long value = 0;
  for (const char c : significant) {
    value = value * 10 + (c - '0');
  }
  if (negative) {
    value = -value;
  }
  if (value < -2147483648LL || value > 2147483647LL) {
    return std::nullopt;
  }
  return static_cast<std::int32_t>(value);
}

void CheckTextToInt(std::string_view text) {
  const std::optional<std::int32_t> expected = ReferenceTextToInt(text);
  for (const std::int32_t fallback : {0, -7}) {
    const std::int32_t got = cardsrv::host::TextToIntDefault(text, fallback);
    Check(got == expected.value_or(fallback), "TextToIntDefault disagrees with its syntax",
          std::string(text) + " gave " + std::to_string(got));
  }
}

// The configuration file lives in memory (a memfd reached through /proc/self/fd): rewriting a
// file on disk for every input would make the run wait for the disk.
class ConfigFile {
 public:
  static ConfigFile& Get() {
    static ConfigFile file;
    return file;
  }
  const std::string& path() const { return path_; }
  void Write(std::string_view contents) {
    Check(::ftruncate(fd_, 0) == 0 && ::pwrite(fd_, contents.data(), contents.size(), 0) ==
                                          static_cast<ssize_t>(contents.size()),
          "cannot write the configuration file");
  }

 private:
  ConfigFile() : fd_(::memfd_create("config.xml", MFD_CLOEXEC)) {
    Check(fd_ >= 0, "cannot create the configuration file");
    path_ = "/proc/self/fd/" + std::to_string(fd_);
  }
  int fd_;
  std::string path_;
};

void CheckConfigFile(std::string_view contents) {
  ConfigFile& file = ConfigFile::Get();
  file.Write(contents);
  std::int32_t port = cardsrv::host::DefaultHttpPort;
  cardsrv::MemoryActivityLog log;
  try {
    cardsrv::host::ReadHttpPort(file.path(), port, log);
  } catch (const cardsrv::Exception&) {
    return;  // not a document: the error box shows the parser's message
  }
  Check(port > 0, "a configuration gave a port of 0 or below", std::to_string(port));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using cardsrv::host::CommandLine;
  const std::string_view input = cardsrv::fuzz::AsText(data, size);
  std::vector<std::string> lines;
  for (std::size_t start = 0;;) {
    const std::size_t end = input.find('\n', start);
    lines.emplace_back(input.substr(start, end - start));
    if (end == std::string_view::npos) {
      break;
    }
    start = end + 1;
  }
  const std::string key = lines.front();
  const CommandLine command_line("/usr/bin/cardsrv",
                                 std::vector<std::string>(lines.begin() + 1, lines.end()));

  const std::string raw = command_line.FindArgumentValue(key, '=', "-/", false);
  const std::string trimmed = command_line.FindArgumentValue(key, '=', "-/", true);
  Check(trimmed == TrimControl(raw), "the trimmed value is not the value trimmed");
  for (const bool upper : {false, true}) {
    Check(command_line.FindArgumentValue(WithCase(key, upper), '=', "-/", false) == raw,
          "the key matched differently in another case");
  }

  for (const std::string& line : lines) {
    CheckTextToInt(line);
  }
  for (int position = 1; position <= command_line.Count(); ++position) {
    CheckTextToInt(command_line.ArgumentValue(position, '=', true));
  }

  CheckConfigFile(input);
  return 0;
}
