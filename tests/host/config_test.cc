/*
 * Exercises ReadHttpPort against configuration files written to a temporary directory: the port
 * taken from the root's children, the optional console settings beside it, missing paths,
 * malformed or unreadable files, and paths that are not regular files. Each case checks the port
 * left in the caller's variable, which starts at DefaultHttpPort, and the lines written to an
 * in-memory activity log.
 */
#include "host/config.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "base/activity_log.h"
#include "base/error.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cardsrv::host {
namespace {

class ReadHttpPortTest : public ::testing::Test {
 protected:
  // Each call overwrites the same server.xml in the fixture's directory, so all cases in one test
  // share a single path.
  std::string Write(const std::string& content) {
    const std::string path = (directory_.path() / "server.xml").string();
    testing::WriteFile(path, content);
    return path;
  }

  // Reads the port from `path`; returns the port and the lines logged.
  std::pair<std::int32_t, std::vector<std::string>> Read(const std::string& path) {
    MemoryActivityLog log;
    std::int32_t port = DefaultHttpPort;
    ReadHttpPort(path, port, log);
    return {port, log.Lines()};
  }

  testing::TempDir directory_;
};

TEST_F(ReadHttpPortTest, PortFromTheFile) {
  struct Case {
    std::string content;
    std::int32_t port;
  };
  // Only direct children of the root count, named httpPort or HttpPort; the first occurrence wins
  // and CDATA reads as text. Values follow TextToIntDefault, so hex works while a tab or trailing
  // CR LF fails; zero, negatives and failures keep the default, while 65536 is accepted.
  const Case cases[] = {
      {"<conf><httpPort>8080</httpPort></conf>", 8080},
      {"<?xml version=\"1.0\"?>\r\n<any name=\"x\"><other/><httpPort>9000</httpPort></any>", 9000},
      {"<conf><HttpPort>8080</HttpPort></conf>", 8080},
      {"<conf><HTTPPORT>8080</HTTPPORT></conf>", DefaultHttpPort},
      {"<conf httpPort=\"1\"><HttpPort>8080</HttpPort></conf>", DefaultHttpPort},
      {"<conf><httpPort>0x1F90</httpPort></conf>", 8080},
      {"<conf><httpPort>-1</httpPort></conf>", DefaultHttpPort},
      {"<conf><httpPort>0</httpPort></conf>", DefaultHttpPort},
      {"<conf><httpPort>   8080</httpPort></conf>", 8080},
      {"<conf><httpPort>\t8080</httpPort></conf>", DefaultHttpPort},
      {"<conf><httpPort>8080\r\n</httpPort></conf>", DefaultHttpPort},
      {"<conf><httpPort>8080</httpPort><httpPort>9090</httpPort></conf>", 8080},
      {"<conf><inner><httpPort>8080</httpPort></inner></conf>", DefaultHttpPort},
      {"<conf/>", DefaultHttpPort},
      {"<conf><httpPort/></conf>", DefaultHttpPort},
      {"<conf><httpPort>65535</httpPort></conf>", 65535},
      {"<conf><httpPort>65536</httpPort></conf>", 65536},
      {"<conf><httpPort><![CDATA[7000]]></httpPort></conf>", 7000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const auto [port, lines] = Read(Write(c.content));
    EXPECT_EQ(port, c.port);
    // A readable file logs exactly one line, whatever happens to the port.
    EXPECT_EQ(lines, std::vector<std::string>{"File exists"});
  }
}

TEST_F(ReadHttpPortTest, ConsoleSettingsBesideThePort) {
  struct Case {
    std::string elements;  // inside the root, beside <httpPort>8080</httpPort>
    std::int32_t admin_port;
    std::string address;
    std::int32_t journal_size;
  };
  const Case cases[] = {
      {"", 0, "127.0.0.1", 1000},
      {"<adminPort/>", 0, "127.0.0.1", 1000},
      {"<adminPort>0</adminPort>", 0, "127.0.0.1", 1000},
      {"<adminPort>-5</adminPort>", 0, "127.0.0.1", 1000},
      {"<adminPort>port</adminPort>", 0, "127.0.0.1", 1000},
      {"<adminPort>9001</adminPort>", 9001, "127.0.0.1", 1000},
      {"<AdminPort>0x2329</AdminPort>", 9001, "127.0.0.1", 1000},
      {"<adminPort>   9001</adminPort>", 9001, "127.0.0.1", 1000},
      {"<adminPort>9001 </adminPort>", 0, "127.0.0.1", 1000},
      {"<adminPort>65536</adminPort>", 65536, "127.0.0.1", 1000},
      {"<inner><adminPort>9001</adminPort></inner>", 0, "127.0.0.1", 1000},
      {"<adminAddress> 0.0.0.0\n</adminAddress>", 0, "0.0.0.0", 1000},
      {"<adminAddress></adminAddress>", 0, "127.0.0.1", 1000},
      {"<adminAddress>::1</adminAddress>", 0, "::1", 1000},
      {"<journalSize>5</journalSize>", 0, "127.0.0.1", 5},
      {"<journalSize>0</journalSize>", 0, "127.0.0.1", 1000},
      {"<journalSize>-3</journalSize>", 0, "127.0.0.1", 1000},
      {"<journalSize>many</journalSize>", 0, "127.0.0.1", 1000},
      {"<journalSize>100000</journalSize>", 0, "127.0.0.1", 100000},
      {"<journalSize>100001</journalSize>", 0, "127.0.0.1", 100000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.elements);
    MemoryActivityLog log;
    std::int32_t port = DefaultHttpPort;
    AdminConfig admin;
    ReadHttpPort(Write("<conf><httpPort>8080</httpPort>" + c.elements + "</conf>"), port, log,
                 &admin);
    EXPECT_EQ(port, 8080);
    EXPECT_EQ(admin.port, c.admin_port);
    EXPECT_EQ(admin.address, c.address);
    EXPECT_EQ(admin.journal_size, c.journal_size);
  }
}

TEST_F(ReadHttpPortTest, NotFound) {
  // An empty path, a missing file and a directory are all treated as absent: the default stays,
  // one line is logged and nothing is thrown.
  for (const std::string& path :
       {std::string(), (directory_.path() / "missing.xml").string(), directory_.path().string()}) {
    SCOPED_TRACE(path);
    const auto [port, lines] = Read(path);
    EXPECT_EQ(port, DefaultHttpPort);
    EXPECT_EQ(lines, std::vector<std::string>{"File not found"});
  }
}

TEST_F(ReadHttpPortTest, UnreadableOrMalformedFilesRaise) {
  struct Case {
    std::string content;
    std::string message;
  };
  // Parse failures surface as exceptions carrying the parser's message; text with no element
  // reports the missing root, and a wrong closing tag names the element that was expected to
  // close.
  const Case cases[] = {
      {"", "Error: no root element"},
      {"just text", "Error: no root element"},
      {"<conf><httpPort>1</conf>", "\"httpPort\" expected"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.content);
    const std::string path = Write(c.content);
    try {
      Read(path);
      ADD_FAILURE() << "no error";
    } catch (const std::exception& e) {
      EXPECT_EQ(e.what(), c.message);
    }
  }
  if (::geteuid() != 0) {  // root reads every file whatever its mode
    const std::string path = Write("<conf/>");
    ::chmod(path.c_str(), 0);
    EXPECT_THROW(Read(path), Exception);
  }
}

// A FIFO as the configuration file blocked start-up until a writer came, for ever if none
// did. Files that are not regular are refused without being opened, and nothing waits.
TEST_F(ReadHttpPortTest, FilesThatAreNotRegularAreRefusedAtOnce) {
  const std::string fifo = (directory_.path() / "fifo.xml").string();
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  const std::string socket_path = (directory_.path() / "socket.xml").string();
  const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(listener, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  // Copying at most sizeof minus one bytes leaves the last byte of the zeroed struct as the
  // terminator.
  socket_path.copy(address.sun_path, sizeof address.sun_path - 1);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
  // /dev/null is a character device, so it is refused alongside the FIFO and the socket.
  for (const std::string& path : {fifo, socket_path, std::string("/dev/null")}) {
    SCOPED_TRACE(path);
    MemoryActivityLog log;
    std::int32_t port = DefaultHttpPort;
    try {
      ReadHttpPort(path, port, log);
      ADD_FAILURE() << "no error";
    } catch (const Exception& e) {
      EXPECT_EQ(e.what(), "Cannot open file \"" + path + "\". Invalid argument");
    }
    // The existence check runs before the refusal, so the log still says the file exists.
    EXPECT_EQ(log.Lines(), std::vector<std::string>{"File exists"});
  }
  ::close(listener);
}

}  // namespace
}  // namespace cardsrv::host
