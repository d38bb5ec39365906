// The card commands on arbitrary blocks. The first input byte shapes the parameter list, the
// rest is the request block:
//   bits 0-1  0: two long strings; 1: a short string (the block cut to 255 bytes) and a long
//             string; 2: a zero-terminated string (the block up to its first zero byte) and a
//             long string; 3: an odd list, chosen by bits 2-3: none, the block alone, three
//             values, or the block and an integer.
// CardCommandDispatcher may fail only with the system's exceptions; when it succeeds, a known
// command answers one long string (a transaction N + 1 bytes, N from ReadTransactionRequest)
// and anything else answers nothing. ReadTransactionRequest fails only with StreamReadError.
// For the image command's code, the rest of the block is also read as a BMP file: a bitmap the
// reader takes must write, read back and write again to the same bytes.
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/error.h"
#include "cards/bmp.h"
#include "cards/card_info.h"
#include "cards/cards.h"
#include "fuzz_support.h"

namespace {

using namespace cardsrv::cards;
using cardsrv::fuzz::Check;

void BuildParams(std::uint8_t selector, std::string_view block, TArrayOfConst& params) {
  switch (selector & 3) {
    case 0:
      params.SetLength(2);
      params[0] = TypedValue::LongString(std::string(block));
      params[1] = TypedValue::LongString({});
      return;
    case 1:
      params.SetLength(2);
      params[0] = TypedValue::ShortString(block);
      params[1] = TypedValue::LongString("x");
      return;
    case 2:
      params.SetLength(2);
      params[0] = TypedValue::ZeroTerminated(block);
      params[1] = TypedValue::LongString({});
      return;
    default:
      break;
  }
  switch ((selector >> 2) & 3) {
    case 0:
      return;
    case 1:
      params.SetLength(1);
      params[0] = TypedValue::LongString(std::string(block));
      return;
    case 2:
      params.SetLength(3);
      params[0] = TypedValue::LongString(std::string(block));
      params[1] = TypedValue::LongString({});
      params[2] = TypedValue::LongString({});
      return;
    default:
      params.SetLength(2);
      params[0] = TypedValue::LongString(std::string(block));
      params[1] = TypedValue::Int32(0);
      return;
  }
}

bool IsKnownCommand(std::uint8_t code) {
  return code == CQSetProt || code == CQOneCard || code == CQGetImage || code == CQAccDL ||
         code == CQATransEx;
}

void CheckBmpRoundTrip(std::string_view file) {
  const std::optional<Bitmap> bitmap = ReadBmp(file);
  if (!bitmap) {
    return;
  }
  std::string written;
  try {
    written = WriteBmp(*bitmap);
  } catch (const std::exception& e) {
    cardsrv::fuzz::Fail("a bitmap the reader took does not write", e.what());
  }
  const std::optional<Bitmap> again = ReadBmp(written);
  Check(again.has_value(), "a written bitmap does not read back");
  Check(WriteBmp(*again) == written, "write -> read -> write changed the file");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  cardsrv::fuzz::InputReader input(cardsrv::fuzz::AsText(data, size));
  const std::uint8_t selector = input.Byte();
  const std::string_view block = input.Rest();

  std::optional<std::int32_t> entries;
  if (!block.empty() && static_cast<std::uint8_t>(block[0]) == CQATransEx) {
    try {
      entries = ReadTransactionRequest(block);
    } catch (const StreamReadError&) {
    }
  }
  if (!block.empty() && static_cast<std::uint8_t>(block[0]) == CQGetImage) {
    CheckBmpRoundTrip(block.substr(1));
  }

  TArrayOfConst params;
  BuildParams(selector, block, params);
  TArrayOfConst results;
  try {
    const cardsrv::fuzz::InScratchDirectory in_scratch;
    CardCommandDispatcher(params, results, DispatcherOptions{});
  } catch (const cardsrv::Exception&) {
    return 0;  // the failure the reply would carry
  }

  const std::string request = params.Length() == 2 ? ValueAsString(params[0]) : std::string();
  if (request.empty() || !IsKnownCommand(static_cast<std::uint8_t>(request[0]))) {
    Check(results.Length() == 0, "an answer to no command or to an unknown one");
    return 0;
  }
  Check(results.Length() == 1 && results[0].kind() == kKindLongString,
        "a known command did not answer one long string");
  if (static_cast<std::uint8_t>(request[0]) == CQATransEx && request == block) {
    Check(entries.has_value(), "a transaction answered where its reader failed");
    const std::size_t expected = *entries >= 0 ? static_cast<std::size_t>(*entries) + 1 : 0;
    Check(results[0].bytes().size() == expected, "a transaction reply of the wrong length");
  }
  return 0;
}
