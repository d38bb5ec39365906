// Helpers shared by the fuzz targets: reporting a broken property, taking an input apart, and
// keeping the error-log library's file out of the way.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <string_view>
#include <system_error>

namespace cardsrv::fuzz {

// A property the target checks does not hold: says which and aborts, which libFuzzer and the
// replay driver both report as a finding.
[[noreturn]] inline void Fail(std::string_view what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property broken: %.*s\n", static_cast<int>(what.size()), what.data());
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size()), detail.data());
  }
  std::abort();
}

inline void Check(bool holds, std::string_view what, std::string_view detail = {}) {
  if (!holds) {
    Fail(what, detail);
  }
}

inline std::string_view AsText(const std::uint8_t* data, std::size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// Takes an input apart from the front: a selector byte, then the rest.
class InputReader {
 public:
  explicit InputReader(std::string_view input) : rest_(input) {}

  // The next byte, or 0 once the input is used up.
  std::uint8_t Byte() {
    if (rest_.empty()) {
      return 0;
    }
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::string_view Rest() const { return rest_; }

 private:
  std::string_view rest_;
};

// A private directory for the life of the process, removed at exit. Its mishap32.log is a link
// to /dev/null, so the millions of lines a fuzzing run writes through the error-log library
// go nowhere.
class ScratchDirectory {
 public:
  static const ScratchDirectory& Get() {
    static const ScratchDirectory directory;
    return directory;
  }

  const std::filesystem::path& path() const { return path_; }
  int fd() const { return fd_; }

  ScratchDirectory(const ScratchDirectory&) = delete;
  ScratchDirectory& operator=(const ScratchDirectory&) = delete;
  ScratchDirectory(ScratchDirectory&&) = delete;
  ScratchDirectory& operator=(ScratchDirectory&&) = delete;

 private:
  ScratchDirectory() {
    std::string pattern = (std::filesystem::temp_directory_path() / "cardsrv-fuzz.XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) {
      Fail("cannot create the scratch directory", pattern);
    }
    path_ = pattern;
    std::error_code error;
    std::filesystem::create_symlink("/dev/null", path_ / "mishap32.log", error);
    if (error) {
      Fail("cannot link mishap32.log to /dev/null", error.message());
    }
    fd_ = ::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd_ < 0) {
      Fail("cannot open the scratch directory", path_.string());
    }
  }
  ~ScratchDirectory() {
    ::close(fd_);
    std::error_code ignored;
    std::filesystem::remove_all(path_, ignored);
  }

  std::filesystem::path path_;
  int fd_ = -1;
};

// Makes the scratch directory the current one for the duration of a call that writes to the
// error-log library, and goes back to the previous one after. libFuzzer writes new corpus
// entries and crash files relative to the current directory, so the change must not outlive
// the call.
class InScratchDirectory {
 public:
  InScratchDirectory() : previous_(::open(".", O_RDONLY | O_DIRECTORY | O_CLOEXEC)) {
    if (previous_ < 0 || ::fchdir(ScratchDirectory::Get().fd()) != 0) {
      Fail("cannot enter the scratch directory");
    }
  }
  ~InScratchDirectory() {
    if (::fchdir(previous_) != 0) {
      Fail("cannot leave the scratch directory");
    }
    ::close(previous_);
  }
  InScratchDirectory(const InScratchDirectory&) = delete;
  InScratchDirectory& operator=(const InScratchDirectory&) = delete;
  InScratchDirectory(InScratchDirectory&&) = delete;
  InScratchDirectory& operator=(InScratchDirectory&&) = delete;

 private:
  int previous_;
};

}  // namespace cardsrv::fuzz
