// The reply record, its head and body, the dispatch to the handler and the request loop.
#include <cerrno>

#include "base/ascii.h"
#include "base/number_text.h"
#include "http/http_internal.h"
#include "http/stream.h"

namespace cardsrv::http {

// Maps a status number to the phrase on the status line; a number not listed, such as 418, gets
// "Unknown Response Code" while the number itself is still sent.
std::string_view StatusText(int code) {
  switch (code) {
    case 100:
      return "Continue";
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 203:
      return "Non-authoritative Information";
    case 204:
      return "No Content";
    case 205:
      return "Reset Content";
    case 206:
      return "Partial Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Moved Temporarily";
    case 303:
      return "See Other";
    case 304:
      return "Not Modified";
    case 305:
      return "Use Proxy";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method not allowed";
    case 406:
      return "Not Acceptable";
    case 407:
      return "Proxy Authentication Required";
    case 408:
      return "Request Timeout";
    case 409:
      return "Conflict";
    case 410:
      return "Gone";
    case 411:
      return "Length Required";
    case 412:
      return "Precondition Failed";
    case 413:
      return "Request Entity Too Long";
    case 414:
      return "Request-URI Too Long. 256 Chars max";
    case 415:
      return "Unsupported Media Type";
    case 417:
      return "Expectation Failed";
    case 428:
      return "Precondition Required";
    case 429:
      return "Too Many Requests";
    case 431:
      return "Request Header Fields Too Large";
    case 500:
      return "Internal Server Error";
    case 501:
      return "Not Implemented";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway timeout";
    case 505:
      return "HTTP version not supported";
    case 511:
      return "Network Authentication Required";
    default:
      return "Unknown Response Code";
  }
}

// Keeps the number and the phrase in step. A 404 also marks the connection to close after this
// reply, and a later SetStatus with another code does not undo that.
void THttpResponseInfo::SetStatus(int code) {
  ResponseNo = code;
  ResponseText.assign(StatusText(code));
  if (code == 404) {
    SetCloseAfterReply(true);
  }
}

// Blank or whitespace-only text clears both the type and the charset. Otherwise a charset found in
// the text replaces CharSet; failing that, the type's default is used, and when the type has none
// CharSet keeps what it held.
void THttpResponseInfo::ApplyContentType(std::string_view text) {
  if (ascii::TrimControlAndSpace(text).empty()) {
    ContentType.clear();
    CharSet.clear();
    return;
  }
  std::optional<std::string> charset;
  detail::SplitContentType(text, ContentType, charset);
  if (charset) {
    CharSet = std::move(*charset);
    return;
  }
  const std::string_view fallback = detail::DefaultCharSet(ContentType);
  if (!fallback.empty()) {
    CharSet.assign(fallback);
  }
}

// The flag and the Connection field move together: ServeConnection reads the flag to end its loop,
// and the head sends the field.
void THttpResponseInfo::SetCloseAfterReply(bool close) {
  close_after_reply_ = close;
  Connection = close ? "close" : "keep-alive";
}

namespace {

// An empty value leaves the header out.
void AddIfSet(THeaderList& lines, std::string_view name, std::string_view value) {
  if (!value.empty()) {
    lines.SetValue(name, value);
  }
}

// Appends `text` as 7-bit ASCII: every byte above 127 goes out as "?".
void AppendAscii(std::string& out, std::string_view text) {
  const std::size_t start = out.size();
  out.append(text);
  for (std::size_t i = start; i < out.size(); ++i) {
    if (static_cast<unsigned char>(out[i]) > 127) {
      out[i] = '?';
    }
  }
}

}  // namespace

// Builds the status line and headers from the reply's fields and hands them to the connection in
// one piece. A second call throws, so the head goes out at most once per reply.
void THttpResponseInfo::WriteReplyHead() {
  if (header_written_) {
    throw EHttpError("Header has already been written.");
  }
  header_written_ = true;
  const bool has_body = !ContentText.empty() || ReplyStream.has_value();
  if (ContentType.empty()) {
    if (has_body) {
      ApplyContentType("text/html; charset=ISO-8859-1");
    }
  } else {
    // A charset named inside ContentType wins; else CharSet as set, else the text default.
    std::optional<std::string> charset;
    // ContentType is both the text read and the field written, so the split leaves it holding the
    // type alone.
    detail::SplitContentType(ContentType, ContentType, charset);
    if (charset) {
      CharSet = std::move(*charset);
    } else if (CharSet.empty()) {
      CharSet.assign(detail::DefaultCharSet(ContentType));
    }
  }
  // Derived only when the caller left -1 and no other transfer encoding is named. With "chunked"
  // it stays -1 and no Content-Length line is sent. ContentText "hello" gives 5; no body gives 0.
  if (ContentLength == -1 &&
      (TransferEncoding.empty() || ascii::EqualsIgnoringCase(TransferEncoding, "identity"))) {
    if (!ContentText.empty()) {
      ContentLength = static_cast<std::int64_t>(ContentText.size());
    } else if (ReplyStream) {
      ContentLength = static_cast<std::int64_t>(ReplyStream->size());
    } else {
      ContentLength = 0;
    }
  }
  if (!Date) {
    Date = std::chrono::floor<std::chrono::seconds>(std::chrono::system_clock::now());
  }

  // Rebuilt from the fields on every call, so lines put into HeaderLines directly are dropped;
  // extra headers belong in CustomHeaders.
  THeaderList& h = HeaderLines;
  h.Clear();
  AddIfSet(h, "Connection", Connection);
  AddIfSet(h, "Content-Version", ContentVersion);
  AddIfSet(h, "Content-Disposition", ContentDisposition);
  AddIfSet(h, "Content-Encoding", ContentEncoding);
  AddIfSet(h, "Content-Language", ContentLanguage);
  if (!ContentType.empty()) {
    std::string value = ContentType;
    if (!CharSet.empty()) {
      value += "; charset=";
      value += detail::QuoteCharSet(CharSet);
    }
    h.SetValue("Content-Type", value);
  }
  if (ContentLength >= 0) {
    h.SetValue("Content-Length", std::to_string(ContentLength));
  }
  AddIfSet(h, "Cache-control", CacheControl);
  h.SetValue("Date", detail::FormatHttpDate(*Date));
  AddIfSet(h, "ETag", ETag);
  AddIfSet(h, "Expires", Expires);
  AddIfSet(h, "Pragma", Pragma);
  AddIfSet(h, "Transfer-Encoding", TransferEncoding);
  // A custom line without a colon is skipped. SetValue replaces by name, so a custom header
  // overrides a same-named field set above, while the fields set below (Content-Range to
  // WWW-Authenticate) replace a custom header of their name whenever they are set.
  for (const std::string& line : CustomHeaders.Lines()) {
    const std::size_t colon = line.find(':');
    if (colon == std::string::npos) {
      continue;
    }
    h.SetValue(std::string_view(line).substr(0, colon),
               ascii::TrimControlAndSpace(std::string_view(line).substr(colon + 1)));
  }
  AddIfSet(h, "Content-Range", ContentRange);
  AddIfSet(h, "Accept-Ranges", AcceptRanges);
  AddIfSet(h, "Last-Modified", LastModified);
  AddIfSet(h, "Server", Server);
  AddIfSet(h, "Location", Location);
  AddIfSet(h, "WWW-Authenticate", WWWAuthenticate);

  std::string head;
  head.reserve(256);
  head += "HTTP/1.1 ";
  head += std::to_string(ResponseNo);
  head += ' ';
  AppendAscii(head, ResponseText);
  head += "\r\n";
  for (const std::string& line : h.Lines()) {
    AppendAscii(head, line);
    head += "\r\n";
  }
  // Cookies bypass the header list because SetValue would keep a single Set-Cookie line; each
  // cookie gets its own.
  for (const std::string& cookie : Cookies) {
    head += "Set-Cookie: ";
    AppendAscii(head, cookie);
    head += "\r\n";
  }
  head += "\r\n";
  // One write; while the caller collects, the head leaves with its next write-through.
  io_->Write(head);
}

// Content text wins over a stream; with neither, a small HTML page naming the status is sent.
void THttpResponseInfo::WriteReplyBody() {
  if (!header_written_) {
    WriteReplyHead();
  }
  if (!ContentText.empty()) {
    io_->WriteThrough(ContentText);
  } else if (ReplyStream) {
    // The do-while makes at least one WriteThrough even for an empty stream, and that call is what
    // sends a collected head. A stream two and a half pieces long takes three writes.
    const std::string_view bytes = *ReplyStream;
    std::size_t pos = 0;
    do {
      const std::string_view piece = bytes.substr(pos, TConnectionIO::kSendPieceSize);
      io_->WriteThrough(piece);
      pos += piece.size();
    } while (pos < bytes.size());
  } else {
    std::string page = "<HTML><BODY><B>" + std::to_string(ResponseNo) + " ";
    page += ResponseText;
    page += "</B></BODY></HTML>\r\n";
    io_->WriteThrough(page);
  }
  ContentText.clear();
  ReplyStream.reset();
}

// Only HEAD, GET and POST reach the handler, and only when one is set; any other method gets the
// reply as constructed. Socket errors pass on so the connection ends; any other std::exception
// becomes a 500 whose body is the exception's text.
void DispatchRequest(const THttpCommandEvent& handler, THttpRequestInfo& request,
                     THttpResponseInfo& reply) {
  TConnectionIO& io = reply.IO();
  const THttpCommand kind = request.CommandKind;
  if ((kind == THttpCommand::kHead || kind == THttpCommand::kGet || kind == THttpCommand::kPost) &&
      handler) {
    try {
      handler(request, reply);
    } catch (const ESocketError&) {
      throw;
    } catch (const std::exception& e) {
      reply.SetStatus(500);
      reply.ContentText = e.what();
    }
  }
  // The head is collected and leaves together with the first body piece in one write. A HEAD
  // reply is the head a GET would get, Content-Length included, and no body.
  const bool has_body = !reply.ContentText.empty() || reply.ReplyStream.has_value();
  // While collecting, Write keeps the head, and the first WriteThrough sends head and body
  // together; a reply without a body, or a HEAD reply, leaves the head collected for Flush.
  io.BeginCollect();
  try {
    if (!reply.HeaderWritten()) {
      reply.WriteReplyHead();
    }
    if (has_body && kind != THttpCommand::kHead) {
      reply.WriteReplyBody();
    }
    reply.ContentText.clear();
    reply.ReplyStream.reset();
    io.Flush();
  } catch (...) {
    io.DiscardCollected();
    throw;
  }
}

// Serves requests on one connection in turn, each with a fresh request and reply over the same io,
// until ReadRequest has answered by itself or the reply asks to close. EConnClosedGracefully is
// not an ESocketError and passes out to the caller.
void ServeConnection(TConnectionIO& io, const THttpServerSettings& settings,
                     const THttpCommandEvent& handler, std::string_view peer_address) {
  try {
    for (;;) {
      THttpRequestInfo request;
      THttpResponseInfo reply(io);
      if (ReadRequest(io, settings, peer_address, request, reply) == TReadResult::kReplied) {
        return;
      }
      DispatchRequest(handler, request, reply);
      if (reply.CloseAfterReply()) {
        return;
      }
    }
  } catch (const ESocketError& e) {
    const int code = e.ErrorCode();
    // A peer that went away, or one that kept the request waiting past a read limit.
    if (code == ECONNABORTED || code == ECONNRESET || code == EPIPE || code == ESHUTDOWN ||
        code == ETIMEDOUT) {
      return;
    }
    throw;
  }
}

}  // namespace cardsrv::http
