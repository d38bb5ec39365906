// The configuration file: an XML document whose root's child element httpPort holds the
// listening port; adminPort, adminAddress and journalSize beside it turn on the console.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/activity_log.h"

namespace cardsrv::host {

inline constexpr std::int32_t DefaultHttpPort = 8183;

// Reads the port from the configuration file at `path` into `port` (which holds
// DefaultHttpPort on entry). Logs to `log` "File not found" and leaves `port` when the path is
// empty, missing or a directory; otherwise logs "File exists" and sets `port` from the first
// httpPort child of the root (DefaultHttpPort when it is missing, not an integer, zero or
// negative). Throws cardsrv::Exception "Cannot open file "<full path>". <system text>" when the
// file cannot be read or is not a regular file (a FIFO, socket or device, which is never opened),
// and the parser's XmlException when it is not a document.
//
// With `admin`, the console's settings are read from the same document: adminPort by the
// httpPort rules but without a default (absent, empty, not an integer, zero or negative: 0, no
// console; a value above 65535 is left for start-up to refuse), adminAddress with its blanks
// trimmed (absent or empty: 127.0.0.1), journalSize by the same integer rules (absent, not
// above 0 or not an integer: 1000; above 100000: 100000). Without a file `admin` is unchanged.
struct AdminConfig {
  std::int32_t port = 0;
  std::string address = "127.0.0.1";
  std::int32_t journal_size = 1000;
};
void ReadHttpPort(std::string_view path, std::int32_t& port, IActivityLog& log,
                  AdminConfig* admin = nullptr);

}  // namespace cardsrv::host
