// Names for temporary files: ".kivrel-<32 hex digits>.tmp".
#pragma once

#include <string>
#include <string_view>

namespace kivrel {

// A name that no other process draws: 64 random bits drawn once per process
// (again in a forked child), then a counter, so that a write needs no system
// call for its name. Files are made with O_EXCL all the same: a name that is
// taken (a crash's leftover) is passed over for the next one.
std::string temporary_name();

// Whether `name` is one of those, as one that a writer that died leaves:
// never a param, tag or metric.
bool is_temporary_name(std::string_view name);

}  // namespace kivrel
