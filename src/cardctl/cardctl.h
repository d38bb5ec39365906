// cardctl, the command-line client of the card server: builds the request document of a card
// command, posts it, and shows the decoded reply as a table or as one JSON object. The HTTP
// exchange sits behind Transport, so everything else runs without a server.
#pragma once

#include <chrono>
#include <iosfwd>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace cardsrv::cardctl {

// Exit codes.
inline constexpr int kExitOk = 0;
// The server answered an error (its message goes to standard error), or its reply could not
// be used, or the image could not be saved.
inline constexpr int kExitFailed = 1;
inline constexpr int kExitUsage = 2;
// No connection, or the connection ended without a reply.
inline constexpr int kExitConnection = 3;

inline constexpr std::string_view kDefaultUrl = "http://127.0.0.1:8183";

// How long a whole call (connecting, sending, receiving) and its connecting alone may take,
// unless --timeout and --connect-timeout say otherwise.
inline constexpr std::chrono::milliseconds kDefaultTimeout{10000};
inline constexpr std::chrono::milliseconds kDefaultConnectTimeout{10000};

// What came back for one POST: the HTTP status code and the body.
struct HttpReply {
  long status = 0;
  std::string body;
};

// The server cannot be reached, or the exchange broke off before a whole reply arrived.
class ConnectionError : public Exception {
 public:
  using Exception::Exception;
};

// One HTTP exchange per call.
class Transport {
 public:
  virtual ~Transport() = default;
  // POSTs `body` as text/xml to `url` and returns the reply, whatever its status. Throws
  // ConnectionError when no reply arrives.
  virtual HttpReply Post(const std::string& url, std::string_view body) = 0;
  // Limits the calls that follow: `total` for the whole exchange, `connect` for connecting.
  // A call past either throws ConnectionError.
  virtual void SetTimeouts(std::chrono::milliseconds total, std::chrono::milliseconds connect) = 0;
};

// The libcurl transport: HTTP and HTTPS only, replies up to 64 MiB, the default time-outs
// until SetTimeouts. curl_global_init must have run.
std::unique_ptr<Transport> MakeCurlTransport();

// Runs the command line `args` (without the program name): reads `in` for pack and unpack,
// writes results to `out` and messages to `err`. Returns the exit code.
int RunCardctl(std::span<const std::string> args, Transport& transport, std::istream& in,
               std::ostream& out, std::ostream& err);

}  // namespace cardsrv::cardctl
