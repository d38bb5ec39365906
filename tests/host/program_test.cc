// The real cardsrv binary, started in a temporary directory: its start-up log, its error box,
// its replies and its exit codes. Ending under load (SIGTERM, the parent process ending) is
// tested with the system tests.
#include <gtest/gtest.h>

#include "support/process.h"
#include "support/server.h"

namespace cardsrv::testing {
namespace {

// Each test gets its own temporary directory, and every child runs inside it, so the configuration
// file and the relative mishap32.log land there.
class Program : public ::testing::Test {
 protected:
  // Writes a configuration file with `port_text` as the port and returns its path.
  std::string WriteConfig(const std::string& port_text) {
    return testing::WriteConfig(dir_.path(), port_text).string();
  }

  // The binary path becomes the first argument, so callers pass only the program's own arguments.
  std::unique_ptr<ChildProcess> Start(std::vector<std::string> args) {
    args.insert(args.begin(), CARDSRV_BINARY);
    return std::make_unique<ChildProcess>(args, dir_.path());
  }

  // Starts the server on a free port and waits for its last start-up line.
  std::unique_ptr<ChildProcess> StartServing(int& port) {
    // The readiness check is an EXPECT, so the process and port are returned even when start-up
    // was not seen, and the test goes on to fail at its first call.
    StartedServer started = StartServerProcess(CARDSRV_BINARY, dir_.path());
    EXPECT_TRUE(started.ready) << started.process->Stdout() << started.process->Stderr();
    port = started.port;
    return std::move(started.process);
  }

  TempDir dir_;
};

TEST_F(Program, StartUpLogForCommandLineForms) {
  struct Case {
    std::vector<std::string> args;  // "{conf}" stands for the configuration path
    bool uses_conf;
    const char* note;
  };
  // Every form must give the same six log lines; the Params line echoes the arguments exactly as
  // passed, blanks and extra keys included.
  const Case cases[] = {
      {{"confFileName={conf}"}, true, "plain key"},
      {{"-confFileName={conf}"}, true, "minus switch"},
      {{"/CONFFILENAME={conf}"}, true, "slash switch, key case ignored"},
      {{" confFileName = {conf} "}, true, "blanks around key and value"},
      {{"confFileName={conf}", "parentID", "other=1"}, true, "parentID without value is 0"},
      {{"confFileName={conf}", "confFileName=/nowhere.xml"}, true, "first key counts"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const int port = FreePort();
    const std::string conf = WriteConfig(std::to_string(port));
    std::vector<std::string> args;
    for (std::string arg : c.args) {
      // The 6 is the length of "{conf}"; only its first occurrence in an argument is replaced.
      if (const auto at = arg.find("{conf}"); at != std::string::npos) {
        arg.replace(at, 6, conf);
      }
      args.push_back(arg);
    }
    auto server = Start(args);
    // "Port: " is the last start-up line, so once it appears the whole start-up log can be
    // compared.
    ASSERT_TRUE(server->WaitForLine("Port: ")) << server->Stderr();
    std::string joined;
    for (const std::string& arg : args) {
      // For example, the arguments "confFileName=/t/c.xml", "parentID" and "other=1" give
      // "confFileName=/t/c.xml,parentID,other=1".
      joined += (joined.empty() ? "" : ",") + arg;
    }
    EXPECT_EQ(
        server->StdoutLines(),
        (std::vector<std::string>{conf, "File exists", "Set up", "Params: " + joined,
                                  "Configuration file: " + conf, "Port: " + std::to_string(port)}));
    EXPECT_EQ(server->Stderr(), "");
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), 0);
  }
}

TEST_F(Program, NoArgumentsListensOnTheDefaultPort) {
  // Port 8183 may be taken on this machine, so the program runs in a network namespace of
  // its own where it is certainly free.
  if (::geteuid() != 0 || ::access("/usr/bin/unshare", X_OK) != 0) {
    GTEST_SKIP() << "needs root and unshare for a private network namespace";
  }
  ChildProcess server({"/usr/bin/unshare", "--net", CARDSRV_BINARY}, dir_.path());
  ASSERT_TRUE(server.WaitForLine("Port: ")) << server.Stderr();
  // With no arguments the path line is empty, the file is not found, Params and Configuration file
  // are empty, and the port falls back to 8183.
  EXPECT_EQ(server.StdoutLines(),
            (std::vector<std::string>{"", "File not found", "Set up",
                                      "Params: ", "Configuration file: ", "Port: 8183"}));
  server.Signal(SIGTERM);
  EXPECT_EQ(server.WaitExit(), 0);
}

TEST_F(Program, StartUpFailuresShowTheErrorBoxAndKeepRunning) {
  // Something else holds the port on the IPv4 any-address.
  const SilentListener holder;
  ASSERT_TRUE(holder.listening());
  const int busy_port = holder.port();

  struct Case {
    std::string port_text;
    std::vector<std::string> extra;
    std::string error;
    std::vector<std::string> log_after_path;
  };
  // The cases are a free port with parentID=-1, the out-of-range 65536, the busy port, and text
  // that is not XML. Only the last one stops the log after "File exists", before "Set up".
  const Case cases[] = {
      {std::to_string(FreePort()),
       {"parentID=-1"},
       "cardsrv: Range check error.\n",
       {"File exists", "Set up"}},
      {"65536", {}, "cardsrv: Range check error.\n", {"File exists", "Set up"}},
      {std::to_string(busy_port),
       {},
       "cardsrv: Could not bind socket. Address and port are "
       "already in use.\n",
       {"File exists", "Set up"}},
      {"<broken", {}, "cardsrv: Bad character in element name.\n", {"File exists"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.port_text);
    const std::string conf = WriteConfig(c.port_text);
    std::vector<std::string> args = {"confFileName=" + conf};
    args.insert(args.end(), c.extra.begin(), c.extra.end());
    auto server = Start(args);
    // The error box's text goes to standard error as "cardsrv: " followed by the message, so the
    // first output there marks the box.
    ASSERT_TRUE(server->WaitFor([&] { return !server->Stderr().empty(); }));
    EXPECT_EQ(server->Stderr(), c.error);
    std::vector<std::string> expected_log = {conf};
    expected_log.insert(expected_log.end(), c.log_after_path.begin(), c.log_after_path.end());
    EXPECT_EQ(server->StdoutLines(), expected_log);
    // The program keeps running after the error box, without a listener of its own.
    EXPECT_FALSE(server->WaitExit(milliseconds(300)));
    // "65536" is out of range and atoi of "<broken" gives 0, so only the free port and the busy
    // port are probed.
    if (const int port = std::atoi(c.port_text.c_str()); port > 0 && port < 65536) {
      const RawClient client(port);
      // The busy port can still accept, because the holder listens on it.
      EXPECT_TRUE(!client.connected() || port == busy_port)
          << "nothing of the server listens on " << port;
    }
    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), 0);
  }
}

TEST_F(Program, ExamplesGiveTheirResponsesAndLogLines) {
  int port = 0;
  auto server = StartServing(port);
  struct Case {
    const char* name;
    const char* path;
    const char* card_line;  // empty when the call logs no card command
  };
  const Case cases[] = {
      {"getmaxprotocol", "/api/pdsgetmaxprotocol", ""},
      {"setprot", "/api/pdsanyoperation", "Cmd [CQSetProt]: 2"},
      {"onecard", "/api/pdsanyoperation", "Cmd [CQOneCard]: 5"},
      {"getimage", "/api/pdsanyoperation", "Cmd [CQGetImage]: 26"},
      {"accdl", "/api/pdsanyoperation", "Cmd [CQAccDL]: 61"},
      {"transex", "/api/pdsanyoperation", "Cmd [CQATransEx]: 194"},
  };
  // When the card image exists, the getimage reply differs from the stored response, so its body
  // is not compared.
  const bool image_present = std::filesystem::exists("/zbsource/card.bmp");
  // The expected log begins with the start-up lines already printed, and each call appends to it.
  std::vector<std::string> expected_log = server->StdoutLines();
  std::vector<std::string> expected_error_log;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::optional<std::string> reply =
        Exchange(port, PostRequest(c.path, Source(std::string("examples/") + c.name + ".xml")));
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with("HTTP/1.1 200 OK\r\n")) << *reply;
    if (!(image_present && std::string_view(c.name) == "getimage")) {
      EXPECT_EQ(ReplyBody(*reply),
                Source(std::string("tests/data/responses/") + c.name + ".response.xml"));
    }
    // Skipping the five characters of "/api/" turns "/api/pdsanyoperation" into "Command:
    // pdsanyoperation".
    expected_log.push_back(std::string("Command: ") + (c.path + 5));
    if (*c.card_line != '\0') {
      expected_log.push_back(c.card_line);
      // A card command line goes both to standard output and to mishap32.log.
      expected_error_log.push_back(c.card_line);
    }
  }
  // An unknown command reaches the error-log library only.
  const std::string unknown =
      "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">Bw==</B64Value><B64Value id=\"1\"/>"
      "</ConstantParams></ZBRPCREQ>";
  // Only the arrival of a reply is checked here; the expected lines are compared after exit.
  ASSERT_TRUE(Exchange(port, PostRequest("/api/pdsanyoperation", unknown)));
  expected_log.push_back("Command: pdsanyoperation");
  expected_error_log.push_back("Unknown command: 7");

  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
  // Both logs are read only after the process has exited on SIGTERM, so every line it wrote is on
  // disk.
  EXPECT_EQ(server->StdoutLines(), expected_log);
  EXPECT_EQ(ReadLines(dir_.path() / "mishap32.log"), expected_error_log);
}

TEST_F(Program, EngineRepliesAroundTheEndpoint) {
  int port = 0;
  auto server = StartServing(port);
  struct Case {
    std::string request;
    std::string status_line;
    std::string body;
  };
  // A GET and a form-encoded POST are refused with the engine-version error; a body that is not
  // XML and a request without ConstantParams get the parser's messages.
  const Case cases[] = {
      {"GET /api/pdsgetmaxprotocol HTTP/1.1\r\nHost: x\r\n\r\n",
       "HTTP/1.1 500 Internal Server Error", "Incorrect engine version"},
      {"POST /api/pdsgetmaxprotocol HTTP/1.1\r\nHost: x\r\n"
       "Content-Type: application/x-www-form-urlencoded"
       "\r\nContent-Length: 3\r\n\r\na=1",
       "HTTP/1.1 500 Internal Server Error", "Incorrect engine version"},
      {PostRequest("/api/pdsgetmaxprotocol", "no xml"), "HTTP/1.1 500 Internal Server Error",
       "Error: no root element"},
      {PostRequest("/api/pdsanyoperation", "<ZBRPCREQ/>"), "HTTP/1.1 500 Internal Server Error",
       "Error: child element \"ConstantParams\" not found."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.request);
    const std::optional<std::string> reply = Exchange(port, c.request);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(reply->starts_with(c.status_line + "\r\n")) << *reply;
    EXPECT_EQ(ReplyBody(*reply), c.body);
  }
  // Not an RPC path: the engine's default reply, and no log line.
  const std::optional<std::string> other = Exchange(port, PostRequest("/other", "<a/>"));
  ASSERT_TRUE(other);
  EXPECT_TRUE(other->starts_with("HTTP/1.1 200 OK\r\n")) << *other;
  server->Signal(SIGTERM);
  EXPECT_EQ(server->WaitExit(), 0);
  // The log still ends at the Port line, so none of these requests wrote a Command line.
  EXPECT_EQ(server->StdoutLines().back(), "Port: " + std::to_string(port));
}

// The server is given the pid of a sleeping parent, and its start-up is refused at port 65536;
// killing the parent must still end it, with code 1, within five seconds.
TEST_F(Program, WatchdogRunsEvenWhenThePortIsRefused) {
  ChildProcess parent({"/bin/sleep", "60"}, dir_.path());
  auto server =
      Start({"confFileName=" + WriteConfig("65536"), "parentID=" + std::to_string(parent.pid())});
  // Waiting for the error box first makes sure the parent dies after the start-up failure, not
  // before it.
  ASSERT_TRUE(server->WaitFor([&] { return !server->Stderr().empty(); }));
  parent.Signal(SIGKILL);
  EXPECT_EQ(server->WaitExit(milliseconds(5000)), 1);
}

}  // namespace
}  // namespace cardsrv::testing
