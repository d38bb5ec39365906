// Request reading on in-memory streams: each request is fed both at once and one byte at a
// time, since the reader must not depend on how the bytes arrive.
#include <gtest/gtest.h>

#include <cstdint>

#include "http/stream.h"
#include "support/raw_client.h"

namespace cardsrv::http {
namespace {

constexpr std::size_t kAtOnce = SIZE_MAX;

struct Outcome {
  std::optional<TReadResult> result;  // empty when reading raised
  std::string error;                  // the message when it raised
  THttpRequestInfo request;
  std::string output;  // what was written back, the Date value masked as "*"
};

using cardsrv::testing::MaskDate;

Outcome Read(const std::string& raw, std::size_t piece, const THttpServerSettings& settings = {}) {
  TMemoryStream stream(raw, piece);
  TConnectionIO io(stream);
  THttpResponseInfo reply(io);
  Outcome o;
  try {
    o.result = ReadRequest(io, settings, "192.0.2.7", o.request, reply);
  } catch (const EHttpError& e) {
    o.error = e.what();
  }
  o.output = MaskDate(stream.Output());
  return o;
}

constexpr const char* kHead400 =
    "HTTP/1.1 400 Bad Request\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n";
constexpr const char* kHead411 =
    "HTTP/1.1 411 Length Required\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n";
constexpr const char* kHead413 =
    "HTTP/1.1 413 Request Entity Too Long\r\nConnection: close\r\nContent-Length: 0\r\n"
    "Date: *\r\n\r\n";
constexpr const char* kHead417 =
    "HTTP/1.1 417 Expectation Failed\r\nConnection: close\r\nContent-Length: 0\r\n"
    "Date: *\r\n\r\n";

struct FieldCase {
  const char* note;
  std::string raw;
  std::string method;
  THttpCommand kind;
  std::string path;
  std::string query;
  std::string combined;
  std::vector<std::string> params;
  std::optional<std::string> body;
  std::string host;
};

TEST(ReadRequestTest, Fields) {
  const FieldCase cases[] = {
      {"POST with a length",
       "POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       "POST",
       THttpCommand::kPost,
       "/api/x",
       "",
       "",
       {},
       "hello",
       "h"},
      {"GET with a query over HTTP/1.0",
       "GET /a%20b?x=1&y=2 HTTP/1.0\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/a b",
       "x=1&y=2",
       "x=1&y=2",
       {"x=1", "y=2"},
       std::nullopt,
       ""},
      {"form body",
       "POST /f HTTP/1.1\r\nHost: h\r\nContent-Type: application/x-www-form-urlencoded\r\n"
       "Content-Length: 3\r\n\r\na=1",
       "POST",
       THttpCommand::kPost,
       "/f",
       "",
       "a=1",
       {"a=1"},
       std::nullopt,
       "h"},
      {"form body and query",
       "POST /f?q=%41 HTTP/1.1\r\nHost: h\r\nContent-Type: Application/X-WWW-Form-Urlencoded; "
       "charset=utf-8\r\nContent-Length: 7\r\n\r\na=1+2&b",
       "POST",
       THttpCommand::kPost,
       "/f",
       "q=%41",
       "a=1+2&b&q=%41",
       {"a=1 2", "b", "q=A"},
       std::nullopt,
       "h"},
      {"other body: parameters from the query only",
       "POST /p?q=2 HTTP/1.1\r\nHost: h\r\nContent-Type: text/xml\r\nContent-Length: 3\r\n\r\n"
       "a=1",
       "POST",
       THttpCommand::kPost,
       "/p",
       "q=2",
       "q=2",
       {"q=2"},
       "a=1",
       "h"},
      {"chunked with extensions and trailers",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: Chunked\r\n\r\n"
       "5;ext=1\r\nhello\r\n3 \r\n, w\r\nA\r\n0123456789\r\n0\r\nTrailer: x\r\n\r\n",
       "POST",
       THttpCommand::kPost,
       "/c",
       "",
       "",
       {},
       "hello, w0123456789",
       "h"},
      {"chunk size that is not hex ends the body",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n"
       "2\r\nab\r\nzz\r\n\r\n",
       "POST",
       THttpCommand::kPost,
       "/c",
       "",
       "",
       {},
       "ab",
       "h"},
      {"method override",
       "POST /m HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: put\r\nContent-Length: 0\r\n\r\n",
       "PUT",
       THttpCommand::kPut,
       "/m",
       "",
       "",
       {},
       "",
       "h"},
      {"lower-case method is upper-cased",
       "get /m HTTP/1.0\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/m",
       "",
       "",
       {},
       std::nullopt,
       ""},
      {"unknown method",
       "BREW /pot HTTP/1.0\r\n\r\n",
       "BREW",
       THttpCommand::kUnknown,
       "/pot",
       "",
       "",
       {},
       std::nullopt,
       ""},
      {"first Content-Length wins, blanks trimmed",
       "POST /l HTTP/1.1\r\nHost: h\r\ncontent-length:   7  \r\nContent-Length: 3\r\n\r\n1234567",
       "POST",
       THttpCommand::kPost,
       "/l",
       "",
       "",
       {},
       "1234567",
       "h"},
      {"negative length is no length",
       "POST /l HTTP/1.0\r\nContent-Length: -4\r\n\r\n",
       "POST",
       THttpCommand::kPost,
       "/l",
       "",
       "",
       {},
       std::nullopt,
       ""},
      {"single blank: empty target",
       "GET HTTP/1.1\r\nHost: h\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "",
       "",
       "",
       {},
       std::nullopt,
       "h"},
      {"backslashes",
       "GET \\api\\x HTTP/1.0\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/api/x",
       "",
       "",
       {},
       std::nullopt,
       ""},
      {"absolute target fills Host",
       "GET http://example.com:8080/api/x?k HTTP/1.0\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/api/x",
       "k",
       "k",
       {"k"},
       std::nullopt,
       "example.com"},
      {"absolute target keeps the Host header",
       "GET http://example.com/api/x HTTP/1.1\r\nHost: real\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/api/x",
       "",
       "",
       {},
       std::nullopt,
       "real"},
      {"asterisk",
       "OPTIONS * HTTP/1.0\r\n\r\n",
       "OPTIONS",
       THttpCommand::kOptions,
       "*",
       "",
       "",
       {},
       std::nullopt,
       ""},
      {"LF-only lines",
       "DELETE /lf HTTP/1.0\n\n",
       "DELETE",
       THttpCommand::kDelete,
       "/lf",
       "",
       "",
       {},
       std::nullopt,
       ""},
      // The "?" that a byte above 127 turns into then starts the query like any other.
      {"bytes above 127 in the line become ?",
       "GET /a\xC3\xA9%C3%A9 HTTP/1.0\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/a",
       "?%C3%A9",
       "?%C3%A9",
       {"?\xC3\xA9"},
       std::nullopt,
       ""},
      {"escaped bytes survive",
       "GET /a%C3%A9 HTTP/1.0\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/a\xC3\xA9",
       "",
       "",
       {},
       std::nullopt,
       ""},
      {"folded Host header",
       "GET / HTTP/1.1\r\nHost: a\r\n b\r\n\r\n",
       "GET",
       THttpCommand::kGet,
       "/",
       "",
       "",
       {},
       std::nullopt,
       "a b"},
  };
  for (const FieldCase& c : cases) {
    for (std::size_t piece : {kAtOnce, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.note) + (piece == 1 ? " (byte by byte)" : " (at once)"));
      const Outcome o = Read(c.raw, piece);
      ASSERT_EQ(o.error, "");
      EXPECT_EQ(o.result, TReadResult::kDispatch);
      const THttpRequestInfo& r = o.request;
      EXPECT_EQ(r.MethodName, c.method);
      EXPECT_EQ(r.CommandKind, c.kind);
      EXPECT_EQ(r.DocumentPath, c.path);
      EXPECT_EQ(r.QueryText, c.query);
      EXPECT_EQ(r.CombinedParams, c.combined);
      EXPECT_EQ(r.ParamList, c.params);
      EXPECT_EQ(r.BodyStream, c.body);
      EXPECT_EQ(r.Host, c.host);
      EXPECT_EQ(r.PeerAddress, "192.0.2.7");
      EXPECT_EQ(o.output, "");
    }
  }
}

TEST(ReadRequestTest, RecordsLineVersionsAndHeaders) {
  const Outcome o = Read(
      "POST /a?b HTTP/1.1\r\nHost: h\r\nContent-Type: text/plain\r\nUser-Agent: t/1\r\n"
      "Content-Range: bytes 0-99/200\r\nAuthorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n"
      "Cookie: a=1; b=\"2\"\r\ncookie: c\r\nContent-Length: 0\r\n\r\n",
      kAtOnce);
  ASSERT_EQ(o.error, "");
  const THttpRequestInfo& r = o.request;
  EXPECT_EQ(r.RawRequestLine, "POST /a?b HTTP/1.1");
  EXPECT_EQ(r.ProtocolVersion, "HTTP/1.1");
  EXPECT_EQ(r.MajorVersion, 1);
  EXPECT_EQ(r.MinorVersion, 1);
  EXPECT_EQ(r.RequestUri, "/a");
  EXPECT_EQ(r.HeaderLines.Count(), 8u);
  EXPECT_EQ(r.HeaderLines.Lines()[1], "Content-Type: text/plain");
  EXPECT_EQ(r.ContentType, "text/plain");
  EXPECT_EQ(r.CharSet, "ISO-8859-1");
  EXPECT_EQ(r.UserAgent, "t/1");
  EXPECT_EQ(r.ContentRangeUnits, "bytes");
  EXPECT_EQ(r.ContentRangeStart, 0);
  EXPECT_EQ(r.ContentRangeEnd, 99);
  EXPECT_EQ(r.ContentRangeInstanceLength, 200);
  EXPECT_TRUE(r.AuthPresent);
  EXPECT_EQ(r.BasicUser, "Aladdin");
  EXPECT_EQ(r.BasicPassword, "open sesame");
  ASSERT_EQ(r.Cookies.size(), 3u);
  EXPECT_EQ(r.Cookies[0].Name, "a");
  EXPECT_EQ(r.Cookies[0].Value, "1");
  EXPECT_EQ(r.Cookies[1].Value, "2");
  EXPECT_EQ(r.Cookies[2].Name, "c");
  EXPECT_EQ(r.Cookies[2].Value, "");
}

TEST(ReadRequestTest, ProtocolVersions) {
  struct Case {
    std::string line;
    int major;
    int minor;
  };
  const Case cases[] = {{"GET / HTTP/1.0", 1, 0}, {"GET / HTTP/2.13", 2, 13},
                        {"GET / FOO", -1, -1},    {"GET / HTTP/x.2", -1, 2},
                        {"GET / HTTP/1", 1, -1},  {"GET / http/1.1", 1, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    const Outcome o = Read(c.line + "\r\nHost: h\r\n\r\n", kAtOnce);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.request.MajorVersion, c.major);
    EXPECT_EQ(o.request.MinorVersion, c.minor);
  }
}

// Requests answered by the reader itself, or ended without a reply.
TEST(ReadRequestTest, ErrorRepliesAndFailures) {
  struct Case {
    const char* note;
    std::string raw;
    std::string output;  // the reply head written, when replied
    std::string error;   // the message raised, when raised
  };
  const std::string big = "POST /b HTTP/1.1\r\nHost: h\r\n";
  const Case cases[] = {
      {"HTTP/1.1 without Host", "POST /api/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello", kHead400,
       ""},
      {"HTTP/1.1 with an empty Host", "GET / HTTP/1.1\r\nHost:  \r\n\r\n", kHead400, ""},
      {"absolute target does not stand in for Host", "GET http://h/x HTTP/1.1\r\n\r\n", kHead400,
       ""},
      {"unknown transfer coding", "POST / HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       kHead400, ""},
      {"body without length", "POST / HTTP/1.1\r\nHost: h\r\n\r\nabc", kHead411, ""},
      {"refused expectation", "POST / HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n", kHead417, ""},
      {"declared length above the limit", big + "Content-Length: 67108865\r\n\r\n", kHead413, ""},
      {"chunk above the limit", big + "Transfer-Encoding: chunked\r\n\r\n4000001\r\n", kHead413,
       ""},
      {"chunks adding up above the limit",
       big + "Transfer-Encoding: chunked\r\n\r\n3\r\nabc\r\n3fffffe\r\n", kHead413, ""},
      {"chunk below 2^31 but above the limit",
       big + "Transfer-Encoding: chunked\r\n\r\n7fffffff\r\n", kHead413, ""},
      {"chunk of 2^31", big + "Transfer-Encoding: chunked\r\n\r\n80000000\r\n", kHead400, ""},
      {"chunk size with many digits", big + "Transfer-Encoding: chunked\r\n\r\n1000000000005\r\n",
       kHead400, ""},
      {"length exactly at the limit is read", big + "Content-Length: 67108864\r\n\r\nabc", "",
       "Connection Closed Gracefully."},
      {"empty request line", "\r\n", "", "Error in parsing command."},
      {"request line without a blank", "GET\r\n\r\n", "", "Error in parsing command."},
      {"nothing at all", "", "", "Connection Closed Gracefully."},
      {"header block cut short", "GET / HTTP/1.0\r\nHost: h\r\n", "",
       "Connection Closed Gracefully."},
      {"body cut short", "POST / HTTP/1.0\r\nContent-Length: 5\r\n\r\nabc", "",
       "Connection Closed Gracefully."},
      {"chunk cut short", big + "Transfer-Encoding: chunked\r\n\r\n5\r\nab", "",
       "Connection Closed Gracefully."},
      {"Bearer credentials", "GET / HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\n\r\n", "",
       "Unsupported authorization scheme."},
  };
  for (const Case& c : cases) {
    for (std::size_t piece : {kAtOnce, std::size_t{1}}) {
      SCOPED_TRACE(std::string(c.note) + (piece == 1 ? " (byte by byte)" : " (at once)"));
      const Outcome o = Read(c.raw, piece);
      EXPECT_EQ(o.error, c.error);
      EXPECT_EQ(o.output, c.output);
      if (c.error.empty()) {
        EXPECT_EQ(o.result, TReadResult::kReplied);
      }
    }
  }
}

TEST(ReadRequestTest, ExpectContinue) {
  const std::string raw =
      "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-Continue\r\nContent-Length: 2\r\n\r\nok";
  // Byte by byte the body is not buffered yet when the header block ends: the interim reply is
  // sent before the body is read.
  Outcome o = Read(raw, 1);
  ASSERT_EQ(o.error, "");
  EXPECT_EQ(o.output, "HTTP/1.1 100 Continue\r\n\r\n");
  EXPECT_EQ(o.request.BodyStream, "ok");
  // With the body already buffered the expectation is ignored, whatever its value.
  o = Read(raw, kAtOnce);
  EXPECT_EQ(o.output, "");
  EXPECT_EQ(o.request.BodyStream, "ok");
  o = Read("POST /e HTTP/1.1\r\nHost: h\r\nExpect: magic\r\nContent-Length: 2\r\n\r\nok", kAtOnce);
  EXPECT_EQ(o.output, "");
  // The interim line carries the request's own version text.
  o = Read("POST /e HTTP/1.2\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 1\r\n\r\nx", 1);
  EXPECT_EQ(o.output, "HTTP/1.2 100 Continue\r\n\r\n");
  // HTTP/1.0 ignores Expect.
  o = Read("POST /e HTTP/1.0\r\nExpect: magic\r\nContent-Length: 1\r\n\r\nx", 1);
  EXPECT_EQ(o.output, "");
  // A body that will be refused is not invited.
  o = Read(
      "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 67108865\r\n\r\n", 1);
  EXPECT_EQ(o.output, kHead413);
}

TEST(ReadRequestTest, NoLengthAndNoBodyBytes) {
  for (std::size_t piece : {kAtOnce, std::size_t{1}}) {
    const Outcome o = Read("POST /n HTTP/1.1\r\nHost: h\r\n\r\n", piece);
    ASSERT_EQ(o.error, "");
    EXPECT_EQ(o.result, TReadResult::kDispatch);
    EXPECT_FALSE(o.request.BodyStream.has_value());
  }
}

TEST(ReadRequestTest, LineLengthLimit) {
  struct Case {
    std::size_t length;  // bytes of the header line before its line end
    const char* end;
    bool accepted;
  };
  const Case cases[] = {{16383, "\r\n", true},
                        {16384, "\r\n", false},
                        {16384, "\n", true},
                        {16385, "\n", false},
                        {40000, "\n", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.length) + (c.end[0] == '\r' ? " CR LF" : " LF"));
    std::string line = "X-Long: ";
    line.resize(c.length, 'v');
    const Outcome o = Read("GET / HTTP/1.0\r\n" + line + c.end + "\r\n", kAtOnce);
    EXPECT_EQ(o.error, c.accepted ? "" : "Max line length exceeded.");
    if (c.accepted) {
      EXPECT_EQ(o.request.HeaderLines.Lines()[0], line);
    }
  }
}

TEST(ReadRequestTest, LineLimitHitsBeforeTheLineEnds) {
  // A peer that never sends an LF is refused once the limit has passed, not buffered forever.
  const Outcome o = Read("GET /" + std::string(20000, 'a'), 1000);
  EXPECT_EQ(o.error, "Max line length exceeded.");
}

TEST(ReadRequestTest, HeaderLineCount) {
  for (int count : {1024, 1025, 1026}) {
    SCOPED_TRACE(count);
    std::string raw = "GET / HTTP/1.0\r\n";
    for (int i = 0; i < count; ++i) {
      raw += "X-H: " + std::to_string(i) + "\r\n";
    }
    raw += "\r\n";
    const Outcome o = Read(raw, kAtOnce);
    EXPECT_EQ(o.error, count <= 1025 ? "" : "Maximum number of line allowed exceeded");
  }
}

TEST(ReadRequestTest, ParseParamsOffLeavesParamListEmpty) {
  THttpServerSettings settings;
  settings.ParseParams = false;
  const Outcome o = Read("GET /?a=1 HTTP/1.0\r\n\r\n", kAtOnce, settings);
  EXPECT_EQ(o.request.QueryText, "a=1");
  EXPECT_TRUE(o.request.ParamList.empty());
}

// A stream that hands out a few bytes and then ends, recording the largest receive asked for.
class ShortStream final : public TByteStream {
 public:
  std::size_t Receive(std::span<char> buf) override {
    largest_request = std::max(largest_request, buf.size());
    if (sent_) {
      return 0;
    }
    sent_ = true;
    buf[0] = 'x';
    return 1;
  }
  void Send(std::string_view, std::string_view) override {}
  bool WaitReadable(std::chrono::milliseconds) override { return true; }
  std::size_t largest_request = 0;

 private:
  bool sent_ = false;
};

// Regression: a declared length used to be allocated whole before any byte arrived.
TEST(ConnectionIOTest, BodyGrowsWithTheBytesThatArrive) {
  ShortStream stream;
  TConnectionIO io(stream);
  std::string body;
  EXPECT_THROW(io.ReadBytes(std::size_t{60} * 1024 * 1024, body), EConnClosedGracefully);
  EXPECT_EQ(body, "x");
  EXPECT_LE(body.capacity(), std::size_t{64} * 1024);
  EXPECT_LE(stream.largest_request, TConnectionIO::kReceiveSize);
}

}  // namespace
}  // namespace cardsrv::http
