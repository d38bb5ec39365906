// The programs outside the build tree: the Debian package built by CPack and unpacked into a
// temporary root, and the build tree's programs and libraries copied elsewhere. Either copy
// must find its own libraries (run paths relative to the program) and answer calls.
#include <gtest/gtest.h>

#include <fstream>

#include "support/process.h"
#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

namespace fs = std::filesystem;

// Runs a tool to its end; its exit code, with its output appended to `output`.
int RunTool(const std::vector<std::string>& argv, const fs::path& cwd, std::string& output) {
  ChildProcess tool(argv, cwd);
  const std::optional<int> code = tool.WaitExit(milliseconds(240000));
  output += tool.Stdout() + tool.Stderr();
  return code.value_or(-1);
}

// The paths of the shared objects the process has mapped whose file name starts with `name`.
std::vector<std::string> MappedLibraries(pid_t pid, std::string_view name) {
  std::ifstream maps("/proc/" + std::to_string(pid) + "/maps");
  std::vector<std::string> paths;
  std::string line;
  while (std::getline(maps, line)) {
    const std::size_t slash = line.find('/');
    if (slash == std::string::npos) {
      continue;
    }
    const std::string path = line.substr(slash);
    if (fs::path(path).filename().string().starts_with(name) &&
        std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(path);
    }
  }
  return paths;
}

class OutsideTheBuildTree : public ::testing::Test {
 protected:
  // Starts `program` on a free port in a working folder of its own, checks that both of its
  // libraries were loaded from below `root`, answers a protocol call, and ends with SIGTERM.
  void ServeFrom(const fs::path& program, const fs::path& root) {
    const fs::path work = dir_.path() / "work";
    fs::create_directories(work);
    const StartedServer started = StartServerProcess(program.string(), work);
    ChildProcess* server = started.process.get();
    const int port = started.port;
    ASSERT_TRUE(started.ready) << server->Stdout() << server->Stderr();

    for (const std::string_view library : {"libwirecore.so", "libmishap32.so"}) {
      const std::vector<std::string> mapped = MappedLibraries(server->pid(), library);
      ASSERT_EQ(mapped.size(), 1u) << library;
      EXPECT_TRUE(mapped[0].starts_with(root.string())) << mapped[0];
    }
    const ExampleCall call = Example("getmaxprotocol");
    const std::optional<std::string> reply = Exchange(port, call.request);
    ASSERT_TRUE(reply);
    EXPECT_TRUE(IsCompleteReply(*reply, call.reply_body)) << *reply;

    server->Signal(SIGTERM);
    EXPECT_EQ(server->WaitExit(), 0) << server->Stderr();
  }

  TempDir dir_;
};

TEST_F(OutsideTheBuildTree, UnpackedDebianPackageHoldsItsFilesAndServes) {
  std::string log;
  const fs::path out = dir_.path() / "out";
  ASSERT_EQ(RunTool({CARDSRV_CPACK, "-G", "DEB", "-B", out.string(), "--config",
                     CARDSRV_BUILD_DIR "/CPackConfig.cmake"},
                    dir_.path(), log),
            0)
      << log;
  fs::path package;
  for (const fs::directory_entry& entry : fs::directory_iterator(out)) {
    if (entry.path().extension() == ".deb") {
      package = entry.path();
    }
  }
  ASSERT_FALSE(package.empty()) << log;
  EXPECT_TRUE(package.filename().string().starts_with("cardsrv_")) << package;

  const fs::path root = dir_.path() / "root";
  const fs::path control = dir_.path() / "control";
  ASSERT_EQ(RunTool({"/usr/bin/dpkg", "-x", package.string(), root.string()}, dir_.path(), log), 0)
      << log;
  ASSERT_EQ(RunTool({"/usr/bin/dpkg", "-e", package.string(), control.string()}, dir_.path(), log),
            0)
      << log;

  // The configuration file is a conffile on port 8183; the units run the console program with
  // it (or, for an instance, with its own file) in the state folder.
  EXPECT_EQ(ReadFile(control / "conffiles"), "/etc/cardsrv/server.xml\n");
  EXPECT_NE(ReadFile(root / "etc/cardsrv/server.xml").find("<httpPort>8183</httpPort>"),
            std::string::npos);
  const std::string unit = ReadFile(root / "lib/systemd/system/cardsrv.service");
  const std::string instance = ReadFile(root / "lib/systemd/system/cardsrv@.service");
  for (const std::string_view line :
       {"ExecStart=/usr/bin/cardsrv confFileName=/etc/cardsrv/server.xml\n",
        "WorkingDirectory=/var/lib/cardsrv\n", "StateDirectory=cardsrv\n", "Restart=on-failure\n",
        "KillSignal=SIGTERM\n"}) {
    EXPECT_NE(unit.find(line), std::string::npos) << line;
  }
  EXPECT_NE(instance.find("ExecStart=/usr/bin/cardsrv confFileName=/etc/cardsrv/%i.xml\n"),
            std::string::npos)
      << instance;
  for (const char* file : {"usr/bin/cardsrv", "usr/bin/cardctl", "usr/lib/cardsrv/libmishap32.so",
                           "usr/lib/cardsrv/libwirecore.so", "usr/share/man/man1/cardsrv.1.gz",
                           "usr/share/man/man1/cardctl.1.gz", "usr/share/doc/cardsrv/copyright"}) {
    EXPECT_TRUE(fs::is_regular_file(root / file)) << file;
  }

  ServeFrom(root / "usr/bin/cardsrv", root);
}

TEST_F(OutsideTheBuildTree, CopiedBuildTreeServes) {
  const fs::path build(CARDSRV_BUILD_DIR);
  const fs::path moved = dir_.path() / "moved";
  fs::create_directories(moved / "bin");
  fs::create_directories(moved / "lib");
  fs::copy_file(CARDSRV_BINARY, moved / "bin/cardsrv");
  for (const char* library : {"libmishap32.so", "libwirecore.so"}) {
    fs::copy_file(build / "lib" / library, moved / "lib" / library);
  }
  ServeFrom(moved / "bin/cardsrv", moved);
}

}  // namespace
}  // namespace cardsrv::testing
