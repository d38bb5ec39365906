// cardsrv: the card server with the console window. Log lines go to standard output, the
// error box to standard error; SIGINT or SIGTERM closes the window and ends the program with
// exit code 0.
#include <csignal>

#include "host/command_line.h"
#include "host/console_window.h"
#include "host/main_form.h"
#include "host/open_files.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  cardsrv::host::RaiseOpenFileLimit();
  // Created first, before any thread, so that every thread inherits its signal mask.
  cardsrv::host::ConsoleWindow window;
  return cardsrv::host::RunProgram(window, cardsrv::host::CommandLine::FromMain(argc, argv));
}
