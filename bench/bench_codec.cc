// Runs one of the server's codecs over standard input and writes the result to standard output,
// so that a script can time it against a command-line tool doing the same work.
//
//   bench_codec encode [LINE_LENGTH]   Base64Encode, CR LF after every LINE_LENGTH characters
//   bench_codec decode                 Base64Decode of lines
//   bench_codec pack                   PackBlock of the whole input in one call
//   bench_codec unpack                 UnpackBlock of the whole input in one call
//
// Base64 goes through in slices of whole lines (about 1 MiB), as a stream tool reads its input:
// every slice ends at a line end, so the output is byte for byte that of one call over the
// whole input. The packer has no size limit and resets its dictionary by itself, so the input
// goes to it whole, as the server hands it a block.
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

#include "cards/packer.h"
#include "xml/base64.h"

namespace {

constexpr std::size_t kSlice = 1 << 20;

// Reads until `size` bytes are in or the input ends; returns the count.
std::size_t ReadInto(char* to, std::size_t size) {
  std::size_t got = 0;
  while (got < size) {
    const ssize_t n = ::read(STDIN_FILENO, to + got, size - got);
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      std::perror("bench_codec: read");
      std::exit(2);
    }
    if (n == 0) {
      break;
    }
    got += static_cast<std::size_t>(n);
  }
  return got;
}

std::string ReadAll() {
  std::string all;
  struct stat st {};
  std::size_t chunk = 16 * kSlice;
  if (::fstat(STDIN_FILENO, &st) == 0 && S_ISREG(st.st_mode)) {
    chunk = static_cast<std::size_t>(st.st_size) + 1;
  }
  for (;;) {
    const std::size_t old = all.size();
    all.resize(old + chunk);
    const std::size_t got = ReadInto(all.data() + old, chunk);
    all.resize(old + got);
    if (got < chunk) {
      return all;
    }
  }
}

void WriteAll(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(STDOUT_FILENO, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) {
      continue;
    }
    if (n < 0) {
      std::perror("bench_codec: write");
      std::exit(2);
    }
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
}

void Encode(std::size_t line_length) {
  // Whole lines per slice when lines are on; any multiple of 3 bytes otherwise.
  const std::size_t line_bytes = line_length > 3 ? (line_length & ~std::size_t{3}) / 4 * 3 : 3;
  const std::size_t slice = kSlice / line_bytes * line_bytes;
  const auto in = std::make_unique_for_overwrite<char[]>(slice);
  for (;;) {
    const std::size_t got = ReadInto(in.get(), slice);
    WriteAll(cardsrv::xml::Base64Encode(std::string_view(in.get(), got), line_length));
    if (got < slice) {
      return;
    }
  }
}

void Decode() {
  const auto in = std::make_unique_for_overwrite<char[]>(2 * kSlice);
  std::size_t held = 0;  // bytes after the last line end of the previous slice
  for (;;) {
    if (held > kSlice) {
      throw std::runtime_error("a line longer than 1 MiB");
    }
    const std::size_t got = ReadInto(in.get() + held, kSlice);
    const std::string_view text(in.get(), held + got);
    // Up to the last line end; the rest starts the next slice.
    const std::size_t cut = got < kSlice ? text.size() : text.rfind('\n') + 1;
    WriteAll(cardsrv::xml::Base64Decode(text.substr(0, cut)));
    if (got < kSlice) {
      return;
    }
    held = text.size() - cut;
    std::memmove(in.get(), in.get() + cut, held);
  }
}

int Pack(bool pack) {
  const std::string in = ReadAll();
  std::string out;
  const int status =
      pack ? cardsrv::cards::PackBlock(in, out) : cardsrv::cards::UnpackBlock(in, out);
  WriteAll(out);
  if (status != cardsrv::cards::kPackOk) {
    std::fprintf(stderr, "bench_codec: status %d\n", status);
    return 1;
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string_view mode = argc > 1 ? argv[1] : "";
  try {
    if (mode == "encode") {
      Encode(argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 76);
      return 0;
    }
    if (mode == "decode") {
      Decode();
      return 0;
    }
    if (mode == "pack" || mode == "unpack") {
      return Pack(mode == "pack");
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "bench_codec: %s\n", e.what());
    return 1;
  }
  std::fprintf(stderr, "usage: bench_codec encode [LINE_LENGTH] | decode | pack | unpack\n");
  return 2;
}
