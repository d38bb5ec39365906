/*
 * Tests the block packer, a dictionary coder whose codes start 9 bits wide. As ReadCodes follows
 * them, code 256 ends a stream, 257 widens the codes after it by one bit, and 258 resets the width
 * to 9. WriteCodes and ReadCodes build and take apart raw code streams, so the tests can check
 * PackBlock's exact code sequence and feed UnpackBlock hand-made or damaged input. Both PackBlock
 * and UnpackBlock append to their destination. The malformed-input and capped-write cases check
 * that output written before a stop is kept.
 */
#include "cards/packer.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <random>
#include <string>
#include <vector>

#include "support/card_payload.h"
#include "support/files.h"

namespace cardsrv::cards {
namespace {

using testing::kCard8002Payload;

using testing::Bytes;

// A code value with the bit width it was written or read at; the defaulted == lets whole code
// sequences be compared with EXPECT_EQ.
struct Code {
  int code;
  int width;
  bool operator==(const Code&) const = default;
};

// Lets gtest print a mismatched Code as value@width, e.g. 511@10, instead of raw bytes.
void PrintTo(const Code& c, std::ostream* os) {
  *os << c.code << "@" << c.width;
}

// Lays codes out least-significant bit first, the last partial byte padded with zero bits.
std::string WriteCodes(std::initializer_list<Code> codes) {
  std::string out;
  std::uint64_t bits = 0;
  int count = 0;
  // Worked example: {97,9},{256,9} emits 0x61 and keeps one pending bit; 256 << 1 = 512 then gives
  // a 0x00 byte and leaves the value 2 in two bits, which the tail writes as 0x02. That is the
  // packed form of "a" below.
  for (const Code& c : codes) {
    bits |= static_cast<std::uint64_t>(c.code) << count;
    count += c.width;
    // Whole bytes are drained as soon as eight bits are pending, so fewer than 8 bits are carried
    // between codes and every width used here fits the 64-bit accumulator.
    for (; count >= 8; count -= 8, bits >>= 8) {
      out.push_back(static_cast<char>(bits & 0xFF));
    }
  }
  // The last partial byte is flushed; its unused high bits are zero because only code bits were
  // or-ed in.
  if (count > 0) {
    out.push_back(static_cast<char>(bits & 0xFF));
  }
  return out;
}

// Lists the codes of a packed stream up to its end code with the width each was read at,
// following only the widen and reset codes (no dictionary).
std::vector<Code> ReadCodes(std::string_view packed) {
  std::vector<Code> codes;
  std::uint64_t bits = 0;
  int count = 0;
  std::size_t pos = 0;
  int width = 9;
  for (;;) {
    // Pulls whole bytes until a full code is buffered; running out first is reported as a test
    // failure and returns what was read so far.
    while (count < width) {
      if (pos == packed.size()) {
        ADD_FAILURE() << "stream ends without end code";
        return codes;
      }
      bits |= static_cast<std::uint64_t>(static_cast<unsigned char>(packed[pos++])) << count;
      count += 8;
    }
    // The mask keeps the low width bits, e.g. 511 at width 9.
    const int code = static_cast<int>(bits & ((1u << width) - 1));
    bits >>= width;
    count -= width;
    // A widen code is recorded at the old width and the code after it at the new one, so expected
    // sequences must list widths that way.
    codes.push_back({code, width});
    if (code == 256) {
      // Only the end code may close the stream, and a byte after it fails here, although
      // UnpackBlock itself accepts such trailing bytes (see HandBuiltStreams).
      EXPECT_EQ(pos, packed.size()) << "bytes after the end code";
      return codes;
    }
    if (code == 257) {
      // No dictionary is kept, so codes are never checked against free entries; only the widen and
      // reset codes change how the rest is read.
      ++width;
    } else if (code == 258) {
      width = 9;
    }
  }
}

TEST(PackBlockTest, HandWorkedVectors) {
  struct Case {
    std::string input;
    std::string packed;
  };
  // Each packed form must come out of PackBlock exactly and unpack back to the input; the empty
  // input packs to nothing at all, not even an end code.
  const Case cases[] = {
      {"", ""},
      // 97 in 9 bits, 256 in 9 bits, then the 2 pending bits.
      {"a", Bytes({0x61, 0x00, 0x02})},
      {"ab", Bytes({0x61, 0xC4, 0x00, 0x04})},
      {"abc", Bytes({0x61, 0xC4, 0x8C, 0x01, 0x08})},
      // 97, then code 259 ("aa") already in the dictionary.
      {"aaa", Bytes({0x61, 0x06, 0x02, 0x04})},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.input);
    // Destinations start as "junk" to show that both calls append rather than replace.
    std::string packed = "junk";
    EXPECT_EQ(PackBlock(c.input, packed), kPackOk);
    EXPECT_EQ(packed, "junk" + c.packed) << "packing appends to the destination";
    std::string unpacked = "junk";
    EXPECT_EQ(UnpackBlock(c.packed, unpacked), kPackOk);
    EXPECT_EQ(unpacked, "junk" + c.input);
  }
}

// The fixed payload must pack to exactly 429 bytes, the packed size the console test also expects
// in the journal's decoded record.
TEST(PackBlockTest, CardPayloadPacksTo429Bytes) {
  std::string packed;
  ASSERT_EQ(PackBlock(kCard8002Payload, packed), kPackOk);
  EXPECT_EQ(packed.size(), 429u);
  std::string unpacked;
  EXPECT_EQ(UnpackBlock(packed, unpacked), kPackOk);
  EXPECT_EQ(unpacked, kCard8002Payload);
}

// A run of one byte spells strings one byte longer with each code: 97, 259 ("aa"), 260, ...
// 1 + 2 + ... + 254 = 32385 bytes end exactly on code 511, the first code that needs 10 bits.
TEST(PackBlockTest, Code511IsTheFirstThatNeedsAWidenCode) {
  struct Case {
    std::size_t run;
    int last_code;
    bool widened;
  };
  // A run of 32131 = 1 + ... + 253 bytes ends on code 510, which spells 253 bytes; adding the 254
  // bytes of code 511 gives 32385.
  const Case cases[] = {{32385 - 254, 510, false}, {32385, 511, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.run);
    const std::string input(c.run, 'a');
    std::string packed;
    ASSERT_EQ(PackBlock(input, packed), kPackOk);
    // Expected: 97, then 259 through 510, each spelling one byte more than the last, all at 9
    // bits.
    std::vector<Code> expected = {{97, 9}};
    for (int code = 259; code <= 510; ++code) {
      expected.push_back({code, 9});
    }
    // 511 = 2^9 - 1 may not go out at 9 bits, so a widen code, itself still 9 bits wide, comes
    // first, and both 511 and the end code are read at 10 bits.
    if (c.widened) {
      expected.push_back({257, 9});
      expected.push_back({511, 10});
      expected.push_back({256, 10});
    } else {
      expected.push_back({256, 9});
    }
    EXPECT_EQ(ReadCodes(packed), expected);
    std::string unpacked;
    EXPECT_EQ(UnpackBlock(packed, unpacked), kPackOk);
    EXPECT_EQ(unpacked, input);
  }
}

TEST(PackBlockTest, FullDictionaryResetsAt12Bits) {
  // The fixed seed keeps the stream the same on every run; uniformly random bytes rarely repeat,
  // so most codes define a new entry and the dictionary fills.
  std::mt19937 random(20240611);
  std::string input(30000, '\0');
  for (char& c : input) {
    c = static_cast<char>(random() & 0xFF);
  }
  std::string packed;
  ASSERT_EQ(PackBlock(input, packed), kPackOk);

  const std::vector<Code> codes = ReadCodes(packed);
  int resets = 0;
  for (std::size_t i = 0; i < codes.size(); ++i) {
    const Code& c = codes[i];
    if (c.code == 258) {
      ++resets;
      // Resets are expected only once codes are 12 bits wide, and the code after a reset must be a
      // plain byte read at 9 bits.
      EXPECT_EQ(c.width, 12) << "reset at code index " << i;
      ASSERT_LT(i + 1, codes.size());
      EXPECT_EQ(codes[i + 1].width, 9);
      EXPECT_LT(codes[i + 1].code, 256) << "a reset is followed by a byte";
      continue;
    }
    // End and widen codes are not dictionary entries, so the width bounds below do not apply to
    // them.
    if (c.code == 257 || c.code == 256) {
      continue;
    }
    // Widen codes go out exactly when a code no longer fits: at width w a code is at most
    // 2^w - 2 unless a widen code came right before it.
    const bool after_widen = i > 0 && codes[i - 1].code == 257;
    if (after_widen) {
      // A widen is needless if the next code would have fit before it: after widening to 10 bits
      // the code must be at least 2^9 - 1 = 511.
      EXPECT_GE(c.code, (1 << (c.width - 1)) - 1) << "needless widen before index " << i;
    } else if (c.width < 12) {
      // For example, a code may be at most 510 at width 9 and at most 2046 at width 11.
      EXPECT_LE(c.code, (1 << c.width) - 2) << "code index " << i;
    }
  }
  // 30000 random bytes must fill the dictionary at least twice.
  EXPECT_GE(resets, 2);

  std::string unpacked;
  EXPECT_EQ(UnpackBlock(packed, unpacked), kPackOk);
  EXPECT_EQ(unpacked, input);
}

TEST(PackBlockTest, RandomRoundTrips) {
  std::mt19937 random(7);
  const std::size_t sizes[] = {1,   2,    3,    4,    5,    7,     8,     9,
                               15,  16,   17,   100,  255,  256,   257,   511,
                               512, 1000, 4095, 4096, 4097, 10000, 65536, 200000};
  // Two letters repeat strings often (long chains, codes used as soon as they are defined);
  // all 256 byte values fill the dictionary fastest.
  const unsigned alphabets[] = {1, 2, 4, 26, 256};
  for (const std::size_t size : sizes) {
    for (const unsigned alphabet : alphabets) {
      SCOPED_TRACE("size " + std::to_string(size) + " alphabet " + std::to_string(alphabet));
      std::string input(size, '\0');
      for (char& c : input) {
        // With an alphabet of 1 the input is a run of 'a'; 256 draws any byte value instead of
        // letters counted from 'a'.
        c = static_cast<char>(alphabet == 256 ? random() & 0xFF : 'a' + random() % alphabet);
      }
      std::string packed;
      // The ASSERTs stop at the first failing size and alphabet, which SCOPED_TRACE names.
      ASSERT_EQ(PackBlock(input, packed), kPackOk);
      std::string unpacked;
      ASSERT_EQ(UnpackBlock(packed, unpacked), kPackOk);
      ASSERT_EQ(unpacked, input);
    }
  }
}

TEST(UnpackBlockTest, EveryTruncationIsMalformed) {
  std::string packed;
  ASSERT_EQ(PackBlock(kCard8002Payload, packed), kPackOk);
  // Length 0 is left out because an empty source is a valid empty block; every other prefix lacks
  // the end code or cuts a code short.
  for (std::size_t length = 1; length < packed.size(); ++length) {
    SCOPED_TRACE(length);
    std::string unpacked;
    EXPECT_EQ(UnpackBlock(std::string_view(packed).substr(0, length), unpacked), kPackMalformed);
    // Whatever UnpackBlock wrote before failing must be a prefix of the payload, possibly an empty
    // one.
    EXPECT_EQ(unpacked, kCard8002Payload.substr(0, unpacked.size()))
        << "what was unpacked before the cut stays written";
  }
}

TEST(UnpackBlockTest, HandBuiltStreams) {
  struct Case {
    const char* note;
    std::string packed;
    int status;
    std::string unpacked;
  };
  // Trace of the reset case: 97 and 98 give "ab" and define 259 as "ab". After 258 the next free
  // code is 259 again. 99 gives "c", and 259, used in the step that defines it, is the previous
  // string "c" plus its own first byte, so it spells "cc", for "abccc" in all.
  const Case cases[] = {
      {"empty source", "", kPackOk, ""},
      {"end code first", WriteCodes({{256, 9}}), kPackOk, ""},
      {"code used in the step that defines it", WriteCodes({{97, 9}, {259, 9}, {256, 9}}), kPackOk,
       "aaa"},
      {"reset empties the dictionary",
       WriteCodes({{97, 9}, {98, 9}, {258, 9}, {99, 9}, {259, 9}, {256, 9}}), kPackOk, "abccc"},
      {"end code right after a reset", WriteCodes({{97, 9}, {258, 9}, {256, 9}}), kPackOk, "a"},
      {"widened to 12 bits",
       WriteCodes({{97, 9}, {257, 9}, {257, 10}, {257, 11}, {98, 12}, {256, 12}}), kPackOk, "ab"},
      {"bytes after the end code", Bytes({0x61, 0x00, 0x02, 0xFF, 0xFF}), kPackOk, "a"},
      {"one byte only", Bytes({0x61}), kPackMalformed, ""},
      {"no end code", WriteCodes({{97, 9}}), kPackMalformed, "a"},
      {"widen beyond 12 bits", WriteCodes({{97, 9}, {257, 9}, {257, 10}, {257, 11}, {257, 12}}),
       kPackMalformed, "a"},
      {"code beyond the next free code", WriteCodes({{97, 9}, {260, 9}, {256, 9}}), kPackMalformed,
       "a"},
      {"undefined code far ahead", WriteCodes({{97, 9}, {300, 9}, {256, 9}}), kPackMalformed, "a"},
      {"first code not a byte", WriteCodes({{300, 9}, {256, 9}}), kPackMalformed, ""},
      {"first code a widen code", WriteCodes({{257, 9}, {97, 10}, {256, 10}}), kPackMalformed, ""},
      {"first code after reset not a byte", WriteCodes({{97, 9}, {258, 9}, {259, 9}, {256, 9}}),
       kPackMalformed, "a"},
      {"all ones", std::string(64, '\xFF'), kPackMalformed, ""},
  };
  // Malformed streams keep what was unpacked before the bad code. After 97 the next free code is
  // 259, so 260 fails with "a" already written. Three widens take the width from 9 to 12, and a
  // fourth is refused.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    std::string unpacked;
    EXPECT_EQ(UnpackBlock(c.packed, unpacked), c.status);
    EXPECT_EQ(unpacked, c.unpacked);
  }
}

TEST(UnpackBlockTest, GarbageNeverReadsOutOfBounds) {
  // Run under AddressSanitizer: random streams and random bit flips of a valid one.
  std::mt19937 random(99);
  std::string valid;
  ASSERT_EQ(PackBlock(kCard8002Payload, valid), kPackOk);
  // Even rounds use random streams of 0 to 599 bytes; odd rounds flip one random bit of the valid
  // packed payload.
  for (int round = 0; round < 3000; ++round) {
    std::string packed;
    if (round % 2 == 0) {
      packed.resize(random() % 600);
      for (char& c : packed) {
        c = static_cast<char>(random() & 0xFF);
      }
    } else {
      packed = valid;
      char& byte = packed[random() % packed.size()];
      byte = static_cast<char>(static_cast<unsigned char>(byte) ^ (1u << (random() % 8)));
    }
    std::string unpacked;
    const int status = UnpackBlock(packed, unpacked);
    // Only the status is checked; the output of a damaged stream is not compared.
    EXPECT_TRUE(status == kPackOk || status == kPackMalformed) << "round " << round;
  }
}

TEST(PackBlockTest, RefusedWritesStopWithStatusOne) {
  std::string full;
  ASSERT_EQ(PackBlock(kCard8002Payload, full), kPackOk);

  std::string packed = "x";
  // The third argument caps the bytes one call may append. With a cap of 100 the packer returns
  // kPackWriteRefused after appending exactly the first 100 bytes of the full result behind the
  // existing "x".
  EXPECT_EQ(PackBlock(kCard8002Payload, packed, 100), kPackWriteRefused);
  EXPECT_EQ(packed, "x" + full.substr(0, 100));

  std::string none;
  // A cap of 0 refuses any nonempty source, since even "a" packs to three bytes, while the empty
  // source needs no bytes and succeeds.
  EXPECT_EQ(PackBlock("a", none, 0), kPackWriteRefused);
  EXPECT_EQ(PackBlock("", none, 0), kPackOk) << "an empty source writes nothing";

  std::string unpacked;
  // Unpacking is capped by the unpacked bytes. A cap equal to the payload size is enough, so a cap
  // is reached without refusal.
  EXPECT_EQ(UnpackBlock(full, unpacked, 10), kPackWriteRefused);
  EXPECT_EQ(unpacked, kCard8002Payload.substr(0, 10));
  unpacked.clear();
  EXPECT_EQ(UnpackBlock(full, unpacked, kCard8002Payload.size()), kPackOk);
}

}  // namespace
}  // namespace cardsrv::cards
