#include "host/main_form.h"

#include <string>
#include <utility>

#include "base/error.h"
#include "host/config.h"
#include "host/module_startup.h"
#include "rpc/rpc.h"

namespace cardsrv::host {
namespace {

constexpr char kSeparator = '=';
constexpr std::string_view kSwitchChars = "-/";
constexpr std::int32_t kMaxPort = 65535;

// Runs `step`, showing a failure in the error box.
void ShowingErrors(IMainWindow& window, const CommandLine& command_line,
                   const std::function<void()>& step) {
  try {
    step();
  } catch (const std::exception& e) {
    window.RunOnWindowThread([&] {
      window.ShowErrorBox(ProgramTitle(command_line.Argument(0)), WithFullStop(e.what()));
    });
  }
}

}  // namespace

TfmMain::TfmMain(IMainWindow& window, CommandLine command_line)
    : window_(window), command_line_(std::move(command_line)) {}

TfmMain::~TfmMain() = default;

void TfmMain::FormCreate() {
  HttpServer = std::make_unique<http::THttpServer>();
  HttpServer->SetOnCommandGet(
      [this](http::THttpRequestInfo& request, http::THttpResponseInfo& reply) {
        HTTPServerCommandGet(request, reply);
      });
  std::int32_t port = DefaultHttpPort;
  const std::string conf_file_name =
      command_line_.FindArgumentValue("confFileName", kSeparator, kSwitchChars, true);
  AddLogLine(conf_file_name);
  ReadHttpPort(conf_file_name, port, *this);
  AddLogLine("Set up");

  const std::int32_t parent_id = TextToIntDefault(
      command_line_.FindArgumentValue("parentID", kSeparator, kSwitchChars, true), 0);
  if (parent_id < 0) {
    throw Exception("Range check error");
  }
  Watchdog = NewSuicideOrphan()->WatchParent(static_cast<std::uint32_t>(parent_id));

  if (port > kMaxPort) {
    throw Exception("Range check error");
  }
  HttpServer->SetDefaultPort(static_cast<std::uint16_t>(port));
  HttpServer->SetActive(true);

  AddLogLine("Params: " + command_line_.JoinedArguments());
  AddLogLine("Configuration file: " + conf_file_name);
  AddLogLine("Port: " + std::to_string(port));
}

void TfmMain::FormDestroy() {
  HttpServer.reset();
}

void TfmMain::HTTPServerCommandGet(http::THttpRequestInfo& request,
                                   http::THttpResponseInfo& reply) {
  std::optional<std::string> body = rpc::HandleRpcRequest(
      request.BodyStream, request.CombinedParams, request.DocumentPath, *this);
  if (body) {
    reply.ReplyStream = std::move(*body);
  }
}

void TfmMain::AddLogLine(std::string_view line) {
  window_.AppendLine(line);
}

int RunProgram(IMainWindow& window, const CommandLine& command_line) {
  ShowingErrors(window, command_line, [] { RunModuleStartup(); });
  TfmMain form(window, command_line);
  ShowingErrors(window, command_line, [&] { form.FormCreate(); });
  window.RunMessageLoop();
  // Connection threads may be waiting for the window while the server waits for them, so the
  // window keeps carrying out the tasks handed to it until the server is gone.
  ShowingErrors(window, command_line, [&] { window.RunWhileServing([&] { form.FormDestroy(); }); });
  form.ReleaseWatchdog();
  return 0;
}

}  // namespace cardsrv::host
