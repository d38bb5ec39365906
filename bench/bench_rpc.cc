// One whole card-8002 call in memory (rpc::RunRpcCall on the CQOneCard request: parse, read
// the parameters, run the command, write and save the response), on one thread: its time, and
// its instructions counted by callgrind when valgrind is installed. For scale, the same XML
// work done with pugixml (parse the request, add a response element, save) is timed beside it.
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <string>

#include "bench_support.h"
#include "rpc/endpoint_internal.h"

namespace {

using namespace cardsrv;

const std::string& OneCardRequest() {
  static const std::string text = [] {
    std::ifstream in(std::string(CARDSRV_SOURCE_DIR) + "/examples/onecard.xml", std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
  }();
  return text;
}

void Call8002(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(rpc::RunRpcCall(OneCardRequest(), "pdsanyoperation").data());
  }
}
BENCHMARK(Call8002);

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

void PugixmlRoundTrip(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document document;
    document.load_buffer(OneCardRequest().data(), OneCardRequest().size());
    document.remove_child("ZBRPCREQ");
    pugi::xml_node response = document.append_child("ZBRPCRSP");
    response.append_attribute("procname") = "PDSANYOPERATION";
    pugi::xml_node params = response.append_child("VariableParams");
    for (int i = 0; i < 2; ++i) {
      pugi::xml_node value = params.append_child("B64Value");
      value.append_attribute("id") = i;
      value.text() = "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA";
    }
    StringWriter writer;
    document.save(writer, "\t", pugi::format_indent);
    benchmark::DoNotOptimize(writer.out.data());
  }
}
BENCHMARK(PugixmlRoundTrip);

// Instructions of `calls` calls of this program's --calls mode under callgrind; -1 without
// valgrind.
long long CallgrindInstructions(const char* self, int calls) {
  const std::string command = "valgrind --tool=callgrind --callgrind-out-file=/dev/null " +
                              std::string(self) + " --calls " + std::to_string(calls) + " 2>&1";
  FILE* pipe = ::popen(command.c_str(), "r");
  if (pipe == nullptr) {
    return -1;
  }
  long long collected = -1;
  char line[512];
  while (std::fgets(line, sizeof line, pipe) != nullptr) {
    if (const char* at = std::strstr(line, "Collected : ")) {
      collected = std::atoll(at + std::strlen("Collected : "));
    }
  }
  ::pclose(pipe);
  return collected;
}

}  // namespace

int main(int argc, char** argv) {
  // The error-log library writes next to the working directory: keep it in a scratch folder.
  char scratch[] = "/tmp/bench_rpc.XXXXXX";
  if (::mkdtemp(scratch) == nullptr || ::chdir(scratch) != 0) {
    std::perror("scratch directory");
    return 1;
  }
  struct Cleanup {
    std::string dir;
    ~Cleanup() {
      std::error_code error;
      std::filesystem::remove_all(dir, error);
    }
  } cleanup{scratch};

  if (argc == 3 && std::strcmp(argv[1], "--calls") == 0) {
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      benchmark::DoNotOptimize(rpc::RunRpcCall(OneCardRequest(), "pdsanyoperation").data());
    }
    return 0;
  }

  benchmark::Initialize(&argc, argv);
  bench::Collector collector;
  bench::RunAlternating(collector, {"Call8002", "PugixmlRoundTrip"}, 3);
  std::vector<double> micros;
  for (const double seconds : collector.Seconds("Call8002")) {
    micros.push_back(seconds * 1e6);
  }
  bench::PrintSpread("8002 call, us", micros);
  bench::PrintSpread("8002 call vs pugixml's XML work alone, speed",
                     bench::SpeedRatios(collector, "Call8002", "PugixmlRoundTrip"));
  bench::Target("rpc_call_us", bench::Median(micros), 5, false);

  // The difference of two runs takes out start-up and the first call's one-time work.
  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  const long long few = CallgrindInstructions(self.c_str(), 10);
  const long long many = CallgrindInstructions(self.c_str(), 210);
  if (few < 0 || many < 0) {
    std::printf("instructions: valgrind not found (apt-get install valgrind)\n");
    bench::Target("rpc_call_instructions", 1e12, 60000, false);
  } else {
    bench::Target("rpc_call_instructions", static_cast<double>(many - few) / 200, 60000, false);
  }
  return 0;
}
