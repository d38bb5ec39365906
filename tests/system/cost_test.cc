// What a request can cost the real server: for each shape of request that makes the server
// build something (names, attributes, nesting, parameters, echoed nodes, long texts, a large
// Base64 parameter) and bodies of 1, 4 and 16 MiB, the server's peak memory growth stays
// below 16 times the body plus 32 MiB, and four times the body takes at most about four times
// the time (a factor of 3 is allowed for noise on a shared machine).
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>

#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

constexpr std::size_t kMiB = std::size_t{1} << 20;

// Appends `text` until the body holds at least `size` bytes.
void FillTo(std::string& body, std::size_t size, std::string_view text) {
  while (body.size() < size) {
    body += text;
  }
}

std::string NumberedFill(std::size_t size, std::string prefix, const char* pattern,
                         std::string_view suffix) {
  std::string body = std::move(prefix);
  char item[128];
  for (unsigned i = 0; body.size() + suffix.size() < size; ++i) {
    body.append(item, static_cast<std::size_t>(std::snprintf(item, sizeof item, pattern, i, i)));
  }
  body += suffix;
  return body;
}

constexpr std::string_view kEmptyRequest = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ>";

struct Shape {
  const char* name;
  const char* path;
  std::function<std::string(std::size_t)> body;
};

const Shape kShapes[] = {
    {"names in the binary form", "/api/pdsgetmaxprotocol",
     [](std::size_t size) {
       // One-byte names, as many as fit; the count is a compact number (255, then 32 bits).
       const auto count = static_cast<std::uint32_t>(size / 2);
       std::string body = "< binary-xml >";
       body += std::string("\0\0\0\0\xFF", 5);
       for (int shift = 0; shift < 32; shift += 8) {
         body += static_cast<char>((count >> shift) & 0xFF);
       }
       for (std::uint32_t i = 0; i < count; ++i) {
         body += "\x01n";
       }
       body += std::string(4, '\0');
       return body;
     }},
    {"attributes on one element", "/api/pdsgetmaxprotocol",
     [](std::size_t size) {
       return NumberedFill(size, std::string(kEmptyRequest) + "<a", " a%08x=\"\"", "/>");
     }},
    {"nesting, 64 levels at a time", "/api/pdsgetmaxprotocol",
     [](std::size_t size) {
       std::string chain;
       for (int i = 0; i < 64; ++i) {
         chain += "<a>";
       }
       for (int i = 0; i < 64; ++i) {
         chain += "</a>";
       }
       std::string body(kEmptyRequest);
       FillTo(body, size, chain);
       return body;
     }},
    {"parameters", "/api/pdsgetmaxprotocol",
     [](std::size_t size) {
       return NumberedFill(size, "<ZBRPCREQ><ConstantParams>", "<I32Value id=\"%u\">%u</I32Value>",
                           "</ConstantParams></ZBRPCREQ>");
     }},
    {"echoed top-level nodes", "/api/pdsgetmaxprotocol",
     [](std::size_t size) {
       std::string body(kEmptyRequest);
       FillTo(body, size, "<a>" + std::string(90, 'x') + "</a><!--" + std::string(90, 'c') + "-->");
       return body;
     }},
    {"a long text, echoed escaped", "/api/pdsgetmaxprotocol",
     [](std::size_t size) {
       std::string body = std::string(kEmptyRequest) + "<a>";
       body.append(size, '"');  // each one written back as "&quot;"
       return body + "</a>";
     }},
    {"a large Base64 parameter", "/api/pdsanyoperation",
     [](std::size_t size) {
       std::string body = "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">";
       FillTo(body, size, "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyAhIiMkJSYnKCkqKywtLi8w\r\n");
       return body + "</B64Value><B64Value id=\"1\"/></ConstantParams></ZBRPCREQ>";
     }},
};

class SystemCost : public SystemTest {
 protected:
  // Resets the server's peak resident memory to what it holds now.
  void ResetPeak() { std::ofstream("/proc/" + std::to_string(pid()) + "/clear_refs") << "5"; }
};

TEST_F(SystemCost, MemoryAndTimeGrowWithTheBody) {
  // The sanitizers' allocators keep freed memory in quarantine and slow every call down many
  // times: there the replies are checked with the two smaller sizes and the figures printed.
  const std::vector<std::size_t> sizes =
      kSanitized ? std::vector<std::size_t>{1, 4} : std::vector<std::size_t>{1, 4, 16};
  for (const Shape& shape : kShapes) {
    SCOPED_TRACE(shape.name);
    double previous_processor = 0;
    for (const std::size_t mib : sizes) {
      const std::string request = PostRequest(shape.path, shape.body(mib * kMiB));
      // A server of its own for each case: memory freed by an earlier call would otherwise be
      // reused without showing as growth.
      StartServer();
      ASSERT_FALSE(HasFatalFailure());
      double best_seconds = 1e9;    // on the clock, for the figures
      double best_processor = 1e9;  // the server's processor time, for the check
      double growth_mib = 0;
      int status = 0;
      std::string message;
      for (int attempt = 0; attempt < 2; ++attempt) {
        ResetPeak();
        const long base_kib = proc::ResidentKiB(pid());
        std::optional<std::string> reply;
        const auto begin = Clock::now();
        const double processor_before = proc::ProcessorSeconds(pid());
        WhileDraining([&] { reply = Exchange(port_, request, milliseconds(120000)); });
        best_processor = std::min(best_processor, proc::ProcessorSeconds(pid()) - processor_before);
        best_seconds =
            std::min(best_seconds, std::chrono::duration<double>(Clock::now() - begin).count());
        growth_mib = std::max(growth_mib, MiB(proc::PeakResidentKiB(pid()) - base_kib));
        ASSERT_TRUE(reply);
        const std::optional<ParsedReply> parsed = ParseReply(*reply);
        ASSERT_TRUE(parsed) << reply->substr(0, 200);
        status = parsed->status;
        message = status == 200 ? "" : parsed->body.substr(0, 60);
        EXPECT_TRUE(status == 200 || status == 500) << status;
        EXPECT_EQ(parsed->content_length, static_cast<long long>(parsed->body.size()));
      }
      char line[320];
      std::snprintf(line, sizeof line,
                    "%s, %zu MiB body: status %d %s; memory +%.1f MiB; server processor %.1f ms",
                    shape.name, mib, status, message.c_str(), growth_mib, best_processor * 1000);
      Figure("cost", line, best_seconds * 1000, "ms");
      if (!kSanitized) {
        EXPECT_LT(growth_mib, 16.0 * static_cast<double>(mib) + 32.0);
      }
      if (previous_processor > 0) {
        // Four times the body: at most 4 x 3 times the time. The server's processor time is
        // compared, not the clock's, which a busy machine stretches many times; below 20 ms
        // it is mostly the cost of the connection itself.
        EXPECT_LT(best_processor, 12 * std::max(previous_processor, 0.02));
      }
      previous_processor = best_processor;
      EXPECT_TRUE(CallSucceeds(Example("onecard")));
      Terminate();
    }
  }
}

}  // namespace
}  // namespace cardsrv::testing
