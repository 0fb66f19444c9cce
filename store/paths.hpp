// Path texts of the tracking store: plain joins, never normalised.
#pragma once

#include <string>
#include <string_view>

namespace kivrel {

// `a` + "/" + `b`, exactly: a trailing "/" on `a` gives a doubled separator,
// which the file system treats as one.
std::string join_path(std::string_view a, std::string_view b);

// The kernel reads a path only up to its first NUL, so such a text would
// silently name a shorter path. Throws runtime_error "Invalid path: " + path.
void require_usable_path(std::string_view path);

}  // namespace kivrel
