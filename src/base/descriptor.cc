/*
 * Closes the held descriptor at most once and marks the handle empty.
 */
#include "base/descriptor.h"

#include <unistd.h>

namespace cardsrv {

void TDescriptor::Close() {
  if (fd_ >= 0) {
    ::close(fd_);
    fd_ = -1;
  }
}

}  // namespace cardsrv
