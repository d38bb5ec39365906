// The HTTP server engine: the request record a handler reads, the reply record it fills, and
// the server object that listens on one port (IPv4 and IPv6), serves each connection on a
// thread of its own and calls the request handler for HEAD, GET and POST.
//
// Every connection carries one request unless keep-alive is switched on; the reply is written
// after the handler returns. A handler error becomes a 500 reply whose body is the error's
// message. All text is 8-bit byte strings; nothing here depends on the process locale.
#pragma once

#include <sys/socket.h>

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace cardsrv::http {

class TConnectionIO;

// Every failure the engine raises: bad request lines, exceeded limits, header written twice,
// a bind failure at activation. The message is the engine's exact text.
class EHttpError : public Exception {
 public:
  using Exception::Exception;
};

// A failed socket call (or one of the stream's own transport errors). ErrorCode() is the
// errno value; the message reads "Socket Error # <code>" followed by the system's text.
class ESocketError : public EHttpError {
 public:
  explicit ESocketError(int error_code);
  int ErrorCode() const { return error_code_; }

 private:
  int error_code_;
};

// The peer closed its side before a complete request arrived ("Connection Closed
// Gracefully."). Ends the connection without a reply.
class EConnClosedGracefully : public EHttpError {
 public:
  EConnClosedGracefully();
};

// Header lines in arrival order, each kept as received ("Name: value"). Lookups match names
// without regard to ASCII case and use the first line of that name; a following line that
// starts with a blank or a tab continues its value.
class THeaderList {
 public:
  void Add(std::string line) { lines_.push_back(std::move(line)); }
  void Clear() { lines_.clear(); }
  std::size_t Count() const { return lines_.size(); }
  const std::vector<std::string>& Lines() const { return lines_; }

  // True when a line of that name exists (its value may be empty).
  bool Contains(std::string_view name) const;
  // The trimmed value of the first line of that name with its continuation lines joined by
  // one blank; empty when there is none.
  std::string Values(std::string_view name) const;
  // The values of every line of that name, in order (used for "Cookie").
  std::vector<std::string> AllValues(std::string_view name) const;
  // Replaces the first line of that name in place, or appends "name: value".
  void SetValue(std::string_view name, std::string_view value);

 private:
  std::vector<std::string> lines_;
};

// Request methods; the value is the method's position in the engine's method list.
enum class THttpCommand : std::uint8_t {
  kUnknown = 0,
  kHead = 1,
  kGet = 2,
  kPost = 3,
  kDelete = 4,
  kPut = 5,
  kTrace = 6,
  kOptions = 7,
};

struct TCookie {
  std::string Name;
  std::string Value;
};

// One received request. Filled by the request reader before the handler runs; the handler
// may take the body out of it (it is the handler's request for the duration of the call).
struct THttpRequestInfo {
  std::string RawRequestLine;  // the request line without its line end
  std::string MethodName;      // upper-cased, after X-HTTP-Method-Override
  THttpCommand CommandKind = THttpCommand::kUnknown;
  std::string ProtocolVersion;  // text after the last blank of the request line
  int MajorVersion = -1;        // -1 when unreadable
  int MinorVersion = -1;
  std::string RequestUri;    // target up to its first "?"
  std::string QueryText;     // target after its first "?"
  std::string DocumentPath;  // decoded path; "*" for the target "*"
  std::string PeerAddress;   // client IP address in text form
  THeaderList HeaderLines;   // as received, in order

  // Header fields, each from the first line of its name, trimmed. Dates are kept as text.
  std::string ContentType;          // media type with its parameters other than charset
  std::string CharSet;              // charset parameter, or the text/* default
  std::int64_t ContentLength = -1;  // -1 when missing or unreadable
  std::string TransferEncoding;
  std::string Connection;
  std::string Host;  // filled from an absolute target when the header is empty
  std::string MethodOverride;
  std::string Date;
  std::string CacheControl;
  std::string ContentVersion;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string ContentRangeUnits;  // from "Content-Range: <units> <start>-<end>/<length>"
  std::int64_t ContentRangeStart = -1;
  std::int64_t ContentRangeEnd = -1;
  std::int64_t ContentRangeInstanceLength = -1;
  std::string LastModified;
  std::string Expires;
  std::string ETag;
  std::string Pragma;
  std::string Accept;
  std::string AcceptCharSet;
  std::string AcceptEncoding;
  std::string AcceptLanguage;
  std::string From;
  std::string Referer;
  std::string UserAgent;
  std::string Ranges;

  // The body bytes; absent when the request had no body or the body was a form.
  std::optional<std::string> BodyStream;
  std::string FormText;                // body of an application/x-www-form-urlencoded request
  std::string CombinedParams;          // FormText and QueryText joined by "&"
  std::vector<std::string> ParamList;  // decoded "name=value" strings, in order
  std::vector<TCookie> Cookies;        // from every "Cookie" line
  bool AuthPresent = false;            // Basic credentials were given
  std::string BasicUser;
  std::string BasicPassword;
};

// The reply of one request. The handler sets what it needs; the engine writes the head
// (status line and header lines) and the body after the handler returns, unless the handler
// wrote them itself.
class THttpResponseInfo {
 public:
  // `io` is the connection the reply is written to; it must outlive the record.
  explicit THttpResponseInfo(TConnectionIO& io) : io_(&io) {}

  int ResponseNo = 200;
  std::string ResponseText = "OK";
  // Text body; when not empty it is sent instead of ReplyStream, bytes unchanged.
  std::string ContentText;
  // Byte body, sent in pieces of at most 32768 bytes after the head.
  std::optional<std::string> ReplyStream;
  // Media type and its parameters other than charset. A charset parameter left in it when
  // the head is written is moved to CharSet; text/* types without one get the default.
  std::string ContentType;
  std::string CharSet;
  std::int64_t ContentLength = -1;  // -1: computed from the body when the head is written
  std::string Connection;           // kept in step with SetCloseAfterReply
  // The "Date" header; set to the current UTC time when the head is written, unless set.
  std::optional<std::chrono::sys_seconds> Date;
  std::string Server;  // "Server" header when not empty
  std::string ContentVersion;
  std::string ContentDisposition;
  std::string ContentEncoding;
  std::string ContentLanguage;
  std::string CacheControl;
  std::string ETag;
  std::string Expires;
  std::string Pragma;
  std::string TransferEncoding;
  THeaderList CustomHeaders;  // sent after the standard lines; a known name replaces its line
  std::string ContentRange;
  std::string AcceptRanges;
  std::string LastModified;
  std::string Location;
  std::string WWWAuthenticate;
  std::vector<std::string> Cookies;  // each in server form; one "Set-Cookie" line each
  THeaderList HeaderLines;           // the lines as composed by the last WriteReplyHead

  // ResponseNo := code and ResponseText := its reason phrase ("Unknown Response Code" for a
  // code not in the table); 404 also sets CloseAfterReply.
  void SetStatus(int code);
  // Splits a Content-Type text into ContentType and CharSet, applying the text/* default
  // charset; empty text clears both.
  void ApplyContentType(std::string_view text);
  bool CloseAfterReply() const { return close_after_reply_; }
  // Also sets Connection to "close" (true) or "keep-alive" (false).
  void SetCloseAfterReply(bool close);
  bool HeaderWritten() const { return header_written_; }
  // The connection this reply is written to.
  TConnectionIO& IO() const { return *io_; }
  // Sends the status line and header lines as one write. Raises "Header has already been
  // written." the second time.
  void WriteReplyHead();
  // Sends the head if not yet sent, then ContentText, else ReplyStream, else a small HTML
  // page naming the status; then clears ContentText and releases ReplyStream.
  void WriteReplyBody();

 private:
  TConnectionIO* io_;
  bool close_after_reply_ = false;
  bool header_written_ = false;
};

// Reason phrase of a status code, or "Unknown Response Code".
std::string_view StatusText(int code);

// The request handler: called on the connection's thread, several at once when several
// clients are served; the engine holds no lock while it runs. It reports failure by
// throwing: a std::exception other than ESocketError becomes the 500 reply with what() as
// its body; an ESocketError ends the connection without a reply.
using THttpCommandEvent = std::function<void(THttpRequestInfo&, THttpResponseInfo&)>;

// Called on the connection's thread when it starts serving a connection, with the peer's
// address; for diagnostics and tests.
using THttpConnectEvent = std::function<void(const std::string& peer_address)>;

// How long a connection may keep the server waiting while it reads a request. The program
// uses these; tests shorten them through THttpServerSettings.
inline constexpr std::chrono::seconds kRequestHeadTimeout{60};  // connection start to end of head
inline constexpr std::chrono::seconds kBodyIdleTimeout{60};     // a body read receiving nothing

// Settings read at activation; changing them while active has no effect until the next one.
struct THttpServerSettings {
  int ListenQueue = SOMAXCONN;                // listen backlog: the system's largest
  bool KeepAlive = false;                     // false: every connection carries exactly one request
  std::size_t MaximumHeaderLineCount = 1024;  // a request may carry one line more than this
  bool ParseParams = true;                    // decode query and form parameters into ParamList
  std::string ServerSoftware;                 // "Server" reply header when not empty
  // Largest request body (declared length or chunked total); larger ones get 413.
  std::int64_t MaxRequestBodySize = std::int64_t{64} * 1024 * 1024;
  // Ended connection threads kept parked for the next connections.
  std::size_t ParkedThreadLimit = 64;
  // Connection threads kept parked ahead of connections (at most ParkedThreadLimit). A
  // thread of the server's own creates them in the background as connections take them, so
  // the listener hands a burst of connections to threads that already exist.
  std::size_t SpareThreads = 16;
  // Stack of each connection thread.
  std::size_t ConnectionStackSize = std::size_t{256} * 1024;
  // The request head (request line and header lines) must have arrived this long after the
  // connection started, or after the previous reply with keep-alive; otherwise the connection
  // is closed without a reply.
  std::chrono::milliseconds RequestHeadTimeout = kRequestHeadTimeout;
  // A body read that receives nothing for this long closes the connection without a reply; a
  // body that keeps arriving may take as long as it needs.
  std::chrono::milliseconds BodyIdleTimeout = kBodyIdleTimeout;
};

// One listening address: IPv4 or IPv6, empty address meaning any, and the port.
struct THttpBinding {
  bool IPv6 = false;
  std::string Address;
  std::uint16_t Port = 0;
};

// What the server's connection threads are doing at one moment: connections being served,
// connection threads alive, and those of them parked waiting for a connection.
struct THttpServerStatistics {
  std::size_t OpenConnections = 0;
  std::size_t LiveThreads = 0;
  std::size_t ParkedThreads = 0;
};

// The server object. Set DefaultPort and OnCommandGet, then SetActive(true): with no bindings
// yet, it binds the IPv4 any-address and, where IPv6 sockets can be made, the IPv6
// any-address (IPv6-only) on DefaultPort; port 0 takes one ephemeral port for both, readable
// through BoundPort(). SetActive(false) stops the listeners, disconnects every connection
// and waits for every connection thread; a reply that has started to go out is first given up
// to 5 seconds to finish. Destroying an active server deactivates it.
// Not thread-safe itself: activate, deactivate and configure from one thread.
class THttpServer {
 public:
  THttpServer();
  ~THttpServer();
  THttpServer(const THttpServer&) = delete;
  THttpServer& operator=(const THttpServer&) = delete;
  THttpServer(THttpServer&&) = delete;
  THttpServer& operator=(THttpServer&&) = delete;

  std::uint16_t DefaultPort() const;
  void SetDefaultPort(std::uint16_t port);
  const THttpCommandEvent& OnCommandGet() const;
  void SetOnCommandGet(THttpCommandEvent handler);
  void SetOnConnect(THttpConnectEvent handler);
  THttpServerSettings& Settings();

  bool Active() const;
  // Activation raises "Could not bind socket. Address and port are already in use." when a
  // bind fails, and leaves the server inactive with no listener running.
  void SetActive(bool active);

  // The bindings (created at the first activation, kept afterwards). After a successful
  // activation each carries the port actually bound.
  std::vector<THttpBinding> Bindings() const;
  // Replaces the bindings while inactive; the next activation binds exactly these.
  void SetBindings(std::vector<THttpBinding> bindings);
  // The port of the first binding while active; 0 when inactive.
  std::uint16_t BoundPort() const;

  // The connection threads' figures while active (zeros when inactive). Any thread may ask
  // while no other thread activates or deactivates the server; it takes the lock that the
  // hand-off of connections takes, and each thread's own for a moment.
  THttpServerStatistics Statistics() const;

 private:
  class Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace cardsrv::http
