// The command line of cardctl: options, commands, and the two output forms.
#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <fstream>
#include <iostream>
#include <iterator>
#include <optional>
#include <vector>

#include "cardctl/cardctl.h"
#include "cards/cards.h"
#include "cards/packer.h"
#include "decode/decode.h"

namespace cardsrv::cardctl {
namespace {

using decode::BuildCardCommandRequest;
using decode::BuildProtocolRequest;
using decode::BytesAsJsonText;
using decode::CardRecord;
using decode::DecodeCardRecord;
using decode::DecodeImageReply;
using decode::DescribeBmp;
using decode::DumpJson;
using decode::FormatCardRecord;
using decode::FormatHexLines;
using decode::HexDigits;
using decode::ImageReply;
using decode::Json;
using decode::kCardOperation;
using decode::kProtocolOperation;
using decode::OneCardBlock;
using decode::Printable;
using decode::ReadResponseDocument;
using decode::ReplyError;
using decode::ReplyValue;

// A command line that cannot be run; exit code 2.
class UsageError : public Exception {
 public:
  using Exception::Exception;
};

// The server answered with a status other than 200; the body is its message.
class ServerError : public Exception {
 public:
  // The status is kept so RunCardctl can print it on standard error and put it in the JSON failure
  // object as http_status; the exit code is 1.
  ServerError(long status, const std::string& message) : Exception(message), status_(status) {}
  long status() const { return status_; }

 private:
  long status_;
};

// Something on this side failed after the server answered (the image file cannot be written)
// or local input cannot be processed (malformed packed data).
class LocalError : public Exception {
 public:
  using Exception::Exception;
};

// One row of the command table: min_args and max_args bound the positional arguments after the
// command name, and only rows with remote set accept --request.
struct CommandInfo {
  std::string_view name;
  std::string_view synopsis;  // after "cardctl [OPTIONS] "
  std::string_view summary;
  std::string_view details;
  std::size_t min_args;
  std::size_t max_args;
  bool remote;  // talks to the server
};

// The largest size_t. As raw's max_args it means the count check in Resolve can never fail, so raw
// takes any number of hex arguments.
constexpr std::size_t kMany = static_cast<std::size_t>(-1);

// The listing order of ProgramHelp follows this array. Execute dispatches on these names, so a
// renamed row must also be renamed there.
constexpr std::array<CommandInfo, 10> kCommands = {{
    {"protocol", "protocol", "ask for the protocol version: four integers",
     "Calls pdsgetmaxprotocol and prints the four integers it answers, on one line.\n", 0, 0, true},
    {"setprot", "setprot", "send CQSetProt (2)",
     "Sends the one-byte block 02 and prints the reply block in hex (00).\n", 0, 0, true},
    {"card", "card NUMBER", "send CQOneCard (5) and show the card record",
     "Sends the 16-byte CQOneCard block for the card NUMBER (a signed 64-bit decimal\n"
     "integer) and shows the card information record: one row per field with its offset in\n"
     "the record, its type and its value, then the packed XML payload (card 8002), unpacked\n"
     "and laid out one element to a line.\n",
     1, 1, true},
    {"image", "image [-o FILE]", "send CQGetImage (26) and save the card image",
     "Sends the block 1A and saves the BMP image of the reply as FILE (default card.bmp in\n"
     "the current directory). When the server has no image (length 0) nothing is saved.\n",
     0, 0, true},
    {"accdl", "accdl", "send CQAccDL (61)",
     "Sends the block 3D and prints the reply block in hex (11 zero bytes).\n", 0, 0, true},
    {"trans", "trans FILE", "send a CQATransEx (194) block from FILE",
     "Sends the CQATransEx block of FILE and prints the length of the answer (entry count +\n"
     "1). FILE is either a request document (examples/transex.xml: its B64Value id 0 is the\n"
     "block) or the raw block itself, command byte C2 included (examples/transex.bin).\n",
     1, 1, true},
    {"raw", "raw HEX...", "send any block, show the reply block in hex",
     "Sends the block given in hex digits (blanks allowed, in one argument or several) and\n"
     "prints the reply block in hex, 16 bytes to a line; \"no reply block\" when the server\n"
     "answers none (an unknown command code).\n",
     1, kMany, true},
    {"pack", "pack", "pack standard input to standard output",
     "Packs the bytes of standard input with the block packer and writes the packed form to\n"
     "standard output (with --json: its hex digits).\n",
     0, 0, false},
    {"unpack", "unpack", "unpack standard input to standard output",
     "Unpacks the packed form on standard input and writes the bytes to standard output.\n"
     "Malformed or truncated data: a message on standard error, nothing on standard output,\n"
     "exit code 1.\n",
     0, 0, false},
    {"help", "help [COMMAND]", "show this help, or a command's help", "", 0, 1, false},
}};

constexpr std::string_view kProgramUsage = "Usage: cardctl [OPTIONS] COMMAND [ARGUMENTS]\n";

constexpr std::string_view kOptionsHelp =
    "Options (before or after the command):\n"
    "  --url URL          the server, default http://127.0.0.1:8183; calls go to\n"
    "                     URL/api/pdsgetmaxprotocol and URL/api/pdsanyoperation\n"
    "  --json             print one JSON object on standard output, also when the call fails\n"
    "  --request          print the request document instead of sending it\n"
    "  --timeout SECONDS  the longest the whole call may take, default 10\n"
    "  --connect-timeout SECONDS\n"
    "                     the longest connecting may take, default 10 (at most --timeout)\n"
    "  -o, --output FILE  (image) where to save the image\n"
    "  -h, --help         show the help of the program, or of the command given\n";

constexpr std::string_view kTrailerHelp =
    "\nExit codes: 0 success; 1 the server answered an error (its message goes to standard\n"
    "error) or its reply could not be used (an empty reply means the URL's path is probably\n"
    "wrong); 2 usage error (a malformed URL or port too); 3 no connection or no reply in time.\n"
    "In JSON, strings carry bytes one character per byte (bytes 0x80 and up as \\u0080 to\n"
    "\\u00ff) and binary blocks are hex digits.\n";

// Exact, case-sensitive match on the command name, searched in table order; nullptr when no row
// matches.
const CommandInfo* FindCommand(std::string_view name) {
  for (const CommandInfo& command : kCommands) {
    if (command.name == name) {
      return &command;
    }
  }
  return nullptr;
}

// Each synopsis column is padded to 20 characters: "  card NUMBER" has 13 characters and gets 7
// spaces. A synopsis that reaches 20 characters or more gets a single space.
std::string ProgramHelp() {
  std::string text(kProgramUsage);
  text +=
      "\nA client for the card server: sends one card command and shows the decoded reply.\n\n"
      "Commands:\n";
  for (const CommandInfo& command : kCommands) {
    std::string line = "  " + std::string(command.synopsis);
    line.append(line.size() < 20 ? 20 - line.size() : 1, ' ');
    text += line + std::string(command.summary) + "\n";
  }
  text += "\n";
  text += kOptionsHelp;
  text += kTrailerHelp;
  return text;
}

// The help row has no details text, so "cardctl help help" and "cardctl help --help" both print
// the whole program help.
std::string CommandHelp(const CommandInfo& command) {
  if (command.name == "help") {
    return ProgramHelp();
  }
  std::string text = "Usage: cardctl [OPTIONS] " + std::string(command.synopsis) + "\n\n";
  text += command.details;
  text += "\n";
  text += kOptionsHelp;
  text += kTrailerHelp;
  return text;
}

// positional[0] is the command name and the rest are its arguments. connect_timeout stays empty
// unless given; RunCardctl then uses the default and caps it at timeout.
struct Options {
  std::string url{kDefaultUrl};
  std::chrono::milliseconds timeout = kDefaultTimeout;
  std::optional<std::chrono::milliseconds> connect_timeout;
  bool request = false;
  bool help = false;
  std::optional<std::string> output;
  std::vector<std::string> positional;
};

// Lets "-5" pass as an argument (a negative card number) rather than be refused as an unknown
// option.
bool LooksNumeric(std::string_view arg) {
  return arg.size() > 1 && arg[0] == '-' && arg[1] >= '0' && arg[1] <= '9';
}

// Takes the value of an option given as "--name=value" or as "--name value".
std::string OptionValue(std::span<const std::string> args, std::size_t& i, std::string_view name) {
  const std::string& arg = args[i];
  if (arg.size() > name.size() && arg[name.size()] == '=') {
    return arg.substr(name.size() + 1);
  }
  // The option is the last argument, so it has no value to take.
  if (i + 1 >= args.size()) {
    throw UsageError("option " + std::string(name) + " needs a value");
  }
  // Advancing i makes ParseOptions skip the consumed argument, so a value may itself begin with
  // "-".
  return args[++i];
}

// A number of seconds above 0 and at most a day, with a fraction if wanted ("2", "0.5").
std::chrono::milliseconds ParseSeconds(const std::string& text, std::string_view option) {
  double seconds = 0;
  const char* const end = text.data() + text.size();
  // The fixed format accepts no exponent, so "1e3" stops early and is refused. A leading "-"
  // parses, but the check below then refuses the negative value.
  const auto [stop, error] = std::from_chars(text.data(), end, seconds, std::chars_format::fixed);
  if (text.empty() || error != std::errc() || stop != end || !std::isfinite(seconds) ||
      seconds <= 0 || seconds > 86400) {
    throw UsageError(std::string(option) + " takes seconds above 0 and at most 86400: " + text);
  }
  // Rounds to whole milliseconds with a floor of 1: "0.5" gives 500 ms, and "0.0004" rounds to 0
  // and becomes 1 ms.
  return std::chrono::milliseconds(std::max<long long>(1, std::llround(seconds * 1000)));
}

bool StartsWith(std::string_view text, std::string_view prefix) {
  return text.substr(0, prefix.size()) == prefix;
}

// True when `arg` is the option `name` alone or `name=value`.
bool IsOption(std::string_view arg, std::string_view name) {
  // "--url" and "--url=x" match, but "--urlx" does not, so it falls through to the unknown-option
  // error.
  return StartsWith(arg, name) && (arg.size() == name.size() || arg[name.size()] == '=');
}

// Options may come before or after the command. Positional arguments keep their order, and every
// argument after "--" is positional, even one that starts with "-".
Options ParseOptions(std::span<const std::string> args) {
  Options options;
  bool only_positional = false;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // A lone "-" and numeric-looking arguments such as "-12" are positional, so they are never
    // mistaken for options.
    if (only_positional || arg.empty() || arg[0] != '-' || arg == "-" || LooksNumeric(arg)) {
      options.positional.push_back(arg);
    } else if (arg == "--") {
      only_positional = true;
    } else if (arg == "--help" || arg == "-h") {
      options.help = true;
    } else if (arg == "--json") {
      // Read by RunCardctl before parsing.
    } else if (arg == "--request") {
      options.request = true;
    } else if (IsOption(arg, "--url")) {
      options.url = OptionValue(args, i, "--url");
    } else if (IsOption(arg, "--timeout")) {
      options.timeout = ParseSeconds(OptionValue(args, i, "--timeout"), "--timeout");
    } else if (IsOption(arg, "--connect-timeout")) {
      options.connect_timeout =
          ParseSeconds(OptionValue(args, i, "--connect-timeout"), "--connect-timeout");
    } else if (IsOption(arg, "--output") || arg == "-o") {
      options.output = OptionValue(args, i, arg == "-o" ? "-o" : "--output");
    } else {
      throw UsageError("unknown option " + arg);
    }
  }
  return options;
}

// Only the text is lowered, and only for ASCII letters, so the prefix must already be written in
// lowercase.
bool StartsWithNoCase(std::string_view text, std::string_view prefix) {
  if (text.size() < prefix.size()) {
    return false;
  }
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    char c = text[i];
    if (c >= 'A' && c <= 'Z') {
      c = static_cast<char>(c - 'A' + 'a');
    }
    if (c != prefix[i]) {
      return false;
    }
  }
  return true;
}

// Checks the host and port of an http:// or https:// URL: a host is there, and a port, when
// given, is a decimal number from 1 to 65535.
void CheckAuthority(const std::string& url, std::size_t start) {
  // The authority runs from the end of the scheme to the first "/", "?" or "#", or to the end of
  // the URL when none follows.
  const std::size_t end = url.find_first_of("/?#", start);
  std::string_view authority =
      std::string_view(url).substr(start, end == std::string::npos ? url.npos : end - start);
  if (const std::size_t at = authority.rfind('@'); at != std::string_view::npos) {
    authority.remove_prefix(at + 1);
  }
  std::string_view host = authority;
  std::optional<std::string_view> port;
  // A bracketed IPv6 host keeps its brackets: "[::1]:8183" gives host "[::1]" and port "8183", and
  // the colons inside the brackets are not taken as a port separator.
  if (authority.starts_with('[')) {
    const std::size_t close = authority.find(']');
    if (close == std::string_view::npos) {
      throw UsageError("the URL's IPv6 address lacks its ']': " + url);
    }
    host = authority.substr(0, close + 1);
    const std::string_view rest = authority.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') {
        throw UsageError("the URL has text after its IPv6 address: " + url);
      }
      port = rest.substr(1);
    }
  } else if (const std::size_t colon = authority.find(':'); colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    port = authority.substr(colon + 1);
  }
  if (host.empty() || host.find_first_of(" \t\r\n") != std::string_view::npos) {
    throw UsageError("the URL names no host: " + url);
  }
  if (port) {
    unsigned value = 0;
    const char* const port_end = port->data() + port->size();
    const auto [stop, error] = std::from_chars(port->data(), port_end, value);
    // Rejects an empty port, "0", "65536", a sign, or trailing characters such as "80x".
    if (port->empty() || error != std::errc() || stop != port_end || value == 0 || value > 65535) {
      throw UsageError("the URL's port must be a number from 1 to 65535: " + url);
    }
  }
}

// URL/api/<operation>, with the slashes that end URL dropped.
std::string Endpoint(std::string url, std::string_view operation) {
  std::size_t start = 0;
  if (StartsWithNoCase(url, "http://")) {
    start = 7;
  } else if (StartsWithNoCase(url, "https://")) {
    start = 8;
  } else {
    throw UsageError("the URL must start with http:// or https://: " + url);
  }
  CheckAuthority(url, start);
  while (url.back() == '/') {
    url.pop_back();
  }
  return url + "/api/" + std::string(operation);
}

// All of `in`; nothing when it cannot be read (the stream library throws for a directory).
std::optional<std::string> ReadAll(std::istream& in) {
  // Reads up to end of file. bad() tells a failed read apart from the normal end, which sets only
  // eof and fail.
  try {
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) {
      return std::nullopt;
    }
    return bytes;
  } catch (const std::ios_base::failure&) {
    return std::nullopt;
  }
}

// Failing to open or read the file counts as a usage error (exit 2), because the path came from
// the command line.
std::string ReadFile(const std::string& path) {
  std::ifstream file(path, std::ios::binary);
  std::optional<std::string> bytes;
  if (file.is_open()) {
    bytes = ReadAll(file);
  }
  if (!bytes) {
    throw UsageError("cannot read " + path);
  }
  return std::move(*bytes);
}

// Truncates any existing file. close runs before the state test, so an error while flushing the
// last bytes is also reported, as a LocalError with exit code 1.
void WriteFile(const std::string& path, std::string_view bytes) {
  std::ofstream file(path, std::ios::binary | std::ios::trunc);
  file.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  file.close();
  if (!file) {
    throw LocalError("cannot write " + path);
  }
}

// One run: the parsed command line and the two forms of its outcome.
class Run {
 public:
  // Every JSON result starts with ok and command, and the command methods add their own fields.
  Run(const Options& options, const CommandInfo& command, Transport& transport, std::istream& in)
      : options_(options), command_(command), transport_(transport), in_(in) {
    json_["ok"] = true;
    json_["command"] = BytesAsJsonText(command.name);
  }

  // Resolve returns nullptr for help, so only the nine other commands arrive here.
  void Execute() {
    const std::string_view name = command_.name;
    if (name == "protocol") {
      Protocol();
    } else if (name == "card") {
      Card();
    } else if (name == "image") {
      Image();
    } else if (name == "trans") {
      Trans();
    } else if (name == "raw") {
      Raw();
    } else if (name == "pack") {
      Pack();
    } else if (name == "unpack") {
      Unpack();
    } else {
      // Only setprot and accdl reach this branch; each sends the single byte of its command code.
      const std::uint8_t code = name == "setprot" ? cards::CQSetProt : cards::CQAccDL;
      SimpleCommand(std::string(1, static_cast<char>(code)));
    }
  }

  // The text form (written to standard output as is) and the JSON form.
  const std::string& text() const { return text_; }
  // json() always carries a trailing newline; the text form is written exactly as the command
  // built it.
  std::string json() const { return DumpJson(json_) + "\n"; }

 private:
  // The index is shifted by one past the command name. Resolve has already checked the argument
  // count against the command's bounds.
  const std::string& Arg(std::size_t index) const { return options_.positional[index + 1]; }
  std::size_t ArgCount() const { return options_.positional.size() - 1; }

  // Sends the request of `operation`; the results of the response, or nothing when only the
  // request was to be printed.
  std::optional<std::vector<ReplyValue>> Call(std::string_view operation,
                                              const std::string& request) {
    // The URL is built and checked even with --request, so a malformed URL is a usage error in
    // both modes.
    const std::string url = Endpoint(options_.url, operation);
    // With --request nothing is sent: the text form is the request document followed by CR LF, and
    // JSON carries the URL and the request.
    if (options_.request) {
      text_ = request + "\r\n";
      json_["url"] = BytesAsJsonText(url);
      json_["request"] = BytesAsJsonText(request);
      return std::nullopt;
    }
    const HttpReply reply = transport_.Post(url, request);
    // Any status other than 200 becomes a ServerError. Its message is the reply body, or "HTTP
    // status N" when the body is empty.
    if (reply.status != 200) {
      throw ServerError(reply.status, reply.body.empty()
                                          ? "HTTP status " + std::to_string(reply.status)
                                          : reply.body);
    }
    // The server answers a path it does not know with 200 and nothing in the body.
    if (reply.body.empty()) {
      throw ReplyError("the server answered 200 with an empty body: the URL's path is probably " +
                       std::string("wrong (calls go to ") + url + ")");
    }
    return ReadResponseDocument(reply.body);
  }

  // Sends a card command block; the reply block, nothing when the server answered none, or
  // nothing at all when only the request was printed.
  std::optional<std::optional<std::string>> CallCard(std::string_view block) {
    // Three outcomes: nullopt when only the request was printed, an empty inner optional when the
    // response held no results, or the one byte block.
    auto results = Call(kCardOperation, BuildCardCommandRequest(block));
    if (!results) {
      return std::nullopt;
    }
    if (results->empty()) {
      return std::optional<std::string>();
    }
    // A response is refused when it holds more than one result, or a single result that is not
    // bytes.
    if (results->size() != 1 || results->front().kind != ReplyValue::Kind::kBytes) {
      throw ReplyError("the reply is not one byte block");
    }
    return std::optional<std::string>(std::move(results->front().bytes));
  }

  // A reply block that must be there.
  std::optional<std::string> CallCardNeedingReply(std::string_view block) {
    // Turns "no reply block" into a ReplyError and passes the --request case through unchanged.
    auto reply = CallCard(block);
    if (!reply) {
      return std::nullopt;
    }
    if (!*reply) {
      throw ReplyError("the server answered no reply block");
    }
    return std::move(**reply);
  }

  // Results are joined by single spaces on one line: four integer results 1, 2, 3 and 4 give "1 2
  // 3 4\n". The first non-integer result aborts the command.
  void Protocol() {
    const auto results = Call(kProtocolOperation, BuildProtocolRequest());
    if (!results) {
      return;
    }
    Json values = Json::array();
    for (const ReplyValue& value : *results) {
      if (value.kind != ReplyValue::Kind::kInteger) {
        throw ReplyError("the protocol reply holds a result that is not an integer");
      }
      text_ += (text_.empty() ? "" : " ") + std::to_string(value.integer);
      values.push_back(value.integer);
    }
    text_ += "\n";
    json_["values"] = std::move(values);
  }

  void SimpleCommand(const std::string& block) {
    const auto reply = CallCardNeedingReply(block);
    if (!reply) {
      return;
    }
    text_ = "reply block: " + FormatHexLines(*reply, kMany);
    // For an empty block, "(empty)" is appended to the text; JSON then carries length 0 and the
    // hex digits of the empty block.
    if (reply->empty()) {
      text_ += "(empty)\n";
    }
    json_["length"] = reply->size();
    json_["block"] = HexDigits(*reply);
  }

  void Card() {
    const auto number = decode::ParseInteger(Arg(0));
    if (!number) {
      // The card number is checked before any request is built, so a bad number never reaches the
      // server or the request printout.
      throw UsageError("the card number must be a signed 64-bit decimal integer: " + Arg(0));
    }
    const auto reply = CallCardNeedingReply(OneCardBlock(*number));
    if (!reply) {
      return;
    }
    if (reply->empty()) {
      throw ReplyError("the card reply block is empty");
    }
    // The first reply byte is the status, and only the bytes after it are decoded as the card
    // record.
    const auto status = static_cast<unsigned char>((*reply)[0]);
    const CardRecord record = DecodeCardRecord(std::string_view(*reply).substr(1));
    text_ = "card " + std::to_string(*number) + ": reply status " + std::to_string(status) +
            ", record " + std::to_string(record.size) + " bytes\n\n" + FormatCardRecord(record);
    json_["card_number"] = *number;
    json_["status"] = status;
    json_["record"] = decode::CardRecordJson(record);
  }

  void Image() {
    const auto reply = CallCardNeedingReply(std::string(1, static_cast<char>(cards::CQGetImage)));
    if (!reply) {
      return;
    }
    const ImageReply image = DecodeImageReply(*reply);
    json_["status"] = image.status;
    json_["image_length"] = image.image.size();
    // With an image of length 0 no file is written or truncated, and JSON carries file and bmp as
    // null.
    if (image.image.empty()) {
      text_ = "the server has no card image (length 0): nothing saved\n";
      json_["file"] = nullptr;
      json_["bmp"] = nullptr;
      return;
    }
    // Without -o the image is saved as card.bmp in the current directory, replacing any file of
    // that name.
    const std::string path = options_.output.value_or("card.bmp");
    // The file is written before the bytes are examined, so an image that is not a BMP is still
    // saved and the text adds "(not a BMP file)".
    WriteFile(path, image.image);
    const auto bmp = DescribeBmp(image.image);
    text_ = "image of " + std::to_string(image.image.size()) + " bytes saved to " +
            Printable(path) + (bmp ? " (" + *bmp + ")" : std::string(" (not a BMP file)")) + "\n";
    json_["file"] = BytesAsJsonText(path);
    json_["bmp"] = bmp ? Json(*bmp) : Json(nullptr);
  }

  void Trans() {
    std::string block = ReadFile(Arg(0));
    try {
      // A file that holds a request document gives way to the block inside it; otherwise the file
      // bytes themselves are taken as the block.
      if (std::optional<std::string> from_document = decode::BlockOfRequestDocument(block)) {
        block = std::move(*from_document);
      }
    } catch (const ReplyError& e) {
      // A document that cannot be read is reported as a usage error, prefixed with the file name.
      throw UsageError(Arg(0) + ": " + e.what());
    }
    // Whichever way the block was obtained, its first byte must be the CQATransEx code before
    // anything is sent.
    if (block.empty() || static_cast<unsigned char>(block[0]) != cards::CQATransEx) {
      throw UsageError(Arg(0) +
                       ": not a CQATransEx block (its first byte must be C2) nor a request "
                       "document holding one");
    }
    const auto reply = CallCardNeedingReply(block);
    if (!reply) {
      return;
    }
    text_ = "answer length: " + std::to_string(reply->size()) + "\n";
    json_["answer_length"] = reply->size();
    json_["block"] = HexDigits(*reply);
  }

  void Raw() {
    std::string hex;
    // The arguments are joined with a space after each, so "01 02", "0102" and the two arguments
    // "01" and "02" are all read as one hex text.
    for (std::size_t i = 0; i < ArgCount(); ++i) {
      hex += Arg(i) + " ";
    }
    const auto block = decode::ParseHex(hex);
    if (!block) {
      throw UsageError("the block must be pairs of hex digits (blanks allowed): " + hex);
    }
    // CallCard, not CallCardNeedingReply, so a missing reply block is reported as "no reply block"
    // instead of failing the command.
    const auto reply = CallCard(*block);
    if (!reply) {
      return;
    }
    if (!*reply) {
      text_ = "no reply block\n";
      json_["length"] = nullptr;
      json_["block"] = nullptr;
      return;
    }
    const std::string& bytes = **reply;
    text_ = bytes.empty() ? "empty reply block\n" : FormatHexLines(bytes);
    json_["length"] = bytes.size();
    json_["block"] = HexDigits(bytes);
  }

  // A read failure on standard input is a LocalError, which exits with 1.
  std::string ReadInput() {
    std::optional<std::string> bytes = ReadAll(in_);
    if (!bytes) {
      throw LocalError("cannot read standard input");
    }
    return std::move(*bytes);
  }

  void Pack() {
    const std::string input = ReadInput();
    std::string packed;
    // Every status other than kPackOk is reported as running out of memory.
    if (cards::PackBlock(input, packed) != cards::kPackOk) {
      throw LocalError("out of memory while packing");
    }
    // The text form is the packed bytes themselves, written to standard output unchanged; JSON
    // carries their hex digits instead.
    text_ = packed;
    json_["input_length"] = input.size();
    json_["length"] = packed.size();
    json_["data"] = HexDigits(packed);
  }

  void Unpack() {
    const std::string input = ReadInput();
    std::string unpacked;
    const int status = cards::UnpackBlock(input, unpacked);
    // Malformed input is told apart from every other failure; either way nothing reaches standard
    // output, because the exception stops the run before anything is written.
    if (status == cards::kPackMalformed) {
      throw LocalError(
          "malformed packed data: truncated, without its end code, or with an "
          "undefined code");
    }
    if (status != cards::kPackOk) {
      throw LocalError("out of memory while unpacking");
    }
    text_ = unpacked;
    json_["input_length"] = input.size();
    json_["length"] = unpacked.size();
    json_["text"] = BytesAsJsonText(unpacked);
  }

  // Held by reference: a Run must not outlive the options, command row, transport or stream it was
  // built from. RunCardctl keeps all of them alive for the whole run.
  const Options& options_;
  const CommandInfo& command_;
  Transport& transport_;
  std::istream& in_;
  std::string text_;
  Json json_ = Json::object();
};

// Checks the command line against the command; returns the command to run, or nothing when
// help was asked for (and written to `out`).
const CommandInfo* Resolve(const Options& options, std::ostream& out) {
  // With no command, "--help" prints the program help; anything else is a usage error.
  if (options.positional.empty()) {
    if (options.help) {
      out << ProgramHelp();
      return nullptr;
    }
    throw UsageError("no command given");
  }
  const std::string& name = options.positional.front();
  const CommandInfo* command = FindCommand(name);
  if (command == nullptr) {
    throw UsageError("unknown command " + Printable(name, true));
  }
  const std::size_t count = options.positional.size() - 1;
  // Help mode: "cardctl card --help" and "cardctl help card" both print the card help. The minimum
  // argument count is not checked here, so card needs no NUMBER to show its help.
  if (command->name == "help" || options.help) {
    const CommandInfo* topic = command;
    if (command->name == "help" && count == 1) {
      topic = FindCommand(options.positional[1]);
      if (topic == nullptr) {
        throw UsageError("unknown command " + Printable(options.positional[1], true));
      }
    }
    // The maximum is still checked against the command as typed: "cardctl protocol 1 --help" fails
    // with too many arguments.
    if (count > command->max_args) {
      throw UsageError("too many arguments for " + std::string(command->name));
    }
    out << CommandHelp(*topic);
    return nullptr;
  }
  if (count < command->min_args || count > command->max_args) {
    throw UsageError("usage: cardctl [OPTIONS] " + std::string(command->synopsis));
  }
  // -o is refused with every command but image, even though other commands would simply ignore it.
  if (options.output && command->name != "image") {
    throw UsageError("-o applies to the image command only");
  }
  // --request has nothing to print for pack, unpack and help.
  if (options.request && !command->remote) {
    throw UsageError("--request applies to the commands that call the server only");
  }
  return command;
}

}  // namespace

int RunCardctl(std::span<const std::string> args, Transport& transport, std::istream& in,
               std::ostream& out, std::ostream& err) {
  bool json = false;
  std::string command_name;
  int code = kExitOk;
  std::string message;
  std::optional<long> http_status;
  // The JSON form is chosen before anything else is parsed, so that a usage error comes in
  // that form too.
  for (const std::string& arg : args) {
    // The scan stops at "--", just as ParseOptions does, so a "--json" after it stays positional
    // and does not switch the output form.
    if (arg == "--") {
      break;
    }
    json = json || arg == "--json";
  }
  try {
    const Options options = ParseOptions(args);
    if (!options.positional.empty()) {
      // Recorded before Resolve runs, so the JSON failure object names the command even when
      // Resolve rejects it. It stays empty when ParseOptions throws first.
      command_name = options.positional.front();
    }
    const CommandInfo* command = Resolve(options, out);
    // Help was written to out, and the run ends with success without touching the transport.
    if (command == nullptr) {
      return kExitOk;
    }
    // The connect limit is capped at the total: "--timeout 2" without --connect-timeout gives 2 s
    // for connecting, not the 10 s default.
    transport.SetTimeouts(
        options.timeout,
        std::min(options.connect_timeout.value_or(kDefaultConnectTimeout), options.timeout));
    Run run(options, *command, transport, in);
    run.Execute();
    // Only one form is written, and only after Execute succeeds. A command that throws midway
    // leaves no partial output on out.
    if (json) {
      out << run.json();
    } else {
      out << run.text();
    }
    return kExitOk;
  } catch (const UsageError& e) {
    code = kExitUsage;
    message = e.what();
    err << "cardctl: " << Printable(message) << "\nTry 'cardctl --help'.\n";
  } catch (const ServerError& e) {
    code = kExitFailed;
    message = e.what();
    http_status = e.status();
    err << "cardctl: server answered " << e.status() << ": " << Printable(message, false, true)
        << "\n";
  } catch (const ConnectionError& e) {
    code = kExitConnection;
    message = e.what();
    err << "cardctl: " << Printable(message) << "\n";
  } catch (const std::exception& e) {
    code = kExitFailed;
    message = e.what();
    err << "cardctl: " << Printable(message) << "\n";
  }
  // In JSON mode a failure writes both the message on err and one failure object on out, which
  // carries ok false, the exit code and the message.
  if (json) {
    Json failure = {{"ok", false},
                    {"command", BytesAsJsonText(command_name)},
                    {"exit_code", code},
                    {"error", BytesAsJsonText(message)}};
    // Only a ServerError sets http_status, so the field is missing from every other failure.
    if (http_status) {
      failure["http_status"] = *http_status;
    }
    out << DumpJson(failure) << "\n";
  }
  return code;
}

}  // namespace cardsrv::cardctl
