#include "host/main_form.h"

#include <chrono>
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
  AdminConfig admin;
  const std::string conf_file_name =
      command_line_.FindArgumentValue("confFileName", kSeparator, kSwitchChars, true);
  AddLogLine(conf_file_name);
  ReadHttpPort(conf_file_name, port, *this, &admin);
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
  if (admin.port > kMaxPort) {
    throw Exception("Range check error");
  }
  // The console exists before the card port opens, so the handler sees it from the first call.
  if (admin.port > 0) {
    console::ConsoleSettings settings;
    settings.port = static_cast<std::uint16_t>(admin.port);
    settings.address = admin.address;
    settings.journal_size = static_cast<std::size_t>(admin.journal_size);
    console_ = std::make_unique<console::Console>(
        settings, console::ConsoleSources{[this] { return HttpServer->Statistics(); },
                                          [this] { return window_.LogLinesDropped(); }});
  }
  HttpServer->SetDefaultPort(static_cast<std::uint16_t>(port));
  HttpServer->SetActive(true);
  if (console_) {
    console_->Start();
  }

  AddLogLine("Params: " + command_line_.JoinedArguments());
  AddLogLine("Configuration file: " + conf_file_name);
  AddLogLine("Port: " + std::to_string(port));
  if (console_) {
    AddLogLine("Admin: " + console_->Url());
  }
}

void TfmMain::FormDestroy() {
  // The admin server stops first (it reads the card port's figures); the journal stays until
  // the card port's last connection thread, which may still be recording, has ended.
  if (console_) {
    console_->Stop();
  }
  HttpServer.reset();
  console_.reset();
}

void TfmMain::HTTPServerCommandGet(http::THttpRequestInfo& request,
                                   http::THttpResponseInfo& reply) {
  if (!console_) {
    std::optional<std::string> body = rpc::HandleRpcRequest(
        request.BodyStream, request.CombinedParams, request.DocumentPath, *this);
    if (body) {
      reply.ReplyStream = std::move(*body);
    }
    return;
  }
  // The same call, timed and recorded; a failure is recorded as the 500 the engine makes of
  // it and then passed on unchanged.
  console::CallRecord call;
  call.arrived = std::chrono::system_clock::now();
  const auto start = std::chrono::steady_clock::now();
  rpc::CallSummary summary;
  const auto finish = [&] {
    call.duration = std::chrono::duration_cast<std::chrono::microseconds>(
        std::chrono::steady_clock::now() - start);
    call.peer = request.PeerAddress;
    call.method = request.MethodName;
    call.path = request.DocumentPath;
    call.operation = std::move(summary.operation);
    call.command = summary.command_code;
    call.card = summary.card_number;
    // A form body never reaches the endpoint as a body, but it is what the client sent.
    call.request_body = request.BodyStream ? std::move(*request.BodyStream) : request.FormText;
    console_->Record(std::move(call));
  };
  try {
    std::optional<std::string> body = rpc::HandleRpcRequest(
        request.BodyStream, request.CombinedParams, request.DocumentPath, *this, &summary);
    if (body) {
      reply.ReplyStream = std::move(*body);
      call.reply_body = *reply.ReplyStream;
    }
    call.status = reply.ResponseNo;
  } catch (const std::exception& e) {
    call.status = 500;
    call.error = e.what();
    call.reply_body = e.what();
    finish();
    throw;
  }
  finish();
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
