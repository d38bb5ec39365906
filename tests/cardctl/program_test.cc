// The real cardctl binary against a real cardsrv started on a free port in a temporary
// directory: every command in both forms, a server error, a missing server, a wrong path and a
// bad port, files through pack and unpack. What needs no server (usage errors, the printed
// request document) is tested with the command line alone.
#include <gtest/gtest.h>

#include "decode/decode.h"
#include "support/process.h"
#include "support/server.h"

namespace cardsrv::testing {
namespace {

// cardctl's JSON: strings carry bytes one character per byte.
using decode::Json;
std::string JsonBytes(const Json& value) {
  return decode::JsonTextAsBytes(value.get<std::string>());
}

struct Result {
  // Empty when WaitExit gives no exit code; comparing it with an int in EXPECT_EQ then fails, so
  // such a run never passes.
  std::optional<int> code;
  std::string out;
  std::string err;
};

// Runs `argv` in `cwd` to its end (at most 20 seconds).
Result RunProgram(const std::vector<std::string>& argv, const std::filesystem::path& cwd) {
  ChildProcess child(argv, cwd);
  Result result;
  result.code = child.WaitExit(milliseconds(20000));
  result.out = child.Stdout();
  result.err = child.Stderr();
  return result;
}

class CardctlProgram : public ::testing::Test {
 protected:
  // One cardsrv serves every test in the suite. It is started once in its own temporary directory,
  // and the port it reports is kept for Url().
  static void SetUpTestSuite() {
    server_dir_ = std::make_unique<TempDir>();
    StartedServer started = StartServerProcess(CARDSRV_BINARY, server_dir_->path());
    server_ = std::move(started.process);
    port_ = started.port;
    // On failure, the server's standard output and error are shown with the message.
    ASSERT_TRUE(started.ready) << server_->Stdout() << server_->Stderr();
  }
  static void TearDownTestSuite() {
    // The server is stopped and waited for before its directory is removed, so the directory is
    // never deleted under a running process.
    server_->Signal(SIGTERM);
    server_->WaitExit();
    server_.reset();
    server_dir_.reset();
  }

  // cardctl with the server's URL, run in this test's own directory.
  Result Ctl(std::vector<std::string> args) {
    // The binary and --url go in front, so each test's own arguments follow the global option.
    args.insert(args.begin(), {CARDCTL_BINARY, "--url", Url()});
    return RunProgram(args, dir_.path());
  }
  static std::string Url() { return "http://127.0.0.1:" + std::to_string(port_); }

  // A fresh directory for every test, since gtest builds a new fixture per test; files one test
  // writes are never seen by another.
  TempDir dir_;
  static inline std::unique_ptr<TempDir> server_dir_;
  static inline std::unique_ptr<ChildProcess> server_;
  static inline int port_ = 0;
};

TEST_F(CardctlProgram, EveryCommandInTableForm) {
  // The trans command names files relative to the directory where Ctl runs cardctl, which is this
  // test's directory.
  WriteFile(dir_.path() / "none.bin", std::string("\xc2\0\0\0\0\0\0\0\0", 9));
  // Two entries: the first with its 16-byte tail (the second follows), the second without.
  std::string two("\xc2\0\0\0\0\x02\0\0\0", 9);
  // After the nine header bytes come 37 zero bytes, the 16-byte tail and 37 more, 99 bytes in all.
  two += std::string(37, '\0') + std::string(16, '\0') + std::string(37, '\0');
  WriteFile(dir_.path() / "two.bin", two);
  struct Case {
    std::vector<std::string> args;
    std::string out;
  };
  const Case cases[] = {
      {{"protocol"}, "-1408093098 30 42 0\n"},
      {{"setprot"}, "reply block: 00\n"},
      {{"accdl"}, "reply block: 00 00 00 00 00 00 00 00 00 00 00\n"},
      {{"trans", "none.bin"}, "answer length: 1\n"},
      {{"trans", "two.bin"}, "answer length: 3\n"},
      {{"raw", "3d"}, "00 00 00 00 00 00 00 00 00 00 00\n"},
      {{"raw", "07"}, "no reply block\n"},
  };
  // Each command must exit 0, print exactly the expected text and nothing on standard error;
  // SCOPED_TRACE names the command in any failure.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    const Result r = Ctl(c.args);
    EXPECT_EQ(r.code, 0) << r.err;
    EXPECT_EQ(r.out, c.out);
    EXPECT_EQ(r.err, "");
  }
}

TEST_F(CardctlProgram, CardRecordsAsTables) {
  Result r = Ctl({"card", "8002"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("card 8002: reply status 0, record 838 bytes\n")) << r.out;
  // Each row is searched with a newline on both sides, so it must appear as a whole line with its
  // column alignment.
  for (const char* row :
       {"\n     0  name             text    \"Test 8002\"\n",
        "\n    17  limit_1          i64     150000\n", "\n    64  card_number_low  u32     8002\n",
        "\n    85  amount           i64     1000\n",
        "\n   407  payload          packed  429 bytes, unpacked to 687 bytes\n",
        "\npayload XML:\n<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ident_info>\n",
        "\n</ident_info>\n"}) {
    EXPECT_NE(r.out.find(row), std::string::npos) << row << "\nin\n" << r.out;
  }

  r = Ctl({"card", "5"});
  ASSERT_EQ(r.code, 0) << r.err;
  EXPECT_TRUE(r.out.starts_with("card 5: reply status 0, record 195 bytes\n")) << r.out;
  EXPECT_NE(r.out.find("\n    61  card_number_low  u32     5\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\n   146  screen_message   text    \"** Message for SCREEN **\"\n"),
            std::string::npos);
  // Card 5 must produce no payload XML section, unlike card 8002.
  EXPECT_EQ(r.out.find("payload XML"), std::string::npos);
}

TEST_F(CardctlProgram, EveryCommandInJsonForm) {
  WriteFile(dir_.path() / "none.bin", std::string("\xc2\0\0\0\0\0\0\0\0", 9));
  const std::vector<std::string> commands[] = {{"protocol"}, {"setprot"}, {"card", "8002"},
                                               {"image"},    {"accdl"},   {"trans", "none.bin"},
                                               {"raw", "02"}};
  // args is a copy per command, so --json can go first without touching the list; args[1] is then
  // the command name the JSON must echo.
  for (std::vector<std::string> args : commands) {
    SCOPED_TRACE(args[0]);
    args.insert(args.begin(), "--json");
    const Result r = Ctl(args);
    EXPECT_EQ(r.code, 0) << r.err;
    ASSERT_TRUE(r.out.ends_with("}\n"));
    // The only newline is the last character: the whole document sits on one line.
    EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "one line";
    const Json json = Json::parse(r.out);
    EXPECT_TRUE(json["ok"].get<bool>());
    EXPECT_EQ(JsonBytes(json["command"]), args[1]);
  }
  const Json card = Json::parse(Ctl({"--json", "card", "8002"}).out);
  EXPECT_EQ(card["record"]["card_number_low"].get<std::int64_t>(), 8002);
  EXPECT_EQ(card["record"]["limit_3"].get<std::int64_t>(), 1000000);
  const std::string xml = JsonBytes(card["record"]["payload"]["text"]);
  // 687 is the unpacked size the table form reports for the same card; the JSON text keeps the
  // payload's \r\n line ends.
  EXPECT_EQ(xml.size(), 687u);
  EXPECT_TRUE(xml.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ident_info>\r\n"));
  const Json protocol = Json::parse(Ctl({"--json", "protocol"}).out);
  EXPECT_EQ(protocol["values"][2].get<std::int64_t>(), 42);
  EXPECT_EQ(
      Json::parse(Ctl({"--json", "trans", "none.bin"}).out)["answer_length"].get<std::int64_t>(),
      1);
}

TEST_F(CardctlProgram, ImageSavedOrReportedMissing) {
  const Result r = Ctl({"image"});
  ASSERT_EQ(r.code, 0) << r.err;
  // The outcome depends on the machine. When /zbsource/card.bmp exists, the image is saved as
  // card.bmp in the test directory; otherwise nothing is written. Either way the exit code is 0.
  if (std::filesystem::exists("/zbsource/card.bmp")) {
    EXPECT_TRUE(r.out.starts_with("image of ")) << r.out;
    EXPECT_TRUE(ReadFile(dir_.path() / "card.bmp").starts_with("BM"));
  } else {
    EXPECT_EQ(r.out, "the server has no card image (length 0): nothing saved\n");
    EXPECT_FALSE(std::filesystem::exists(dir_.path() / "card.bmp"));
  }
}

TEST_F(CardctlProgram, ServerErrorsAreExitOneWithTheMessageOnStandardError) {
  struct Case {
    std::vector<std::string> args;
    const char* message;
  };
  const Case cases[] = {
      {{"raw", "05"}, "Stream read error"},  // a CQOneCard block shorter than 16 bytes
      {{"card", "-1"}, "Range check error"},
      {{"raw", "c2 00"}, "Stream read error"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message);
    Result r = Ctl(c.args);
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, std::string("cardctl: server answered 500: ") + c.message + "\n");
    // The JSON run puts --json after the command's arguments, so the option is accepted there too.
    std::vector<std::string> json_args = c.args;
    json_args.push_back("--json");
    r = Ctl(json_args);
    EXPECT_EQ(r.code, 1);
    const Json json = Json::parse(r.out);
    EXPECT_FALSE(json["ok"].get<bool>());
    EXPECT_EQ(JsonBytes(json["error"]), c.message);
    EXPECT_EQ(json["http_status"].get<std::int64_t>(), 500);
  }
}

TEST_F(CardctlProgram, NoServerIsExitThree) {
  // A port found free just before the run, so no server should be listening on it.
  const int port = FreePort();
  const Result r =
      RunProgram({CARDCTL_BINARY, "--url", "http://127.0.0.1:" + std::to_string(port), "protocol"},
                 dir_.path());
  EXPECT_EQ(r.code, 3);
  EXPECT_EQ(r.out, "");
  EXPECT_TRUE(r.err.starts_with("cardctl: cannot reach http://127.0.0.1:")) << r.err;
  const Result json = RunProgram(
      {CARDCTL_BINARY, "--json", "--url", "http://127.0.0.1:" + std::to_string(port), "card", "5"},
      dir_.path());
  EXPECT_EQ(json.code, 3);
  // In JSON form, the exit code is also reported inside the document on standard output.
  EXPECT_EQ(Json::parse(json.out)["exit_code"].get<std::int64_t>(), 3);
}

TEST_F(CardctlProgram, ExampleTransDocumentWrongPathAndBadPort) {
  Result r = Ctl({"trans", SourcePath("examples/transex.xml").string()});
  EXPECT_EQ(r.code, 0) << r.err;
  EXPECT_EQ(r.out, "answer length: 1\n");

  // The right host and port with an extra path: cardctl exits 1 with a hint that the path is
  // wrong.
  r = RunProgram({CARDCTL_BINARY, "--url", Url() + "/cardsrv", "protocol"}, dir_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("the URL's path is probably wrong"), std::string::npos) << r.err;

  // 99999 lies beyond the TCP port range, so the URL is refused with exit code 2, distinct from
  // the 3 for a server that cannot be reached.
  r = RunProgram({CARDCTL_BINARY, "--url", "http://127.0.0.1:99999", "protocol"}, dir_.path());
  EXPECT_EQ(r.code, 2) << r.err;
}

// A listener that takes connections and never answers: the call ends at --timeout with exit
// code 3, well before the 10-second default would end it.
TEST_F(CardctlProgram, TimeoutEndsACallThatGetsNoAnswer) {
  const SilentListener listener;
  ASSERT_TRUE(listener.listening());
  const std::string url = "http://127.0.0.1:" + std::to_string(listener.port());
  ChildProcess ctl({CARDCTL_BINARY, "--timeout", "0.5", "--url", url, "protocol"}, dir_.path());
  // The 8-second wait is shorter than the default timeout, so the test can pass only if --timeout
  // 0.5 ends the call.
  const std::optional<int> code = ctl.WaitExit(milliseconds(8000));
  EXPECT_EQ(code, 3) << ctl.Stderr();
  EXPECT_TRUE(ctl.Stderr().starts_with("cardctl: cannot reach " + url)) << ctl.Stderr();
}

TEST_F(CardctlProgram, PackThenUnpackFilesRoundTrip) {
  // Text long enough to fill the dictionary several times, and every byte value.
  std::string input;
  for (int i = 0; i < 20000; ++i) {
    // i * 7919 % 10007 gives codes from 0 to 10006 in an irregular order (i = 2 gives 5831), so
    // the lines share their shape but their numbers vary.
    input += "<item code=\"" + std::to_string(i * 7919 % 10007) + "\"/>\r\n";
  }
  for (int i = 0; i < 256; ++i) {
    // Then every byte value once, 0 through 255, so binary data must survive as well.
    input += static_cast<char>(i);
  }
  WriteFile(dir_.path() / "in.xml", input);
  // The binary path is single-quoted for the shell. Its redirections feed pack and unpack through
  // standard input and output, and && runs unpack only when pack succeeded.
  const std::string shell = std::string("'") + CARDCTL_BINARY + "'";
  Result r = RunProgram(
      {"/bin/sh", "-c",
       shell + " pack < in.xml > packed.bin && " + shell + " unpack < packed.bin > out.xml"},
      dir_.path());
  ASSERT_EQ(r.code, 0) << r.err;
  const std::string packed = ReadFile(dir_.path() / "packed.bin");
  // The repetitive text must pack to less than half its size.
  EXPECT_LT(packed.size(), input.size() / 2);
  EXPECT_EQ(ReadFile(dir_.path() / "out.xml"), input);

  // The packed file cut short: a message, no output, exit code 1.
  WriteFile(dir_.path() / "cut.bin", packed.substr(0, packed.size() / 2));
  // The shell creates cut.out empty before unpack starts, so an empty file shows that unpack wrote
  // nothing.
  r = RunProgram({"/bin/sh", "-c", shell + " unpack < cut.bin > cut.out"}, dir_.path());
  EXPECT_EQ(r.code, 1);
  EXPECT_NE(r.err.find("malformed packed data"), std::string::npos) << r.err;
  EXPECT_EQ(ReadFile(dir_.path() / "cut.out"), "");
}

}  // namespace
}  // namespace cardsrv::testing
