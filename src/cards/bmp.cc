/*
 * Converts between BMP files and Bitmap values. ReadBmp validates a file held in memory and
 * normalises it to bottom-up rows with zeroed padding and an explicit colour table. LoadBmpFile
 * reads a file from disk into memory and passes it to ReadBmp. WriteBmp rebuilds a file with a
 * 40-byte info header from a Bitmap. BmpRowStride sets the row size in both directions, so a
 * Bitmap that ReadBmp returns has the pixel length that WriteBmp checks for.
 */
#include "cards/bmp.h"

#include <fstream>
#include <limits>
#include <stdexcept>
#include <system_error>

#include "cards/byte_io_internal.h"

namespace cardsrv::cards {
namespace {

using detail::LoadLE;
using detail::StoreLE;

constexpr std::size_t kFileHeaderSize = 14;
constexpr std::size_t kInfoHeaderSize = 40;
constexpr std::size_t kMaskBytes = 12;

// Compression codes of the info header.
constexpr std::uint32_t kUncompressed = 0;
// Bit fields are taken only for 32 bits and only with the masks checked below; any other
// compression code is refused.
constexpr std::uint32_t kBitFields = 3;

// The reply carries the image length as a signed 32-bit integer.
constexpr std::uintmax_t kMaxFileSize = std::numeric_limits<std::int32_t>::max();

// Offsets inside the file (file header, then the info header at 14).
constexpr std::size_t kFileSizeField = 2;
constexpr std::size_t kPixelOffsetField = 10;
constexpr std::size_t kHeaderSizeField = 14;
constexpr std::size_t kWidthField = 18;
constexpr std::size_t kHeightField = 22;
constexpr std::size_t kPlanesField = 26;
constexpr std::size_t kBitsField = 28;
constexpr std::size_t kCompressionField = 30;
constexpr std::size_t kImageSizeField = 34;
constexpr std::size_t kXResolutionField = 38;
constexpr std::size_t kYResolutionField = 42;
constexpr std::size_t kColoursUsedField = 46;
constexpr std::size_t kColoursImportantField = 50;
constexpr std::size_t kMasksField = 54;  // bit-field masks: red, green, blue

// The 12-byte core header is not in this list, so that form is refused.
bool IsKnownHeaderSize(std::uint32_t size) {
  return size == 40 || size == 52 || size == 56 || size == 108 || size == 124;
}

bool IsKnownDepth(std::uint32_t bits) {
  return bits == 1 || bits == 4 || bits == 8 || bits == 24 || bits == 32;
}

}  // namespace

// Example: a width of 3 at 24 bits is 72 bits; (72 + 31) / 32 * 4 gives 12 bytes, of which 9 hold
// pixels and 3 are padding.
std::size_t BmpRowStride(std::int32_t width, std::uint16_t bits_per_pixel) {
  const std::uint64_t bits = static_cast<std::uint64_t>(width) * bits_per_pixel;
  return static_cast<std::size_t>((bits + 31) / 32 * 4);
}

std::optional<Bitmap> ReadBmp(std::string_view file) {
  if (file.size() < kFileHeaderSize + kInfoHeaderSize || file.substr(0, 2) != "BM") {
    return std::nullopt;
  }
  const char* data = file.data();
  const auto header_size = LoadLE<std::uint32_t>(data + kHeaderSizeField);
  // The whole info header must lie inside the file before any field past offset 54 is trusted.
  if (!IsKnownHeaderSize(header_size) || kFileHeaderSize + header_size > file.size()) {
    return std::nullopt;
  }
  Bitmap bitmap;
  bitmap.width = LoadLE<std::int32_t>(data + kWidthField);
  const auto height = LoadLE<std::int32_t>(data + kHeightField);
  const auto planes = LoadLE<std::uint16_t>(data + kPlanesField);
  bitmap.bits_per_pixel = LoadLE<std::uint16_t>(data + kBitsField);
  const auto compression = LoadLE<std::uint32_t>(data + kCompressionField);
  bitmap.x_pixels_per_meter = LoadLE<std::int32_t>(data + kXResolutionField);
  bitmap.y_pixels_per_meter = LoadLE<std::int32_t>(data + kYResolutionField);
  const auto colours_used = LoadLE<std::uint32_t>(data + kColoursUsedField);
  // The most negative height is excluded because negating it at the next steps would overflow.
  if (bitmap.width <= 0 || height == 0 || height == std::numeric_limits<std::int32_t>::min() ||
      planes != 1 || !IsKnownDepth(bitmap.bits_per_pixel)) {
    return std::nullopt;
  }
  const bool top_down = height < 0;
  bitmap.height = top_down ? -height : height;

  // Where the headers end: a 40-byte header with bit fields is followed by the three masks;
  // the longer headers hold them.
  std::size_t headers_end = kFileHeaderSize + header_size;
  if (compression == kBitFields) {
    if (bitmap.bits_per_pixel != 32) {
      return std::nullopt;
    }
    // Headers of 52 bytes or more already contain the masks at offset 54; only the 40-byte form
    // needs the extra 12 bytes counted.
    if (header_size == kInfoHeaderSize) {
      headers_end += kMaskBytes;
      if (headers_end > file.size()) {
        return std::nullopt;
      }
    }
    if (LoadLE<std::uint32_t>(data + kMasksField) != 0x00FF0000 ||
        LoadLE<std::uint32_t>(data + kMasksField + 4) != 0x0000FF00 ||
        LoadLE<std::uint32_t>(data + kMasksField + 8) != 0x000000FF) {
      return std::nullopt;
    }
  } else if (compression != kUncompressed) {
    return std::nullopt;
  }

  std::size_t palette_end = headers_end;
  // A colour count of 0 means a full table. For 8 bits that is 1 << 8 = 256 entries, or 1024 bytes
  // read from the end of the headers.
  if (bitmap.bits_per_pixel <= 8) {
    const std::uint32_t full = std::uint32_t{1} << bitmap.bits_per_pixel;
    if (colours_used > full) {
      return std::nullopt;
    }
    const std::size_t entries = colours_used == 0 ? full : colours_used;
    palette_end += 4 * entries;
    if (palette_end > file.size()) {
      return std::nullopt;
    }
    bitmap.palette.assign(file.substr(headers_end, 4 * entries));
  }

  const auto pixel_offset = LoadLE<std::uint32_t>(data + kPixelOffsetField);
  // The pixel offset may leave a gap after the colour table, but it may not point back into the
  // headers or the table.
  if (pixel_offset < palette_end || pixel_offset > file.size()) {
    return std::nullopt;
  }
  const std::size_t stride = BmpRowStride(bitmap.width, bitmap.bits_per_pixel);
  const auto rows = static_cast<std::size_t>(bitmap.height);
  // Comparing against the quotient avoids overflowing stride * rows. The stride is never 0 here
  // because width and depth are both above 0.
  if (rows > (file.size() - pixel_offset) / stride) {
    return std::nullopt;
  }
  // Copy the rows bottom-up, leaving the padding bytes at 0.
  const std::size_t row_bytes =
      (static_cast<std::size_t>(bitmap.width) * bitmap.bits_per_pixel + 7) / 8;
  bitmap.pixels.assign(stride * rows, '\0');
  for (std::size_t row = 0; row < rows; ++row) {
    // For top-down files, output row 0 (the bottom) comes from the last stored row, so the result
    // is always bottom-up.
    const std::size_t source_row = top_down ? rows - 1 - row : row;
    file.substr(pixel_offset + source_row * stride, row_bytes)
        .copy(bitmap.pixels.data() + row * stride, row_bytes);
  }
  return bitmap;
}

std::optional<Bitmap> LoadBmpFile(const std::filesystem::path& path) {
  std::error_code error;
  if (!std::filesystem::is_regular_file(path, error)) {
    return std::nullopt;
  }
  // The error code replaces an exception; a failed size query is refused below.
  const std::uintmax_t size = std::filesystem::file_size(path, error);
  if (error || size > kMaxFileSize) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) {
    return std::nullopt;
  }
  std::string file(static_cast<std::size_t>(size), '\0');
  in.read(file.data(), static_cast<std::streamsize>(file.size()));
  // A file that shrank since its size was taken reads short; read what is there.
  file.resize(static_cast<std::size_t>(in.gcount()));
  return ReadBmp(file);
}

std::string WriteBmp(const Bitmap& bitmap) {
  if (bitmap.width <= 0 || bitmap.height <= 0 || !IsKnownDepth(bitmap.bits_per_pixel)) {
    throw std::invalid_argument("bitmap dimensions or depth out of range");
  }
  // The limit is in bytes: 4 << 8 is 1024 for 8 bits, and 0 for 24 and 32 bits, so any colour
  // table is refused at those depths.
  const std::size_t max_palette =
      bitmap.bits_per_pixel <= 8 ? std::size_t{4} << bitmap.bits_per_pixel : 0;
  if (bitmap.palette.size() % 4 != 0 || bitmap.palette.size() > max_palette) {
    throw std::invalid_argument("bitmap palette does not match its depth");
  }
  const std::size_t stride = BmpRowStride(bitmap.width, bitmap.bits_per_pixel);
  // Division and remainder are used instead of stride * height, so a huge height cannot overflow
  // the check.
  if (bitmap.pixels.size() / stride != static_cast<std::size_t>(bitmap.height) ||
      bitmap.pixels.size() % stride != 0) {
    throw std::invalid_argument("bitmap pixel bytes do not match its size");
  }
  // Example: 2 x 2 at 8 bits with 256 colours gives an offset of 14 + 40 + 1024 = 1078, a stride
  // of 4, 8 pixel bytes and a file size of 1086.
  const std::size_t pixel_offset = kFileHeaderSize + kInfoHeaderSize + bitmap.palette.size();
  const std::size_t file_size = pixel_offset + bitmap.pixels.size();
  if (file_size > std::numeric_limits<std::uint32_t>::max()) {
    throw std::length_error("bitmap too large for the BMP format");
  }
  // A full colour table is announced as 0 entries, a shorter one by its count.
  const std::size_t entries = bitmap.palette.size() / 4;
  // This matches ReadBmp, which reads a count of 0 as a full table, so a full table survives a
  // round trip.
  const std::uint32_t colours_used =
      entries * 4 == max_palette ? 0 : static_cast<std::uint32_t>(entries);

  std::string file(pixel_offset, '\0');
  char* out = file.data();
  out[0] = 'B';
  out[1] = 'M';
  StoreLE(out + kFileSizeField, static_cast<std::uint32_t>(file_size));
  StoreLE(out + kPixelOffsetField, static_cast<std::uint32_t>(pixel_offset));
  StoreLE(out + kHeaderSizeField, static_cast<std::uint32_t>(kInfoHeaderSize));
  StoreLE(out + kWidthField, bitmap.width);
  StoreLE(out + kHeightField, bitmap.height);
  StoreLE(out + kPlanesField, std::uint16_t{1});
  StoreLE(out + kBitsField, bitmap.bits_per_pixel);
  StoreLE(out + kCompressionField, kUncompressed);
  StoreLE(out + kImageSizeField, static_cast<std::uint32_t>(bitmap.pixels.size()));
  StoreLE(out + kXResolutionField, bitmap.x_pixels_per_meter);
  StoreLE(out + kYResolutionField, bitmap.y_pixels_per_meter);
  StoreLE(out + kColoursUsedField, colours_used);
  StoreLE(out + kColoursImportantField, std::uint32_t{0});
  bitmap.palette.copy(out + kFileHeaderSize + kInfoHeaderSize, bitmap.palette.size());
  // The headers and colour table fill the first pixel_offset bytes, so appending the pixels makes
  // the string exactly file_size bytes long.
  file.append(bitmap.pixels);
  return file;
}

}  // namespace cardsrv::cards
