/*
 * Small file helpers for the tests: whole files are read and written in binary mode, repository
 * files are found below CARDSRV_SOURCE_DIR, and WriteConfig composes the server's XML
 * configuration and writes it through WriteFile.
 */
#include "support/files.h"

#include <fstream>
#include <sstream>

namespace cardsrv::testing {

std::string ReadFile(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::vector<std::string> ReadLines(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::string> lines;
  // In binary mode getline splits only on LF, so the lines of a CR LF file keep their trailing CR.
  for (std::string line; std::getline(in, line);) {
    lines.push_back(line);
  }
  return lines;
}

std::string Bytes(std::initializer_list<int> bytes) {
  std::string out;
  for (const int b : bytes) {
    out.push_back(static_cast<char>(b));
  }
  return out;
}

void WriteFile(const std::filesystem::path& path, std::string_view bytes) {
  std::ofstream(path, std::ios::binary | std::ios::trunc)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::filesystem::path SourcePath(std::string_view relative) {
  return std::filesystem::path(CARDSRV_SOURCE_DIR) / relative;
}

std::string Source(std::string_view relative) {
  return ReadFile(SourcePath(relative));
}

std::filesystem::path WriteConfig(const std::filesystem::path& dir, std::string_view port_text,
                                  std::string_view name, std::string_view more_lines) {
  const std::filesystem::path path = dir / name;
  std::string text = "<?xml version=\"1.0\"?>\r\n<config>\r\n\t<httpPort>";
  // more_lines goes in verbatim between httpPort and </config>, so it must bring its own line
  // ends; a port text of 8080 gives the line <httpPort>8080</httpPort> after a TAB, ended by CR
  // LF.
  text.append(port_text).append("</httpPort>\r\n").append(more_lines).append("</config>\r\n");
  WriteFile(path, text);
  return path;
}

}  // namespace cardsrv::testing
