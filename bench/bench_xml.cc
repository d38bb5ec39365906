// The XML library side by side with pugixml: parse and indented save of a request of a few
// hundred bytes, parse of a 10 MB document, save of its tree, the memory the tree takes and the
// time to free it. Rounds alternate between the two libraries; the last lines are the targets.
#include <malloc.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <pugixml.hpp>
#include <string>
#include <string_view>

#include "bench_support.h"
#include "xml/xml.h"

namespace {

using namespace cardsrv;

// The path is taken under CARDSRV_SOURCE_DIR, a macro given at build time; when the file does not
// open, the iterators read nothing and the result is an empty string.
std::string ReadSource(const std::string& relative) {
  std::ifstream in(std::string(CARDSRV_SOURCE_DIR) + "/" + relative, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// About 10 MB of records: elements with attributes, short texts, an escaped character.
std::string LargeDocument() {
  std::string text = "<?xml version=\"1.0\" encoding=\"windows-1251\"?>\n<catalog>\n";
  char record[512];
  // Records go on until the text holds 10,000,000 bytes, so the total overshoots by less than one
  // record plus the closing tag.
  for (int i = 0; text.size() < 10'000'000; ++i) {
    // n is the length snprintf wrote; the fixed text plus four numbers stays well under 512 bytes,
    // so no record is cut. The limit cycles through 150000..150999, e.g. i = 1234 gives 150234.
    const int n = std::snprintf(record, sizeof record,
                                "  <card id=\"%d\" kind=\"8002\" status=\"active\">\n"
                                "    <holder>Card holder number %d</holder>\n"
                                "    <number>80020000%08d</number>\n"
                                "    <limit currency=\"RUB\">%d</limit>\n"
                                "    <note>issued &amp; checked</note>\n"
                                "  </card>\n",
                                i, i, i, 150000 + i % 1000);
    text.append(record, static_cast<std::size_t>(n));
  }
  return text + "</catalog>\n";
}

const std::string& SmallRequest() {
  static const std::string text = ReadSource("examples/onecard.xml");
  return text;
}
// Built once on the first call and shared by every benchmark after; main calls it first so that
// building 10 MB never lands inside a timed loop.
const std::string& Large() {
  static const std::string text = LargeDocument();
  return text;
}

struct StringWriter : pugi::xml_writer {
  std::string out;
  void write(const void* data, std::size_t size) override {
    out.append(static_cast<const char*>(data), size);
  }
};

void SmallOurs(benchmark::State& state) {
  // One string reused across iterations and cleared each time keeps its capacity, so the loop
  // times parse and save rather than growth of the buffer; SmallPugixml does the same with
  // writer.out.
  std::string out;
  for (auto _ : state) {
    out.clear();
    // The document is declared inside the loop body, so freeing it is part of each timed
    // iteration, as with pugixml's document.
    const auto document = xml::LoadDocumentFromStream(SmallRequest());
    xml::SaveDocumentToStream(*document, out);
    benchmark::DoNotOptimize(out.data());
  }
}
BENCHMARK(SmallOurs);

void SmallPugixml(benchmark::State& state) {
  StringWriter writer;
  for (auto _ : state) {
    writer.out.clear();
    pugi::xml_document document;
    document.load_buffer(SmallRequest().data(), SmallRequest().size());
    document.save(writer, "\t", pugi::format_indent);
    benchmark::DoNotOptimize(writer.out.data());
  }
}
BENCHMARK(SmallPugixml);

void ParseOurs(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(xml::LoadDocumentFromStream(Large()).get());
  }
  // Bytes are iterations times the input size, e.g. 20 iterations of 10 MB give 200 MB, and the
  // table shows that as a rate; SpeedRatios compares seconds per iteration, which for the same
  // input gives the same ratio.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Large().size()));
}
BENCHMARK(ParseOurs)->Unit(benchmark::kMillisecond);

void ParsePugixml(benchmark::State& state) {
  for (auto _ : state) {
    pugi::xml_document document;
    benchmark::DoNotOptimize(document.load_buffer(Large().data(), Large().size()).status);
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(Large().size()));
}
BENCHMARK(ParsePugixml)->Unit(benchmark::kMillisecond);

void SaveOurs(benchmark::State& state) {
  const auto document = xml::LoadDocumentFromStream(Large());
  std::string out;
  for (auto _ : state) {
    out.clear();
    xml::SaveDocumentToStream(*document, out);
    benchmark::DoNotOptimize(out.data());
  }
  // out holds the last save; every save of the same tree gives the same text, so its size times
  // the iterations is the bytes written.
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(out.size()));
}
BENCHMARK(SaveOurs)->Unit(benchmark::kMillisecond);

void SavePugixml(benchmark::State& state) {
  pugi::xml_document document;
  document.load_buffer(Large().data(), Large().size());
  StringWriter writer;
  for (auto _ : state) {
    writer.out.clear();
    document.save(writer, "\t", pugi::format_indent);
    benchmark::DoNotOptimize(writer.out.data());
  }
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(writer.out.size()));
}
BENCHMARK(SavePugixml)->Unit(benchmark::kMillisecond);

// glibc's bytes in ordinary allocated chunks plus those in mmap'd blocks; MeasureTrees takes the
// difference around a load.
std::size_t HeapInUse() {
  const struct mallinfo2 info = mallinfo2();
  return info.uordblks + info.hblkhd;
}

double MillisecondsSince(std::chrono::steady_clock::time_point begin) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - begin)
      .count();
}

struct TreeCost {
  double ours_mb = 0;
  double pugixml_mb = 0;
  double ours_free_ms = 0;
  double pugixml_free_ms = 0;
};

// The heap a loaded tree holds and the time to free it, for both libraries.
TreeCost MeasureTrees() {
  TreeCost cost;
  {
    const std::size_t before = HeapInUse();
    auto document = xml::LoadDocumentFromStream(Large());
    // Decimal megabytes of everything the load allocated and still holds, e.g. 40,000,000 bytes
    // gives 40.0.
    cost.ours_mb = static_cast<double>(HeapInUse() - before) / 1e6;
    const auto begin = std::chrono::steady_clock::now();
    document.reset();
    cost.ours_free_ms = MillisecondsSince(begin);
  }
  {
    const std::size_t before = HeapInUse();
    // Held by unique_ptr so that reset frees it at a chosen moment, like ours; the xml_document
    // object itself is counted in the heap too.
    auto document = std::make_unique<pugi::xml_document>();
    document->load_buffer(Large().data(), Large().size());
    cost.pugixml_mb = static_cast<double>(HeapInUse() - before) / 1e6;
    const auto begin = std::chrono::steady_clock::now();
    document.reset();
    cost.pugixml_free_ms = MillisecondsSince(begin);
  }
  return cost;
}

}  // namespace

int main(int argc, char** argv) {
  // --small N: N parses and saves of the request alone, for a profiler.
  if (argc == 3 && std::string_view(argv[1]) == "--small") {
    std::string out;
    // A count atoi cannot read gives 0 and the loop does not run.
    for (int i = std::atoi(argv[2]); i > 0; --i) {
      out.clear();
      xml::SaveDocumentToStream(*xml::LoadDocumentFromStream(SmallRequest()), out);
    }
    return 0;
  }
  benchmark::Initialize(&argc, argv);
  Large();  // built before any timing
  constexpr int kRounds = 3;
  bench::Collector collector;
  bench::RunAlternating(
      collector,
      {"SmallOurs", "SmallPugixml", "ParseOurs", "ParsePugixml", "SaveOurs", "SavePugixml"},
      kRounds);
  std::vector<double> tree_ratios;
  std::vector<double> free_ms;
  // Tree costs are measured outside Google Benchmark, once per round, after all the benchmark
  // rounds.
  for (int round = 0; round < kRounds; ++round) {
    const TreeCost cost = MeasureTrees();
    std::printf(
        "tree of the 10 MB document: %.1f MB (pugixml %.1f MB); freed in %.2f ms "
        "(pugixml %.2f ms)\n",
        cost.ours_mb, cost.pugixml_mb, cost.ours_free_ms, cost.pugixml_free_ms);
    // Below 1 means our tree is smaller, e.g. 52 MB against 40 MB gives 1.3, right at the goal
    // below.
    tree_ratios.push_back(cost.ours_mb / cost.pugixml_mb);
    free_ms.push_back(cost.ours_free_ms);
  }

  const auto small = bench::SpeedRatios(collector, "SmallOurs", "SmallPugixml");
  const auto parse = bench::SpeedRatios(collector, "ParseOurs", "ParsePugixml");
  const auto save = bench::SpeedRatios(collector, "SaveOurs", "SavePugixml");
  bench::PrintSpread("request parse + save, docs/s vs pugixml", small);
  bench::PrintSpread("10 MB parse, MB/s vs pugixml", parse);
  bench::PrintSpread("10 MB save, MB/s vs pugixml", save);
  bench::PrintSpread("10 MB tree, bytes vs pugixml", tree_ratios);
  bench::PrintSpread("10 MB tree freed, ms", free_ms);
  // Speed ratios are pugixml's time over ours, so these goals are floors: 0.6 asks for at least
  // 60% of pugixml's speed.
  bench::Target("xml_request_vs_pugixml", bench::Median(small), 0.6);
  bench::Target("xml_parse_10mb_vs_pugixml", bench::Median(parse), 0.7);
  // The tree size and the free time pass false, so their goals are ceilings.
  bench::Target("xml_tree_size_vs_pugixml", bench::Median(tree_ratios), 1.3, false);
  bench::Target("xml_tree_free_ms", bench::Median(free_ms), 5, false);
  bench::Target("xml_save_10mb_vs_pugixml", bench::Median(save), 1.0);
  return 0;
}
