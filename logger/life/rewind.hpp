// The rewind of a run opened again with a resume step (include/kivrel/rewind.hpp).
#pragma once

#include <cstdint>
#include <string>

#include "kivrel/rewind.hpp"

namespace kivrel {

// Takes every sample above `step` out of the run's live series into
// attempt `attempt`'s superseded copies, and records the rewind. The
// caller holds the run's life lock. Throws FileError.
void rewind_run(const std::string& run_dir, int attempt, std::int64_t step);

}  // namespace kivrel
