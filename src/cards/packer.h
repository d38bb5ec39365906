// The block packer: the packed form of XML texts inside card command blocks. A dictionary
// coder with 9- to 12-bit codes packed least-significant bit first, and three control codes:
// 256 ends the data, 257 widens every following code by one bit, 258 empties the dictionary
// and returns to 9 bits. The packed form has no header, no length and no checksum.
//
// Both functions return a status instead of throwing, and their results depend on their
// arguments only. The packer's dictionary is a table per thread, reused from block to block
// and emptied of what each block put in it; the unpacker allocates its table once per call.
// Neither allocates per byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace cardsrv::cards {

inline constexpr int kPackOk = 0;
// The destination refused a write: `max_output` was reached or memory ran out.
inline constexpr int kPackWriteRefused = 1;
// The packed source is truncated or malformed (UnpackBlock only).
inline constexpr int kPackMalformed = 2;

inline constexpr std::size_t kUnlimitedOutput = static_cast<std::size_t>(-1);

// Packs `source` and appends the packed bytes to `packed`, appending at most `max_output`
// bytes. An empty source packs to nothing. Returns kPackOk or kPackWriteRefused; what was
// appended before a refused write stays appended.
int PackBlock(std::string_view source, std::string& packed,
              std::size_t max_output = kUnlimitedOutput) noexcept;

// Unpacks `packed` and appends the bytes to `unpacked`, appending at most `max_output` bytes.
// Returns kPackOk when the end code was reached (or `packed` is empty), kPackMalformed for a
// truncated stream, a missing end code, a code that is not yet defined, a first code that is
// not a byte, or a widen code at 12 bits; kPackWriteRefused when the output limit was reached.
// What was appended before a failure stays appended. Bytes after the end code are ignored.
int UnpackBlock(std::string_view packed, std::string& unpacked,
                std::size_t max_output = kUnlimitedOutput) noexcept;

}  // namespace cardsrv::cards
