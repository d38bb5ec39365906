// The command line: arguments of the form key=value, looked up by key without regard to case,
// and the integer-text conversion used for settings. Nothing here fails: a missing or
// malformed argument yields an empty text or the default number.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace cardsrv::host {

class CommandLine {
 public:
  // `program_path` is position 0; `arguments` are positions 1 to N, used as they come.
  CommandLine(std::string program_path, std::vector<std::string> arguments);

  // The running program's command line: position 0 is the program's own file as the system
  // reports it (/proc/self/exe), positions 1 to N are argv[1..argc-1].
  static CommandLine FromMain(int argc, const char* const* argv);

  // N, the number of arguments after the program path.
  int Count() const { return static_cast<int>(arguments_.size()); }

  // The argument at `position` (0 is the program path); empty below 0 or above N.
  std::string_view Argument(int position) const;

  // Arguments 1 to N joined with "," and no spaces.
  std::string JoinedArguments() const;

  // Key of the argument at `position`: one leading switch character dropped, cut before the
  // first separator, trimmed of bytes 0..32 when `trim`. Empty for positions outside 1..N.
  std::string ArgumentKey(int position, char separator, std::string_view switch_chars,
                          bool trim) const;

  // Value of the argument at `position`: everything after the first separator, or the whole
  // argument when it has none; trimmed of bytes 0..32 when `trim`.
  std::string ArgumentValue(int position, char separator, bool trim) const;

  // Value of the first argument whose key equals `key` with ASCII letters compared without
  // regard to case; empty when no argument matches.
  std::string FindArgumentValue(std::string_view key, char separator, std::string_view switch_chars,
                                bool trim) const;

 private:
  std::string program_path_;
  std::vector<std::string> arguments_;
};

// Reads `text` as a signed 32-bit integer: leading spaces (code 32 only), an optional sign,
// then decimal digits or hexadecimal digits after "$", "x", "X", "0x" or "0X", and nothing
// after. Decimal values must fit 32 bits; hexadecimal values take at most 8 significant
// digits as a signed 32-bit pattern. Returns `default_value` for any other text.
std::int32_t TextToIntDefault(std::string_view text, std::int32_t default_value);

}  // namespace cardsrv::host
