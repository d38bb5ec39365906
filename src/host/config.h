// The configuration file: an XML document whose root's child element httpPort holds the
// listening port.
#pragma once

#include <cstdint>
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
void ReadHttpPort(std::string_view path, std::int32_t& port, IActivityLog& log);

}  // namespace cardsrv::host
