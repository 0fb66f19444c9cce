// Path texts of the tracking store: plain joins, never normalised.
#pragma once

#include <initializer_list>
#include <string>
#include <string_view>

namespace kivrel {

// The parts joined by single "/" separators, exactly: a part that already
// ends in "/" gives a doubled separator, which the file system treats as one.
// One allocation, whatever the number of parts.
std::string join_path(std::initializer_list<std::string_view> parts);

inline std::string join_path(std::string_view a, std::string_view b) { return join_path({a, b}); }

// The kernel reads a path only up to its first NUL, so such a text would
// silently name a shorter path. Throws runtime_error "Invalid path: " + path.
void require_usable_path(std::string_view path);

// The root of a store that is to be written: an empty text would put every
// experiment directly under "/" (and since listing "" finds nothing, each run
// would make another one there). Throws runtime_error "Invalid path: " +
// logging_dir for an empty one, or one holding a NUL.
void require_store_root(std::string_view logging_dir);

}  // namespace kivrel
