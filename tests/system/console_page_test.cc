// The integrator's console page in a real browser: the real server runs with its console on,
// a few calls are made on the card port, and headless Chromium loads the page from the admin
// port. The page's DOM, as the browser dumps it after its script ran, must show every call with
// its operation, command, card number and status, mark the failed one, and open the detail of
// the card-8002 call from the address's "#call=SEQ" fragment with the decoded record and the
// unpacked payload text.
#include <gtest/gtest.h>

#include <map>
#include <nlohmann/json.hpp>
#include <regex>

#include "console/page.h"
#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

// The browser: CARDSRV_CHROMIUM when set, else the first of the usual names on PATH.
std::optional<std::string> FindChromium() {
  if (const char* given = std::getenv("CARDSRV_CHROMIUM"); given != nullptr && *given != '\0') {
    return std::string(given);
  }
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/bin:/bin";
  while (!dirs.empty()) {
    const std::size_t colon = dirs.find(':');
    const std::filesystem::path dir(dirs.substr(0, colon));
    dirs = colon == std::string_view::npos ? std::string_view() : dirs.substr(colon + 1);
    for (const char* name : {"chromium", "chromium-browser"}) {
      const std::filesystem::path candidate = dir / name;
      if (::access(candidate.c_str(), X_OK) == 0) {
        return candidate.string();
      }
    }
  }
  return std::nullopt;
}

// A GET on a connection of its own; nothing when the reply is not a whole HTTP reply.
std::optional<ParsedReply> Get(int port, const std::string& target) {
  const std::optional<std::string> bytes =
      Exchange(port, "GET " + target + " HTTP/1.1\r\nHost: 127.0.0.1\r\nConnection: close\r\n\r\n");
  return bytes ? ParseReply(*bytes) : std::nullopt;
}

// The text of each cell of a table row of the dumped DOM, and the row's own attributes.
struct Row {
  std::string attributes;
  std::vector<std::string> cells;
};

// Every row of the table of calls, by sequence number.
std::map<int, Row> CallRows(const std::string& dom) {
  std::map<int, Row> rows;
  const std::regex row_pattern(R"re(<tr data-seq="(\d+)"([^>]*)>([\s\S]*?)</tr>)re");
  const std::regex cell_pattern(R"re(<td[^>]*>([^<]*)</td>)re");
  for (std::sregex_iterator it(dom.begin(), dom.end(), row_pattern), end; it != end; ++it) {
    Row row;
    row.attributes = (*it)[2];
    const std::string inner = (*it)[3];
    for (std::sregex_iterator cell(inner.begin(), inner.end(), cell_pattern); cell != end; ++cell) {
      row.cells.push_back((*cell)[1]);
    }
    rows[std::stoi((*it)[1])] = row;
  }
  return rows;
}

// Columns of the table of calls.
enum Column { kSeq, kTime, kPeer, kOperation, kCommand, kCard, kStatus, kColumns = 10 };

class ConsolePage : public SystemTest {
 protected:
  void SetUp() override {
    chromium_ = FindChromium();
    if (!chromium_) {
      GTEST_SKIP() << "Chromium is not installed (Debian package `chromium`; scripts/bootstrap.sh "
                      "installs it): the console page is not tested in a browser";
    }
    StartServer({}, std::nullopt, [this](int port) {
      do {
        admin_port_ = FreePort();
      } while (admin_port_ == port);
      return "\t<adminPort>" + std::to_string(admin_port_) + "</adminPort>\r\n";
    });
    ASSERT_FALSE(HasFatalFailure());
    ASSERT_TRUE(server_->WaitForLine("Admin: http://127.0.0.1:" + std::to_string(admin_port_)))
        << server_->Stdout() << server_->Stderr();
  }

  void TearDown() override {
    if (server_) {
      Terminate();
    }
  }

  // Makes the calls the page is to show, one after another, and waits until the journal holds
  // them all.
  void MakeCalls() {
    const std::vector<ExampleCall> good = {Example("getmaxprotocol"), Example("onecard"),
                                           Example("getimage")};
    for (const ExampleCall& call : good) {
      const std::optional<std::string> reply = Exchange(port_, call.request);
      ASSERT_TRUE(reply && reply->starts_with("HTTP/1.1 200 ")) << call.name;
    }
    const std::optional<std::string> failed =
        Exchange(port_, PostRequest("/api/pdsanyoperation", "this is not XML"));
    ASSERT_TRUE(failed && failed->starts_with("HTTP/1.1 500 ")) << failed.value_or("");
    ASSERT_TRUE(DrainUntil(
        [&] {
          const std::optional<ParsedReply> journal = Get(admin_port_, "/journal");
          if (!journal || journal->status != 200) {
            return false;
          }
          const nlohmann::json page = nlohmann::json::parse(journal->body, nullptr, false);
          return page.is_object() && page.value("last", 0) >= 4;
        },
        milliseconds(10000)))
        << "the journal did not record the four calls";
  }

  // The DOM of `url` once the page's script has run for a few seconds of the browser's virtual
  // time (network fetches pause that clock, so the page's first polls have been answered).
  std::string DumpDom(const std::string& url) {
    TempDir profile;
    ChildProcess browser(
        {*chromium_, "--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
         "--no-first-run", "--disable-extensions", "--user-data-dir=" + profile.path().string(),
         "--virtual-time-budget=4000", "--dump-dom", url},
        profile.path());
    const std::optional<int> code = browser.WaitExit(milliseconds(90000));
    EXPECT_EQ(code, 0) << browser.Stderr();
    return browser.Stdout();
  }

  // The DOM of `url` once it shows at least `rows` calls; the browser is asked again (at most
  // three times) when its first look came before the page had them.
  std::string DumpDomWithRows(const std::string& url, std::size_t rows) {
    std::string dom;
    for (int attempt = 0; attempt < 3; ++attempt) {
      dom = DumpDom(url);
      if (CallRows(dom).size() >= rows) {
        break;
      }
    }
    return dom;
  }

  std::string PageUrl(const std::string& rest = "") const {
    return "http://127.0.0.1:" + std::to_string(admin_port_) + "/" + rest;
  }

  std::optional<std::string> chromium_;
  int admin_port_ = 0;
};

TEST_F(ConsolePage, ServedPageIsTheEmbeddedPageFile) {
  const std::optional<ParsedReply> page = Get(admin_port_, "/");
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->head.find("\r\nContent-Type: text/html; charset=utf-8"), std::string::npos)
      << page->head;
  const std::string source = Source("src/console/page/index.html");
  EXPECT_EQ(page->body, source) << "the served page differs from src/console/page/index.html";
  // The server's copy is built from the same file (a stale or mangled embedding differs).
  EXPECT_EQ(console::ConsolePageHtml(), source);
}

TEST_F(ConsolePage, TableShowsEveryCallAndMarksTheFailedOne) {
  MakeCalls();
  ASSERT_FALSE(HasFatalFailure());
  const std::string dom = DumpDomWithRows(PageUrl(), 4);
  const std::map<int, Row> rows = CallRows(dom);
  ASSERT_EQ(rows.size(), 4u) << dom;

  struct Expected {
    std::string operation;
    std::string command;
    std::string card;
    std::string status;
    bool failed;
  };
  const std::vector<Expected> expected = {
      {"pdsgetmaxprotocol", "", "", "200", false},
      {"pdsanyoperation", "CQOneCard (5)", "8002", "200", false},
      {"pdsanyoperation", "CQGetImage (26)", "", "200", false},
      {"pdsanyoperation", "", "", "500", true},
  };
  for (const Expected& want : expected) {
    const auto match = std::find_if(rows.begin(), rows.end(), [&](const auto& seq_row) {
      const Row& row = seq_row.second;
      return row.cells.size() == kColumns && row.cells[kOperation] == want.operation &&
             row.cells[kCommand] == want.command && row.cells[kCard] == want.card &&
             row.cells[kStatus] == want.status;
    });
    ASSERT_NE(match, rows.end()) << "no row " << want.operation << " | " << want.command << " | "
                                 << want.card << " | " << want.status << " in\n"
                                 << dom;
    const Row& row = match->second;
    EXPECT_EQ(row.cells[kSeq], std::to_string(match->first));
    EXPECT_EQ(row.cells[kPeer], "127.0.0.1");
    EXPECT_TRUE(std::regex_match(row.cells[kTime], std::regex(R"(\d\d:\d\d:\d\d\.\d{3})")))
        << row.cells[kTime];
    EXPECT_EQ(row.attributes.find("failed") != std::string::npos, want.failed)
        << "row " << match->first << " attributes:" << row.attributes;
  }

  // Newest first: the rows appear in falling sequence order.
  const std::regex seq_pattern(R"re(<tr data-seq="(\d+)")re");
  std::vector<int> order;
  for (std::sregex_iterator it(dom.begin(), dom.end(), seq_pattern), end; it != end; ++it) {
    order.push_back(std::stoi((*it)[1]));
  }
  EXPECT_TRUE(std::is_sorted(order.rbegin(), order.rend())) << dom;

  // The metrics at the top count the four calls, one of them failed.
  EXPECT_NE(dom.find(R"(<span class="label">calls</span><span class="value">4</span>)"),
            std::string::npos)
      << dom;
  EXPECT_NE(dom.find(R"(<span class="label">5xx</span><span class="value">1</span>)"),
            std::string::npos)
      << dom;
}

TEST_F(ConsolePage, CallFragmentOpensTheDecodedCardRecord) {
  MakeCalls();
  ASSERT_FALSE(HasFatalFailure());
  // The card-8002 call's sequence number, from the journal itself.
  const std::optional<ParsedReply> journal = Get(admin_port_, "/journal");
  ASSERT_TRUE(journal);
  const nlohmann::json page = nlohmann::json::parse(journal->body);
  int seq = 0;
  for (const nlohmann::json& call : page.at("calls")) {
    if (call["card"] == 8002) {
      seq = call["seq"].get<int>();
    }
  }
  ASSERT_NE(seq, 0) << journal->body;

  const std::string dom = DumpDomWithRows(PageUrl("#call=" + std::to_string(seq)), 4);
  const std::size_t detail = dom.find(R"(<section id="detail")");
  ASSERT_NE(detail, std::string::npos) << dom;
  const std::string view = dom.substr(detail);
  // The picked row is marked in the table.
  EXPECT_NE(CallRows(dom)[seq].attributes.find("picked"), std::string::npos) << dom;
  for (const std::string& expected : {
           "Call " + std::to_string(seq) + ": pdsanyoperation / CQOneCard",
           std::string("command CQOneCard (5)"),
           std::string("<th>card_number</th><td>8002</td>"),
           std::string("card record"),
           std::string("<pre class=\"payload\">&lt;"),
           std::string("request body ("),
       }) {
    EXPECT_NE(view.find(expected), std::string::npos) << "missing: " << expected << "\n" << view;
  }
}

TEST_F(ConsolePage, CallFragmentOfAnUnknownCallSaysSo) {
  const std::string dom = DumpDom(PageUrl("#call=999"));
  EXPECT_NE(dom.find("Call 999 is no longer in the journal."), std::string::npos) << dom;
  EXPECT_NE(dom.find(R"(<div id="empty">No calls yet.</div>)"), std::string::npos) << dom;
}

}  // namespace
}  // namespace cardsrv::testing
