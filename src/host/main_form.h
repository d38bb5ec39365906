// The main window's logic: start-up (FormCreate), the request handler that turns HTTP
// requests into RPC calls (HTTPServerCommandGet), and shutdown (FormDestroy). It is the
// activity-log sink while it lives: lines are handed to the window's log without waiting.
#pragma once

#include <memory>
#include <string_view>

#include "base/activity_log.h"
#include "console/console.h"
#include "host/command_line.h"
#include "host/main_window.h"
#include "host/suicide_orphan.h"
#include "http/http.h"

namespace cardsrv::host {

class TfmMain : public IActivityLog {
 public:
  TfmMain(IMainWindow& window, CommandLine command_line);
  ~TfmMain() override;
  TfmMain(const TfmMain&) = delete;
  TfmMain& operator=(const TfmMain&) = delete;
  TfmMain(TfmMain&&) = delete;
  TfmMain& operator=(TfmMain&&) = delete;

  // The start-up sequence: creates the server, reads the command line and the configuration
  // file, starts the watchdog, activates the server and logs the settings. Throws at the
  // failing step; what ran before it stays in effect.
  void FormCreate();

  // Destroys the server: listeners stop, connections close, connection threads end.
  void FormDestroy();

  // Releases the watchdog, stopping its thread.
  void ReleaseWatchdog() { Watchdog.reset(); }

  // The request handler of the server: RPC calls get the response document as body; other
  // requests are left to the engine's default reply.
  void HTTPServerCommandGet(http::THttpRequestInfo& request, http::THttpResponseInfo& reply);

  // Hands the line to the window's log and returns at once.
  void AddLogLine(std::string_view line) override;

 private:
  // The window's given fields keep the window's names (Watchdog, HttpServer); the rest follow
  // the repository's own convention.
  IMainWindow& window_;
  CommandLine command_line_;
  std::shared_ptr<ISuicideOrphan> Watchdog;
  std::unique_ptr<http::THttpServer> HttpServer;
  // The integrator's console when the configuration turns it on; it outlives the card port's
  // server, whose handler records every call in it.
  std::unique_ptr<console::Console> console_;
};

// The program body around a window: module start-up failures are shown, the main window is
// created (FormCreate), the message loop runs, then the server is destroyed while the window
// keeps serving appends, then the watchdog is released. Failures of FormCreate and FormDestroy
// are shown in the error box. Returns the exit code, 0.
int RunProgram(IMainWindow& window, const CommandLine& command_line);

}  // namespace cardsrv::host
