// The rewind of a run opened again with a resume step (include/kivrel/rewind.hpp).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>

#include "kivrel/rewind.hpp"

namespace kivrel {

// Takes every sample above its step out of each of the run's live series
// but the system metrics' into attempt `attempt`'s superseded copies, and
// records the rewind: a key's step is that of its longest prefix in
// `by_prefix`, else `step`; a key with neither is not rewound. The caller
// holds the run's life lock. Throws FileError.
void rewind_run(const std::string& run_dir, int attempt, std::optional<std::int64_t> step,
                const std::map<std::string, std::int64_t>& by_prefix = {});

}  // namespace kivrel
