// A small reader and writer of BMP files, for the image command. The reader takes the common
// uncompressed forms: a 40-, 52-, 56-, 108- or 124-byte info header, 1, 4, 8, 24 or 32 bits per
// pixel, rows bottom-up or top-down, and for 32 bits also the bit-field form with the usual
// masks (red 00FF0000, green 0000FF00, blue 000000FF). It refuses everything else: other
// depths, run-length or embedded compression, other masks, the 12-byte core header, and any
// file whose header, palette or pixels do not fit inside it.
//
// The writer gives the normal form of the image: a 40-byte info header, rows bottom-up,
// uncompressed; a file already in that form is written back byte for byte.
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace cardsrv::cards {

struct Bitmap {
  std::int32_t width = 0;            // pixels, above 0
  std::int32_t height = 0;           // pixels, above 0
  std::uint16_t bits_per_pixel = 0;  // 1, 4, 8, 24 or 32
  std::int32_t x_pixels_per_meter = 0;
  std::int32_t y_pixels_per_meter = 0;
  // Colour table for 1, 4 and 8 bits: 4 bytes per entry (blue, green, red, reserved), at most
  // 2^bits_per_pixel entries. Empty for 24 and 32 bits.
  std::string palette;
  // Rows from the bottom of the image to the top, each BmpRowStride() bytes; the bytes that
  // pad a row to a multiple of 4 are 0.
  std::string pixels;
};

// Bytes per stored row: width * bits_per_pixel bits, rounded up to a multiple of 4 bytes.
std::size_t BmpRowStride(std::int32_t width, std::uint16_t bits_per_pixel);

// Reads a BMP file held in memory; nullopt when the form is not one the reader takes or the
// file is damaged.
std::optional<Bitmap> ReadBmp(std::string_view file);

// Reads the BMP file at `path`; nullopt when it is missing, not a regular file, 2 GiB or
// larger, unreadable, or refused by ReadBmp.
std::optional<Bitmap> LoadBmpFile(const std::filesystem::path& path);

// The bitmap in BMP file format, file header included. Throws std::invalid_argument for a
// bitmap whose fields disagree (pixel bytes other than stride times height, a depth the reader
// would refuse, a palette that is not whole entries or too long) and std::length_error when
// the result would not fit the format's 32-bit size fields.
std::string WriteBmp(const Bitmap& bitmap);

}  // namespace cardsrv::cards
