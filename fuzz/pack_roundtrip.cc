// The block packer and unpacker together: any bytes pack, and the packed form unpacks to those
// bytes again, also with bytes after its end code (an empty source packs to nothing, with no
// end code to follow). A packing limit below the packed size is refused after appending a
// prefix of the packed form.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "cards/packer.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  using namespace cardsrv::cards;
  using cardsrv::fuzz::Check;
  const std::string_view source = cardsrv::fuzz::AsText(data, size);

  std::string packed = "p";
  Check(PackBlock(source, packed) == kPackOk, "packing without a limit failed");
  Check(packed.starts_with("p"), "packing replaced the destination instead of appending");
  const std::string_view form = std::string_view(packed).substr(1);
  Check(!source.empty() || form.empty(), "an empty source packed to some bytes");

  std::string unpacked;
  Check(UnpackBlock(form, unpacked) == kPackOk, "the packed form does not unpack");
  Check(unpacked == source, "pack -> unpack changed the bytes");

  if (!form.empty()) {
    std::string trailing(form);
    trailing.append("\xFF\x00\x81", 3);
    unpacked.clear();
    Check(UnpackBlock(trailing, unpacked) == kPackOk && unpacked == source,
          "bytes after the end code changed the result");

    const std::size_t limit = form.size() / 2;
    std::string part;
    Check(PackBlock(source, part, limit) == kPackWriteRefused,
          "a limit below the packed size was not refused");
    Check(part == form.substr(0, limit), "a refused packing appended other bytes");
  }
  return 0;
}
