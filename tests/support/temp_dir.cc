/*
 * TempDir creates a unique directory with mkdtemp and removes it recursively on destruction.
 * ScopedCurrentPath switches the working directory and restores the previous one on destruction.
 * Both destructors ignore errors rather than throw.
 */
#include "support/temp_dir.h"

#include <stdlib.h>

#include <stdexcept>
#include <string>
#include <system_error>

namespace cardsrv::testing {

TempDir::TempDir() {
  std::string pattern = (std::filesystem::temp_directory_path() / "cardsrv-test.XXXXXX").string();
  // mkdtemp replaces the XXXXXX in the buffer itself, so pattern then holds the created path.
  if (::mkdtemp(pattern.data()) == nullptr) {
    throw std::runtime_error("mkdtemp failed");
  }
  path_ = pattern;
}

TempDir::~TempDir() {
  std::error_code ignored;
  std::filesystem::remove_all(path_, ignored);
}

ScopedCurrentPath::ScopedCurrentPath(const std::filesystem::path& path)
    : previous_(std::filesystem::current_path()) {
  std::filesystem::current_path(path);
}

ScopedCurrentPath::~ScopedCurrentPath() {
  std::error_code ignored;
  std::filesystem::current_path(previous_, ignored);
}

}  // namespace cardsrv::testing
