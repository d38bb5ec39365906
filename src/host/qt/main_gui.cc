// cardsrv-gui: the card server in a Qt 6 window. SIGINT or SIGTERM closes it with exit code 0
// in every state, the start-up error box included.
#include <pthread.h>

#include <QApplication>
#include <csignal>

#include "host/command_line.h"
#include "host/main_form.h"
#include "host/open_files.h"
#include "host/qt/qt_window.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // Blocked until the window can handle them; every thread Qt starts inherits the block, so
  // they reach the window thread.
  sigset_t close_signals;
  sigemptyset(&close_signals);
  sigaddset(&close_signals, SIGINT);
  sigaddset(&close_signals, SIGTERM);
  ::pthread_sigmask(SIG_BLOCK, &close_signals, nullptr);
  cardsrv::host::RaiseOpenFileLimit();
  const cardsrv::host::CommandLine command_line = cardsrv::host::CommandLine::FromMain(argc, argv);
  // Qt sees the program name only: every argument belongs to the program, and none is taken
  // or acted on as a Qt option (the platform comes from QT_QPA_PLATFORM).
  int qt_argc = 1;
  char* qt_argv[] = {argv[0], nullptr};
  QApplication application(qt_argc, qt_argv);
  cardsrv::host::QtMainWindow window;
  window.CloseOnSignals();
  return cardsrv::host::RunProgram(window, command_line);
}
