/*
 * Checks the BMP reader and writer against files assembled byte by byte. BmpShape holds the header
 * fields and sections, MakeBmp lays them out with little-endian helpers, and small shapes at each
 * accepted depth serve as canonical files. ReadBmp must accept variants such as top-down rows,
 * bit-field masks, longer headers, gaps and non-zero padding, and WriteBmp must turn each into the
 * canonical form; malformed or unsupported files must be refused. The image command is driven
 * through CardCommandDispatcher with a file on disk, and its reply and activity log are checked.
 */
#include "cards/bmp.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "base/activity_log.h"
#include "cards/cards.h"
#include "support/files.h"
#include "support/temp_dir.h"

namespace cardsrv::cards {
namespace {

using testing::Bytes;
using testing::ScopedCurrentPath;
using testing::TempDir;

// Little-endian, low byte first: 0x00FF0000 becomes 00 00 FF 00.
std::string LE32(std::uint32_t v) {
  std::string out;
  for (int i = 0; i < 4; ++i) {
    out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  }
  return out;
}

// Two bytes, low first: 1 becomes 01 00.
std::string LE16(std::uint16_t v) {
  return {static_cast<char>(v & 0xFF), static_cast<char>(v >> 8)};
}

// The fields of a BMP file, laid out by hand: file header, info header, masks, palette, an
// optional gap, pixels.
struct BmpShape {
  // Defaults describe a 40-byte header with one plane; fields left at 0 are set by each shape.
  std::uint32_t header_size = 40;
  std::int32_t width = 0;
  std::int32_t height = 0;
  std::uint16_t planes = 1;
  std::uint16_t bits = 0;
  std::uint32_t compression = 0;
  std::uint32_t colours_used = 0;
  std::string masks{};  // inside a longer header, after a 40-byte one
  std::string palette{};
  std::string gap{};
  std::string pixels{};
  std::optional<std::uint32_t> pixel_offset{};  // the true offset unless given
  std::string magic = "BM";
};

std::string MakeBmp(const BmpShape& s) {
  // The 40 bytes of the info header: size, width, height, planes, depth, compression, image size
  // (the length of the pixel bytes), both resolutions at 2835, colours used, and important colours
  // at 0.
  std::string info = LE32(s.header_size) + LE32(static_cast<std::uint32_t>(s.width)) +
                     LE32(static_cast<std::uint32_t>(s.height)) + LE16(s.planes) + LE16(s.bits) +
                     LE32(s.compression) + LE32(static_cast<std::uint32_t>(s.pixels.size())) +
                     LE32(2835) + LE32(2835) + LE32(s.colours_used) + LE32(0);
  // Longer headers take the masks inside themselves and are zero-padded to header_size, while a
  // 40-byte header is followed by them. A header_size under 40 cuts the fields short, which is how
  // the 12-byte case is built.
  if (s.header_size > 40) {
    info += s.masks;
    info.resize(s.header_size, '\0');
  } else {
    info.resize(s.header_size, '\0');
    info += s.masks;
  }
  const std::string body = info + s.palette + s.gap;
  // 14 is the file header: magic, file size, a reserved zero and the pixel offset. For
  // TwentyFourBit the body is 40 bytes, so pixels start at 54 and the file is 54 + 16 = 70 bytes.
  const auto offset = static_cast<std::uint32_t>(14 + body.size());
  const auto size = static_cast<std::uint32_t>(14 + body.size() + s.pixels.size());
  return s.magic + LE32(size) + LE32(0) + LE32(s.pixel_offset.value_or(offset)) + body + s.pixels;
}

// The mask order, red then green then blue, that the reader accepts; the refusal tests use the
// reverse.
const std::string kMasks = LE32(0x00FF0000) + LE32(0x0000FF00) + LE32(0x000000FF);

// Canonical files: 40-byte header, bottom-up, padding bytes 0. They are written back as is.
BmpShape OneBit() {
  // 3 x 2: bottom row 1 0 1, top row 0 1 0.
  return {.width = 3,
          .height = 2,
          .bits = 1,
          .palette = Bytes({0, 0, 0, 0, 0xFF, 0xFF, 0xFF, 0}),
          .pixels = Bytes({0xA0, 0, 0, 0, 0x40, 0, 0, 0})};
}

// Sixteen grey entries, entry i being i * 0x11 in each channel. Pixels go two per byte, high
// nibble first: 0x12 0x30 gives 1, 2, 3 on the bottom row and 0xFE 0xD0 gives 15, 14, 13 on top,
// each row padded to 4 bytes.
BmpShape FourBit() {
  std::string palette;
  for (int i = 0; i < 16; ++i) {
    palette += Bytes({i * 0x11, i * 0x11, i * 0x11, 0});
  }
  return {.width = 3,
          .height = 2,
          .bits = 4,
          .palette = palette,
          .pixels = Bytes({0x12, 0x30, 0, 0, 0xFE, 0xD0, 0, 0})};
}

// colours_used 3 limits the palette to three 4-byte entries, 12 bytes; each row of two index bytes
// is padded to 4.
BmpShape EightBit() {
  return {.width = 2,
          .height = 2,
          .bits = 8,
          .colours_used = 3,
          .palette = Bytes({0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0xFF, 0, 0, 0}),
          .pixels = Bytes({0, 1, 0, 0, 2, 1, 0, 0})};
}

// Bottom row blue, green; top row red, white.
const std::string kBottomRow24 = Bytes({0xFF, 0, 0, 0, 0xFF, 0});
const std::string kTopRow24 = Bytes({0, 0, 0xFF, 0xFF, 0xFF, 0xFF});

// Each row is 6 bytes of blue-green-red triples plus 2 padding bytes, reaching a multiple of 4.
BmpShape TwentyFourBit() {
  return {.width = 2,
          .height = 2,
          .bits = 24,
          .pixels = kBottomRow24 + Bytes({0, 0}) + kTopRow24 + Bytes({0, 0})};
}

// Four bytes per pixel is already a multiple of 4, so the two rows need no padding.
BmpShape ThirtyTwoBit() {
  return {.width = 1, .height = 2, .bits = 32, .pixels = Bytes({1, 2, 3, 4, 5, 6, 7, 8})};
}

TEST(BmpTest, ReadsAndWritesEveryDepth) {
  struct Case {
    const char* note;
    std::string file;
    std::string written;  // the normal form the writer gives
    std::uint16_t bits;
    std::size_t palette_entries;
  };
  // written is what WriteBmp must produce from what was read: top-down rows come back bottom-up,
  // bit fields and longer headers become a plain 40-byte header, the gap is dropped, padding is
  // zeroed, and a palette announced as 256 colours is written with a count of 0.
  const Case cases[] = {
      {"1 bit", MakeBmp(OneBit()), MakeBmp(OneBit()), 1, 2},
      {"4 bits", MakeBmp(FourBit()), MakeBmp(FourBit()), 4, 16},
      {"8 bits, 3 colours", MakeBmp(EightBit()), MakeBmp(EightBit()), 8, 3},
      {"24 bits", MakeBmp(TwentyFourBit()), MakeBmp(TwentyFourBit()), 24, 0},
      {"32 bits", MakeBmp(ThirtyTwoBit()), MakeBmp(ThirtyTwoBit()), 32, 0},
      {"24 bits top-down",
       MakeBmp({.width = 2,
                .height = -2,
                .bits = 24,
                .pixels = kTopRow24 + Bytes({0, 0}) + kBottomRow24 + Bytes({0, 0})}),
       MakeBmp(TwentyFourBit()), 24, 0},
      {"1 bit top-down",
       MakeBmp({.width = 3,
                .height = -2,
                .bits = 1,
                .palette = OneBit().palette,
                .pixels = Bytes({0x40, 0, 0, 0, 0xA0, 0, 0, 0})}),
       MakeBmp(OneBit()), 1, 2},
      {"32 bits, bit fields after a 40-byte header",
       MakeBmp({.width = 1,
                .height = 2,
                .bits = 32,
                .compression = 3,
                .masks = kMasks,
                .pixels = ThirtyTwoBit().pixels}),
       MakeBmp(ThirtyTwoBit()), 32, 0},
      {"32 bits, bit fields in a 108-byte header",
       MakeBmp({.header_size = 108,
                .width = 1,
                .height = 2,
                .bits = 32,
                .compression = 3,
                .masks = kMasks,
                .pixels = ThirtyTwoBit().pixels}),
       MakeBmp(ThirtyTwoBit()), 32, 0},
      {"124-byte header",
       MakeBmp({.header_size = 124,
                .width = 2,
                .height = 2,
                .bits = 24,
                .pixels = TwentyFourBit().pixels}),
       MakeBmp(TwentyFourBit()), 24, 0},
      {"gap before the pixels",
       MakeBmp(
           {.width = 2, .height = 2, .bits = 24, .gap = "gap!", .pixels = TwentyFourBit().pixels}),
       MakeBmp(TwentyFourBit()), 24, 0},
      {"padding bytes not zero",
       MakeBmp({.width = 2,
                .height = 2,
                .bits = 24,
                .pixels = kBottomRow24 + Bytes({0xAA, 0xBB}) + kTopRow24 + Bytes({0xCC, 0xDD})}),
       MakeBmp(TwentyFourBit()), 24, 0},
      {"8 bits, full palette announced by count",
       MakeBmp({.width = 1,
                .height = 1,
                .bits = 8,
                .colours_used = 256,
                .palette = std::string(1024, '\x10'),
                .pixels = Bytes({7, 0, 0, 0})}),
       MakeBmp({.width = 1,
                .height = 1,
                .bits = 8,
                .palette = std::string(1024, '\x10'),
                .pixels = Bytes({7, 0, 0, 0})}),
       8, 256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    const std::optional<Bitmap> bitmap = ReadBmp(c.file);
    ASSERT_TRUE(bitmap.has_value());
    EXPECT_EQ(bitmap->bits_per_pixel, c.bits);
    // Height is positive after reading even for top-down files, and the palette holds 4 bytes per
    // entry.
    EXPECT_GT(bitmap->height, 0);
    EXPECT_EQ(bitmap->palette.size(), 4 * c.palette_entries);
    EXPECT_EQ(bitmap->x_pixels_per_meter, 2835);
    EXPECT_EQ(WriteBmp(*bitmap), c.written);
  }
}

TEST(BmpTest, RefusesWhatItCannotRead) {
  // Copies a shape, applies one change and builds the file, so each case differs from a good file
  // in a single way.
  auto with = [](BmpShape shape, auto change) {
    change(shape);
    return MakeBmp(shape);
  };
  const std::string good = MakeBmp(TwentyFourBit());
  struct Case {
    const char* note;
    std::string file;
  };
  // Cut points: 53 is one byte under the 14 + 40 header bytes, 14 + 40 + 30 stops inside FourBit's
  // 64-byte palette, 14 + 40 + 4 points into EightBit's 12-byte palette, and 1000 lies past the
  // 70-byte file. Lambdas that join two assignments with a comma apply both.
  const Case cases[] = {
      {"empty", ""},
      {"magic only", "BM"},
      {"file header only", good.substr(0, 14)},
      {"info header cut", good.substr(0, 53)},
      {"pixels cut by one byte", good.substr(0, good.size() - 1)},
      {"wrong magic", with(TwentyFourBit(), [](BmpShape& s) { s.magic = "MB"; })},
      {"12-byte core header", with(TwentyFourBit(), [](BmpShape& s) { s.header_size = 12; })},
      {"64-byte header", with(TwentyFourBit(), [](BmpShape& s) { s.header_size = 64; })},
      {"header longer than the file",
       with(TwentyFourBit(), [](BmpShape& s) { s.header_size = 124; }).substr(0, 100)},
      {"width 0", with(TwentyFourBit(), [](BmpShape& s) { s.width = 0; })},
      {"negative width", with(TwentyFourBit(), [](BmpShape& s) { s.width = -2; })},
      {"height 0", with(TwentyFourBit(), [](BmpShape& s) { s.height = 0; })},
      {"height -2^31", with(TwentyFourBit(), [](BmpShape& s) { s.height = INT32_MIN; })},
      {"two planes", with(TwentyFourBit(), [](BmpShape& s) { s.planes = 2; })},
      {"16 bits", with(ThirtyTwoBit(), [](BmpShape& s) { s.bits = 16; })},
      {"2 bits", with(OneBit(), [](BmpShape& s) { s.bits = 2; })},
      {"run-length 8", with(EightBit(), [](BmpShape& s) { s.compression = 1; })},
      {"run-length 4", with(FourBit(), [](BmpShape& s) { s.compression = 2; })},
      {"embedded JPEG", with(TwentyFourBit(), [](BmpShape& s) { s.compression = 4; })},
      {"bit fields at 24 bits",
       with(TwentyFourBit(), [](BmpShape& s) { s.compression = 3, s.masks = kMasks; })},
      {"bit fields with other masks", with(ThirtyTwoBit(),
                                           [](BmpShape& s) {
                                             // The reverse of kMasks: well-formed masks, but not
                                             // in the order the reader accepts.
                                             s.compression = 3;
                                             s.masks = LE32(0x000000FF) + LE32(0x0000FF00) +
                                                       LE32(0x00FF0000);
                                           })},
      {"bit fields without masks", with(ThirtyTwoBit(), [](BmpShape& s) { s.compression = 3; })},
      {"more colours than the depth has", with(OneBit(), [](BmpShape& s) { s.colours_used = 3; })},
      {"palette beyond the file", MakeBmp(FourBit()).substr(0, 14 + 40 + 30)},
      {"pixel offset inside the palette",
       with(EightBit(), [](BmpShape& s) { s.pixel_offset = 14 + 40 + 4; })},
      {"pixel offset beyond the file",
       with(TwentyFourBit(), [](BmpShape& s) { s.pixel_offset = 1000; })},
      // Claims 2^31 - 1 rows of 2^31 - 1 pixels: refused before any pixel memory is taken.
      {"huge dimensions",
       with(ThirtyTwoBit(), [](BmpShape& s) { s.width = INT32_MAX, s.height = INT32_MAX; })},
      {"huge height", with(TwentyFourBit(), [](BmpShape& s) { s.height = -INT32_MAX; })},
  };
  // Every case must come back as an empty optional; an exception would fail the test.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    EXPECT_FALSE(ReadBmp(c.file).has_value());
  }
}

TEST(BmpTest, WriterRefusesInconsistentBitmaps) {
  // A bitmap exactly as ReadBmp returns it, so each case breaks a single consistency rule.
  const Bitmap good = *ReadBmp(MakeBmp(EightBit()));
  struct Case {
    const char* note;
    void (*change)(Bitmap&);
  };
  // The 1028-byte palette is 257 entries, one more than 8 bits can index; removing one pixel byte
  // leaves 7 of EightBit's 8.
  const Case cases[] = {
      {"width 0", [](Bitmap& b) { b.width = 0; }},
      {"height 0", [](Bitmap& b) { b.height = 0; }},
      {"16 bits", [](Bitmap& b) { b.bits_per_pixel = 16; }},
      {"pixels one byte short", [](Bitmap& b) { b.pixels.pop_back(); }},
      {"palette not whole entries", [](Bitmap& b) { b.palette.push_back('x'); }},
      {"palette too long", [](Bitmap& b) { b.palette.assign(1028, '\0'); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    Bitmap bitmap = good;
    c.change(bitmap);
    // WriteBmp reports each inconsistency with std::invalid_argument instead of writing a file.
    EXPECT_THROW(WriteBmp(bitmap), std::invalid_argument);
  }
}

// The image command loads the bitmap from a file and sends it in BMP file format.
class CardImageTest : public ::testing::Test {
 protected:
  // Calls the dispatcher with the command byte 0x1A and an empty argument, passing the image path
  // and the fixture's activity log. Exactly one result is expected; when there is not, an empty
  // string is returned so the caller's comparison fails too.
  std::string Reply(const std::filesystem::path& image) {
    TArrayOfConst params;
    params.SetLength(2);
    ValueFromString("\x1A", params[0]);
    ValueFromString("", params[1]);
    TArrayOfConst results;
    CardCommandDispatcher(params, results, DispatcherOptions{image, &activity_});
    EXPECT_EQ(results.Length(), 1u);
    return results.Length() == 1 ? ValueAsString(results[0]) : "";
  }

  std::filesystem::path WriteFile(const std::string& name, const std::string& contents) {
    std::filesystem::path path = dir_.path() / name;
    // Binary mode keeps the bytes exact, and the temporary stream is closed at the end of the
    // statement, so the file is complete before its path is returned.
    std::ofstream(path, std::ios::binary) << contents;
    return path;
  }

  TempDir dir_;
  // Declared after dir_, so it is built from a directory that already exists and is destroyed
  // before that directory.
  ScopedCurrentPath in_dir_{dir_.path()};
  MemoryActivityLog activity_;
};

TEST_F(CardImageTest, SendsTheImage) {
  struct Case {
    const char* note;
    std::string file;
    std::string image;
  };
  const Case cases[] = {
      {"1 bit", MakeBmp(OneBit()), MakeBmp(OneBit())},
      {"8 bits", MakeBmp(EightBit()), MakeBmp(EightBit())},
      {"top-down 24 bits",
       MakeBmp({.width = 2,
                .height = -2,
                .bits = 24,
                .pixels = kTopRow24 + Bytes({0, 0}) + kBottomRow24 + Bytes({0, 0})}),
       MakeBmp(TwentyFourBit())},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.note);
    // The reply is a zero byte, the image length as 4 little-endian bytes, then the image in
    // canonical form, so a top-down file comes back bottom-up.
    const std::string reply = Reply(WriteFile("card.bmp", c.file));
    EXPECT_EQ(reply,
              std::string(1, '\0') + LE32(static_cast<std::uint32_t>(c.image.size())) + c.image);
  }
}

TEST_F(CardImageTest, BadImagesLeaveTheZeroReply) {
  // A directory with a .bmp name, which cannot be read as a file.
  std::filesystem::create_directory(dir_.path() / "a-directory.bmp");
  const std::filesystem::path cases[] = {
      dir_.path() / "missing.bmp",
      dir_.path() / "a-directory.bmp",
      WriteFile("empty.bmp", ""),
      WriteFile("text.bmp", "not a bitmap at all, just some text"),
      WriteFile("rle.bmp", MakeBmp({.width = 2,
                                    .height = 2,
                                    .bits = 8,
                                    .compression = 1,
                                    .colours_used = 1,
                                    .palette = Bytes({0, 0, 0, 0}),
                                    .pixels = Bytes({2, 0, 0, 1})})),
      WriteFile("cut.bmp", MakeBmp(TwentyFourBit()).substr(0, 60)),
  };
  for (const std::filesystem::path& path : cases) {
    SCOPED_TRACE(path.filename().string());
    // Five zero bytes: the leading zero, then a length of 0 with no image after it.
    EXPECT_EQ(Reply(path), std::string(5, '\0'));
  }
  // A bad image is still a served command.
  EXPECT_EQ(activity_.Lines().size(), std::size(cases));
  // Each call logs one line, failed loads included, and the last line names the command as 26,
  // which is 0x1A in decimal.
  EXPECT_EQ(activity_.Lines().back(), "Cmd [CQGetImage]: 26");
}

TEST(LoadBmpFileTest, MissingFile) {
  TempDir dir;
  // A missing file gives an empty optional rather than an exception.
  EXPECT_FALSE(LoadBmpFile(dir.path() / "missing.bmp").has_value());
}

}  // namespace
}  // namespace cardsrv::cards
