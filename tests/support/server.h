// The real cardsrv started for a test: a configuration file for a free port in the test's
// directory, the program started there, and its start-up awaited.
#pragma once

#include <sys/resource.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"

namespace cardsrv::testing {

struct ServerOptions {
  std::vector<std::string> args;         // after confFileName=...
  std::vector<std::string> environment;  // NAME=value, added to the program's environment
  rlim_t min_open_files = 0;             // as ChildProcess takes them
  std::optional<rlimit> open_files;
  // More elements of the configuration file (whole lines), asked for once the card port is
  // chosen.
  std::function<std::string(int port)> extra_config;
};

struct StartedServer {
  std::unique_ptr<ChildProcess> process;
  int port = 0;
  bool ready = false;  // false: the program did not start serving; its output says why
};

// Starts `binary` in `dir` with the configuration file dir/server.xml for a free port and waits
// until it logs its port or reports an error. A port taken by someone else between choosing it
// and binding it is chosen again.
StartedServer StartServerProcess(const std::string& binary, const std::filesystem::path& dir,
                                 const ServerOptions& options = {});

}  // namespace cardsrv::testing
