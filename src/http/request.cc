// Reading one request: request line, header block, the checks before the body, the body, and
// the fields derived from them.
#include <array>
#include <charconv>
#include <system_error>

#include "base/ascii.h"
#include "base/base64.h"
#include "base/number_text.h"
#include "http/http_internal.h"
#include "http/stream.h"

namespace cardsrv::http {

namespace {

// The position of each name is its THttpCommand value, since CommandOf casts the index straight to
// the enum; the order must match the enum's.
constexpr std::array<std::string_view, 8> kCommandNames = {"UNKNOWN", "HEAD", "GET",   "POST",
                                                           "DELETE",  "PUT",  "TRACE", "OPTIONS"};

// A chunk of this size or more is refused outright.
constexpr std::uint64_t kMaxChunkSize = std::uint64_t{1} << 31;

// A linear search from index 1 that ignores case, so "get" finds index 2 and yields kGet; any
// other name, "UNKNOWN" included, falls through to kUnknown.
THttpCommand CommandOf(std::string_view method) {
  for (std::size_t i = 1; i < kCommandNames.size(); ++i) {
    if (ascii::EqualsIgnoringCase(method, kCommandNames[i])) {
      return static_cast<THttpCommand>(i);
    }
  }
  return THttpCommand::kUnknown;
}

// "HTTP/1.1" -> 1, 1; -1 for a part that is not a whole number, both -1 without a "/".
void ParseVersion(std::string_view protocol, int& major, int& minor) {
  // Both are reset first, so a text without "/" leaves both at -1.
  major = minor = -1;
  const std::size_t slash = protocol.find('/');
  if (slash == std::string_view::npos) {
    return;
  }
  const std::string_view rest = protocol.substr(slash + 1);
  // Without a dot the whole rest is the major part: "HTTP/1" gives major 1 and minor -1, while
  // "HTTP/1.1" gives 1 and 1.
  const std::size_t dot = rest.find('.');
  major = number_text::ParseDecimal<std::int32_t>(ascii::TrimControlAndSpace(rest.substr(0, dot)))
              .value_or(-1);
  if (dot != std::string_view::npos) {
    minor =
        number_text::ParseDecimal<std::int32_t>(ascii::TrimControlAndSpace(rest.substr(dot + 1)))
            .value_or(-1);
  }
}

// "bytes 0-99/200"; "*" or an unreadable number leaves -1.
void ParseContentRange(std::string_view text, THttpRequestInfo& r) {
  text = ascii::TrimControlAndSpace(text);
  if (text.empty()) {
    return;
  }
  // A value with no blank leaves the units empty and every position at -1.
  const std::size_t blank = text.find(' ');
  if (blank == std::string_view::npos) {
    return;
  }
  r.ContentRangeUnits.assign(text.substr(0, blank));
  const std::string_view positions = ascii::TrimControlAndSpace(text.substr(blank + 1));
  const std::size_t slash = positions.find('/');
  const std::string_view range = positions.substr(0, slash);
  const std::size_t dash = range.find('-');
  if (dash != std::string_view::npos) {
    r.ContentRangeStart =
        number_text::ParseDecimal<std::int64_t>(ascii::TrimControlAndSpace(range.substr(0, dash)))
            .value_or(-1);
    r.ContentRangeEnd =
        number_text::ParseDecimal<std::int64_t>(ascii::TrimControlAndSpace(range.substr(dash + 1)))
            .value_or(-1);
  }
  if (slash != std::string_view::npos) {
    r.ContentRangeInstanceLength = number_text::ParseDecimal<std::int64_t>(
                                       ascii::TrimControlAndSpace(positions.substr(slash + 1)))
                                       .value_or(-1);
  }
}

// Each field comes from THeaderList::Values, whose name match ignores case, so the spelling
// "Cache-control" still finds "Cache-Control". A Content-Type of "text/html" with no charset gives
// CharSet "ISO-8859-1".
void FillHeaderFields(THttpRequestInfo& r) {
  const THeaderList& h = r.HeaderLines;
  std::optional<std::string> charset;
  detail::SplitContentType(h.Values("Content-Type"), r.ContentType, charset);
  r.CharSet = charset ? *charset : std::string(detail::DefaultCharSet(r.ContentType));
  // An absent or unreadable length stays -1, which ReadBody takes to mean no declared length.
  r.ContentLength =
      number_text::ParseDecimal<std::int64_t>(h.Values("Content-Length")).value_or(-1);
  r.TransferEncoding = h.Values("Transfer-Encoding");
  r.Connection = h.Values("Connection");
  r.Host = h.Values("Host");
  r.MethodOverride = h.Values("X-HTTP-Method-Override");
  r.Date = h.Values("Date");
  r.CacheControl = h.Values("Cache-control");
  r.ContentVersion = h.Values("Content-Version");
  r.ContentDisposition = h.Values("Content-Disposition");
  r.ContentEncoding = h.Values("Content-Encoding");
  r.ContentLanguage = h.Values("Content-Language");
  ParseContentRange(h.Values("Content-Range"), r);
  r.LastModified = h.Values("Last-Modified");
  r.Expires = h.Values("Expires");
  r.ETag = h.Values("ETag");
  r.Pragma = h.Values("Pragma");
  r.Accept = h.Values("Accept");
  r.AcceptCharSet = h.Values("Accept-Charset");
  r.AcceptEncoding = h.Values("Accept-Encoding");
  r.AcceptLanguage = h.Values("Accept-Language");
  r.From = h.Values("From");
  r.Referer = h.Values("Referer");
  r.UserAgent = h.Values("User-Agent");
  r.Ranges = h.Values("Range");
}

// An unreadable version (-1) counts as older than 1.1, so such a request skips the Host and Expect
// checks and gets the pre-1.1 keep-alive default.
bool AtLeastHttp11(const THttpRequestInfo& r) {
  return r.MajorVersion > 1 || (r.MajorVersion == 1 && r.MinorVersion >= 1);
}

// Writes an error reply: status, close flag and a head with "Content-Length: 0".
TReadResult ReplyError(THttpResponseInfo& reply, int code) {
  // The connection is marked to close because the body of a refused request is left unread; on a
  // kept-open connection those bytes would be read as the next request.
  reply.SetStatus(code);
  reply.SetCloseAfterReply(true);
  reply.WriteReplyHead();
  return TReadResult::kReplied;
}

// A missing Transfer-Encoding counts as identity, so such a request goes the Content-Length path.
bool IdentityCoding(std::string_view transfer_encoding) {
  return transfer_encoding.empty() || ascii::EqualsIgnoringCase(transfer_encoding, "identity");
}

// A chunk-size line: hex digits after trimming, extensions after ";" dropped. Text that does
// not read as hex counts as 0; a size of 2^31 or more gives nullopt.
std::optional<std::uint64_t> ChunkSize(std::string_view line) {
  // Extensions are cut at ";": "1a;ext=x" reads as 0x1a, which is 26. An empty line reads as 0,
  // which ends the chunk loop.
  const std::string_view digits = ascii::TrimControlAndSpace(line.substr(0, line.find(';')));
  if (digits.empty()) {
    return 0;
  }
  std::uint64_t size = 0;
  const char* const end = digits.data() + digits.size();
  // Parsing stops at the first byte that is not a hex digit, so "0x1a" stops at 'x'. A value too
  // large for 64 bits reports an error and gives nullopt.
  const auto [stop, error] = std::from_chars(digits.data(), end, size, 16);
  if (stop != end) {
    return 0;  // a byte that is not a hex digit makes the whole text read as 0
  }
  if (error != std::errc() || size >= kMaxChunkSize) {
    return std::nullopt;
  }
  return size;
}

// The checks after the head of an HTTP/1.1 request: no Host gets 400, an expectation other than
// "100-continue" gets 417, and "100-continue" is answered with the interim reply unless body
// bytes have already arrived or the declared body is over the limit (413).
bool CheckHeaders(TConnectionIO& io, const THttpServerSettings& settings, THttpRequestInfo& request,
                  THttpResponseInfo& reply) {
  // Requests before HTTP/1.1 go on to the body without any of these checks.
  if (!AtLeastHttp11(request)) {
    return true;
  }
  if (request.HeaderLines.Values("Host").empty()) {
    ReplyError(reply, 400);
    return false;
  }
  // When bytes already wait, the client is sending without waiting for an interim reply, so none
  // is sent and the Expect value is not checked at all.
  if (io.Buffered() > 0) {
    return true;
  }
  const std::string expect = request.HeaderLines.Values("Expect");
  if (expect.empty()) {
    return true;
  }
  if (!ascii::EqualsIgnoringCase(expect, "100-continue")) {
    ReplyError(reply, 417);
    return false;
  }
  // A body that will be refused is not invited.
  if (IdentityCoding(request.TransferEncoding) &&
      request.ContentLength > settings.MaxRequestBodySize) {
    ReplyError(reply, 413);
    return false;
  }
  // The interim line echoes the request's protocol text, e.g. "HTTP/1.1 100 Continue", and goes
  // out before the final reply's head.
  std::string interim = request.ProtocolVersion;
  interim += " 100 Continue\r\n\r\n";
  io.Write(interim);
  return true;
}

// The body, read by its declared length, by chunks, or absent.
bool ReadBody(TConnectionIO& io, const THttpServerSettings& settings, THttpRequestInfo& request,
              THttpResponseInfo& reply) {
  if (IdentityCoding(request.TransferEncoding)) {
    if (request.ContentLength >= 0) {
      if (request.ContentLength > settings.MaxRequestBodySize) {
        ReplyError(reply, 413);
        return false;
      }
      // A declared length of 0 still yields a present body, which is empty.
      std::string& body = request.BodyStream.emplace();
      io.ReadBytes(static_cast<std::size_t>(request.ContentLength), body);
      return true;
    }
    // No length: bytes that already wait (or arrive within 1 ms) are a body the request did
    // not announce.
    if (io.WaitForData(std::chrono::milliseconds(1))) {
      ReplyError(reply, 411);
      return false;
    }
    return true;
  }
  // A non-identity coding is accepted when "chunked" appears anywhere in it, ignoring case. Only
  // the chunk framing is undone here.
  if (!ascii::ContainsIgnoringCase(request.TransferEncoding, "chunked")) {
    ReplyError(reply, 400);
    return false;
  }
  std::string& body = request.BodyStream.emplace();
  std::string line;
  for (;;) {
    io.ReadLineLf(line);
    const std::optional<std::uint64_t> size = ChunkSize(line);
    if (!size) {
      ReplyError(reply, 400);
      return false;
    }
    if (*size == 0) {
      break;
    }
    // The limit is checked before the chunk is read. body.size() never exceeds the limit and a
    // chunk is below 2^31, so the sum cannot overflow.
    if (body.size() + *size > static_cast<std::uint64_t>(settings.MaxRequestBodySize)) {
      ReplyError(reply, 413);
      return false;
    }
    io.ReadBytes(static_cast<std::size_t>(*size), body);
    // This reads the line end after the chunk's data and drops its content.
    io.ReadLineLf(line);
  }
  // Trailer lines are read and dropped.
  do {
    // Trailer lines run until an empty line and never reach HeaderLines.
    io.ReadLineLf(line);
  } while (!line.empty());
  return true;
}

// Every Cookie line is split at ";". For example, a=1; b="x y" gives a with 1 and b with x y. An
// item without "=" gives a cookie with an empty value, and empty items such as those from ";;" are
// skipped.
void ParseCookies(THttpRequestInfo& request) {
  for (const std::string& value : request.HeaderLines.AllValues("Cookie")) {
    std::string_view rest = value;
    while (!rest.empty()) {
      const std::size_t semi = rest.find(';');
      const std::string_view item = ascii::TrimControlAndSpace(rest.substr(0, semi));
      rest = semi == std::string_view::npos ? std::string_view() : rest.substr(semi + 1);
      if (item.empty()) {
        continue;
      }
      const std::size_t eq = item.find('=');
      TCookie& cookie = request.Cookies.emplace_back();
      cookie.Name.assign(ascii::TrimControlAndSpace(item.substr(0, eq)));
      if (eq != std::string_view::npos) {
        std::string_view v = ascii::TrimControlAndSpace(item.substr(eq + 1));
        if (v.size() >= 2 && v.front() == '"' && v.back() == '"') {
          v = v.substr(1, v.size() - 2);
        }
        cookie.Value.assign(v);
      }
    }
  }
}

// A scheme other than Basic throws before the request is dispatched. The user is the text up to
// the first colon of the decoded credentials and the password is the rest, which may itself hold
// colons; with no colon the password is empty. AuthPresent is set even when the credentials decode
// to nothing.
void ParseAuthorization(THttpRequestInfo& request) {
  const std::string auth = request.HeaderLines.Values("Authorization");
  if (auth.empty()) {
    return;
  }
  const std::size_t blank = auth.find(' ');
  const std::string_view scheme = std::string_view(auth).substr(0, blank);
  if (!ascii::EqualsIgnoringCase(scheme, "Basic")) {
    throw EHttpError("Unsupported authorization scheme.");
  }
  const std::string_view credentials =
      blank == std::string::npos ? std::string_view() : std::string_view(auth).substr(blank + 1);
  const std::string decoded = Base64Decode(credentials, TBase64Strictness::kLenient);
  const std::size_t colon = decoded.find(':');
  request.BasicUser = decoded.substr(0, colon);
  request.BasicPassword = colon == std::string::npos ? std::string() : decoded.substr(colon + 1);
  request.AuthPresent = true;
}

}  // namespace

// Returns kReplied when an error reply has already been written and kDispatch when the handler
// should run. Failures that give no reply are thrown.
TReadResult ReadRequest(TConnectionIO& io, const THttpServerSettings& settings,
                        std::string_view peer_address, THttpRequestInfo& request,
                        THttpResponseInfo& reply) {
  // The whole head has one deadline, so a peer that trickles it in cannot hold the
  // connection; the body only has to keep arriving.
  io.LimitReads(std::chrono::steady_clock::now() + settings.RequestHeadTimeout,
                settings.RequestHeadTimeout);
  std::string line;
  // The protocol is the text after the last blank, so "GET /a b HTTP/1.1" gives "HTTP/1.1". The
  // line is then cut to "GET /a b", leaving the target "/a b".
  io.ReadLineLf(line);
  const std::size_t last_blank = line.rfind(' ');
  if (last_blank == std::string::npos) {
    throw EHttpError("Error in parsing command.");
  }
  // The Server value is set before any error reply can be written, so error replies carry it too.
  reply.Server.assign(ascii::TrimControlAndSpace(settings.ServerSoftware));
  request.RawRequestLine = line;
  request.ProtocolVersion = line.substr(last_blank + 1);
  ParseVersion(request.ProtocolVersion, request.MajorVersion, request.MinorVersion);
  line.resize(last_blank);

  // Header block: up to one line more than the limit is accepted.
  std::string header;
  for (;;) {
    io.ReadLineLf(header);
    if (header.empty()) {
      break;
    }
    // The count is checked before each add: with a limit of 1024, the 1025th line is still added
    // (the count is 1024, not above it) and the 1026th throws.
    if (request.HeaderLines.Count() > settings.MaximumHeaderLineCount) {
      throw EHttpError("Maximum number of line allowed exceeded");
    }
    request.HeaderLines.Add(header);
  }
  // From here on, reads have no overall deadline; a read fails only when it receives nothing for
  // BodyIdleTimeout.
  io.LimitReads(std::chrono::steady_clock::time_point::max(), settings.BodyIdleTimeout);
  FillHeaderFields(request);

  // Keep-alive rule: off means every reply closes the connection.
  bool close = true;
  // The whole Connection value must match, ignoring case. HTTP/1.1 stays open unless "close";
  // older versions close unless "keep-alive", so "keep-alive, Upgrade" still closes an HTTP/1.0
  // connection.
  if (settings.KeepAlive) {
    close = AtLeastHttp11(request) ? ascii::EqualsIgnoringCase(request.Connection, "close")
                                   : !ascii::EqualsIgnoringCase(request.Connection, "keep-alive");
  }
  reply.SetCloseAfterReply(close);

  const std::size_t first_blank = line.find(' ');
  request.MethodName = ascii::ToUpper(std::string_view(line).substr(0, first_blank));
  const std::string_view target = first_blank == std::string::npos
                                      ? std::string_view()
                                      : std::string_view(line).substr(first_blank + 1);
  // A non-empty override replaces the method of the request line, whatever that method was.
  if (!request.MethodOverride.empty()) {
    request.MethodName = ascii::ToUpper(request.MethodOverride);
  }
  request.PeerAddress.assign(peer_address);
  request.CommandKind = CommandOf(request.MethodName);

  // Only the first "?" splits: "/p?a=1?b" gives the URI "/p" and the query "a=1?b".
  const std::size_t question = target.find('?');
  request.RequestUri.assign(target.substr(0, question));
  request.QueryText.assign(question == std::string_view::npos ? std::string_view()
                                                              : target.substr(question + 1));
  if (request.RequestUri == "*") {
    request.DocumentPath = "*";
  } else {
    std::string host;
    request.DocumentPath = detail::DecodeDocumentPath(request.RequestUri, host);
    // The host of an absolute target only fills request.Host. CheckHeaders reads the Host line
    // itself, so an HTTP/1.1 request with an absolute target but no Host line still gets 400.
    if (!host.empty() && request.Host.empty()) {
      request.Host = std::move(host);
    }
  }

  if (!CheckHeaders(io, settings, request, reply)) {
    return TReadResult::kReplied;
  }
  // ContentType no longer holds charset but may keep other parameters, so the media type is cut at
  // ";".
  const std::string_view media_type = ascii::TrimControlAndSpace(
      std::string_view(request.ContentType).substr(0, request.ContentType.find(';')));
  if (!ReadBody(io, settings, request, reply)) {
    return TReadResult::kReplied;
  }
  const bool form = ascii::EqualsIgnoringCase(media_type, "application/x-www-form-urlencoded");
  // A form body moves into FormText, and the handler sees no BodyStream.
  if (request.BodyStream && form) {
    request.FormText = std::move(*request.BodyStream);
    request.BodyStream.reset();
  }
  // A form "a=1" with the query "b=2" gives "a=1&b=2".
  request.CombinedParams = request.FormText;
  if (!request.QueryText.empty()) {
    if (!request.CombinedParams.empty()) {
      request.CombinedParams += '&';
    }
    request.CombinedParams += request.QueryText;
  }
  if (settings.ParseParams) {
    // A non-form request decodes only its query, and CharSet chooses how %uXXXX escapes decode.
    request.ParamList = detail::DecodeParams(form ? request.CombinedParams : request.QueryText,
                                             detail::EncodingOfCharSet(request.CharSet));
  }
  // Cookies and credentials are read after the body, so an unsupported scheme throws only once the
  // body has been consumed.
  ParseCookies(request);
  ParseAuthorization(request);
  return TReadResult::kDispatch;
}

}  // namespace cardsrv::http
