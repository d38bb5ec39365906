#include <cstdint>
#include <exception>
#include <limits>

#include "cards/bmp.h"
#include "cards/byte_io_internal.h"
#include "cards/image_internal.h"

namespace cardsrv::cards::detail {

std::string CardImageReply(const std::filesystem::path& path) {
  // Whatever goes wrong between opening the file and appending the image leaves the reply
  // at its first 5 zero bytes.
  constexpr std::size_t kHeadSize = 5;
  try {
    const std::optional<Bitmap> bitmap = LoadBmpFile(path);
    if (!bitmap) {
      return std::string(kHeadSize, '\0');
    }
    const std::string image = WriteBmp(*bitmap);
    if (image.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max())) {
      return std::string(kHeadSize, '\0');
    }
    std::string reply(kHeadSize, '\0');
    StoreLE(reply.data() + 1, static_cast<std::int32_t>(image.size()));
    reply.append(image);
    return reply;
  } catch (const std::exception&) {
    return std::string(kHeadSize, '\0');
  }
}

}  // namespace cardsrv::cards::detail
