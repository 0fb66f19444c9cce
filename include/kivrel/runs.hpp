// Runs: logging_dir/<experiment id>/<run id> with artifacts/, metrics/, tags/,
// params/ and a meta.yaml that MLflow reads as a finished local run.
#pragma once

#include <string>

namespace kivrel {

// Creates the run inside an existing experiment directory and returns the
// run directory it made (logging_dir + "/" + experiment_id + "/" + run_id).
// Throws runtime_error "Failed to create run: ..." when the experiment
// directory is missing or not a directory, the file-system error when a
// directory can't be made, "Failed to create file: <path>" when meta.yaml
// can't be made and "Failed to write file: <path>" when it can't be written.
// meta.yaml appears whole or not at all. "Invalid path: " for an empty
// logging_dir and "Invalid run name (not UTF-8): <name>" before anything is made.
std::string create_run(const std::string& run_id, const std::string& run_name,
                       const std::string& experiment_id, const std::string& logging_dir);

}  // namespace kivrel
