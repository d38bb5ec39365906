// The error-log library keeps every line whole when many threads write at once, keeps its file
// open, and follows the file name when the file is rotated away.
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "mishap32.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace {

// Runs the test in a fresh temporary directory, since the log lands in the current one.
class InTemporaryDirectory : public ::testing::Test {
 protected:
  static std::vector<std::string> LogLines(const std::string& name = "mishap32.log") {
    return cardsrv::testing::ReadLines(name);
  }

 private:
  cardsrv::testing::TempDir directory_;
  cardsrv::testing::ScopedCurrentPath inside_{directory_.path()};
};

TEST_F(InTemporaryDirectory, LinesAreAppendedExactly) {
  OutStringToLog(0, "Cmd [CQOneCard]: 5");
  OutStringToLog(0, "");
  OutStringToLog(0, nullptr);
  OutStringToLog(0, "Unknown command: 7");
  EXPECT_EQ(LogLines(),
            (std::vector<std::string>{"Cmd [CQOneCard]: 5", "", "", "Unknown command: 7"}));
}

TEST_F(InTemporaryDirectory, RegistrationsReturn) {
  IgnoreError(18);
  for (const int code : {110, 141, 154, 330, 331, 334, 335, 336, 339, 3811, 3812, -1, 1 << 30}) {
    ExceptError(code);
  }
  EXPECT_GT(GetErrorInfoSize(), 0);
}

TEST_F(InTemporaryDirectory, ManyThreadsKeepEveryLineWhole) {
  constexpr int kThreads = 8;
  constexpr int kLinesEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t] {
      // Long enough that a split write would show as a torn line.
      const std::string body(200, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        OutStringToLog(0, (std::to_string(t) + ":" + std::to_string(i) + ":" + body).c_str());
      }
    });
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  const std::vector<std::string> lines = LogLines();
  ASSERT_EQ(lines.size(), static_cast<std::size_t>(kThreads * kLinesEach));
  std::vector<int> next(kThreads, 0);
  for (const std::string& line : lines) {
    const int t = line[0] - '0';
    ASSERT_TRUE(t >= 0 && t < kThreads) << line;
    const std::string expected = std::to_string(t) + ":" + std::to_string(next[t]++) + ":" +
                                 std::string(200, static_cast<char>('a' + t));
    ASSERT_EQ(line, expected) << "each thread's lines arrive whole and in its own order";
  }
}

// How many of the process's descriptors lead to a file named `name` (deleted or not).
int DescriptorsOpenOn(const std::string& name) {
  int count = 0;
  for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
    std::error_code error;
    const std::string target = std::filesystem::read_symlink(entry.path(), error).string();
    if (!error && target.find("/" + name) != std::string::npos) {
      ++count;
    }
  }
  return count;
}

TEST_F(InTemporaryDirectory, FileStaysOpenAndFollowsRotation) {
  OutStringToLog(0, "one");
  OutStringToLog(0, "two");
  EXPECT_EQ(DescriptorsOpenOn("mishap32.log"), 1) << "the file is kept open, once";

  // Moved away: the next line starts a new file under the name; the moved one keeps its lines.
  std::filesystem::rename("mishap32.log", "mishap32.log.1");
  OutStringToLog(0, "three");
  EXPECT_EQ(LogLines("mishap32.log.1"), (std::vector<std::string>{"one", "two"}));
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"three"}));

  // Deleted: a new file again.
  std::filesystem::remove("mishap32.log");
  OutStringToLog(0, "four");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"four"}));

  // Replaced by another file of the same name: lines go to the file the name leads to.
  std::filesystem::rename("mishap32.log", "mishap32.log.2");
  { std::ofstream("mishap32.log") << "written by someone else\n"; }
  OutStringToLog(0, "five");
  EXPECT_EQ(LogLines(), (std::vector<std::string>{"written by someone else", "five"}));
  EXPECT_EQ(LogLines("mishap32.log.2"), (std::vector<std::string>{"four"}));

  // Another current directory: the file there.
  std::filesystem::create_directory("elsewhere");
  std::filesystem::current_path("elsewhere");
  OutStringToLog(0, "six");
  std::filesystem::current_path("..");
  EXPECT_EQ(LogLines("elsewhere/mishap32.log"), (std::vector<std::string>{"six"}));
  EXPECT_EQ(DescriptorsOpenOn("mishap32.log"), 1) << "old files are closed";
}

TEST_F(InTemporaryDirectory, RotationWhileManyThreadsWriteLosesAndTearsNoLine) {
  constexpr int kThreads = 4;
  constexpr int kLinesEach = 5000;
  std::atomic<int> running = kThreads;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &running] {
      const std::string body(100, static_cast<char>('a' + t));
      for (int i = 0; i < kLinesEach; ++i) {
        OutStringToLog(0, (std::to_string(t) + ":" + std::to_string(i) + ":" + body).c_str());
      }
      --running;
    });
  }
  // Rotate as fast as the file reappears, until the writers are done.
  std::vector<std::string> files;
  while (running > 0) {
    std::error_code error;
    const std::string moved = "mishap32.log." + std::to_string(files.size());
    std::filesystem::rename("mishap32.log", moved, error);
    if (!error) {
      files.push_back(moved);
    }
    std::this_thread::yield();
  }
  for (std::thread& thread : threads) {
    thread.join();
  }
  files.push_back("mishap32.log");

  int total = 0;
  for (const std::string& file : files) {
    std::map<int, int> last;  // per thread, its last line number in this file
    for (const std::string& line : LogLines(file)) {
      const int t = line[0] - '0';
      ASSERT_TRUE(t >= 0 && t < kThreads) << line;
      const std::size_t colon = line.find(':', 2);
      ASSERT_NE(colon, std::string::npos) << line;
      const int i = std::stoi(line.substr(2, colon - 2));
      ASSERT_EQ(line.substr(colon + 1), std::string(100, static_cast<char>('a' + t))) << line;
      const auto previous = last.find(t);
      ASSERT_TRUE(previous == last.end() || previous->second < i) << file << ": " << line;
      last[t] = i;
      ++total;
    }
  }
  EXPECT_EQ(total, kThreads * kLinesEach);
  EXPECT_GE(files.size(), 2u) << "the test rotated at least once";
}

}  // namespace
