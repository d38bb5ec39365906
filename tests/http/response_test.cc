// The reply head and body, the dispatch to the handler and the request loop, on in-memory
// streams. Every reply is compared as the exact bytes a client would receive.
#include <gtest/gtest.h>

#include <stdexcept>

#include "http/stream.h"

namespace cardsrv::http {
namespace {

using std::chrono::seconds;
using std::chrono::sys_seconds;

constexpr sys_seconds kDate{seconds(784111777)};
constexpr const char* kDateLine = "Date: Sun, 06 Nov 1994 08:49:37 GMT\r\n";

// Records every write separately.
class RecordingStream final : public TByteStream {
 public:
  std::size_t Receive(std::span<char>) override { return 0; }
  void Send(std::string_view first, std::string_view second) override {
    writes.push_back(std::string(first) + std::string(second));
  }
  bool WaitReadable(std::chrono::milliseconds) override { return true; }
  std::string All() const {
    std::string all;
    for (const std::string& w : writes) {
      all += w;
    }
    return all;
  }
  std::vector<std::string> writes;
};

struct Dispatched {
  std::vector<std::string> writes;
  std::string all;
};

Dispatched Dispatch(THttpCommand kind, const THttpCommandEvent& handler) {
  RecordingStream stream;
  TConnectionIO io(stream);
  THttpRequestInfo request;
  request.CommandKind = kind;
  THttpResponseInfo reply(io);
  reply.SetCloseAfterReply(true);
  reply.Date = kDate;
  DispatchRequest(handler, request, reply);
  return {stream.writes, stream.All()};
}

std::string Head(const std::string& status, const std::string& lines_before_date,
                 const std::string& lines_after_date = "") {
  return "HTTP/1.1 " + status + "\r\nConnection: close\r\n" + lines_before_date + kDateLine +
         lines_after_date + "\r\n";
}

TEST(DispatchTest, Replies) {
  struct Case {
    const char* note;
    THttpCommand kind;
    THttpCommandEvent handler;
    std::string expected;
  };
  const std::string html = "Content-Type: text/html; charset=ISO-8859-1\r\n";
  const auto never = [](THttpRequestInfo&, THttpResponseInfo&) {
    throw std::logic_error("handler called");
  };
  const Case cases[] = {
      {"handler sets nothing", THttpCommand::kGet, [](auto&, auto&) {},
       Head("200 OK", "Content-Length: 0\r\n")},
      {"stream of 10 bytes", THttpCommand::kPost,
       [](auto&, THttpResponseInfo& r) { r.ReplyStream = "0123456789"; },
       Head("200 OK", html + "Content-Length: 10\r\n") + "0123456789"},
      {"empty stream", THttpCommand::kPost, [](auto&, THttpResponseInfo& r) { r.ReplyStream = ""; },
       Head("200 OK", html + "Content-Length: 0\r\n")},
      {"handler raises", THttpCommand::kPost, [](auto&, auto&) { throw Exception("handler fail"); },
       Head("500 Internal Server Error", html + "Content-Length: 12\r\n") + "handler fail"},
      {"handler raises a standard error after setting a stream", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ReplyStream = "partial";
         throw std::out_of_range("index 3");
       },
       Head("500 Internal Server Error", html + "Content-Length: 7\r\n") + "index 3"},
      {"text and stream: only the text", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ContentText = "text";
         r.ReplyStream = "stream bytes";
       },
       Head("200 OK", html + "Content-Length: 4\r\n") + "text"},
      {"plain text gets ISO-8859-1", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ContentType = "text/plain";
         r.ContentText = "hi";
       },
       Head("200 OK", "Content-Type: text/plain; charset=ISO-8859-1\r\nContent-Length: 2\r\n") +
           "hi"},
      {"XML text gets us-ascii", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ContentType = "text/xml";
         r.ReplyStream = "<a/>";
       },
       Head("200 OK", "Content-Type: text/xml; charset=us-ascii\r\nContent-Length: 4\r\n") +
           "<a/>"},
      {"non-text type gets no charset", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ContentType = "application/octet-stream";
         r.ReplyStream = std::string("\0\1", 2);
       },
       Head("200 OK", "Content-Type: application/octet-stream\r\nContent-Length: 2\r\n") +
           std::string("\0\1", 2)},
      {"a CharSet set by the handler stays", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ContentType = "text/plain";
         r.CharSet = "utf-8";
       },
       Head("200 OK", "Content-Type: text/plain; charset=utf-8\r\nContent-Length: 0\r\n")},
      {"charset that needs quotes", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) { r.ContentType = "text/plain; charset=\"a b\""; },
       Head("200 OK", "Content-Type: text/plain; charset=\"a b\"\r\nContent-Length: 0\r\n")},
      {"other parameters stay beside the charset", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ContentType = "text/plain; version=0.0.4; charset=utf-8";
       },
       Head("200 OK",
            "Content-Type: text/plain; version=0.0.4; charset=utf-8\r\nContent-Length: 0\r\n")},
      {"PUT is not dispatched", THttpCommand::kPut, never, Head("200 OK", "Content-Length: 0\r\n")},
      {"OPTIONS is not dispatched", THttpCommand::kOptions, never,
       Head("200 OK", "Content-Length: 0\r\n")},
      {"unknown method is not dispatched", THttpCommand::kUnknown, never,
       Head("200 OK", "Content-Length: 0\r\n")},
      {"HEAD sends the head of the body the handler makes, not the body", THttpCommand::kHead,
       [](auto&, THttpResponseInfo& r) { r.ContentText = "body"; },
       Head("200 OK", html + "Content-Length: 4\r\n")},
      {"HEAD of a stream", THttpCommand::kHead,
       [](auto&, THttpResponseInfo& r) { r.ReplyStream = std::string(70000, 's'); },
       Head("200 OK", html + "Content-Length: 70000\r\n")},
      {"HEAD of a failure", THttpCommand::kHead,
       [](auto&, auto&) { throw Exception("handler fail"); },
       Head("500 Internal Server Error", html + "Content-Length: 12\r\n")},
      {"404", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.SetCloseAfterReply(false);
         r.SetStatus(404);
       },
       Head("404 Not Found", "Content-Length: 0\r\n")},
      {"keep-alive", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) { r.SetCloseAfterReply(false); },
       "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\nContent-Length: 0\r\n" +
           std::string(kDateLine) + "\r\n"},
      {"header order", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.Location = "/l";
         r.Server = "srv";
         r.CustomHeaders.Add("X-Custom: 1");
         r.ETag = "\"e\"";
         r.CacheControl = "no-cache";
         r.ContentEncoding = "identity";
         r.Cookies.push_back("a=1; Path=/");
       },
       Head("200 OK",
            "Content-Encoding: identity\r\nContent-Length: 0\r\nCache-control: no-cache\r\n",
            "ETag: \"e\"\r\nX-Custom: 1\r\nServer: srv\r\nLocation: /l\r\nSet-Cookie: a=1; "
            "Path=/\r\n")},
      {"a custom line replaces a standard one in place", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) { r.CustomHeaders.Add("content-length: 99"); },
       Head("200 OK", "content-length: 99\r\n")},
      {"head bytes above 127 go out as ?", THttpCommand::kGet,
       [](auto&, THttpResponseInfo& r) {
         r.ResponseText = "Fin\xE9";
         r.Server = "\xFFsrv";
       },
       Head("200 Fin?", "Content-Length: 0\r\n", "Server: ?srv\r\n")},
      {"no handler", THttpCommand::kGet, nullptr, Head("200 OK", "Content-Length: 0\r\n")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const Dispatched d = Dispatch(c.kind, c.handler);
    EXPECT_EQ(d.all, c.expected);
    // The head leaves in one write, together with a small body.
    EXPECT_EQ(d.writes.size(), 1u);
  }
}

TEST(DispatchTest, LongBodyGoesOutInPieces) {
  const std::string body(70000, 'b');
  const Dispatched d =
      Dispatch(THttpCommand::kGet, [&](auto&, THttpResponseInfo& r) { r.ReplyStream = body; });
  const std::string head = Head("200 OK",
                                "Content-Type: text/html; charset=ISO-8859-1\r\n"
                                "Content-Length: 70000\r\n");
  ASSERT_EQ(d.writes.size(), 3u);
  EXPECT_EQ(d.writes[0], head + body.substr(0, 32768));
  EXPECT_EQ(d.writes[1].size(), 32768u);
  EXPECT_EQ(d.writes[2].size(), 70000u - 2 * 32768u);
  EXPECT_EQ(d.all, head + body);
}

TEST(DispatchTest, SocketErrorFromTheHandlerEndsWithoutReply) {
  RecordingStream stream;
  TConnectionIO io(stream);
  THttpRequestInfo request;
  request.CommandKind = THttpCommand::kGet;
  THttpResponseInfo reply(io);
  EXPECT_THROW(DispatchRequest([](auto&, auto&) { throw ESocketError(104); }, request, reply),
               ESocketError);
  EXPECT_TRUE(stream.writes.empty());
}

TEST(DispatchTest, HandlerThatWritesTheReplyItself) {
  const Dispatched d = Dispatch(THttpCommand::kGet, [](auto&, THttpResponseInfo& r) {
    r.ContentText = "own";
    r.WriteReplyBody();
  });
  EXPECT_EQ(d.all,
            Head("200 OK", "Content-Type: text/html; charset=ISO-8859-1\r\nContent-Length: 3\r\n") +
                "own");
}

TEST(ReplyTest, HeadIsWrittenOnce) {
  RecordingStream stream;
  TConnectionIO io(stream);
  THttpResponseInfo reply(io);
  reply.Date = kDate;
  reply.WriteReplyHead();
  try {
    reply.WriteReplyHead();
    FAIL() << "second head written";
  } catch (const EHttpError& e) {
    EXPECT_STREQ(e.what(), "Header has already been written.");
  }
  EXPECT_EQ(stream.writes.size(), 1u);
}

TEST(ReplyTest, BodyWithoutContentIsAStatusPage) {
  RecordingStream stream;
  TConnectionIO io(stream);
  THttpResponseInfo reply(io);
  reply.Date = kDate;
  reply.SetStatus(503);
  reply.WriteReplyBody();
  EXPECT_EQ(stream.All(), "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n" +
                              std::string(kDateLine) +
                              "\r\n<HTML><BODY><B>503 Service Unavailable</B></BODY></HTML>\r\n");
}

TEST(ReplyTest, DateDefaultsToNow) {
  RecordingStream stream;
  TConnectionIO io(stream);
  THttpResponseInfo reply(io);
  const auto before = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  reply.WriteReplyHead();
  const auto after = std::chrono::floor<seconds>(std::chrono::system_clock::now());
  ASSERT_TRUE(reply.Date.has_value());
  EXPECT_GE(*reply.Date, before);
  EXPECT_LE(*reply.Date, after);
}

TEST(ReplyTest, StatusTable) {
  struct Case {
    int code;
    const char* text;
  };
  const Case cases[] = {{100, "Continue"},
                        {203, "Non-authoritative Information"},
                        {302, "Moved Temporarily"},
                        {405, "Method not allowed"},
                        {413, "Request Entity Too Long"},
                        {414, "Request-URI Too Long. 256 Chars max"},
                        {417, "Expectation Failed"},
                        {431, "Request Header Fields Too Large"},
                        {504, "Gateway timeout"},
                        {505, "HTTP version not supported"},
                        {511, "Network Authentication Required"},
                        {416, "Unknown Response Code"},
                        {0, "Unknown Response Code"}};
  RecordingStream stream;
  TConnectionIO io(stream);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.code);
    THttpResponseInfo reply(io);
    reply.SetStatus(c.code);
    EXPECT_EQ(reply.ResponseNo, c.code);
    EXPECT_EQ(reply.ResponseText, c.text);
    EXPECT_FALSE(reply.CloseAfterReply());
  }
  THttpResponseInfo reply(io);
  reply.SetStatus(404);
  EXPECT_TRUE(reply.CloseAfterReply());
  EXPECT_EQ(reply.Connection, "close");
}

TEST(ReplyTest, ApplyContentType) {
  RecordingStream stream;
  TConnectionIO io(stream);
  THttpResponseInfo reply(io);
  reply.ApplyContentType("text/html; charset=utf-8");
  EXPECT_EQ(reply.ContentType, "text/html");
  EXPECT_EQ(reply.CharSet, "utf-8");
  // No charset and no default: the previous one stays.
  reply.ApplyContentType("application/json");
  EXPECT_EQ(reply.ContentType, "application/json");
  EXPECT_EQ(reply.CharSet, "utf-8");
  reply.ApplyContentType("text/plain");
  EXPECT_EQ(reply.CharSet, "ISO-8859-1");
  reply.ApplyContentType("application/rss+xml; q=1");
  EXPECT_EQ(reply.ContentType, "application/rss+xml; q=1");
  EXPECT_EQ(reply.CharSet, "ISO-8859-1");
  reply.ApplyContentType("");
  EXPECT_EQ(reply.ContentType, "");
  EXPECT_EQ(reply.CharSet, "");
}

// The whole loop over one connection.
TEST(ServeConnectionTest, OneRequestPerConnectionUnlessKeepAlive) {
  // Each request declares its (empty) body: bytes after a request without a length would be
  // taken for an unannounced body (411).
  const std::string two =
      "GET /1 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n"
      "GET /2 HTTP/1.1\r\nHost: h\r\nContent-Length: 0\r\n\r\n";
  const THttpCommandEvent echo = [](THttpRequestInfo& q, THttpResponseInfo& r) {
    r.Date = kDate;
    r.ContentText = q.DocumentPath;
  };
  const std::string html = "Content-Type: text/html; charset=ISO-8859-1\r\n";

  TMemoryStream once(two);
  TConnectionIO io(once);
  ServeConnection(io, THttpServerSettings{}, echo, "::1");
  EXPECT_EQ(once.Output(), Head("200 OK", html + "Content-Length: 2\r\n") + "/1");

  THttpServerSettings keep_alive;
  keep_alive.KeepAlive = true;
  TMemoryStream twice(two);
  io.Attach(twice);
  // The second reply keeps the connection; the end of the stream then ends the loop.
  EXPECT_THROW(ServeConnection(io, keep_alive, echo, "::1"), EConnClosedGracefully);
  const std::string keep = "HTTP/1.1 200 OK\r\nConnection: keep-alive\r\n" + html +
                           "Content-Length: 2\r\n" + kDateLine + "\r\n";
  EXPECT_EQ(twice.Output(), keep + "/1" + keep + "/2");
}

TEST(ServeConnectionTest, ResetByPeerEndsQuietly) {
  class ResetStream final : public TByteStream {
   public:
    std::size_t Receive(std::span<char>) override { throw ESocketError(ECONNRESET); }
    void Send(std::string_view, std::string_view) override {}
    bool WaitReadable(std::chrono::milliseconds) override { return true; }
  } stream;
  TConnectionIO io(stream);
  EXPECT_NO_THROW(ServeConnection(io, THttpServerSettings{}, nullptr, ""));
}

}  // namespace
}  // namespace cardsrv::http
