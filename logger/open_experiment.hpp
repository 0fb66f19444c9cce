// The experiment a new run goes into.
#pragma once

#include <string>

namespace kivrel {

// The id of the experiment named `name` under `logging_dir` (the first by
// id when several share it), made under a new id when the store has none.
// Processes that start a sweep together make one experiment, not one each:
// the making happens under the store's lock, after a second look. The
// common case, a name that exists, takes no lock.
std::string find_or_create_experiment(const std::string& logging_dir, const std::string& name);

}  // namespace kivrel
