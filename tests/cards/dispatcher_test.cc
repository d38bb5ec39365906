/*
 * Drives CardCommandDispatcher through TArrayOfConst parameter arrays and checks the single reply
 * value it returns. It also checks the exceptions it raises and the lines it writes to the
 * activity log and to mishap32.log. The fixture builds the parameter pair (request bytes, second
 * text) and gives each test its own current directory. It also passes a missing image path and an
 * in-memory activity log through DispatcherOptions. CardRequest and TransactionRequest assemble
 * request bytes for the card and CQATransEx commands, following the layouts checked in
 * card_info_test.
 */
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "base/activity_log.h"
#include "cards/cards.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cardsrv::cards {
namespace {

using testing::ScopedCurrentPath;
using testing::TempDir;

// Command byte 5, the card as 8 little-endian bytes, then 7 bytes of 0x7E, 16 bytes in all; resize
// then trims or pads with 0x7E to `length`, so 15 drops the last pad byte.
std::string CardRequest(std::int64_t card, std::size_t length = 16) {
  std::string out(1, '\x05');
  const auto bits = static_cast<std::uint64_t>(card);
  for (int i = 0; i < 8; ++i) {
    out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  out.append(7, '\x7E');
  out.resize(length, '\x7E');
  return out;
}

// A CQATransEx block without XML part and with `entries` entries of K = 0, each with its tail.
std::string TransactionRequest(std::int32_t entries) {
  // Command byte 0xC2 and two zero 16-bit words, the second being an XML length of 0, before the
  // count.
  std::string out("\xC2\0\0\0\0", 5);
  const auto bits = static_cast<std::uint32_t>(entries);
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((bits >> (8 * i)) & 0xFF));
  }
  // Each entry is 37 zero bytes, with K = 0 at offset 36 and so no sub-records, plus the 16-byte
  // tail; a negative count adds none.
  for (std::int32_t i = 0; i < entries; ++i) {
    out.append(37 + 16, '\0');
  }
  return out;
}

// Each test runs in a directory of its own, where the error-log library writes mishap32.log,
// with the activity log captured in memory and the card image pointed at a missing file.
class DispatcherTest : public ::testing::Test {
 protected:
  // Every parameter becomes a string value; tests that need another type overwrite an element
  // afterwards.
  static TArrayOfConst Params(const std::vector<std::string>& texts) {
    TArrayOfConst params;
    params.SetLength(texts.size());
    for (std::size_t i = 0; i < texts.size(); ++i) {
      ValueFromString(texts[i], params[i]);
    }
    return params;
  }

  TArrayOfConst Dispatch(const TArrayOfConst& params) {
    TArrayOfConst results;
    // results is returned as the dispatcher left it, so tests can check its length after each
    // call.
    CardCommandDispatcher(params, results, options_);
    return results;
  }

  std::vector<std::string> ErrorLogLines() const {
    return testing::ReadLines(dir_.path() / "mishap32.log");
  }

  // The error-log library may put a time stamp before the text; the text ends the line.
  void ExpectErrorLog(const std::vector<std::string>& expected) const {
    const std::vector<std::string> lines = ErrorLogLines();
    ASSERT_EQ(lines.size(), expected.size());
    for (std::size_t i = 0; i < lines.size(); ++i) {
      // A suffix match: the number of lines must match exactly, but each line may carry any
      // prefix.
      EXPECT_TRUE(lines[i].ends_with(expected[i])) << lines[i] << " vs " << expected[i];
    }
  }

  // Declaration order matters: in_dir_ and options_ are initialized from dir_, and options_ also
  // takes the address of activity_, so all three must be declared before options_.
  TempDir dir_;
  ScopedCurrentPath in_dir_{dir_.path()};
  MemoryActivityLog activity_;
  DispatcherOptions options_{dir_.path() / "no-such-card.bmp", &activity_};
};

TEST_F(DispatcherTest, KnownCommands) {
  struct Case {
    std::string request;
    std::string reply;  // empty: checked by size only
    std::size_t reply_size;
    std::string line;
  };
  // A card record of 195 bytes plus a leading zero byte gives 196. The transaction replies are 1
  // and 4 zero bytes for 0 and 3 entries, and bytes after command byte 2 are ignored. The logged
  // number is the command byte in decimal: 0x1A is 26, 0x3D is 61 and 0xC2 is 194.
  const Case cases[] = {
      {"\x02", std::string(1, '\0'), 1, "Cmd [CQSetProt]: 2"},
      {"\x02 and more", std::string(1, '\0'), 1, "Cmd [CQSetProt]: 2"},
      {CardRequest(5), "", 196, "Cmd [CQOneCard]: 5"},
      {"\x1A", std::string(5, '\0'), 5, "Cmd [CQGetImage]: 26"},
      {"\x3D", std::string(11, '\0'), 11, "Cmd [CQAccDL]: 61"},
      {TransactionRequest(0), std::string(1, '\0'), 1, "Cmd [CQATransEx]: 194"},
      {TransactionRequest(3), std::string(4, '\0'), 4, "Cmd [CQATransEx]: 194"},
  };
  std::vector<std::string> lines;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line + " " + std::to_string(c.request.size()));
    const TArrayOfConst results = Dispatch(Params({c.request, "second"}));
    ASSERT_EQ(results.Length(), 1u);
    EXPECT_EQ(results[0].kind(), 11);
    const std::string reply = ValueAsString(results[0]);
    EXPECT_EQ(reply.size(), c.reply_size);
    if (!c.reply.empty()) {
      EXPECT_EQ(reply, c.reply);
    }
    lines.push_back(c.line);
  }
  // Each command writes the same line to both logs, in command order.
  EXPECT_EQ(activity_.Lines(), lines);
  ExpectErrorLog(lines);
}

TEST_F(DispatcherTest, OneCardReplyIsZeroThenTheRecord) {
  const TArrayOfConst results = Dispatch(Params({CardRequest(5), ""}));
  ASSERT_EQ(results.Length(), 1u);
  const std::string reply = ValueAsString(results[0]);
  ASSERT_EQ(reply.size(), 196u);
  EXPECT_EQ(reply[0], '\0');
  // The record starts after the zero byte with name length 6, then the name.
  EXPECT_EQ(reply.substr(1, 7), "\x06Test 5");
  // The 32-bit field at record offset 55 + N holds the card number.
  EXPECT_EQ(reply.substr(1 + 55 + 6, 4), std::string("\x05\0\0\0", 4));
}

TEST_F(DispatcherTest, OneCardReadsOnlyTheCardNumber) {
  std::string other_tail = CardRequest(8002, 40);
  // Bytes from index 9 on, everything after the command byte and the card number, are overwritten
  // with their index, and the request is 40 bytes instead of 16.
  for (std::size_t i = 9; i < other_tail.size(); ++i) {
    other_tail[i] = static_cast<char>(i);
  }
  const TArrayOfConst first = Dispatch(Params({CardRequest(8002), ""}));
  const TArrayOfConst second = Dispatch(Params({other_tail, ""}));
  ASSERT_EQ(first.Length(), 1u);
  ASSERT_EQ(second.Length(), 1u);
  EXPECT_EQ(ValueAsString(first[0]).size(), 1u + 838u);
  // Equal replies show that those later bytes and the extra length change nothing; 1 + 838 is the
  // leading zero plus the card 8002 record.
  EXPECT_EQ(ValueAsString(first[0]), ValueAsString(second[0]));
}

TEST_F(DispatcherTest, NegativeEntryCountGivesAnEmptyReply) {
  const TArrayOfConst results = Dispatch(Params({TransactionRequest(-5), ""}));
  ASSERT_EQ(results.Length(), 1u);
  EXPECT_EQ(results[0].kind(), 11);
  // Unlike TransactionRequest(0), which replies with one zero byte, a negative count gives an
  // empty string, and the command is still logged.
  EXPECT_EQ(ValueAsString(results[0]), "");
  EXPECT_EQ(activity_.Lines(), std::vector<std::string>{"Cmd [CQATransEx]: 194"});
}

TEST_F(DispatcherTest, ShortStringParametersAreText) {
  TArrayOfConst params;
  params.SetLength(2);
  // ShortString values instead of ValueFromString; 0x3D still gets its 11-byte reply.
  params[0] = TypedValue::ShortString("\x3D");
  params[1] = TypedValue::ShortString("");
  const TArrayOfConst results = Dispatch(params);
  ASSERT_EQ(results.Length(), 1u);
  EXPECT_EQ(ValueAsString(results[0]), std::string(11, '\0'));
}

TEST_F(DispatcherTest, Failures) {
  struct Case {
    const char* note;
    std::function<TArrayOfConst()> params;
    std::optional<std::string> error;  // the exception's message, if one is thrown
    std::vector<std::string> error_log;
  };
  // Three groups. A wrong parameter count or an empty request returns with no result and no log
  // line. An unknown command byte also returns without throwing, but writes "Unknown command: N"
  // to the error log only. A non-string parameter or a failing card or transaction read throws,
  // leaves results empty and writes no Cmd line to either log.
  const Case cases[] = {
      {"no parameters", [] { return Params({}); }, {}, {}},
      {"one parameter", [] { return Params({"\x02"}); }, {}, {}},
      {"three parameters",
       [] {
         return Params({"\x02", "", ""});
       },
       {},
       {}},
      {"empty request",
       [] {
         return Params({"", "x"});
       },
       {},
       {}},
      {"unknown command 7",
       [] {
         return Params({"\x07", ""});
       },
       {},
       {"Unknown command: 7"}},
      {"unknown command 0",
       [] {
         return Params({std::string(1, '\0'), ""});
       },
       {},
       {"Unknown command: 0"}},
      {"unknown command 255",
       [] {
         return Params({"\xFF", ""});
       },
       {},
       {"Unknown command: 255"}},
      {"second parameter an integer",
       [] {
         // The request is valid, so the exception shows that the second parameter's type is
         // checked before the command runs or is logged.
         TArrayOfConst params = Params({"\x02", ""});
         ValueFromInt32(0, params[1]);
         return params;
       },
       "illegal type for string",
       {}},
      {"first parameter a 64-bit integer",
       [] {
         // The empty first string is replaced, so the type error is raised instead of the quiet
         // return for an empty request.
         TArrayOfConst params = Params({"", ""});
         ValueFromInt64(2, params[0]);
         return params;
       },
       "illegal type for string",
       {}},
      {"card request of 15 bytes",
       [] {
         return Params({CardRequest(5, 15), ""});
       },
       "Stream read error",
       {}},
      {"card -1",
       [] {
         return Params({CardRequest(-1), ""});
       },
       "Range check error",
       {}},
      {"card 4294967295",
       [] {
         return Params({CardRequest(4294967295LL), ""});
       },
       "Range check error",
       {}},
      {"transaction cut short",
       [] {
         // The 9-byte head and the first entry without its tail, while the count says 2.
         return Params({TransactionRequest(2).substr(0, 9 + 37), ""});
       },
       "Stream read error",
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // Removing the log leaves ExpectErrorLog seeing only this case's lines.
    std::filesystem::remove(dir_.path() / "mishap32.log");
    const TArrayOfConst params = c.params();
    TArrayOfConst results;
    try {
      CardCommandDispatcher(params, results, options_);
      // Fails when no exception came but the case expects one.
      EXPECT_FALSE(c.error.has_value()) << "no exception";
    } catch (const cardsrv::Exception& e) {
      // An exception in a case that expects none fails here, since c.error is then empty.
      EXPECT_EQ(std::optional<std::string>(e.what()), c.error);
    }
    EXPECT_EQ(results.Length(), 0u);
    ExpectErrorLog(c.error_log);
  }
  // No case, the unknown commands included, reaches the activity log.
  EXPECT_TRUE(activity_.Lines().empty());
}

// Appends to the activity log only once the same text is already in the error log.
class OrderCheckingLog : public IActivityLog {
 public:
  explicit OrderCheckingLog(std::filesystem::path error_log) : error_log_(std::move(error_log)) {}

  void AddLogLine(std::string_view line) override {
    // Records, at the moment of each activity-log call, whether the error log file already ends
    // with the same line and a newline.
    in_error_log_first.push_back(testing::ReadFile(error_log_).ends_with(std::string(line) + "\n"));
  }

  std::vector<bool> in_error_log_first;

 private:
  std::filesystem::path error_log_;
};

TEST_F(DispatcherTest, ErrorLogIsWrittenBeforeTheActivityLog) {
  OrderCheckingLog order(dir_.path() / "mishap32.log");
  // The fixture's missing image path, with the order-checking log in place of the in-memory one.
  const DispatcherOptions options{options_.image_path, &order};
  for (const std::string request : {"\x02", "\x3D"}) {
    TArrayOfConst results;
    CardCommandDispatcher(Params({request, ""}), results, options);
  }
  // One entry per command; both true means each Cmd line was already in mishap32.log when the
  // activity log was called.
  EXPECT_EQ(order.in_error_log_first, (std::vector<bool>{true, true}));
}

TEST_F(DispatcherTest, IsARemoteOperationUsingTheFixedImagePath) {
  // With a file at the fixed path, the 0x1A reply would not be the 5 zero bytes expected for a
  // missing image.
  if (std::filesystem::exists(kCardImagePath)) {
    GTEST_SKIP() << kCardImagePath << " exists on this machine";
  }
  // Compiles only while the dispatcher's signature matches RemoteOperation.
  const RemoteOperation operation = &CardCommandDispatcher;
  TArrayOfConst results;
  operation(Params({"\x1A", ""}), results, DispatcherOptions{kCardImagePath, &activity_});
  ASSERT_EQ(results.Length(), 1u);
  EXPECT_EQ(ValueAsString(results[0]), std::string(5, '\0'));
  EXPECT_EQ(activity_.Lines(), std::vector<std::string>{"Cmd [CQGetImage]: 26"});
}

}  // namespace
}  // namespace cardsrv::cards
