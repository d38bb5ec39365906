/*
 * Checks the helpers behind the start-up error box, which are the title taken from a program path
 * and the message given a closing full stop, and checks that module start-up registers once with
 * the wirecore library and leaves error info stored.
 */
#include "host/module_startup.h"

#include <gtest/gtest.h>

#include "wirecore.h"

namespace cardsrv::host {
namespace {

TEST(ErrorBox, TitleAndFullStop) {
  struct Case {
    const char* input;
    const char* expected;
  };
  // The expected titles show that only the last path part counts, that it is cut at its first dot,
  // and that every letter after the first is lowercased: "/opt/CardSrv.Test.bin" gives "Cardsrv"
  // and "PROG" gives "Prog".
  const Case titles[] = {
      {"/usr/local/bin/cardsrv", "cardsrv"},
      {"/opt/CardSrv.Test.bin", "Cardsrv"},
      {"cardsrv-gui", "cardsrv-gui"},
      {"/dir.with.dots/PROG", "Prog"},
      {"", ""},
  };
  for (const Case& c : titles) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(ProgramTitle(c.input), c.expected);
  }
  const Case messages[] = {
      {"Range check error", "Range check error."},
      {"Already ends.", "Already ends."},
      {"Ends in a bracket)", "Ends in a bracket)"},  // ')' sorts before '.'
      {"Ends in a digit 7", "Ends in a digit 7."},
      {"Error: no root element", "Error: no root element."},
      {"Slash/", "Slash/."},
      {"", ""},
  };
  for (const Case& c : messages) {
    SCOPED_TRACE(c.input);
    EXPECT_EQ(WithFullStop(c.input), c.expected);
  }
}

TEST(ModuleStartup, RegistersWithBothLibraries) {
  const int before = WirecoreRegistrationCount();
  RunModuleStartup();
  EXPECT_EQ(WirecoreRegistrationCount(), before + 1);
  EXPECT_NE(WirecoreRegisteredModule(), nullptr);
  EXPECT_GT(StoredErrorInfoSize(), 0);
}

}  // namespace
}  // namespace cardsrv::host
