#include "host/command_line.h"

#include <unistd.h>

#include <array>
#include <climits>
#include <utility>

#include "base/ascii.h"

namespace cardsrv::host {
namespace {

std::string ReadProgramPath(const char* fallback) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  if (n > 0 && static_cast<std::size_t>(n) < buffer.size()) {
    return std::string(buffer.data(), static_cast<std::size_t>(n));
  }
  return fallback != nullptr ? fallback : "";
}

}  // namespace

CommandLine::CommandLine(std::string program_path, std::vector<std::string> arguments)
    : program_path_(std::move(program_path)), arguments_(std::move(arguments)) {}

CommandLine CommandLine::FromMain(int argc, const char* const* argv) {
  std::vector<std::string> arguments;
  for (int i = 1; i < argc; ++i) {
    arguments.emplace_back(argv[i]);
  }
  return CommandLine(ReadProgramPath(argc > 0 ? argv[0] : nullptr), std::move(arguments));
}

std::string_view CommandLine::Argument(int position) const {
  if (position == 0) {
    return program_path_;
  }
  if (position < 0 || position > Count()) {
    return {};
  }
  return arguments_[static_cast<std::size_t>(position - 1)];
}

std::string CommandLine::JoinedArguments() const {
  std::string joined;
  for (std::size_t i = 0; i < arguments_.size(); ++i) {
    if (i != 0) {
      joined.push_back(',');
    }
    joined += arguments_[i];
  }
  return joined;
}

std::string CommandLine::ArgumentKey(int position, char separator, std::string_view switch_chars,
                                     bool trim) const {
  if (position <= 0 || position > Count()) {
    return {};
  }
  std::string_view s = Argument(position);
  if (!s.empty() && switch_chars.find(s.front()) != std::string_view::npos) {
    s.remove_prefix(1);
  }
  if (const auto at = s.find(separator); at != std::string_view::npos) {
    s = s.substr(0, at);
  }
  return std::string(trim ? ascii::TrimControlAndSpace(s) : s);
}

std::string CommandLine::ArgumentValue(int position, char separator, bool trim) const {
  if (position <= 0 || position > Count()) {
    return {};
  }
  std::string_view s = Argument(position);
  if (const auto at = s.find(separator); at != std::string_view::npos) {
    s = s.substr(at + 1);
  }
  return std::string(trim ? ascii::TrimControlAndSpace(s) : s);
}

std::string CommandLine::FindArgumentValue(std::string_view key, char separator,
                                           std::string_view switch_chars, bool trim) const {
  const std::string_view wanted = ascii::TrimControlAndSpace(key);
  for (int position = 1; position <= Count(); ++position) {
    if (ascii::EqualsIgnoringCase(ArgumentKey(position, separator, switch_chars, true), wanted)) {
      return ArgumentValue(position, separator, trim);
    }
  }
  return {};
}

std::int32_t TextToIntDefault(std::string_view text, std::int32_t default_value) {
  std::size_t i = 0;
  while (i < text.size() && text[i] == ' ') {
    ++i;
  }
  bool negative = false;
  if (i < text.size() && (text[i] == '-' || text[i] == '+')) {
    negative = text[i] == '-';
    ++i;
  }
  const std::string_view rest = text.substr(i);
  std::uint32_t magnitude = 0;
  if (rest.starts_with('$') || rest.starts_with('x') || rest.starts_with('X') ||
      rest.starts_with("0x") || rest.starts_with("0X")) {
    const std::string_view digits = rest.substr(rest.front() == '0' ? 2 : 1);
    if (digits.empty()) {
      return default_value;
    }
    int significant = 0;
    for (const char c : digits) {
      const int d = ascii::HexDigitValue(c);
      if (d < 0) {
        return default_value;
      }
      if (significant > 0 || d != 0) {
        ++significant;
      }
      if (significant > 8) {
        return default_value;
      }
      magnitude = magnitude * 16 + static_cast<std::uint32_t>(d);
    }
  } else {
    if (rest.empty()) {
      return default_value;
    }
    // Accumulate in 64 bits; the bound allows the one extra unit of -2147483648.
    const std::uint64_t limit = negative ? 2147483648ULL : 2147483647ULL;
    std::uint64_t value = 0;
    for (const char c : rest) {
      if (c < '0' || c > '9') {
        return default_value;
      }
      value = value * 10 + static_cast<std::uint64_t>(c - '0');
      if (value > limit) {
        return default_value;
      }
    }
    magnitude = static_cast<std::uint32_t>(value);
  }
  // Two's-complement negation in unsigned arithmetic: "-$FFFFFFFF" is 1, "-2147483648" fits.
  if (negative) {
    magnitude = 0U - magnitude;
  }
  return static_cast<std::int32_t>(magnitude);
}

}  // namespace cardsrv::host
