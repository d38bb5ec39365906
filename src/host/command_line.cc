/*
 * Builds the program's argument list from main's argc and argv and looks arguments up by position
 * or by key. Position 0 comes from the system's link to the running executable where that can be
 * read. FindArgumentValue checks positions 1 to N in order. It compares each ArgumentKey with the
 * trimmed key wanted and returns the ArgumentValue of the first match. Positions out of range give
 * empty text rather than failing.
 */
#include "host/command_line.h"

#include <unistd.h>

#include <algorithm>
#include <array>
#include <climits>
#include <utility>

#include "base/ascii.h"
#include "base/number_text.h"

namespace cardsrv::host {
namespace {

std::string ReadProgramPath(const char* fallback) {
  std::array<char, PATH_MAX> buffer{};
  const ssize_t n = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
  // readlink writes no terminator, and a result that fills the whole buffer may be cut short, so
  // only a shorter result is taken. Otherwise argv[0] is used, or empty text when argc is 0.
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
  // Arguments start at position 1, so a position equal to Count() is still valid: with 2
  // arguments, position 2 reads index 1.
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
  // Only one switch character is dropped, so "--port=1" gives the key "-port".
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
    // With "a=b=c" the value is "b=c"; an argument without a separator, such as "flag", is its own
    // value.
    s = s.substr(at + 1);
  }
  return std::string(trim ? ascii::TrimControlAndSpace(s) : s);
}

std::string CommandLine::FindArgumentValue(std::string_view key, char separator,
                                           std::string_view switch_chars, bool trim) const {
  const std::string_view wanted = ascii::TrimControlAndSpace(key);
  for (int position = 1; position <= Count(); ++position) {
    // The key is always trimmed here; `trim` applies only to the value returned.
    if (ascii::EqualsIgnoringCase(ArgumentKey(position, separator, switch_chars, true), wanted)) {
      return ArgumentValue(position, separator, trim);
    }
  }
  return {};
}

std::int32_t TextToIntDefault(std::string_view text, std::int32_t default_value) {
  // Leading blanks (only blanks) are allowed before the integer syntax.
  text.remove_prefix(std::min(text.find_first_not_of(' '), text.size()));
  // "  12" becomes "12" before parsing; text the parser rejects gives `default_value`.
  return number_text::ParseIntegerSyntax<std::int32_t>(text).value_or(default_value);
}

}  // namespace cardsrv::host
