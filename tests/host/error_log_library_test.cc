// The error-log library keeps every line whole when many threads write at once.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "mishap32.h"

namespace {

// Runs the test in a fresh temporary directory, since the log lands in the current one.
class InTemporaryDirectory : public ::testing::Test {
 protected:
  void SetUp() override {
    previous_ = std::filesystem::current_path();
    std::string pattern = (std::filesystem::temp_directory_path() / "mishap32.XXXXXX").string();
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    directory_ = pattern;
    std::filesystem::current_path(directory_);
  }
  void TearDown() override {
    std::filesystem::current_path(previous_);
    std::filesystem::remove_all(directory_);
  }

  static std::vector<std::string> LogLines() {
    std::ifstream in("mishap32.log", std::ios::binary);
    std::vector<std::string> lines;
    for (std::string line; std::getline(in, line);) {
      lines.push_back(line);
    }
    return lines;
  }

 private:
  std::filesystem::path previous_;
  std::filesystem::path directory_;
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

}  // namespace
