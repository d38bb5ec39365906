/*
 * Lifts the soft descriptor limit to the hard limit when getrlimit succeeds and the two differ.
 */
#include "host/open_files.h"

#include <sys/resource.h>

namespace cardsrv::host {

void RaiseOpenFileLimit() {
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) != 0 || files.rlim_cur >= files.rlim_max) {
    return;
  }
  files.rlim_cur = files.rlim_max;
  ::setrlimit(RLIMIT_NOFILE, &files);
}

}  // namespace cardsrv::host
