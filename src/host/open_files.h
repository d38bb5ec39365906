// The process's descriptor limit. Every connection holds a descriptor, so the default soft
// limit (often 1,024) would cap the server far below what the machine allows.
#pragma once

namespace cardsrv::host {

// Raises the soft RLIMIT_NOFILE to the hard limit. A limit that cannot be raised is left as
// it is; the server then runs with fewer descriptors.
void RaiseOpenFileLimit();

}  // namespace cardsrv::host
