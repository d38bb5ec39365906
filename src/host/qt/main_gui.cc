// cardsrv-gui: the card server in a Qt 6 window.
#include <QApplication>
#include <csignal>

#include "host/command_line.h"
#include "host/main_form.h"
#include "host/qt/qt_window.h"

int main(int argc, char** argv) {
  std::signal(SIGPIPE, SIG_IGN);
  // QApplication takes its own options (such as -platform) out of argv first.
  QApplication application(argc, argv);
  const cardsrv::host::CommandLine command_line = cardsrv::host::CommandLine::FromMain(argc, argv);
  cardsrv::host::QtMainWindow window;
  window.CloseOnSignals();
  return cardsrv::host::RunProgram(window, command_line);
}
