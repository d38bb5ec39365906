// The reply of the image command, kept apart so that it can be tested on its own.
#pragma once

#include <filesystem>
#include <string>

namespace cardsrv::cards::detail {

// 0x00, the 32-bit little-endian length L of the image in BMP file format, then its L bytes;
// the 5 bytes 00 00 00 00 00 when the file is missing, not a readable BMP, or too large for
// the length field. Never throws for a bad file.
std::string CardImageReply(const std::filesystem::path& path);

}  // namespace cardsrv::cards::detail
