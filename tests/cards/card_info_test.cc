/*
 * Checks the byte layout of the card records BuildCardInfo produces and the way
 * ReadTransactionRequest walks a CQATransEx request block. Record checks read little-endian fields
 * through ReadField at offsets shifted by the name length N, because every record opens with a
 * length byte followed by the name. Card 8002 is the one case with longer texts and a packed
 * payload, which is unpacked with UnpackBlock. Request blocks are assembled from U16, I32, Head
 * and Entry. Each case gives either the entry count the reader returns or states that it throws
 * StreamReadError.
 */
#include "cards/card_info.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "cards/packer.h"
#include "support/card_payload.h"

namespace cardsrv::cards {
namespace {

// Reads `width` bytes at `offset` as a little-endian integer, sign-extended when `is_signed`.
std::int64_t ReadField(std::string_view record, std::size_t offset, std::size_t width,
                       bool is_signed) {
  // A field that runs past the end is reported as a failure, and the early return keeps the loop
  // from reading outside the record.
  EXPECT_LE(offset + width, record.size()) << "field at " << offset;
  if (offset + width > record.size()) {
    return 0;
  }
  std::uint64_t value = 0;
  for (std::size_t i = 0; i < width; ++i) {
    // The unsigned char cast keeps bytes of 0x80 and above from sign-extending before the shift;
    // byte i lands at bits 8i to 8i+7.
    value |= std::uint64_t{static_cast<unsigned char>(record[offset + i])} << (8 * i);
  }
  // Width 8 is excluded because the value already fills 64 bits and a shift by 64 would be
  // undefined. For width 2 and bytes FF FF, bit 15 is set, so the upper 48 bits are filled and the
  // result is -1.
  if (is_signed && width < 8 && (value >> (8 * width - 1)) != 0) {
    value |= ~std::uint64_t{0} << (8 * width);
  }
  return static_cast<std::int64_t>(value);
}

// One fixed-size field of a record and the value it must hold.
struct Field {
  std::size_t offset;  // relative to N, the length of the name
  std::size_t width;
  bool is_signed;
  std::int64_t expected;
};

// The fields every record shares, at offsets that follow the name.
std::vector<Field> FixedFields(bool rich, std::uint32_t low_half) {
  // The value 15 at offset 60 and the value at 140 (233 or 24) match the lengths of the texts the
  // test reads at 61 and 141. Offsets 61 to 75 and 84 to 139 hold that text and zero bytes and are
  // checked separately, which is why they are absent here. low_half is expected as an unsigned
  // 4-byte value at 55.
  return {
      {1, 1, false, 0},
      {2, 1, false, 0},
      {3, 1, false, 0},
      {4, 2, false, 25},
      {6, 2, false, rich ? 4 : 0},
      {8, 8, true, rich ? 150000 : 1500000},
      {16, 8, true, 150000},
      {24, 8, true, 1000000},
      {32, 1, false, 0},
      {33, 2, false, 0},
      {35, 2, false, 0},
      {37, 2, false, 0},
      {39, 2, false, 0},
      {41, 2, false, 0},
      {43, 4, true, 4},
      {47, 4, true, 0},
      {51, 4, true, 0},
      {55, 4, false, low_half},
      {59, 1, false, 0},
      {60, 1, false, 15},
      {76, 8, true, rich ? 1000 : 0},
      {140, 1, false, rich ? 233 : 24},
  };
}

TEST(BuildCardInfoTest, RecordsFieldByField) {
  struct Case {
    std::int64_t card;
    std::string name;
    std::uint32_t low_half;
    bool rich;
    std::size_t size;
  };
  // Ordinary records are 189 + N bytes, since the last field (two bytes at 163 + N + 24) ends
  // there; "Test 5" gives 195. Names carry the signed decimal of the whole card, up to 25 bytes,
  // while low_half is only its low 32 bits, so 2^32 + 8002 keeps 8002 there yet is not the rich
  // card.
  const Case cases[] = {
      {5, "Test 5", 5, false, 195},
      {0, "Test 0", 0, false, 189 + 6},
      {8002, "Test 8002", 8002, true, 838},
      // Only the whole 64-bit number 8002 is the rich card.
      {(std::int64_t{1} << 32) + 8002, "Test 4294975298", 8002, false, 189 + 15},
      {2147483647, "Test 2147483647", 2147483647, false, 189 + 15},
      {-(std::int64_t{1} << 32), "Test -4294967296", 0, false, 189 + 16},
      {std::numeric_limits<std::int64_t>::min(), "Test -9223372036854775808", 0, false, 189 + 25},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string record = BuildCardInfo(c.card);
    const std::size_t n = c.name.size();
    // ASSERT, not EXPECT: the substr calls below would throw on a record shorter than their
    // offsets.
    ASSERT_EQ(record.size(), c.size);
    EXPECT_EQ(static_cast<unsigned char>(record[0]), n);
    EXPECT_EQ(record.substr(1, n), c.name);
    for (const Field& f : FixedFields(c.rich, c.low_half)) {
      SCOPED_TRACE("offset " + std::to_string(f.offset) + "+N");
      EXPECT_EQ(ReadField(record, f.offset + n, f.width, f.is_signed), f.expected);
    }
    EXPECT_EQ(record.substr(61 + n, 15), "additional info");
    EXPECT_EQ(record.substr(84 + n, 56), std::string(56, '\0'));

    // l is the screen text length, which shifts every later field; the print text's length byte
    // and the print text follow it.
    const std::size_t l = c.rich ? 233 : 24;
    const std::string screen = record.substr(141 + n, l);
    if (c.rich) {
      EXPECT_EQ(screen.substr(0, 25), "** Message for SCREEN ** ");
    } else {
      EXPECT_EQ(screen, "** Message for SCREEN **");
    }
    EXPECT_EQ(ReadField(record, 141 + n + l, 1, false), 21);
    EXPECT_EQ(record.substr(142 + n + l, 21), "* Message for PRINT *");
    // The same value as the field at 6 + N in FixedFields.
    EXPECT_EQ(ReadField(record, 163 + n + l, 2, false), c.rich ? 4 : 0);
  }
}

TEST(BuildCardInfoTest, Card8002CarriesThePackedPayload) {
  const std::string record = BuildCardInfo(8002);
  // n is the length of "Test 8002" and l its screen text length, as in the rich case above.
  const std::size_t n = 9;
  const std::size_t l = 233;
  ASSERT_EQ(record.size(), 838u);
  // The two bytes after the last field checked in the previous test give the packed payload size;
  // 429 is also the packed size recorded for this payload in the packer golden table.
  const auto packed_size = static_cast<std::size_t>(ReadField(record, 165 + n + l, 2, false));
  EXPECT_EQ(packed_size, 429u);
  // The payload must end the record exactly: 167 + 9 + 233 + 429 = 838.
  ASSERT_EQ(record.size(), 167 + n + l + packed_size);
  std::string payload;
  EXPECT_EQ(UnpackBlock(std::string_view(record).substr(167 + n + l), payload), kPackOk);
  EXPECT_EQ(payload, testing::kCard8002Payload);
}

TEST(BuildCardInfoTest, NegativeLowHalfIsARangeError) {
  // Each card has the top bit of its low 32 bits set (-1, 4294967295 and the maximum give
  // 0xFFFFFFFF, the other two 0x80000000), so that half is negative as a signed 32-bit value;
  // 2147483647 and cards with a zero low half pass in the first test.
  const std::int64_t cards[] = {-1, 4294967295LL, 2147483648LL,
                                (std::int64_t{7} << 32) | 0x80000000,
                                std::numeric_limits<std::int64_t>::max()};
  for (const std::int64_t card : cards) {
    SCOPED_TRACE(card);
    try {
      // Reaching the next line means nothing was thrown; an exception of any other type escapes
      // and fails the test.
      BuildCardInfo(card);
      ADD_FAILURE() << "no exception";
    } catch (const RangeCheckError& e) {
      EXPECT_STREQ(e.what(), "Range check error");
    }
  }
}

// Pieces of a CQATransEx request block.
std::string U16(std::uint16_t v) {
  // Low byte first.
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

std::string I32(std::int32_t v) {
  // Going through uint32_t gives the two's-complement bytes, so -5 becomes FB FF FF FF.
  const auto u = static_cast<std::uint32_t>(v);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
  }
  return out;
}

std::string Head(std::string_view xml, std::int32_t entries) {
  // Command byte 0xC2, a 16-bit word (0xBEEF here, zero in the 9-byte block below), the 16-bit XML
  // length, the XML bytes and the signed 32-bit entry count; with no XML this is 9 bytes. The cast
  // truncates XML sizes above 65535.
  return "\xC2" + U16(0xBEEF) + U16(static_cast<std::uint16_t>(xml.size())) + std::string(xml) +
         I32(entries);
}

// An entry body whose last byte is `k`, its k div 10 sub-records and, if asked, its tail.
std::string Entry(std::uint8_t k, bool tail) {
  // 36 filler bytes, then K at offset 36; sub-records take 10 bytes each, so K = 25 gives 37 + 20
  // = 57 bytes, or 73 with the 16-byte tail.
  std::string out(36, 'b');
  out.push_back(static_cast<char>(k));
  out.append(static_cast<std::size_t>(k / 10) * 10, 's');
  if (tail) {
    out.append(16, 't');
  }
  return out;
}

TEST(ReadTransactionRequestTest, Walks) {
  std::string packed_xml;
  ASSERT_EQ(PackBlock(testing::kCard8002Payload, packed_xml), kPackOk);

  struct Case {
    const char* note;
    std::string block;
    std::optional<std::int32_t> entries;  // empty: "Stream read error"
  };
  // A missing tail passes only when the block ends right after the last entry's sub-records; 1 or
  // 15 stray bytes there, or a missing tail before a later entry, throw. Bytes after a whole last
  // entry or after zero entries are left unread, and the XML part is only skipped, so packed and
  // malformed XML both read.
  const Case cases[] = {
      {"no XML, no entries", std::string("\xC2\0\0\0\0\0\0\0\0", 9), 0},
      {"bytes after zero entries are ignored", Head("", 0) + "junk", 0},
      {"negative count reads no entries", Head("", -5), -5},
      {"K = 25: two sub-records, block ends", Head("", 1) + Entry(25, false), 1},
      {"K = 25 with its tail", Head("", 1) + Entry(25, true), 1},
      {"K = 25 with one sub-record missing", Head("", 1) + Entry(25, false).substr(0, 37 + 10), {}},
      {"K = 9: no sub-records", Head("", 1) + Entry(9, false), 1},
      {"K = 255: 25 sub-records", Head("", 1) + Entry(255, true), 1},
      {"two entries, the first with its tail", Head("", 2) + Entry(10, true) + Entry(0, false), 2},
      {"two entries, the first without its tail",
       Head("", 2) + Entry(10, false) + Entry(0, false),
       {}},
      {"more entries declared than present", Head("", 3) + Entry(0, true) + Entry(0, true), {}},
      {"1 byte after the sub-records starts a tail", Head("", 1) + Entry(0, false) + "x", {}},
      {"15 bytes after the sub-records", Head("", 1) + Entry(0, false) + std::string(15, 'x'), {}},
      {"bytes after a whole tail are ignored", Head("", 1) + Entry(0, true) + "xyz", 1},
      {"packed XML part", Head(packed_xml, 2) + Entry(30, true) + Entry(40, true), 2},
      {"malformed XML part is ignored", Head("\xFF\xFF\xFF", 1) + Entry(0, false), 1},
      {"XML part longer than the block", "\xC2" + U16(0) + U16(100) + std::string(50, 'x'), {}},
      {"command byte only", "\xC2", {}},
      {"4 bytes", std::string("\xC2\0\0\0", 4), {}},
      {"count cut short", std::string("\xC2\0\0\0\0\0\0\0", 8), {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    if (c.entries) {
      EXPECT_EQ(ReadTransactionRequest(c.block), *c.entries);
      continue;
    }
    try {
      ReadTransactionRequest(c.block);
      ADD_FAILURE() << "no exception";
    } catch (const StreamReadError& e) {
      EXPECT_STREQ(e.what(), "Stream read error");
    }
  }
}

TEST(ReadTransactionRequestTest, EveryShortBlockFails) {
  // The only shorter block that still reads is the one missing exactly the last entry's tail.
  const std::string block =
      Head(std::string_view("\x61\x00\x02", 3), 2) + Entry(12, true) + Entry(21, true);
  ASSERT_EQ(ReadTransactionRequest(block), 2);
  // Every prefix from the empty one up, each ending inside the head, an entry or a tail.
  for (std::size_t length = 0; length < block.size(); ++length) {
    SCOPED_TRACE(length);
    const std::string_view cut = std::string_view(block).substr(0, length);
    if (length == block.size() - 16) {
      EXPECT_EQ(ReadTransactionRequest(cut), 2);
      continue;
    }
    EXPECT_THROW(ReadTransactionRequest(cut), StreamReadError);
  }
}

}  // namespace
}  // namespace cardsrv::cards
