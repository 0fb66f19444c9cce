// The kernel's entropy, for the ids of records and the names of temporary
// files: never the clock or rand(), which processes started together share.
#pragma once

#include <cstddef>

namespace kivrel {

// Fills `bytes` from getrandom, or from /dev/urandom where the kernel has no
// getrandom (before Linux 3.17). Throws std::system_error when neither can
// be read.
void random_bytes(unsigned char* bytes, std::size_t count);

}  // namespace kivrel
