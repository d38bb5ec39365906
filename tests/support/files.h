// Files of the tests: bytes given by their values, reading and writing whole files, the
// repository's own data files, and the server's configuration file.
#pragma once

#include <filesystem>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

namespace cardsrv::testing {

// The bytes of `path`; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The bytes given by their values, for data written out byte by byte.
std::string Bytes(std::initializer_list<int> bytes);

// The lines of `path` without their line feeds; none when it cannot be read.
std::vector<std::string> ReadLines(const std::filesystem::path& path);

// Replaces the contents of `path` with `bytes`.
void WriteFile(const std::filesystem::path& path, std::string_view bytes);

// A file of the repository (examples/, tests/data/), by its path below the repository's top.
std::filesystem::path SourcePath(std::string_view relative);
std::string Source(std::string_view relative);

// Writes the configuration file `name` into `dir` with `port_text` as the HTTP port (any text,
// so that a test can give a port that is out of range or not a number); returns its path.
std::filesystem::path WriteConfig(const std::filesystem::path& dir, std::string_view port_text,
                                  std::string_view name = "server.xml",
                                  std::string_view more_lines = {});

}  // namespace cardsrv::testing
