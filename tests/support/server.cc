/*
 * Starts the server binary on a freshly chosen port with up to three attempts, writing a new
 * configuration file for that port each time. Each attempt waits until the program prints its port
 * on stdout or writes anything to stderr.
 */
#include "support/server.h"

#include "support/files.h"
#include "support/raw_client.h"

namespace cardsrv::testing {

StartedServer StartServerProcess(const std::string& binary, const std::filesystem::path& dir,
                                 const ServerOptions& options) {
  StartedServer server;
  // Another attempt follows only when stderr contains "Could not bind"; after three such failures
  // the last attempt is returned, not ready.
  for (int attempt = 0; attempt < 3; ++attempt) {
    server.port = FreePort();
    const std::filesystem::path conf =
        WriteConfig(dir, std::to_string(server.port), "server.xml",
                    options.extra_config ? options.extra_config(server.port) : std::string());
    std::vector<std::string> args = {binary, "confFileName=" + conf.string()};
    args.insert(args.end(), options.args.begin(), options.args.end());
    // Each attempt replaces the previous attempt's ChildProcess.
    server.process = std::make_unique<ChildProcess>(args, dir, options.environment,
                                                    options.min_open_files, options.open_files);
    ChildProcess& process = *server.process;
    const bool answered = process.WaitFor([&] {
      return !process.Stderr().empty() || process.Stdout().find("\nPort: ") != std::string::npos;
    });
    // Any stderr output counts as a failed start, even when the port line also appeared.
    server.ready = answered && process.Stderr().empty();
    if (server.ready || process.Stderr().find("Could not bind") == std::string::npos) {
      break;
    }
  }
  return server;
}

}  // namespace cardsrv::testing
