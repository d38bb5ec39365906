// The block unpacker on arbitrary bytes. It must return one of its three statuses, append no
// more than its limit, and give the same bytes however far the limit lets it go: a run with a
// lower limit appends a prefix of what a run with a higher limit appends, and reports the
// refused write exactly when it stopped short.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cards/packer.h"
#include "fuzz_support.h"

namespace {

// A few kilobytes of codes can spell megabytes; the reference run stops here.
constexpr std::size_t kLimit = std::size_t{1} << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cardsrv::cards;
  using cardsrv::fuzz::Check;
  const std::string_view packed = cardsrv::fuzz::AsText(data, size);

  std::string full;
  const int status = UnpackBlock(packed, full, kLimit);
  Check(status == kPackOk || status == kPackWriteRefused || status == kPackMalformed,
        "a status other than 0, 1 and 2");
  Check(full.size() <= kLimit, "more bytes than the limit allowed");
  Check(status != kPackWriteRefused || full.size() == kLimit,
        "a refused write before the limit was reached");
  Check(!packed.empty() || (status == kPackOk && full.empty()),
        "an empty source that did not unpack to nothing");

  // Appending keeps what the string held, and a lower limit cuts the same bytes short.
  const std::size_t limit = full.size() / 2;
  std::string part = "kept";
  const int part_status = UnpackBlock(packed, part, limit);
  Check(part.starts_with("kept"), "unpacking replaced the destination instead of appending");
  const std::string_view appended = std::string_view(part).substr(4);
  Check(appended == std::string_view(full).substr(0, std::min(limit, full.size())),
        "a lower limit gave other bytes");
  Check(part_status == (limit < full.size() ? kPackWriteRefused : status),
        "a lower limit gave another status");
  return 0;
}
