// The packed form is part of the wire: these tables hold the size and an FNV-1a 64 digest of
// what PackBlock and UnpackBlock produced for a fixed set of inputs, recorded once, so that any
// change to the coder that alters a single output bit (or a status, or how much of a refused or
// malformed result stays written) shows here.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <string>
#include <string_view>
#include <vector>

#include "cards/packer.h"
#include "support/card_payload.h"

namespace cardsrv::cards {
namespace {

using testing::kCard8002Payload;

std::uint64_t Fnv1a64(std::string_view bytes) {
  // The FNV-1a 64-bit offset basis and prime; empty input returns the basis unchanged, which is
  // why every zero-size row below carries 0xcbf29ce484222325u.
  std::uint64_t hash = 0xcbf29ce484222325u;
  for (const char c : bytes) {
    // Each byte is taken as unsigned, so bytes above 0x7F hash alike whether char is signed or
    // not.
    hash ^= static_cast<unsigned char>(c);
    hash *= 0x100000001b3u;
  }
  return hash;
}

// A generator whose sequence does not depend on the standard library's distributions.
class SplitMix64 {
 public:
  explicit SplitMix64(std::uint64_t seed) : state_(seed) {}
  std::uint64_t Next() {
    // The state advances by a fixed odd step on each call, and two multiply-xorshift rounds mix it
    // into the output; one seed always yields one sequence.
    std::uint64_t z = (state_ += 0x9e3779b97f4a7c15u);
    z = (z ^ (z >> 30)) * 0xbf58476d1ce4e5b9u;
    z = (z ^ (z >> 27)) * 0x94d049bb133111ebu;
    return z ^ (z >> 31);
  }

 private:
  std::uint64_t state_;
};

std::string RandomBytes(std::size_t size, std::uint64_t seed) {
  SplitMix64 random(seed);
  std::string out(size, '\0');
  for (char& c : out) {
    // Only the low byte of each output is kept.
    c = static_cast<char>(random.Next() & 0xFF);
  }
  return out;
}

// Words drawn from a small vocabulary, with spaces and CR LF: repeats strings the way XML and
// prose do, so the dictionary holds long strings and fills several times over.
std::string Text(std::size_t size, std::uint64_t seed) {
  // 24 words, the longest 14 bytes.
  static constexpr std::string_view kWords[] = {
      "card",  "<item", "code=\"", "kind=\"percent\"", "val=\"10\"", "order", "group", "/>",
      "the",   "of",    "and",     "payment",          "discount",   "combo", "max",   "=\"1\"",
      "guest", "print", "screen",  "message",          "</group>",   "name",  "value", "0"};
  SplitMix64 random(seed);
  std::string out;
  // The loop overshoots by at most one word and its separator, 16 bytes, so the reserve covers it
  // before the final resize.
  out.reserve(size + 32);
  while (out.size() < size) {
    const std::uint64_t r = random.Next();
    // The low bits pick the word; bits from 8 up pick CR LF in about one case of 11 and a space
    // otherwise.
    out.append(kWords[r % std::size(kWords)]);
    out.append((r >> 8) % 11 == 0 ? "\r\n" : " ");
  }
  // Truncates to exactly `size`, possibly in the middle of a word.
  out.resize(size);
  return out;
}

// Runs of random length (1 to 300) of random bytes from a small set.
std::string Runs(std::size_t size, std::uint64_t seed) {
  SplitMix64 random(seed);
  std::string out;
  // A final run can add up to 299 bytes past `size`, which the reserve covers.
  out.reserve(size + 300);
  while (out.size() < size) {
    const std::uint64_t r = random.Next();
    // Bits 16 and up pick one of the letters A to F.
    out.append(1 + r % 300, static_cast<char>('A' + (r >> 16) % 6));
  }
  out.resize(size);
  return out;
}

std::string Cycle(std::size_t size) {
  std::string out(size, '\0');
  for (std::size_t i = 0; i < size; ++i) {
    // Bytes 0 to 255 in order, then again from 0.
    out[i] = static_cast<char>(i & 0xFF);
  }
  return out;
}

struct Input {
  const char* name;
  std::string bytes;
};

const std::vector<Input>& Inputs() {
  // The static vector is built on first use and kept, so the 8 MB and other large inputs are
  // generated once per run. The names are the keys the case tables and InputNamed look up, so
  // renaming an input breaks every row that uses it.
  static const std::vector<Input> inputs = {
      {"empty", ""},
      {"one byte", "a"},
      {"one zero byte", std::string(1, '\0')},
      {"card 8002 payload", std::string(kCard8002Payload)},
      {"text 2 KiB", Text(2048, 1)},
      {"text 300 KB, several resets", Text(300000, 2)},
      {"random 100 bytes", RandomBytes(100, 3)},
      {"random 200 KB, many resets", RandomBytes(200000, 4)},
      {"runs 200 KB", Runs(200000, 5)},
      {"one byte repeated 32385 times (code 511)", std::string(32385, 'a')},
      {"zero byte repeated 8 MB, a reset with long strings", std::string(8000000, '\0')},
      {"all byte values cycled 100 KB", Cycle(100000)},
      {"text then random then text", Text(50000, 6) + RandomBytes(50000, 7) + Text(50000, 8)},
  };
  return inputs;
}

struct Recorded {
  std::size_t size;
  std::uint64_t digest;
};

struct PackCase {
  const char* name;  // the input of Inputs() with this name
  // Passed to PackBlock as the output limit; kUnlimitedOutput sets none.
  std::size_t max_output;
  int status;
  Recorded packed;
};

const Input& InputNamed(std::string_view name) {
  for (const Input& input : Inputs()) {
    if (name == input.name) {
      return input;
    }
  }
  // A name missing from Inputs() fails the test, and the first input is returned so the loop can
  // go on.
  ADD_FAILURE() << "no input " << name;
  return Inputs().front();
}

// Prints a row in the form of the tables below, for recording.
std::string Row(std::string_view head, std::size_t limit, int status, std::string_view out) {
  char digest[32];
  // 0x, 16 hex digits and u take 19 bytes plus the terminator, inside the 32-byte buffer.
  std::snprintf(digest, sizeof digest, "0x%016llxu", static_cast<unsigned long long>(Fnv1a64(out)));
  // The head is copied as given, already quoted by the caller; only the limit is spelled by name
  // when it is kUnlimitedOutput.
  return "{" + std::string(head) + ", " +
         (limit == kUnlimitedOutput ? std::string("kUnlimitedOutput") : std::to_string(limit)) +
         ", " + std::to_string(status) + ", {" + std::to_string(out.size()) + "u, " + digest +
         "}},";
}

std::string Quoted(std::string_view name) {
  return "\"" + std::string(name) + "\"";
}

TEST(PackerGoldenTest, PackedFormsAreUnchanged) {
  // Status 1 rows cap the output below the full packed size, and exactly the limit's worth of
  // bytes stays written; a limit at or above the full size gives status 0 and the whole form. "one
  // byte" packs to 3 bytes, so a limit of 2 gives status 1 with 2 bytes and 3 gives status 0.
  // Random input grows when packed: 100 bytes become 114.
  const PackCase cases[] = {
      // clang-format off
      {"empty", kUnlimitedOutput, 0, {0u, 0xcbf29ce484222325u}},
      {"one byte", kUnlimitedOutput, 0, {3u, 0xe5d2f919042709d2u}},
      {"one zero byte", kUnlimitedOutput, 0, {3u, 0xd94d14186c0f331du}},
      {"card 8002 payload", kUnlimitedOutput, 0, {429u, 0xad4f285ac4af0189u}},
      {"text 2 KiB", kUnlimitedOutput, 0, {803u, 0x180653c0c1f6b123u}},
      {"text 300 KB, several resets", kUnlimitedOutput, 0, {74601u, 0x17eafe8c0d60cb1du}},
      {"random 100 bytes", kUnlimitedOutput, 0, {114u, 0x7a032668d216c11du}},
      {"random 200 KB, many resets", kUnlimitedOutput, 0, {268436u, 0xd4687c213271722eu}},
      {"runs 200 KB", kUnlimitedOutput, 0, {3170u, 0x770e472d332ccc86u}},
      {"one byte repeated 32385 times (code 511)", kUnlimitedOutput, 0, {289u, 0x0d3638b12af4c62au}},
      {"zero byte repeated 8 MB, a reset with long strings", kUnlimitedOutput, 0, {6835u, 0xb2cc27e7bf4d7258u}},
      {"all byte values cycled 100 KB", kUnlimitedOutput, 0, {18605u, 0x4ffbf80c99b9dd29u}},
      {"text then random then text", kUnlimitedOutput, 0, {92472u, 0xe87622b8b315b165u}},
      {"card 8002 payload", 0, 1, {0u, 0xcbf29ce484222325u}},
      {"card 8002 payload", 1, 1, {1u, 0xaf63b14c8601a37bu}},
      {"card 8002 payload", 100, 1, {100u, 0x49d05c701f96a081u}},
      {"card 8002 payload", 428, 1, {428u, 0xd76c2fdd7ca079f3u}},
      {"card 8002 payload", 429, 0, {429u, 0xad4f285ac4af0189u}},
      {"one byte", 0, 1, {0u, 0xcbf29ce484222325u}},
      {"one byte", 2, 1, {2u, 0x089be207b544f1e4u}},
      {"one byte", 3, 0, {3u, 0xe5d2f919042709d2u}},
      {"text 300 KB, several resets", 100000, 0, {74601u, 0x17eafe8c0d60cb1du}},
      {"random 200 KB, many resets", 150001, 1, {150001u, 0xbdddc14166ac8063u}},
      // clang-format on
  };
  for (const PackCase& c : cases) {
    const std::string& input = InputNamed(c.name).bytes;
    // The non-empty destination shows PackBlock appends after what is there rather than replacing
    // it.
    std::string packed = "prefix";
    const int status = PackBlock(input, packed, c.max_output);
    // If the prefix were lost, the view below would compare the wrong bytes, so the case stops
    // here.
    ASSERT_EQ(packed.substr(0, 6), "prefix");
    const std::string_view out = std::string_view(packed).substr(6);
    // All three checks share one expectation, so a mismatch prints a single row with the current
    // status, size and digest in the table's own form.
    EXPECT_TRUE(status == c.status && out.size() == c.packed.size &&
                Fnv1a64(out) == c.packed.digest)
        << "now: " << Row(Quoted(c.name), c.max_output, status, out);
  }
}

// What UnpackBlock gets: the packed form of an input, cut after `param` bytes, with bit
// `param % 8` of byte `param / 8` flipped, or `param` bytes of noise.
enum class Source { kWhole, kCut, kFlip, kNoise };
// Indexed by the enum's value, so the order must stay that of Source.
constexpr const char* kSourceNames[] = {"kWhole", "kCut", "kFlip", "kNoise"};

struct UnpackCase {
  const char* name;
  Source source;
  // Cut length, bit index or noise length, depending on the source.
  std::size_t param;
  std::size_t max_output;
  int status;
  Recorded unpacked;
};

std::string PackedSource(const UnpackCase& c) {
  if (c.source == Source::kNoise) {
    // Noise is seeded by the digest of the case name, so each "noise N" row gets its own fixed
    // bytes, and renaming a row changes them.
    return RandomBytes(c.param, Fnv1a64(c.name));
  }
  std::string packed;
  // The packed form is built without a limit and must succeed before it is cut or flipped.
  EXPECT_EQ(PackBlock(InputNamed(c.name).bytes, packed), kPackOk);
  if (c.source == Source::kCut) {
    // resize only shortens here: every kCut row uses a length below the packed size, such as 428
    // of 429.
    packed.resize(c.param);
  } else if (c.source == Source::kFlip) {
    // For the card 8002 payload, 429 packed bytes give bit indices 0 to 3431; 3431 is bit 7 of
    // byte 428, the last one, and that row decodes to the same 687 bytes as the whole form.
    packed[c.param / 8] = static_cast<char>(packed[c.param / 8] ^ (1 << (c.param % 8)));
  }
  return packed;
}

TEST(PackerGoldenTest, UnpackedResultsAreUnchanged) {
  using enum Source;
  // Status 2 rows come from cut, flipped or noise input and record how much stayed written when
  // decoding stopped; a cut at 428 of 429 bytes still yields all 687 bytes yet reports 2. Several
  // flips decode with status 0 to other content or size. Limited rows give status 1 with exactly
  // the limit, and 687, the full size, gives 0.
  const UnpackCase cases[] = {
      // clang-format off
      {"empty", kWhole, 0, kUnlimitedOutput, 0, {0u, 0xcbf29ce484222325u}},
      {"one byte", kWhole, 0, kUnlimitedOutput, 0, {1u, 0xaf63dc4c8601ec8cu}},
      {"one zero byte", kWhole, 0, kUnlimitedOutput, 0, {1u, 0xaf63bd4c8601b7dfu}},
      {"card 8002 payload", kWhole, 0, kUnlimitedOutput, 0, {687u, 0x6394fc74d3567fdau}},
      {"text 2 KiB", kWhole, 0, kUnlimitedOutput, 0, {2048u, 0xf913e1cc4754abfdu}},
      {"text 300 KB, several resets", kWhole, 0, kUnlimitedOutput, 0, {300000u, 0xd7ea4441d65ff689u}},
      {"random 100 bytes", kWhole, 0, kUnlimitedOutput, 0, {100u, 0x50c59ba7c0faee78u}},
      {"random 200 KB, many resets", kWhole, 0, kUnlimitedOutput, 0, {200000u, 0x156450d7f0b989b2u}},
      {"runs 200 KB", kWhole, 0, kUnlimitedOutput, 0, {200000u, 0x7694375a0a293057u}},
      {"one byte repeated 32385 times (code 511)", kWhole, 0, kUnlimitedOutput, 0, {32385u, 0xcd80d5724030160cu}},
      {"zero byte repeated 8 MB, a reset with long strings", kWhole, 0, kUnlimitedOutput, 0, {8000000u, 0xbb2c88d651a68b25u}},
      {"all byte values cycled 100 KB", kWhole, 0, kUnlimitedOutput, 0, {100000u, 0x371690f901abd145u}},
      {"text then random then text", kWhole, 0, kUnlimitedOutput, 0, {150000u, 0xe9298342dcdc5c66u}},
      {"card 8002 payload", kCut, 1, kUnlimitedOutput, 2, {0u, 0xcbf29ce484222325u}},
      {"card 8002 payload", kCut, 2, kUnlimitedOutput, 2, {1u, 0xaf63b14c8601a37bu}},
      {"card 8002 payload", kCut, 100, kUnlimitedOutput, 2, {105u, 0xf1f6465166c27fa6u}},
      {"card 8002 payload", kCut, 428, kUnlimitedOutput, 2, {687u, 0x6394fc74d3567fdau}},
      {"card 8002 payload", kFlip, 0, kUnlimitedOutput, 0, {687u, 0x49dc2fa4cde12165u}},
      {"card 8002 payload", kFlip, 9, kUnlimitedOutput, 0, {687u, 0x123067bcde6de37fu}},
      {"card 8002 payload", kFlip, 100, kUnlimitedOutput, 0, {687u, 0x379106748b6c29c6u}},
      {"card 8002 payload", kFlip, 1000, kUnlimitedOutput, 0, {687u, 0x227e5b048315287au}},
      {"card 8002 payload", kFlip, 2000, kUnlimitedOutput, 0, {687u, 0x2d79be7ebcaffd3du}},
      {"card 8002 payload", kFlip, 3000, kUnlimitedOutput, 2, {603u, 0xe8fb9e98f905dc11u}},
      {"card 8002 payload", kFlip, 3431, kUnlimitedOutput, 0, {687u, 0x6394fc74d3567fdau}},
      {"text 300 KB, several resets", kCut, 50000, kUnlimitedOutput, 2, {200018u, 0xde90f5e4f6511870u}},
      {"random 200 KB, many resets", kCut, 150000, kUnlimitedOutput, 2, {111890u, 0x3f33a01891083a48u}},
      {"runs 200 KB", kFlip, 20000, kUnlimitedOutput, 0, {200011u, 0xe48e21c7876ee3fbu}},
      {"zero byte repeated 8 MB, a reset with long strings", kFlip, 50000, kUnlimitedOutput, 0, {7996560u, 0x669e2c39a83efe65u}},
      {"noise 0", kNoise, 1, kUnlimitedOutput, 2, {0u, 0xcbf29ce484222325u}},
      {"noise 1", kNoise, 2, kUnlimitedOutput, 2, {1u, 0xaf642d4c8602762fu}},
      {"noise 2", kNoise, 3, kUnlimitedOutput, 2, {2u, 0x0908a007b5a1539eu}},
      {"noise 3", kNoise, 10, kUnlimitedOutput, 2, {5u, 0xbe2fc576d385a6d1u}},
      {"noise 4", kNoise, 100, kUnlimitedOutput, 2, {0u, 0xcbf29ce484222325u}},
      {"noise 5", kNoise, 600, kUnlimitedOutput, 2, {3u, 0x6b2f541c2519f23cu}},
      {"noise 6", kNoise, 600, kUnlimitedOutput, 2, {1u, 0xaf64724c8602eb6eu}},
      {"noise 7", kNoise, 600, kUnlimitedOutput, 2, {0u, 0xcbf29ce484222325u}},
      {"noise 8", kNoise, 5000, kUnlimitedOutput, 2, {3u, 0x0206c51ac6ed0a0bu}},
      {"noise 9", kNoise, 5000, kUnlimitedOutput, 2, {1u, 0xaf63d04c8601d828u}},
      {"card 8002 payload", kWhole, 0, 0, 1, {0u, 0xcbf29ce484222325u}},
      {"card 8002 payload", kWhole, 0, 1, 1, {1u, 0xaf63b14c8601a37bu}},
      {"card 8002 payload", kWhole, 0, 10, 1, {10u, 0xc298c14b83a2dee9u}},
      {"card 8002 payload", kWhole, 0, 686, 1, {686u, 0x345614bdc4754f80u}},
      {"card 8002 payload", kWhole, 0, 687, 0, {687u, 0x6394fc74d3567fdau}},
      {"text 300 KB, several resets", kWhole, 0, 123457, 1, {123457u, 0x264b12529b4e634eu}},
      {"zero byte repeated 8 MB, a reset with long strings", kWhole, 0, 5000000, 1, {5000000u, 0xd60e80fd56076425u}},
      // clang-format on
  };
  for (const UnpackCase& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string packed = PackedSource(c);
    // As with packing, UnpackBlock must append after the existing bytes.
    std::string unpacked = "prefix";
    const int status = UnpackBlock(packed, unpacked, c.max_output);
    ASSERT_EQ(unpacked.substr(0, 6), "prefix");
    const std::string_view out = std::string_view(unpacked).substr(6);
    EXPECT_TRUE(status == c.status && out.size() == c.unpacked.size &&
                Fnv1a64(out) == c.unpacked.digest)
        << "now: "
        << Row(Quoted(c.name) + ", " + kSourceNames[static_cast<int>(c.source)] + ", " +
                   std::to_string(c.param),
               c.max_output, status, out);
  }
}

TEST(PackerGoldenTest, EveryInputRoundTrips) {
  for (const Input& input : Inputs()) {
    SCOPED_TRACE(input.name);
    std::string packed;
    // Packing into an empty string and then unpacking, with no limit on either side.
    ASSERT_EQ(PackBlock(input.bytes, packed), kPackOk);
    std::string unpacked = "prefix";
    ASSERT_EQ(UnpackBlock(packed, unpacked), kPackOk);
    // EXPECT_TRUE reports a mismatch without printing both strings, some of them megabytes long.
    EXPECT_TRUE(unpacked.substr(6) == input.bytes);
    EXPECT_EQ(unpacked.substr(0, 6), "prefix");
  }
}

}  // namespace
}  // namespace cardsrv::cards
