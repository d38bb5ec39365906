// A real server on an ephemeral port, driven over loopback with raw sockets: raw request in,
// raw reply out (the Date value masked), plus the threading cases: many clients at once,
// clients that leave, deactivation with a connection open, and activation again.
#include <arpa/inet.h>
#include <dirent.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <thread>

#include "http/http.h"
#include "support/raw_client.h"

namespace cardsrv::http {
namespace {

// ------------------------------------------------------------------------------------------
// Client side

using cardsrv::testing::MaskDate;
using cardsrv::testing::RawClient;

// Reads until the server closes (or resets) the connection; "<TIMED OUT>" marks a reply that
// never ended.
std::string ReadToEnd(RawClient& client) {
  const cardsrv::testing::Received got = client.ReceiveUntilClosed(std::chrono::seconds(30));
  return got.closed ? got.bytes : got.bytes + "<TIMED OUT>";
}

std::string Exchange(std::uint16_t port, std::string_view request, int family = AF_INET) {
  RawClient client(port, family);
  if (!client.connected()) {
    return "<NOT CONNECTED>";
  }
  client.Send(request);
  return MaskDate(ReadToEnd(client));
}

bool IPv6LoopbackPresent() {
  const int fd = ::socket(AF_INET6, SOCK_STREAM, 0);
  if (fd < 0) {
    return false;
  }
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// ------------------------------------------------------------------------------------------
// Expected replies

const std::string kOkEmpty =
    "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n";

std::string Ok(const std::string& body) {
  return "HTTP/1.1 200 OK\r\nConnection: close\r\nContent-Type: text/html; charset=ISO-8859-1\r\n"
         "Content-Length: " +
         std::to_string(body.size()) + "\r\nDate: *\r\n\r\n" + body;
}

// The head of a reply: everything up to and including the empty line.
std::string HeadOf(const std::string& reply) {
  return reply.substr(0, reply.find("\r\n\r\n") + 4);
}

std::string Error(const std::string& status) {
  return "HTTP/1.1 " + status + "\r\nConnection: close\r\nContent-Length: 0\r\nDate: *\r\n\r\n";
}

// ------------------------------------------------------------------------------------------
// Server side

// Describes the request it received, so that a reply shows what the engine read.
void Echo(THttpRequestInfo& q, THttpResponseInfo& r) {
  std::string s =
      q.MethodName + " " + q.DocumentPath + " q=" + q.QueryText + " c=" + q.CombinedParams + " p=";
  for (std::size_t i = 0; i < q.ParamList.size(); ++i) {
    s += (i > 0 ? "|" : "") + q.ParamList[i];
  }
  s += " b=" + (q.BodyStream ? *q.BodyStream : std::string("-"));
  if (q.AuthPresent) {
    s += " u=" + q.BasicUser + ":" + q.BasicPassword;
  }
  s += " a=" + q.PeerAddress;
  r.ReplyStream = std::move(s);
}

class ServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.SetDefaultPort(0);
    server_.SetOnCommandGet([this](THttpRequestInfo& q, THttpResponseInfo& r) { Handle(q, r); });
    server_.SetOnConnect([this](const std::string&) {
      std::lock_guard lock(mu_);
      ++connects_;
      serving_threads_.insert(::gettid());
      cv_.notify_all();
    });
    server_.SetActive(true);
    port_ = server_.BoundPort();
    ASSERT_NE(port_, 0);
  }

  void Handle(THttpRequestInfo& q, THttpResponseInfo& r) {
    const std::string& path = q.DocumentPath;
    if (path == "/raise") {
      throw Exception("handler fail");
    }
    if (path == "/both") {
      r.ContentText = "text";
      r.ReplyStream = "stream-bytes";
      return;
    }
    if (path == "/none") {
      return;
    }
    if (path == "/big") {
      r.ReplyStream = std::string(std::size_t{16} * 1024 * 1024, 'x');
      return;
    }
    if (path == "/wait") {
      // Replies "together" once `wait_for_` handlers run at the same time.
      std::unique_lock lock(mu_);
      ++waiting_;
      cv_.notify_all();
      const bool all =
          cv_.wait_for(lock, std::chrono::seconds(30), [this] { return waiting_ >= wait_for_; });
      r.ReplyStream = all ? "together" : "alone";
      return;
    }
    Echo(q, r);
  }

  // Waits until the server has started serving `count` connections in all.
  bool WaitForConnects(int count) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(30), [&] { return connects_ >= count; });
  }

  std::mutex mu_;
  std::condition_variable cv_;
  int connects_ = 0;
  std::set<pid_t> serving_threads_;  // system thread ids that served a connection
  int waiting_ = 0;
  int wait_for_ = 1;
  // Last, so that it is destroyed (and its threads ended) before what its handlers use.
  THttpServer server_;
  std::uint16_t port_ = 0;
};

std::string HeaderLines(int count) {
  std::string lines;
  for (int i = 0; i < count; ++i) {
    lines += "X-H: " + std::to_string(i) + "\r\n";
  }
  return lines;
}

TEST_F(ServerTest, ReplyTable) {
  struct Case {
    const char* note;
    std::string request;
    std::string reply;  // empty: closed without a reply
  };
  const std::string peer = " a=127.0.0.1";
  const std::string form = "Content-Type: application/x-www-form-urlencoded\r\n";
  const Case cases[] = {
      {"call answered", "POST /api/x HTTP/1.1\r\nHost: h\r\nContent-Length: 5\r\n\r\nhello",
       Ok("POST /api/x q= c= p= b=hello" + peer)},
      {"HTTP/1.0 without Host", "GET /a%20b?x=1&y=2 HTTP/1.0\r\n\r\n",
       Ok("GET /a b q=x=1&y=2 c=x=1&y=2 p=x=1|y=2 b=-" + peer)},
      {"no length and no body", "POST /n HTTP/1.1\r\nHost: h\r\n\r\n",
       Ok("POST /n q= c= p= b=-" + peer)},
      {"HEAD gets the head only", "HEAD /h HTTP/1.1\r\nHost: h\r\n\r\n",
       HeadOf(Ok("HEAD /h q= c= p= b=-" + peer))},
      {"chunked body",
       "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n"
       "2\r\n, \r\n0\r\nTrailer: 1\r\n\r\n",
       Ok("POST /c q= c= p= b=hello, " + peer)},
      {"form body and query",
       "POST /f?q=1 HTTP/1.1\r\nHost: h\r\n" + form + "Content-Length: 9\r\n\r\na=1&b=%41",
       Ok("POST /f q=q=1 c=a=1&b=%41&q=1 p=a=1|b=A|q=1 b=-" + peer)},
      {"Basic credentials",
       "GET /u HTTP/1.1\r\nHost: h\r\nAuthorization: Basic dXNlcjpwdw==\r\n\r\n",
       Ok("GET /u q= c= p= b=- u=user:pw" + peer)},
      {"handler leaves the reply untouched", "GET /none HTTP/1.1\r\nHost: h\r\n\r\n", kOkEmpty},
      {"PUT", "PUT /x HTTP/1.1\r\nHost: h\r\nContent-Length: 3\r\n\r\nabc", kOkEmpty},
      {"OPTIONS", "OPTIONS * HTTP/1.1\r\nHost: h\r\n\r\n", kOkEmpty},
      {"method override to PUT",
       "POST /x HTTP/1.1\r\nHost: h\r\nX-HTTP-Method-Override: PUT\r\nContent-Length: 0\r\n\r\n",
       kOkEmpty},
      {"handler raises", "GET /raise HTTP/1.1\r\nHost: h\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error\r\nConnection: close\r\nContent-Type: text/html; "
       "charset=ISO-8859-1\r\nContent-Length: 12\r\nDate: *\r\n\r\nhandler fail"},
      {"handler sets text and stream", "GET /both HTTP/1.1\r\nHost: h\r\n\r\n", Ok("text")},
      {"missing Host", "POST /api/x HTTP/1.1\r\nContent-Length: 5\r\n\r\nhello",
       Error("400 Bad Request")},
      {"unknown transfer coding", "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: gzip\r\n\r\n",
       Error("400 Bad Request")},
      {"body without length", "POST /x HTTP/1.1\r\nHost: h\r\n\r\nabc",
       Error("411 Length Required")},
      {"refused expectation", "POST /x HTTP/1.1\r\nHost: h\r\nExpect: magic\r\n\r\n",
       Error("417 Expectation Failed")},
      {"declared length above 64 MiB",
       "POST /x HTTP/1.1\r\nHost: h\r\nContent-Length: 67108865\r\n\r\n",
       Error("413 Request Entity Too Long")},
      {"chunk above 64 MiB",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n8000000\r\n",
       Error("413 Request Entity Too Long")},
      {"chunk of 2^31",
       "POST /x HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n80000000\r\n",
       Error("400 Bad Request")},
      {"1025 header lines", "GET /n HTTP/1.0\r\n" + HeaderLines(1025) + "\r\n",
       Ok("GET /n q= c= p= b=-" + peer)},
      {"1026 header lines", "GET /n HTTP/1.0\r\n" + HeaderLines(1026) + "\r\n", ""},
      {"line of 16383 bytes", "GET /n HTTP/1.0\r\nX: " + std::string(16380, 'v') + "\r\n\r\n",
       Ok("GET /n q= c= p= b=-" + peer)},
      {"line of 16384 bytes", "GET /n HTTP/1.0\r\nX: " + std::string(16381, 'v') + "\r\n\r\n", ""},
      {"Bearer credentials", "GET /u HTTP/1.1\r\nHost: h\r\nAuthorization: Bearer abc\r\n\r\n", ""},
      {"request line without a blank", "GET\r\n\r\n", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(Exchange(port_, c.request), c.reply);
  }
}

// A HEAD reply used to carry the body, which a client reads as the start of a next reply.
TEST_F(ServerTest, HeadGetsTheHeadOfGetWithoutTheBody) {
  for (const char* path : {"/big", "/raise", "/both", "/none"}) {
    SCOPED_TRACE(path);
    const std::string get =
        Exchange(port_, "GET " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n");
    ASSERT_TRUE(get.starts_with("HTTP/1.1 ")) << get;
    EXPECT_EQ(Exchange(port_, "HEAD " + std::string(path) + " HTTP/1.1\r\nHost: h\r\n\r\n"),
              HeadOf(get));
  }
}

TEST_F(ServerTest, InterimContinueBeforeTheBody) {
  RawClient client(port_);
  ASSERT_TRUE(client.connected());
  ASSERT_TRUE(client.Send(
      "POST /e HTTP/1.1\r\nHost: h\r\nExpect: 100-continue\r\nContent-Length: 5\r\n\r\n"));
  EXPECT_EQ(client.ReceiveUntil("\r\n\r\n"), "HTTP/1.1 100 Continue\r\n\r\n");
  ASSERT_TRUE(client.Send("hello"));
  EXPECT_EQ(MaskDate(ReadToEnd(client)), Ok("POST /e q= c= p= b=hello a=127.0.0.1"));
}

TEST_F(ServerTest, IPv6Loopback) {
  if (!IPv6LoopbackPresent()) {
    GTEST_SKIP() << "no IPv6 loopback";
  }
  const std::vector<THttpBinding> bindings = server_.Bindings();
  ASSERT_EQ(bindings.size(), 2u);
  EXPECT_FALSE(bindings[0].IPv6);
  EXPECT_TRUE(bindings[1].IPv6);
  EXPECT_EQ(bindings[1].Port, port_);
  EXPECT_EQ(Exchange(port_, "GET /six HTTP/1.0\r\n\r\n", AF_INET6),
            Ok("GET /six q= c= p= b=- a=::1"));
}

TEST_F(ServerTest, TenClientsAtOnce) {
  constexpr int kClients = 10;
  wait_for_ = kClients;
  std::vector<std::string> replies(kClients);
  std::vector<std::thread> clients;
  clients.reserve(kClients);
  for (int i = 0; i < kClients; ++i) {
    clients.emplace_back(
        [&, i] { replies[i] = Exchange(port_, "GET /wait HTTP/1.1\r\nHost: h\r\n\r\n"); });
  }
  for (std::thread& t : clients) {
    t.join();
  }
  for (const std::string& reply : replies) {
    EXPECT_EQ(reply, Ok("together"));
  }
}

TEST_F(ServerTest, ClientThatConnectsAndClosesIsDroppedQuietly) {
  {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
  }
  {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    client.Send("GET /half");
  }
  ASSERT_TRUE(WaitForConnects(2));
  EXPECT_EQ(Exchange(port_, "GET /next HTTP/1.0\r\n\r\n"),
            Ok("GET /next q= c= p= b=- a=127.0.0.1"));
}

TEST_F(ServerTest, ClientThatVanishesMidReply) {
  for (int i = 0; i < 3; ++i) {
    RawClient client(port_);
    ASSERT_TRUE(client.connected());
    ASSERT_TRUE(client.Send("GET /big HTTP/1.1\r\nHost: h\r\n\r\n"));
    EXPECT_EQ(client.ReceiveUntil("\r\n"), "HTTP/1.1 200 OK\r\n");
    // Leave with a reset while most of the 16 MiB reply is still to be sent.
    ASSERT_TRUE(client.ResetOnClose());
  }
  // The server (and this process: no SIGPIPE) is still there.
  EXPECT_EQ(Exchange(port_, "GET /after HTTP/1.0\r\n\r\n"),
            Ok("GET /after q= c= p= b=- a=127.0.0.1"));
}

TEST_F(ServerTest, DeactivationClosesAnIdleConnection) {
  RawClient idle(port_);
  ASSERT_TRUE(idle.connected());
  RawClient partial(port_);
  ASSERT_TRUE(partial.connected());
  ASSERT_TRUE(partial.Send("POST /p HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nabc"));
  ASSERT_TRUE(WaitForConnects(2));
  server_.SetActive(false);
  EXPECT_FALSE(server_.Active());
  EXPECT_EQ(server_.BoundPort(), 0);
  EXPECT_EQ(ReadToEnd(idle), "");
  EXPECT_EQ(ReadToEnd(partial), "");
  RawClient refused(port_);
  EXPECT_FALSE(refused.connected());
}

TEST_F(ServerTest, ActivationAgainUsesTheSameBindings) {
  EXPECT_EQ(Exchange(port_, "GET /1 HTTP/1.0\r\n\r\n"), Ok("GET /1 q= c= p= b=- a=127.0.0.1"));
  const std::vector<THttpBinding> first = server_.Bindings();
  server_.SetActive(false);
  server_.SetActive(true);
  EXPECT_TRUE(server_.Active());
  EXPECT_EQ(server_.BoundPort(), port_);
  EXPECT_EQ(server_.Bindings().size(), first.size());
  EXPECT_EQ(Exchange(port_, "GET /2 HTTP/1.0\r\n\r\n"), Ok("GET /2 q= c= p= b=- a=127.0.0.1"));
}

TEST_F(ServerTest, ConnectionThreadsAreReused) {
  // One connection after the other: an ended connection's thread parks and serves a later
  // one, instead of a new thread per connection.
  constexpr int kConnections = 50;
  for (int i = 0; i < kConnections; ++i) {
    const std::string path = "/r" + std::to_string(i);
    ASSERT_EQ(Exchange(port_, "GET " + path + " HTTP/1.0\r\n\r\n"),
              Ok("GET " + path + " q= c= p= b=- a=127.0.0.1"));
  }
  ASSERT_TRUE(WaitForConnects(kConnections));
  std::lock_guard lock(mu_);
  EXPECT_LE(serving_threads_.size(), std::size_t{kConnections / 2});
}

int ThreadCount() {
  int count = 0;
  DIR* dir = ::opendir("/proc/self/task");
  while (const dirent* entry = ::readdir(dir)) {
    count += entry->d_name[0] != '.';
  }
  ::closedir(dir);
  return count;
}

TEST(ServerLifecycleTest, DeactivationEndsEveryThread) {
  // ThreadSanitizer starts a helper thread of its own at the first thread creation: count
  // after one has been made.
  std::thread([] {}).join();
  const int before = ThreadCount();
  constexpr int kClients = 6;
  std::mutex mu;
  std::condition_variable cv;
  int running = 0;
  std::set<pid_t> serving_threads;
  {
    THttpServer server;
    server.SetDefaultPort(0);
    server.Settings().ParkedThreadLimit = 0;  // no parking: a thread per connection
    server.SetOnConnect([&](const std::string&) {
      std::lock_guard lock(mu);
      serving_threads.insert(::gettid());
    });
    server.SetOnCommandGet([&](THttpRequestInfo&, THttpResponseInfo& r) {
      std::unique_lock lock(mu);
      ++running;
      cv.notify_all();
      const bool all =
          cv.wait_for(lock, std::chrono::seconds(30), [&] { return running >= kClients; });
      r.ContentText = all ? "together" : "alone";
    });
    server.SetActive(true);
    std::vector<std::string> replies(kClients);
    std::vector<std::thread> clients;
    clients.reserve(kClients);
    for (int i = 0; i < kClients; ++i) {
      clients.emplace_back([&, i] {
        replies[i] = Exchange(server.BoundPort(), "GET / HTTP/1.1\r\nHost: h\r\n\r\n");
      });
    }
    for (std::thread& t : clients) {
      t.join();
    }
    for (const std::string& reply : replies) {
      EXPECT_EQ(reply, Ok("together"));
    }
    // Sequential connections too, each on a thread of its own.
    for (int i = 0; i < 4; ++i) {
      EXPECT_EQ(Exchange(server.BoundPort(), "GET / HTTP/1.0\r\n\r\n"), Ok("together"));
    }
    EXPECT_EQ(serving_threads.size(), std::size_t{kClients + 4});
    server.SetActive(false);
    EXPECT_EQ(ThreadCount(), before);
  }
}

// ------------------------------------------------------------------------------------------
// Read limits

// No read used to time out: a client that sent nothing, or stopped halfway, held its thread
// and its descriptor for as long as it liked, and enough of them stalled every new call.
class ReadLimitTest : public ::testing::Test {
 protected:
  void Start(std::chrono::milliseconds head, std::chrono::milliseconds body_idle) {
    server_.SetDefaultPort(0);
    server_.Settings().RequestHeadTimeout = head;
    server_.Settings().BodyIdleTimeout = body_idle;
    server_.SetOnCommandGet(Echo);
    server_.SetActive(true);
  }

  // Sends `bytes` one at a time, `gap` apart, until all are sent or the server has closed.
  static void Trickle(RawClient& client, std::string_view bytes, std::chrono::milliseconds gap) {
    for (const char c : bytes) {
      std::this_thread::sleep_for(gap);
      if (!client.Send(std::string_view(&c, 1))) {
        return;
      }
    }
  }

  THttpServer server_;
};

TEST_F(ReadLimitTest, StalledRequestsAreClosedWithoutReply) {
  Start(std::chrono::milliseconds(300), std::chrono::milliseconds(300));
  const char* const stalled[] = {
      "",
      "GET /a HTTP/1.1\r\nHost: h\r\n",
      "POST /b HTTP/1.1\r\nHost: h\r\nContent-Length: 10\r\n\r\nhello",
      "POST /c HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhel",
      "POST /d HTTP/1.1\r\nHost: h\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n",
  };
  // All at once: each is closed by its own limit, whatever the others do.
  std::vector<std::unique_ptr<RawClient>> clients;
  for (const char* request : stalled) {
    clients.push_back(std::make_unique<RawClient>(server_.BoundPort()));
    ASSERT_TRUE(clients.back()->connected());
    ASSERT_TRUE(clients.back()->Send(request));
  }
  for (std::size_t i = 0; i < clients.size(); ++i) {
    SCOPED_TRACE(stalled[i]);
    // The client's own 30 s receive limit would show as "<TIMED OUT>".
    EXPECT_EQ(ReadToEnd(*clients[i]), "");
  }
  // The server goes on serving.
  EXPECT_EQ(Exchange(server_.BoundPort(), "GET /after HTTP/1.0\r\n\r\n"),
            Ok("GET /after q= c= p= b=- a=127.0.0.1"));
}

// The head has one deadline from the start of the connection: bytes that keep coming do not
// extend it.
TEST_F(ReadLimitTest, TrickledHeadIsCutAtItsDeadline) {
  Start(std::chrono::milliseconds(1000), kBodyIdleTimeout);
  RawClient client(server_.BoundPort());
  ASSERT_TRUE(client.connected());
  // 31 bytes, 100 ms apart: three times the head's time.
  Trickle(client, "GET /slow HTTP/1.1\r\nHost: h\r\n\r\n", std::chrono::milliseconds(100));
  EXPECT_EQ(ReadToEnd(client), "");
}

// The body's limit is on silence, not on its whole time: a slow body that keeps arriving is
// read to its end.
TEST_F(ReadLimitTest, SlowBodyThatKeepsArrivingIsServed) {
  Start(kRequestHeadTimeout, std::chrono::milliseconds(1000));
  RawClient client(server_.BoundPort());
  ASSERT_TRUE(client.connected());
  const std::string body = "0123456789abcdefghijklmnopqrst";
  ASSERT_TRUE(client.Send("POST /slow HTTP/1.1\r\nHost: h\r\nContent-Length: " +
                          std::to_string(body.size()) + "\r\n\r\n"));
  // 30 bytes, 50 ms apart: half again the body's idle limit in all.
  Trickle(client, body, std::chrono::milliseconds(50));
  EXPECT_EQ(MaskDate(ReadToEnd(client)), Ok("POST /slow q= c= p= b=" + body + " a=127.0.0.1"));
}

TEST(ServerLifecycleTest, PortInUse) {
  auto blocker = std::make_unique<cardsrv::testing::SilentListener>();
  ASSERT_TRUE(blocker->listening());

  THttpServer server;
  server.SetDefaultPort(static_cast<std::uint16_t>(blocker->port()));
  try {
    server.SetActive(true);
    ADD_FAILURE() << "activation succeeded on a port in use";
  } catch (const EHttpError& e) {
    EXPECT_STREQ(e.what(), "Could not bind socket. Address and port are already in use.");
  }
  EXPECT_FALSE(server.Active());
  EXPECT_EQ(server.BoundPort(), 0);
  blocker.reset();
  // With the port free again the same server activates.
  server.SetActive(true);
  EXPECT_TRUE(server.Active());
}

TEST(ServerLifecycleTest, DestroyingAnActiveServerStopsIt) {
  std::uint16_t port = 0;
  {
    THttpServer server;
    server.SetDefaultPort(0);
    server.SetOnCommandGet(Echo);
    server.SetActive(true);
    port = server.BoundPort();
    EXPECT_EQ(Exchange(port, "GET /d HTTP/1.0\r\n\r\n"), Ok("GET /d q= c= p= b=- a=127.0.0.1"));
  }
  RawClient refused(port);
  EXPECT_FALSE(refused.connected());
}

}  // namespace
}  // namespace cardsrv::http
