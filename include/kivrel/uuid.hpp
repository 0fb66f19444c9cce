// Identifiers of the records that the store holds.
#pragma once

#include <string>

namespace kivrel {

// A new random version-4 UUID text: 36 lower-case characters, 8-4-4-4-12.
// It names experiment and run directories. The bits come from the kernel's
// entropy source on every call, so processes started in the same second,
// forked children and hosts that call srand() never draw the same id (a
// clash would merge two runs into one directory): getrandom, or /dev/urandom
// on kernels that have no getrandom. Throws std::system_error in the unlikely
// case that neither can be read.
std::string uuid_v4();

}  // namespace kivrel
