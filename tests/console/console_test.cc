// The real cardsrv with its console on: the journal of each example call field by field, the
// ring's bound as the endpoints show it, sixteen clients at once, the metrics read by
// Prometheus' own text parser, and the configuration that turns the console on or stops
// start-up.
#include <gtest/gtest.h>

#include <map>
#include <regex>

#include "base/base64.h"
#include "decode/decode.h"
#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

using decode::Json;

// Runs the real server in a fresh temporary directory; card calls go to port_, console requests go
// to admin_port_, and TearDown stops the server with SIGTERM and expects exit code 0.
class Console : public ::testing::Test {
 protected:
  // Starts the server on a free port with `elements` beside httpPort (and adminPort on a free
  // port of its own when `console` is true); true when it came up.
  bool Launch(const std::string& elements, bool console) {
    ServerOptions options;
    // The hook receives the port chosen for the card port. It captures console and elements by
    // reference, so it is only valid while Launch runs.
    options.extra_config = [&](int port) {
      std::string lines;
      if (console) {
        // Draws again until the admin port differs from the card port, since the server needs
        // both.
        do {
          admin_port_ = FreePort();
        } while (admin_port_ == port);
        // Uses the same tab-indented, CRLF-ended element form as the elements callers pass.
        lines = "\t<adminPort>" + std::to_string(admin_port_) + "</adminPort>\r\n";
      }
      return lines + elements;
    };
    // The process is kept even when start-up failed, so its output can still be read.
    StartedServer started = StartServerProcess(CARDSRV_BINARY, dir_.path(), options);
    server_ = std::move(started.process);
    port_ = started.port;
    return started.ready;
  }

  // As Launch, and waits for the console's start-up line when it is on.
  void Start(const std::string& elements, bool console = true) {
    // ASSERT only returns from this helper, so a test whose server did not start goes on and fails
    // on its later checks.
    ASSERT_TRUE(Launch(elements, console))
        << "server did not start: " << server_->Stdout() << server_->Stderr();
    if (console) {
      // Waiting for this line means the admin port is expected to answer before the first Get.
      ASSERT_TRUE(server_->WaitForLine("Admin: ")) << server_->Stdout() << server_->Stderr();
    }
  }

  void TearDown() override {
    if (server_) {
      server_->Signal(SIGTERM);
      EXPECT_EQ(server_->WaitExit(), 0) << server_->Stderr();
    }
  }

  // A GET on the admin port.
  ParsedReply Get(const std::string& target) {
    // Connection: close asks the server to end the exchange after one reply.
    const std::optional<std::string> bytes = Exchange(
        admin_port_, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
    EXPECT_TRUE(bytes) << "the admin port refused " << target;
    const std::optional<ParsedReply> reply = ParseReply(bytes.value_or(""));
    EXPECT_TRUE(reply) << target << ": " << bytes.value_or("");
    // On failure an empty ParsedReply comes back, so the caller's checks fail instead of the test
    // crashing.
    return reply.value_or(ParsedReply{});
  }

  Json GetJson(const std::string& target) {
    const ParsedReply reply = Get(target);
    EXPECT_EQ(reply.status, 200) << target << ": " << reply.body;
    // Headers are matched with a leading "\r\n", so a match must start a header line; anything may
    // follow the media type here.
    EXPECT_NE(reply.head.find("\r\nContent-Type: application/json"), std::string::npos)
        << reply.head;
    return Json::parse(reply.body);
  }

  // Makes a call of the card port; the whole reply.
  ParsedReply Call(const std::string& request) {
    const std::optional<std::string> bytes = Exchange(port_, request);
    const std::optional<ParsedReply> reply = ParseReply(bytes.value_or(""));
    EXPECT_TRUE(reply) << bytes.value_or("refused");
    server_->Drain(milliseconds(1));
    return reply.value_or(ParsedReply{});
  }

  TempDir dir_;
  std::unique_ptr<ChildProcess> server_;
  int port_ = 0;
  int admin_port_ = 0;
};

std::string JsonBytes(const Json& value) {
  // Journal strings carry body bytes as JSON text; JsonTextAsBytes turns one back into raw bytes
  // for comparison with the bodies.
  return decode::JsonTextAsBytes(value.get<std::string>());
}

TEST_F(Console, EveryExampleCallJournaledFieldByField) {
  Start("");
  EXPECT_NE(
      server_->Stdout().find("\nAdmin: http://127.0.0.1:" + std::to_string(admin_port_) + "/\n"),
      std::string::npos)
      << server_->Stdout();

  const Json no_fields = Json::object();
  struct Case {
    std::string name;
    std::string operation;
    Json command;  // the entry's "command"
    Json card;
    Json block;  // the decoded reply's block (null: checked below)
  };
  // For each example: the operation in the URL, the expected "command" object (null for
  // getmaxprotocol, which has none), the card number (onecard only) and the decoded block where it
  // is fixed.
  const std::vector<Case> cases = {
      {"getmaxprotocol", "pdsgetmaxprotocol", nullptr, nullptr, nullptr},
      {"setprot",
       "pdsanyoperation",
       {{"code", 2}, {"name", "CQSetProt"}},
       nullptr,
       {{"status", 0}, {"hex", "00"}}},
      {"onecard", "pdsanyoperation", {{"code", 5}, {"name", "CQOneCard"}}, 8002, nullptr},
      {"getimage", "pdsanyoperation", {{"code", 26}, {"name", "CQGetImage"}}, nullptr, nullptr},
      {"accdl",
       "pdsanyoperation",
       {{"code", 61}, {"name", "CQAccDL"}},
       nullptr,
       {{"status", 0}, {"hex", std::string(22, '0')}}},
      {"transex",
       "pdsanyoperation",
       {{"code", 194}, {"name", "CQATransEx"}},
       nullptr,
       {{"status", 0}, {"hex", "00"}}},
  };
  std::vector<std::string> reply_bodies;
  for (const Case& c : cases) {
    const ExampleCall example = Example(c.name);
    const ParsedReply reply = Call(example.request);
    // The card port answers exactly as without the console (the image depends on a file).
    EXPECT_EQ(reply.status, 200);
    // The getimage reply depends on a file, so only its status is compared here; its size is
    // checked against the journal below.
    if (c.name != "getimage") {
      EXPECT_EQ(reply.body, example.reply_body) << c.name;
    }
    reply_bodies.push_back(reply.body);
  }
  // A request the endpoint cannot read: the engine answers 500 with the failure's message.
  const ParsedReply failed = Call(PostRequest("/api/pdsanyoperation", "<broken"));
  // "<broken" is 7 bytes, the request_size the journal must show below.
  EXPECT_EQ(failed.status, 500);

  const Json journal = GetJson("/journal");
  // last counts the six examples plus the failed call, 7 in all; the capacity is 1000 when no
  // journalSize element is given.
  EXPECT_EQ(journal["last"], cases.size() + 1);
  EXPECT_EQ(journal["capacity"], 1000);
  const Json& calls = journal["calls"];
  ASSERT_EQ(calls.size(), cases.size() + 1);
  // Every field of the timestamp has a fixed width, so plain string comparison orders the times,
  // as the next check relies on.
  const std::regex utc(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{6}Z)");
  for (std::size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(c.name);
    const Json& entry = calls[i];
    EXPECT_EQ(entry["seq"], i + 1);
    EXPECT_TRUE(std::regex_match(entry["time"].get<std::string>(), utc)) << entry["time"];
    if (i > 0) {
      EXPECT_GE(entry["time"].get<std::string>(), calls[i - 1]["time"].get<std::string>());
    }
    EXPECT_EQ(entry["peer"], "127.0.0.1");
    EXPECT_EQ(entry["method"], "POST");
    EXPECT_EQ(entry["path"], "/api/" + c.operation);
    EXPECT_EQ(entry["operation"], c.operation);
    EXPECT_EQ(entry["status"], 200);
    EXPECT_GE(entry["duration_us"].get<std::int64_t>(), 0);
    // request_size is the byte count of the example's request file.
    EXPECT_EQ(entry["request_size"], Source("examples/" + c.name + ".xml").size());
    EXPECT_EQ(entry["reply_size"], reply_bodies[i].size());
    EXPECT_EQ(entry["command"], c.command);
    EXPECT_EQ(entry["card"], c.card);
    EXPECT_TRUE(entry["error"].is_null());
    EXPECT_FALSE(entry.contains("request_body")) << "the list carries no raw bodies";

    const Json& request = entry["request"];
    const Json& reply = entry["reply"];
    // getmaxprotocol has no command: its request has empty params and a null command, and its
    // reply holds the four integer results and no block.
    if (c.command.is_null()) {
      EXPECT_EQ(request, Json({{"params", Json::array()}, {"command", nullptr}}));
      EXPECT_EQ(reply["results"], Json::parse(R"([{"id":0,"kind":"I32Value","value":-1408093098},
        {"id":1,"kind":"I32Value","value":30},{"id":2,"kind":"I32Value","value":42},
        {"id":3,"kind":"I32Value","value":0}])"));
      EXPECT_TRUE(reply["block"].is_null());
      continue;
    }
    // The other calls send two long-string params, the second one empty, and the command code and
    // name are read from the first.
    ASSERT_EQ(request["params"].size(), 2u);
    EXPECT_EQ(request["params"][0]["kind"], "B64Value");
    EXPECT_EQ(request["params"][1], Json({{"id", 1}, {"kind", "B64Value"}, {"value", ""}}));
    EXPECT_EQ(request["command"]["code"], c.command["code"]);
    EXPECT_EQ(request["command"]["name"], c.command["name"]);
    ASSERT_EQ(reply["results"].size(), 1u);
    EXPECT_EQ(reply["results"][0]["kind"], "B64Value");
    if (!c.block.is_null()) {
      EXPECT_EQ(reply["block"], c.block);
    }
  }

  // The brief list is the full one without the decoded request and reply: the command and the
  // card number come from the call as it was recorded, not from taking the body apart.
  const Json brief = GetJson("/journal?brief=1");
  ASSERT_EQ(brief["calls"].size(), calls.size());
  for (std::size_t i = 0; i < calls.size(); ++i) {
    Json full = calls[i];
    full.erase("request");
    full.erase("reply");
    EXPECT_EQ(brief["calls"][i], full) << i;
  }

  // The card 8002 call: the request's fields, the record's fields and the unpacked payload.
  const Json& card = calls[2];
  EXPECT_EQ(card["request"]["params"][0]["value"], "05421f00000000000000000000000000");
  EXPECT_EQ(card["request"]["command"]["fields"], Json({{"card_number", 8002}}));
  const Json& block = card["reply"]["block"];
  EXPECT_EQ(block["status"], 0);
  const Json& record = block["record"];
  EXPECT_EQ(record["name"], "Test 8002");
  EXPECT_EQ(record["card_number_low"], 8002);
  EXPECT_EQ(record["limit_1"], 150000);
  EXPECT_EQ(record["amount"], 1000);
  EXPECT_EQ(record["info"], "additional info");
  EXPECT_EQ(record["print_message"], "* Message for PRINT *");
  EXPECT_EQ(record["payload_kind"], 4);
  EXPECT_EQ(record["payload"]["packed_size"], 429);
  EXPECT_EQ(record["payload"]["status"], 0);
  // The payload text is the unpacked form of the 429-byte packed payload: 687 bytes of XML.
  const std::string payload = JsonBytes(record["payload"]["text"]);
  EXPECT_EQ(payload.size(), 687u);
  EXPECT_TRUE(payload.starts_with("<?xml version=\"1.0\" encoding=\"utf-8\"?>\r\n<ident_info>"));
  EXPECT_TRUE(payload.ends_with("</ident_info>"));

  // The image call: its reply decoded as an image, whatever the server had to send.
  const Json& image = calls[3]["reply"]["block"];
  EXPECT_EQ(image["status"], 0);
  ASSERT_TRUE(image.contains("image")) << image;
  // The decoded image size is five bytes less than the bytes of the first response document.
  EXPECT_EQ(image["image"]["size"].get<std::size_t>() + 5,
            decode::ReadResponseDocument(reply_bodies[3]).front().bytes.size());

  // The failed call: its status, the message the client got, and the request that did not
  // read.
  const Json& error = calls[cases.size()];
  EXPECT_EQ(error["seq"], cases.size() + 1);
  EXPECT_EQ(error["status"], 500);
  EXPECT_EQ(error["operation"], "pdsanyoperation");
  EXPECT_EQ(JsonBytes(error["error"]), failed.body);
  EXPECT_FALSE(failed.body.empty());
  EXPECT_EQ(error["request_size"], 7);
  EXPECT_EQ(error["reply_size"], failed.body.size());
  EXPECT_TRUE(error["command"].is_null());
  EXPECT_TRUE(error["reply"].is_null());
  // The request that did not parse is recorded with an error instead of params, and its command
  // and reply are null.
  EXPECT_TRUE(error["request"].contains("error")) << error["request"];

  // One entry with its raw bodies.
  const Json one = GetJson("/journal/3");
  EXPECT_EQ(one["seq"], 3);
  EXPECT_EQ(one["card"], 8002);
  // A single entry also carries the raw bodies, as text and as base64, which the list leaves out.
  EXPECT_EQ(one["request_body"], Source("examples/onecard.xml"));
  EXPECT_EQ(one["request_body_base64"], Base64Encode(Source("examples/onecard.xml")));
  EXPECT_EQ(one["reply_body"], Example("onecard").reply_body);
  EXPECT_EQ(one["reply_body_base64"], Base64Encode(Example("onecard").reply_body));
  EXPECT_EQ(one["reply"], calls[2]["reply"]);
}

TEST_F(Console, BodiesThatAreNoUtf8AreGivenInBase64Only) {
  Start("");
  // The bytes 0xFF and 0xFE never occur in UTF-8, so the entry gives a null request_body and only
  // the base64 form.
  const std::string body("<\xff\xfe>", 4);
  Call(PostRequest("/api/pdsanyoperation", body));
  const Json entry = GetJson("/journal/1");
  EXPECT_TRUE(entry["request_body"].is_null());
  EXPECT_EQ(entry["request_body_base64"], Base64Encode(body));
  EXPECT_EQ(entry["request_size"], 4);
}

TEST_F(Console, TheRingKeepsTheLastCallsAndTheEndpointsSaySo) {
  // A ring of 3 after 5 calls keeps seqs 3 to 5, while last still counts all 5.
  Start("\t<journalSize>3</journalSize>\r\n");
  const ExampleCall protocol = Example("getmaxprotocol");
  for (int i = 0; i < 5; ++i) {
    EXPECT_EQ(Call(protocol.request).body, protocol.reply_body);
  }
  struct Case {
    std::string query;
    std::vector<int> seqs;
    bool decoded = true;  // the entries carry "request" and "reply"
  };
  // after keeps the entries with a larger seq and limit takes the oldest n of those. after=1 names
  // an evicted entry and still returns all three kept, unknown parameters are ignored, brief=1
  // drops request and reply, and brief=0 keeps them.
  const Case cases[] = {
      {"", {3, 4, 5}},
      {"?after=3", {4, 5}},
      {"?limit=2", {3, 4}},
      {"?after=0&limit=1", {3}},
      {"?after=5", {}},
      {"?after=1&unknown=x", {3, 4, 5}},
      {"?after=3&brief=1", {4, 5}, false},
      {"?brief=0", {3, 4, 5}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query);
    const Json journal = GetJson("/journal" + c.query);
    EXPECT_EQ(journal["last"], 5);
    EXPECT_EQ(journal["capacity"], 3);
    std::vector<int> seqs;
    for (const Json& entry : journal["calls"]) {
      seqs.push_back(entry["seq"].get<int>());
      EXPECT_EQ(entry["operation"], "pdsgetmaxprotocol");
      EXPECT_EQ(entry.contains("request"), c.decoded);
      EXPECT_EQ(entry.contains("reply"), c.decoded);
    }
    EXPECT_EQ(seqs, c.seqs);
  }

  struct Target {
    std::string target;
    int status;
    std::string type;
  };
  // An evicted seq (2), a future one (6), 0 and a non-numeric seq give 404. A negative after, an
  // empty limit and brief=yes give 400. The admin port answers only its own paths, so /index.html
  // and the card API path give 404.
  const Target targets[] = {
      {"/journal/3", 200, "application/json"},
      {"/journal/5", 200, "application/json"},
      {"/journal/2", 404, ""},
      {"/journal/6", 404, ""},
      {"/journal/0", 404, ""},
      {"/journal/x", 404, ""},
      {"/journal?after=-1", 400, ""},
      {"/journal?limit=", 400, ""},
      {"/journal?brief=yes", 400, ""},
      {"/", 200, "text/html; charset=utf-8"},
      {"/metrics", 200, "text/plain; version=0.0.4; charset=utf-8"},
      {"/index.html", 404, ""},
      {"/api/pdsgetmaxprotocol", 404, ""},
  };
  for (const Target& t : targets) {
    SCOPED_TRACE(t.target);
    const ParsedReply reply = Get(t.target);
    EXPECT_EQ(reply.status, t.status) << reply.body;
    // Every admin reply, errors included, must carry Cache-control: no-store.
    EXPECT_NE(reply.head.find("\r\nCache-control: no-store"), std::string::npos) << reply.head;
    if (!t.type.empty()) {
      // The trailing "\r\n" makes the content type match exactly, parameters included.
      EXPECT_NE(reply.head.find("\r\nContent-Type: " + t.type + "\r\n"), std::string::npos)
          << reply.head;
    }
  }
  EXPECT_NE(Get("/").body.find("<html"), std::string::npos);
}

// Sixteen clients at once on the card port: every reply is whole and right, and the journal
// holds every call exactly once, numbered 1..N in order. Runs under ThreadSanitizer too.
TEST_F(Console, SixteenClientsEveryCallJournaledOnceInOrder) {
  // The ring is large enough to keep every call: at most 16 × 40 = 640.
  Start("\t<journalSize>100000</journalSize>\r\n");
  constexpr int kClients = 16;
  // Sanitized builds make fewer calls per client.
  const int each = kSanitized ? 10 : 40;
  const std::vector<ExampleCall> examples = {Example("getmaxprotocol"), Example("onecard"),
                                             Example("setprot"), Example("accdl"),
                                             Example("transex")};
  Callers callers(port_, examples, kClients, each);
  while (!callers.Done()) {
    server_->Drain(milliseconds(5));
  }
  const Callers::Result result = callers.Stop();
  const int total = kClients * each;
  // first_bad describes the first reply that did not match, if any.
  EXPECT_EQ(result.good, total) << result.first_bad;

  std::vector<Json> entries;
  // Pages through the journal 1000 entries at a time, each page starting after the last seq seen,
  // until an empty page; last must then equal the total.
  for (std::uint64_t after = 0;;) {
    const Json page = GetJson("/journal?limit=1000&after=" + std::to_string(after));
    if (page["calls"].empty()) {
      EXPECT_EQ(page["last"], total);
      break;
    }
    for (const Json& entry : page["calls"]) {
      entries.push_back(entry);
      after = entry["seq"].get<std::uint64_t>();
    }
  }
  ASSERT_EQ(entries.size(), static_cast<std::size_t>(total));
  std::map<std::string, int> by_command;
  for (std::size_t i = 0; i < entries.size(); ++i) {
    // Seq i + 1 at position i shows that every call was journaled once, numbered without gaps.
    EXPECT_EQ(entries[i]["seq"], i + 1);
    EXPECT_EQ(entries[i]["status"], 200);
    by_command[entries[i]["command"].is_null()
                   ? ""
                   : entries[i]["command"]["name"].get<std::string>()]++;
  }
  // Each client goes round the examples from its own starting point.
  std::map<std::string, int> expected;
  const std::map<std::string, std::string> command_of = {{"getmaxprotocol", ""},
                                                         {"onecard", "CQOneCard"},
                                                         {"setprot", "CQSetProt"},
                                                         {"accdl", "CQAccDL"},
                                                         {"transex", "CQATransEx"}};
  // Call n of client c uses example (c + n) mod 5. With 40 calls each client makes 8 of every
  // example, 128 per example over 16 clients, or 32 with 10 calls.
  for (int client = 0; client < kClients; ++client) {
    for (int n = 0; n < each; ++n) {
      expected[command_of.at(
          examples[static_cast<std::size_t>(client + n) % examples.size()].name)]++;
    }
  }
  EXPECT_EQ(by_command, expected);
}

// The metrics as Prometheus' text parser reads them: one line per sample, "name labels value"
// with the labels as sorted JSON.
std::map<std::string, double> ParseMetrics(const std::filesystem::path& dir,
                                           const std::string& text) {
  // Writes the text to a file in dir and has python3 run the prometheus_client text parser on it.
  const std::filesystem::path file = dir / "metrics.txt";
  std::ofstream(file, std::ios::binary) << text;
  const char* const script =
      "import json, sys\n"
      "from prometheus_client.parser import text_string_to_metric_families\n"
      "for family in text_string_to_metric_families(open(sys.argv[1]).read()):\n"
      "    for s in family.samples:\n"
      "        print(s.name, json.dumps(s.labels, sort_keys=True, separators=(',', ':')), "
      "repr(s.value))\n";
  ChildProcess python({CARDSRV_PYTHON3, "-c", script, file.string()}, dir);
  const std::optional<int> code = python.WaitExit();
  EXPECT_EQ(code, 0) << python.Stderr();
  std::map<std::string, double> samples;
  for (const std::string& line : python.StdoutLines()) {
    // Split at the last space: the key is the name, a space and the labels as JSON, and the value
    // is the float's repr. Sorted keys and compact separators make keys match the literals written
    // in the tests.
    const std::size_t last = line.rfind(' ');
    samples[line.substr(0, last)] = std::stod(line.substr(last + 1));
  }
  return samples;
}

TEST_F(Console, MetricsReadByPrometheusTextParser) {
  // CARDSRV_PYTHON3 is empty when no python3 was found, and the test is skipped.
  if (std::string_view(CARDSRV_PYTHON3).empty()) {
    GTEST_SKIP() << "python3 is not installed: the metrics cannot be given to Prometheus' parser";
  }
  Start("");
  const ExampleCall card = Example("onecard");
  const ExampleCall protocol = Example("getmaxprotocol");
  EXPECT_EQ(Call(card.request).body, card.reply_body);
  EXPECT_EQ(Call(card.request).body, card.reply_body);
  EXPECT_EQ(Call(protocol.request).body, protocol.reply_body);
  // Four calls in all: two onecard, one getmaxprotocol and one that failed. The failed call has no
  // command, so its label is "".
  EXPECT_EQ(Call(PostRequest("/api/pdsanyoperation", "<broken")).status, 500);

  const ParsedReply reply = Get("/metrics");
  ASSERT_EQ(reply.status, 200);
  const std::map<std::string, double> samples = ParseMetrics(dir_.path(), reply.body);
  const auto sample = [&](const std::string& key) {
    const auto found = samples.find(key);
    EXPECT_NE(found, samples.end()) << key << " missing from\n" << reply.body;
    // A missing sample yields -1, which the checks below reject.
    return found == samples.end() ? -1.0 : found->second;
  };
  EXPECT_EQ(
      sample(
          R"(cardsrv_calls_total {"command":"CQOneCard","operation":"pdsanyoperation","status":"200"})"),
      2);
  EXPECT_EQ(
      sample(
          R"(cardsrv_calls_total {"command":"","operation":"pdsgetmaxprotocol","status":"200"})"),
      1);
  EXPECT_EQ(
      sample(R"(cardsrv_calls_total {"command":"","operation":"pdsanyoperation","status":"500"})"),
      1);
  // Both the count and the +Inf bucket include all four calls.
  EXPECT_EQ(sample(R"(cardsrv_call_duration_seconds_count {})"), 4);
  EXPECT_EQ(sample(R"(cardsrv_call_duration_seconds_bucket {"le":"+Inf"})"), 4);
  EXPECT_GT(sample(R"(cardsrv_call_duration_seconds_sum {})"), 0);
  EXPECT_EQ(sample(R"(cardsrv_journal_entries {})"), 4);
  EXPECT_EQ(sample(R"(cardsrv_log_lines_dropped_total {})"), 0);
  EXPECT_GE(sample(R"(cardsrv_open_connections {})"), 0);
  const double live = sample(R"(cardsrv_connection_threads {"state":"live"})");
  const double parked = sample(R"(cardsrv_connection_threads {"state":"parked"})");
  EXPECT_GE(live, parked);
  EXPECT_GT(parked, 0) << "the card port keeps spare threads parked";
  int buckets = 0;
  for (const auto& [key, value] : samples) {
    // Buckets are cumulative, so each holds between 0 and all 4 calls, and at least ten bucket
    // lines must be given.
    if (key.starts_with("cardsrv_call_duration_seconds_bucket ")) {
      ++buckets;
      EXPECT_GE(value, 0);
      EXPECT_LE(value, 4);
    }
  }
  EXPECT_GE(buckets, 10);
}

// Absent, empty, zero, negative or non-numeric: no console, no admin line, and the card port
// serves as always. Above 65535: start-up stops as for httpPort.
TEST_F(Console, ConfigurationTurnsTheConsoleOnOnlyWhenAsked) {
  // Each of these values must leave the console off; a fresh server is started for each one.
  for (const std::string elements :
       {"", "\t<adminPort></adminPort>\r\n", "\t<adminPort>0</adminPort>\r\n",
        "\t<adminPort>-8</adminPort>\r\n", "\t<adminPort>admin</adminPort>\r\n"}) {
    SCOPED_TRACE(elements);
    Start(elements, false);
    EXPECT_EQ(server_->Stdout().find("Admin:"), std::string::npos) << server_->Stdout();
    const ExampleCall protocol = Example("getmaxprotocol");
    EXPECT_EQ(Call(protocol.request).body, protocol.reply_body);
    // Stopping and dropping the server by hand lets the next round start a new one in the same
    // test.
    TearDown();
    server_.reset();
  }

  // 65536 is outside the port range: start-up fails, and the test waits for stderr to fill before
  // comparing the exact message.
  EXPECT_FALSE(Launch("\t<adminPort>65536</adminPort>\r\n", false));
  ASSERT_TRUE(server_->WaitFor([&] { return !server_->Stderr().empty(); }));
  EXPECT_EQ(server_->Stderr(), "cardsrv: Range check error.\n");
}

}  // namespace
}  // namespace cardsrv::testing
