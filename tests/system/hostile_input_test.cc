// The real server fed hostile input: two thousand malformed requests of every kind, and bodies
// declared far larger than anything sent.
#include <gtest/gtest.h>

#include <map>
#include <random>

#include "system/system_support.h"

namespace cardsrv::testing {
namespace {

// Status codes the engine may answer a malformed request with.
bool KnownStatus(int status) {
  // Any status outside these six counts as a malformed reply in the first test, as does an
  // unparsable reply or one whose body size differs from its Content-Length.
  return status == 200 || status == 400 || status == 411 || status == 413 || status == 417 ||
         status == 500;
}

// Builds a POST head for /api/pdsanyoperation with Host and Content-Type, then `extra_lines` (each
// ending in CR LF), then the blank line that ends the head. For example, Head("Content-Length:
// 0\r\n") ends in "text/xml\r\nContent-Length: 0\r\n\r\n"; with empty `extra_lines` the head
// carries no length at all.
std::string Head(std::string_view extra_lines, std::string_view version = "HTTP/1.1") {
  std::string head = "POST /api/pdsanyoperation ";
  head.append(version).append("\r\nHost: 127.0.0.1\r\nContent-Type: text/xml\r\n");
  head.append(extra_lines).append("\r\n");
  return head;
}

// Malformed requests, one per call, of ten kinds in turn; random choices come from `rng`
// (fixed seed, so a run can be repeated).
class MalformedRequests {
 public:
  // The two valid requests are the bases that the first four kinds mutate, and the sample document
  // feeds the bad Content-Length and bad document kinds.
  MalformedRequests()
      : valid_({Example("getmaxprotocol").request, Example("onecard").request}),
        body_(Source("examples/onecard.xml")) {}

  // The request for case `index` and a short name of its kind.
  std::string Next(int index, std::string& kind) {
    // A base is drawn on every call, even for kinds that ignore it, so the draws and thus every
    // case depend on calling Next with indices in the same order.
    const std::string& base = valid_[Pick(valid_.size())];
    // Each kind comes round every tenth index, and `variant` counts its turns. For example, index
    // 25 is kind 5 at variant 2, so kValues[2]; over 2000 requests each kind sees variants 0 to
    // 199, cycling through its table.
    const std::size_t variant = static_cast<std::size_t>(index / 10);
    switch (index % 10) {
      case 0:
        kind = "truncated";
        // Pick returns 0 to size - 1, so at least the last byte is always cut and the result may
        // be empty.
        return base.substr(0, Pick(base.size()));
      case 1: {
        kind = "flipped bits";
        std::string bytes = base;
        for (std::size_t n = 1 + Pick(4); n > 0; --n) {
          // Each flip toggles one bit; if the same bit is drawn twice the flips cancel.
          bytes[Pick(bytes.size())] ^= static_cast<char>(1 << Pick(8));
        }
        return bytes;
      }
      case 2: {
        kind = "garbage";
        // Between 1 and 3000 random bytes, about one in forty of them a LF, so the reader sees
        // many short lines.
        std::string bytes(1 + Pick(3000), '\0');
        for (char& c : bytes) {
          c = static_cast<char>(Pick(256));
          if (Pick(40) == 0) {
            c = '\n';
          }
        }
        return bytes;
      }
      case 3: {
        kind = "NUL bytes";
        std::string bytes = base;
        for (std::size_t n = 1 + Pick(8); n > 0; --n) {
          // Pick(size + 1) lets a NUL also land after the last byte.
          bytes.insert(Pick(bytes.size() + 1), 1, '\0');
        }
        return bytes;
      }
      case 4:
        kind = "lone CR";
        return LoneCr(base, variant);
      case 5:
        kind = "bad Content-Length";
        return BadLength(variant);
      case 6:
        kind = "bad chunk size";
        return BadChunks(variant);
      case 7:
        kind = "oversized head";
        return Oversized(variant);
      case 8:
        kind = "protocol";
        return ProtocolJunk(variant);
      default:
        kind = "bad document";
        return BadDocument(variant);
    }
  }

 private:
  std::size_t Pick(std::size_t n) {
    // Uniform over 0 to n - 1; n must be at least 1.
    return std::uniform_int_distribution<std::size_t>(0, n - 1)(rng_);
  }

  std::string LoneCr(const std::string& base, std::size_t variant) {
    std::string bytes = base;
    switch (variant % 3) {
      case 0:  // every line end a CR alone
        // Erasing the LF after each CR leaves the CR alone; the search restarts one byte on. For
        // example, "a\r\nb\r\n\r\n" becomes "a\rb\r\r".
        for (std::size_t at = bytes.find("\r\n"); at != std::string::npos;
             at = bytes.find("\r\n", at + 1)) {
          bytes.erase(at + 1, 1);
        }
        return bytes;
      case 1: {  // one line end a CR alone
        // Starts from a random offset before the blank line and drops the next LF; that LF may be
        // the first of the blank line itself.
        const std::size_t at = bytes.find('\n', Pick(bytes.find("\r\n\r\n")));
        bytes.erase(at, 1);
        return bytes;
      }
      default:  // CRs scattered through the head
        for (std::size_t n = 1 + Pick(6); n > 0; --n) {
          // Offsets fall before the blank line, so the body stays intact; the blank line is
          // searched again each time because every insert shifts it.
          bytes.insert(Pick(bytes.find("\r\n\r\n")), 1, '\r');
        }
        return bytes;
    }
  }

  std::string BadLength(std::size_t variant) {
    // Ten gibibytes, the largest signed 64-bit value and one past it, a value past 64 bits,
    // negatives, a sign, hex, an exponent, two numbers, an empty value, a control byte, padding,
    // and one that is 100 after wrapping at 32 bits.
    static const char* const kValues[] = {
        "10737418240",
        "9223372036854775807",
        "9223372036854775808",
        "99999999999999999999",
        "-1",
        "-9223372036854775808",
        "-99999999999999999999",
        "+100",
        "0x64",
        "1e2",
        "100 100",
        "",
        "100\x01",
        "  100  ",
        "4294967396",
    };
    const std::string value = kValues[variant % std::size(kValues)];
    // Only 100 body bytes follow, so any larger declared length leaves the server waiting until
    // the test's half-close.
    return Head("Content-Length: " + value + "\r\n") + body_.substr(0, 100);
  }

  std::string BadChunks(std::size_t variant) {
    static const char* const kBodies[] = {
        "zz\r\nhello\r\n0\r\n\r\n",
        "-5\r\nhello\r\n0\r\n\r\n",
        "FFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
        "FFFFFFFFFFFFFFFFFFFFFFFF\r\nhello\r\n0\r\n\r\n",
        "80000000\r\nhello\r\n0\r\n\r\n",
        "7fffffff\r\nhello\r\n0\r\n\r\n",
        "280000000\r\nhello",
        "5\r\nhel",
        "5\r\nhelloXX0\r\n\r\n",
        "3;ext=\"a\"\r\nabc\r\n0\r\n\r\n",
        "0x5\r\nhello\r\n0\r\n\r\n",
        "5\r\nhello\r\n",
        "\r\n\r\n",
        "1\r\na\r\n1\r\nb\r\n1\r\nc\r\n0\r\nTrailer: x\r\n\r\n",
        "4000000\r\n",
    };
    const std::string body = kBodies[variant % std::size(kBodies)];
    // The table has 15 entries, an odd count, so each body meets both codings: variant 0 pairs
    // body 0 with "chunked", variant 15 with "gzip, CHUNKED".
    const char* coding = variant % 2 == 0 ? "chunked" : "gzip, CHUNKED";
    return Head(std::string("Transfer-Encoding: ") + coding + "\r\n") + body;
  }

  std::string Oversized(std::size_t variant) {
    const std::string big(20 * 1024, 'a');
    switch (variant % 9) {
      case 0:
        return Head("X-Pad: " + big + "\r\nContent-Length: 0\r\n");
      case 1:
        return "POST /api/pdsanyoperation HTTP/1.1\r\nHost: " + big + "\r\n\r\n";
      case 2:
        return "POST /api/" + big + " HTTP/1.1\r\nHost: x\r\n\r\n";
      case 3:
        return Head("Content-Type: text/xml; charset=" + big + "\r\nContent-Length: 0\r\n");
      case 4: {  // the longest line still read: 16383 bytes before CR LF
        std::string line = "X-Pad: ";
        // "X-Pad: " is 7 bytes, so 16376 'b's follow and the line is exactly 16383 bytes.
        line.append(16383 - line.size(), 'b');
        return Head(line + "\r\nContent-Length: 0\r\n");
      }
      case 5: {  // 20 KB of continuation lines, each short
        std::string lines = "X-Pad: a\r\n";
        for (int i = 0; i < 400; ++i) {
          // Each continuation line is a space, 50 bytes and CR LF, 53 bytes, so 400 of them come
          // to 21200 bytes.
          lines += " " + std::string(50, 'c') + "\r\n";
        }
        return Head(lines + "Content-Length: 0\r\n");
      }
      case 6: {  // one header line more than the engine accepts
        std::string lines;
        // Together with Head's Host and Content-Type lines, 1032 header lines and no
        // Content-Length.
        for (int i = 0; i < 1030; ++i) {
          lines += "X-" + std::to_string(i) + ": v\r\n";
        }
        return Head(lines);
      }
      case 7:
        return Head("Cookie: " + std::string(20 * 1024, ';') + "\r\nContent-Length: 0\r\n");
      default:
        return Head("Authorization: Basic " + std::string(20 * 1024, '=') +
                    "\r\nContent-Length: 0\r\n");
    }
  }

  std::string ProtocolJunk(std::size_t variant) {
    static const char* const kRequests[] = {
        "",
        "\r\n",
        "GET\r\n\r\n",
        " \r\n\r\n",
        "POST /api/pdsgetmaxprotocol HTTP/1.1\r\nContent-Length: 0\r\n\r\n",
        "HTTP/1.1 200 OK\r\n\r\n",
        "POST /api/pdsanyoperation HTTP/1.1\r\nHost: x\r\nExpect: bogus\r\n\r\n",
        "POST /api/pdsanyoperation HTTP/1.1\r\nHost: x\r\nAuthorization: Bearer t\r\n\r\n",
        "POST /api/pdsanyoperation HTTP/1.1\r\nHost: x\r\n\r\n<ZBRPCREQ/>",
        "POST * HTTP/1.0\r\n\r\n",
        "POST http://[::1:99999/api/pdsanyoperation HTTP/1.0\r\n\r\n",
        "POST http://u:p@h:1/api/%u12%zz% HTTP/1.0\r\n\r\n",
        "POST /api/\x80\xff%00%ff HTTP/1.0\r\nContent-Length: 0\r\n\r\n",
        "POST /api/pdsanyoperation HTTP/99999999999.9999999999\r\nContent-Length: 0\r\n\r\n",
        "GET /api/pdsgetmaxprotocol?"
        "&&&=%%%+++"
        " HTTP/1.0\r\n\r\n",
        "POST /api/pdsanyoperation HTTP/1.0\r\nX-HTTP-Method-Override: DELETE\r\n"
        "Content-Length: 0\r\n\r\n",
        "POST /api/pdsanyoperation HTTP/1.0\r\nContent-Type: application/x-www-form-urlencoded"
        "\r\nContent-Length: 9\r\n\r\n%zz&a=%u1",
        "\t\t\t\r\n",
        ":\r\n:\r\n\r\n",
        "POST /api/pdsanyoperation HTTP/1.1\r\n Host: continued\r\n\r\n",
    };
    // These requests are sent exactly as written, without Head.
    return kRequests[variant % std::size(kRequests)];
  }

  std::string BadDocument(std::size_t variant) {
    std::string body;
    switch (variant % 8) {
      case 0:  // deep nesting
        // 20000 open elements never closed, 60000 bytes.
        for (int i = 0; i < 20000; ++i) {
          body += "<a>";
        }
        break;
      case 1:
        body =
            "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">!!!!====</B64Value>"
            "</ConstantParams></ZBRPCREQ>";
        break;
      case 2:
        body =
            "<ZBRPCREQ><ConstantParams><I32Value id=\"99999999999999999999\">1</I32Value>"
            "</ConstantParams></ZBRPCREQ>";
        break;
      case 3:
        body = "<ZBRPCREQ><ConstantParams>";
        for (int i = 0; i < 5000; ++i) {
          // 5000 parameters, each holding the smallest signed 64-bit value.
          body += "<I64Value id=\"" + std::to_string(i) + "\">-9223372036854775808</I64Value>";
        }
        body += "</ConstantParams></ZBRPCREQ>";
        break;
      case 4:
        body = "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">" + std::string(40000, 'A') +
               "</B64Value><B64Value id=\"1\"/></ConstantParams></ZBRPCREQ>";
        break;
      case 5:
        body =
            "<?xml version=\"1.0\" encoding=\"x\"?><!DOCTYPE a [<!ENTITY e \"&e;&e;\">]><a>&e;"
            "&#0;&#xFFFFFFFF;&#99999999999;</a>";
        break;
      case 6:
        body =
            "<ZBRPCREQ><ConstantParams><B64Value id=\"0\">/w==</B64Value><B64Value id=\"1\">"
            "AAAA</B64Value></ConstantParams></ZBRPCREQ>";
        break;
      default: {  // a valid document with a few bytes flipped
        body = body_;
        for (std::size_t n = 1 + Pick(3); n > 0; --n) {
          body[Pick(body.size())] ^= static_cast<char>(1 << Pick(8));
        }
      }
    }
    // The declared length always matches the body, so only the document itself is malformed.
    return Head("Content-Length: " + std::to_string(body.size()) + "\r\n") + body;
  }

  // As a member the generator keeps its state across calls, so a single MalformedRequests yields
  // the same 2000 requests in every run.
  std::mt19937 rng_{20240611};
  std::vector<std::string> valid_;
  std::string body_;
};

// Printable form of the start of a request, for failure messages.
std::string Shown(std::string_view bytes) {
  std::string shown;
  for (char c : bytes.substr(0, 200)) {
    const auto u = static_cast<unsigned char>(c);
    if (u >= 32 && u < 127) {
      shown += c;
    } else {
      char escape[8];
      // "\x" plus two hex digits and the terminator need 5 bytes, within the 8 given.
      std::snprintf(escape, sizeof escape, "\\x%02x", u);
      shown += escape;
    }
  }
  return shown;
}

class SystemHostileInput : public SystemTest {};

TEST_F(SystemHostileInput, MalformedRequestsGetAnswersOrCloseAndCallsStillSucceed) {
  constexpr int kRequests = 2000;
  constexpr int kCheckEvery = 100;
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  const ExampleCall valid = Example("onecard");
  ASSERT_TRUE(CallSucceeds(valid));
  // Taken after one valid call, so descriptors that the first call leaves open are in the
  // baseline.
  const long base_fds = proc::OpenDescriptors(pid());

  MalformedRequests requests;
  std::map<int, int> by_status;  // 0: closed without a reply
  int hung = 0;
  int malformed_replies = 0;
  int valid_failed = 0;
  const auto begin = Clock::now();
  WhileDraining([&] {
    for (int i = 0; i < kRequests; ++i) {
      std::string kind;
      const std::string request = requests.Next(i, kind);
      Fd fd(ConnectLoopback(port_));
      if (!fd.valid()) {
        ADD_FAILURE() << "connection refused at request " << i;
        return;
      }
      // A peer may close before everything is sent; the half-close then tells the server
      // that nothing more comes.
      SendAll(fd.fd(), request);
      ::shutdown(fd.fd(), SHUT_WR);
      // A reply not closed within 10 s counts as hung; if it is also empty it is counted under 0
      // as well.
      const Received reply = ReceiveUntilClosed(fd.fd(), milliseconds(10000));
      if (!reply.closed) {
        ++hung;
        ADD_FAILURE() << "request " << i << " (" << kind << ") left open: " << Shown(request);
      }
      if (reply.bytes.empty()) {
        ++by_status[0];
      } else if (const std::optional<ParsedReply> parsed = ParseReply(reply.bytes);
                 parsed && KnownStatus(parsed->status) &&
                 parsed->content_length == static_cast<long long>(parsed->body.size())) {
        // Counted by status only when the reply parses, its status is known and its body matches
        // its Content-Length.
        ++by_status[parsed->status];
      } else {
        ++malformed_replies;
        ADD_FAILURE() << "request " << i << " (" << kind << ") " << Shown(request)
                      << "\ngot the reply " << Shown(reply.bytes);
      }
      // After every 100th request, 20 checks over the run, a valid call must still succeed.
      if ((i + 1) % kCheckEvery == 0 && !CallSucceeds(valid)) {
        ++valid_failed;
        ADD_FAILURE() << "valid call failed after request " << i << " (" << kind << ")";
      }
    }
  });
  // The rate includes the 20 valid calls and any time spent waiting on hung requests.
  const double seconds_taken = std::chrono::duration<double>(Clock::now() - begin).count();
  EXPECT_EQ(hung, 0);
  EXPECT_EQ(malformed_replies, 0);
  EXPECT_EQ(valid_failed, 0);
  // The server must still be running; otherwise its stderr is shown.
  ASSERT_FALSE(server_->WaitExit(milliseconds(0))) << "the server ended: " << server_->Stderr();

  for (const auto& [status, count] : by_status) {
    Figure(
        "2000 malformed",
        status == 0 ? std::string("closed without a reply") : "answered " + std::to_string(status),
        count, "requests");
  }
  Figure("2000 malformed", "requests per second", kRequests / seconds_taken, "/s");
  Figure("2000 malformed", "peak resident memory", MiB(proc::PeakResidentKiB(pid())), "MiB");
  // Every malformed connection has been closed by now, so the count must come back to the baseline
  // within 10 s.
  EXPECT_TRUE(
      DrainUntil([&] { return proc::OpenDescriptors(pid()) <= base_fds; }, milliseconds(10000)))
      << proc::OpenDescriptors(pid()) << " descriptors open, " << base_fds << " at start";
  Terminate();
}

TEST_F(SystemHostileInput, DeclaredTenGigabyteBodyTakesNoMemory) {
  constexpr int kEach = 10;  // connections per case, held at the same time
  const std::string hundred = Source("examples/onecard.xml").substr(0, 100);
  struct Case {
    const char* note;
    std::string head;
    int status;  // 0: no reply while the connection stays open
  };
  // The first four cases must be answered at once; the last two must be held open, giving 2 × 10 =
  // 20 connections held unfinished at the end.
  const Case cases[] = {
      {"Content-Length of 10 GB", Head("Content-Length: 10737418240\r\n"), 413},
      {"Content-Length of 10 GB over HTTP/1.0",
       "POST /api/pdsanyoperation HTTP/1.0\r\nContent-Length: 10737418240\r\n\r\n", 413},
      {"10 GB with Expect: 100-continue",
       Head("Content-Length: 10737418240\r\nExpect: 100-continue\r\n"), 413},
      {"one chunk of 10 GB", Head("Transfer-Encoding: chunked\r\n") + "280000000\r\n", 400},
      {"60 MiB declared, below the body limit", Head("Content-Length: 62914560\r\n"), 0},
      {"a chunk of 1 MiB begun", Head("Transfer-Encoding: chunked\r\n") + "100000\r\n", 0},
  };
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  // Measured before any connection, as the baseline for the sanitized bound.
  const long base_kib = proc::ResidentKiB(pid());

  std::vector<Fd> held;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::vector<Fd> connections;
    for (int i = 0; i < kEach; ++i) {
      Fd fd(ConnectLoopback(port_));
      ASSERT_TRUE(fd.valid());
      // Every connection sends its head and 100 document bytes, far short of any declared length.
      ASSERT_TRUE(SendAll(fd.fd(), c.head + hundred));
      connections.push_back(std::move(fd));
    }
    if (c.status == 0) {
      // The pause gives the server time to read the heads, so an empty poll shows a server that
      // waits, not one that has not yet reacted.
      std::this_thread::sleep_for(milliseconds(100));
    }
    for (Fd& fd : connections) {
      if (c.status == 0) {
        // Still reading: nothing comes back while the rest of the body is awaited.
        pollfd p{fd.fd(), POLLIN, 0};
        // With a zero timeout, poll returns 0 only if nothing is readable, so neither a reply nor
        // a close has come.
        EXPECT_EQ(::poll(&p, 1, 0), 0);
        // Moved out so these stay open through the memory figures; the answered cases' connections
        // close as `connections` leaves scope.
        held.push_back(std::move(fd));
        continue;
      }
      // Answered at once, without waiting for a body that is never sent.
      const Received reply = ReceiveUntilClosed(fd.fd(), milliseconds(5000));
      EXPECT_TRUE(reply.closed);
      const std::optional<ParsedReply> parsed = ParseReply(reply.bytes);
      ASSERT_TRUE(parsed) << Shown(reply.bytes);
      EXPECT_EQ(parsed->status, c.status);
    }
  }
  const long peak_kib = proc::PeakResidentKiB(pid());
  Figure("10 GB declared", "resident memory before", MiB(base_kib), "MiB");
  Figure("10 GB declared", "resident memory holding 20 unfinished bodies",
         MiB(proc::ResidentKiB(pid())), "MiB");
  Figure("10 GB declared", "peak resident memory", MiB(peak_kib), "MiB");
  // `kSanitized` chooses between a bound on growth since the start and one on the whole peak.
  if (kSanitized) {
    // Shadow memory and the sanitizer's allocator inflate resident memory from the start:
    // the bound applies to the growth.
    EXPECT_LT(MiB(peak_kib - base_kib), 64.0);
  } else {
    EXPECT_LT(MiB(peak_kib), 64.0);
  }
  // The held connections are closed before the last call, which must still succeed.
  held.clear();
  EXPECT_TRUE(CallSucceeds(Example("onecard")));
  Terminate();
}

// Requests with many items must cost time in proportion to their count:
// - The reader puts parameters in id order. Looking each one up from the first child made the
//   cost grow with the square of their count: 2,000 parameters took 0.13 s, 20,000 nearly 9 s.
// - Each new attribute of an element was compared with all the earlier ones: 10,000 / 30,000 /
//   90,000 attributes took 0.025 / 0.25 / 2.2 s.
TEST_F(SystemHostileInput, ItemCountCostsProportionalTime) {
  struct Case {
    const char* items;
    std::string (*body)(int count);
    int small;
    int large;
    // Parameters scale by 20000 / 2000 = 10, whose square is 100, against a bound of 35;
    // attributes by 80000 / 10000 = 8, whose square is 64, against 24.
    double bound;  // large / small time, well below the square of large / small
  };
  const Case cases[] = {
      {"parameters",
       [](int count) {
         std::string body = "<ZBRPCREQ><ConstantParams>";
         // Ids run from count - 1 down to 0, the reverse of id order.
         for (int id = count - 1; id >= 0; --id) {
           body +=
               "<I32Value id=\"" + std::to_string(id) + "\">" + std::to_string(id) + "</I32Value>";
         }
         return body + "</ConstantParams></ZBRPCREQ>";
       },
       2000, 20000, 35},
      {"attributes",
       [](int count) {
         // The attributes sit on an element after the request's root, each with a distinct name
         // a0, a1, and so on.
         std::string body = "<ZBRPCREQ><ConstantParams/></ZBRPCREQ><a";
         for (int i = 0; i < count; ++i) {
           body += " a" + std::to_string(i) + "=\"\"";
         }
         return body + "/>";
       },
       10000, 80000, 24},
  };
  // The server's processor time for the best of a few calls, in seconds (the clock's time
  // would grow with whatever else keeps the machine busy); each call must be answered 200.
  const auto time_call = [&](const std::string& request, int tries) {
    // Starting at 1e9 lets the first try set the best; taking the least of the tries damps noise
    // from other work.
    double best = 1e9;
    for (int i = 0; i < tries; ++i) {
      const double before = proc::ProcessorSeconds(pid());
      const std::optional<std::string> reply = Exchange(port_, request, milliseconds(60000));
      best = std::min(best, proc::ProcessorSeconds(pid()) - before);
      EXPECT_TRUE(reply && reply->starts_with("HTTP/1.1 200 OK\r\n"));
    }
    return best;
  };
  StartServer();
  ASSERT_FALSE(HasFatalFailure());
  for (const Case& c : cases) {
    SCOPED_TRACE(c.items);
    double small = 0;
    double large = 0;
    WhileDraining([&] {
      // Both sizes are timed in one pass, small first, three tries each.
      small = time_call(PostRequest("/api/pdsgetmaxprotocol", c.body(c.small)), 3);
      large = time_call(PostRequest("/api/pdsgetmaxprotocol", c.body(c.large)), 3);
    });
    const std::string scenario = std::string("many ") + c.items;
    Figure(scenario, "server processor time, " + std::to_string(c.small) + " " + c.items,
           small * 1000, "ms");
    Figure(scenario, "server processor time, " + std::to_string(c.large) + " " + c.items,
           large * 1000, "ms");
    // The 0.1 s slack keeps a few milliseconds of noise on the small call from failing the ratio.
    // For example, a small time of 0.004 s allows 35 × 0.004 + 0.1 = 0.24 s for 20000 parameters.
    EXPECT_LT(large, c.bound * small + 0.1);
  }
  Terminate();
}

}  // namespace
}  // namespace cardsrv::testing
