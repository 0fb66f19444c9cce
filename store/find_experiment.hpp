// Finding one experiment by name, without building the whole listing:
// opening a run needs only that.
#pragma once

#include <optional>
#include <string>

namespace kivrel {

// The id of the first experiment (in byte order of ids) that
// get_experiments(logging_dir) lists under exactly `name`, or none. Throws
// what get_experiments throws.
std::optional<std::string> find_experiment(const std::string& logging_dir, const std::string& name);

}  // namespace kivrel
