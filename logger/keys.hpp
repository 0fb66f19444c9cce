// Keys of params, tags and metrics become file names below the run directory.
#pragma once

#include <string_view>

namespace kivrel {

// Throws runtime_error "Invalid key: " + key for a key that would name a file
// outside its run's subdirectory: one with a ".." component ("..",
// "../meta.yaml", "a/../../b"), or one holding a NUL byte, which the kernel
// would read as a shorter path. Every other key is used verbatim, "/" included.
void require_valid_key(std::string_view key);

}  // namespace kivrel
