/*
 * Checks how the host's command line is split and read: finding a keyed argument's value, reading
 * arguments by position, building a line from main's arguments, and parsing integers with a
 * fallback. Each test runs a table of inputs through one call and traces the case so a failure
 * names it.
 */
#include "host/command_line.h"

#include <gtest/gtest.h>

#include <climits>
#include <string>
#include <vector>

namespace cardsrv::host {
namespace {

// Builds a line whose program path is /opt/cardsrv and looks up the key with '=' as separator and
// '-' or '/' as switch signs; the cases show that key case is then ignored.
std::string FindConf(std::vector<std::string> args, std::string_view key = "confFileName") {
  const CommandLine line("/opt/cardsrv", std::move(args));
  return line.FindArgumentValue(key, '=', "-/", true);
}

TEST(FindArgumentValue, KeysValuesAndSwitches) {
  struct Case {
    std::vector<std::string> args;
    std::string expected;
    const char* note;
  };
  // One leading switch sign is dropped before comparing, so "--confFileName" keeps a dash and
  // misses; an argument that is only the key returns itself whole.
  const Case cases[] = {
      {{"confFileName=C:\\cfg\\server.xml"}, "C:\\cfg\\server.xml", "plain key"},
      {{"-confFileName=C:\\cfg\\server.xml"}, "C:\\cfg\\server.xml", "minus switch"},
      {{"/confFileName=C:\\cfg\\server.xml"}, "C:\\cfg\\server.xml", "slash switch"},
      {{"CONFFILENAME=C:\\cfg\\server.xml"}, "C:\\cfg\\server.xml", "key case ignored"},
      {{"--confFileName=x"}, "", "two switches keep one in the key"},
      {{" confFileName = /etc/c s.xml "}, "/etc/c s.xml", "key and value trimmed"},
      {{"confFileName=/tmp/my dir/c.xml"}, "/tmp/my dir/c.xml", "value keeps inner space"},
      {{"confFileName"}, "confFileName", "key alone yields the whole argument"},
      {{"confFileName="}, "", "nothing after the separator"},
      {{"confFileName=a=b"}, "a=b", "a further separator stays in the value"},
      {{"confFileName=first", "confFileName=second"}, "first", "first match counts"},
      {{"other=1", "parentID=2"}, "", "absent key"},
      {{}, "", "no arguments"},
      {{"confFileNameX=1"}, "", "longer key does not match"},
      {{"conffilenäme=1"}, "", "only ASCII letters fold"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_EQ(FindConf(c.args), c.expected);
  }
}

TEST(CommandLine, PositionsKeysAndJoin) {
  const CommandLine line("/opt/cardsrv", {"-a=1", "b", ""});
  // Count covers the three arguments after the program path at index 0; indexes 4 or -1 give an
  // empty string, and the empty third argument shows as a trailing comma in the joined form.
  EXPECT_EQ(line.Count(), 3);
  EXPECT_EQ(line.Argument(0), "/opt/cardsrv");
  EXPECT_EQ(line.Argument(4), "");
  EXPECT_EQ(line.Argument(-1), "");
  EXPECT_EQ(line.ArgumentKey(0, '=', "-/", true), "") << "the program path has no key";
  EXPECT_EQ(line.ArgumentKey(1, '=', "-/", true), "a");
  EXPECT_EQ(line.ArgumentValue(2, '=', true), "b");
  EXPECT_EQ(line.ArgumentValue(1, '=', true), "1");
  EXPECT_EQ(line.JoinedArguments(), "-a=1,b,");
  EXPECT_EQ(CommandLine("p", {}).JoinedArguments(), "");
}

TEST(CommandLine, FromMainTakesTheProgramFromTheSystem) {
  const char* argv[] = {"not-the-path", "x=1"};
  const CommandLine line = CommandLine::FromMain(2, argv);
  // argv[0] is set aside: Count is argc minus one and index 0 holds an absolute path the system
  // reports.
  EXPECT_EQ(line.Count(), 1);
  EXPECT_NE(line.Argument(0), "not-the-path");
  EXPECT_EQ(line.Argument(0).front(), '/');
}

TEST(TextToIntDefault, Table) {
  struct Case {
    std::string text;
    std::int32_t expected;
  };
  // Failures return -7. $FFFFFFFF wraps to -1 in 32 bits, so its negation is 1; nine significant
  // hex digits or decimals outside int32 fall back, as does a tab or trailing space.
  const Case cases[] = {
      {"0", 0},
      {"42", 42},
      {"+42", 42},
      {"   42", 42},
      {"0x10", 16},
      {"0X10", 16},
      {"x10", 16},
      {"X1f", 31},
      {"$FFFFFFFF", -1},
      {"-$FFFFFFFF", 1},
      {"$000000001", 1},   // leading zeros are not significant
      {"$100000000", -7},  // nine significant digits
      {"-$1", -1},
      {"0x1F90", 8080},
      {"2147483647", INT32_MAX},
      {"-2147483648", INT32_MIN},
      {"2147483648", -7},
      {"-2147483649", -7},
      {"99999999999999999999", -7},
      {"42abc", -7},
      {"42 ", -7},
      {"\t42", -7},
      {"", -7},
      {"   ", -7},
      {"-", -7},
      {"$", -7},
      {"0x", -7},
      {"+-1", -7},
      {"7.0", -7},
      {"parentID", -7},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("text: '" + c.text + "'");
    EXPECT_EQ(TextToIntDefault(c.text, -7), c.expected);
  }
}

}  // namespace
}  // namespace cardsrv::host
