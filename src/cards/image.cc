#include "cards/image_internal.h"

namespace cardsrv::cards::detail {

std::string CardImageReply(const std::filesystem::path& /*path*/) {
  return std::string(5, '\0');
}

}  // namespace cardsrv::cards::detail
