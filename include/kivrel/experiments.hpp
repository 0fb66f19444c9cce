// Experiments: a directory per experiment under the store's root, named by
// its id, holding a meta.yaml in MLflow's file-store format.
#pragma once

#include <map>
#include <string>

namespace kivrel {

// Experiment id to experiment name, ids in ascending byte order.
using ExperimentListing = std::map<std::string, std::string>;

// Makes logging_dir/experiment_id (and any missing parent) and writes its
// meta.yaml. Throws the file-system error when a directory can't be made,
// runtime_error "Failed to create file: <path>" when meta.yaml can't be opened
// and "Failed to write file: <path>" when it can't be written; "Invalid path: "
// for an empty logging_dir and "Invalid experiment name (not UTF-8): <name>"
// before anything is made.
void create_experiment(const std::string& experiment_id, const std::string& name,
                       const std::string& logging_dir);

// Lists the experiments under logging_dir: every directory (or link to one)
// whose meta.yaml holds a name line. A missing logging_dir lists nothing;
// a root or entry that can't be examined throws the file-system error.
ExperimentListing get_experiments(const std::string& logging_dir);

// The id of the experiment named `experiment_name` under logging_dir, made
// when missing, as a run that opens there finds it (the first by id when
// several share the name; made under the store's lock, so that runs
// opening together make one). "Invalid path: " for an empty logging_dir,
// "Invalid experiment name (not UTF-8): ..." before anything is made.
std::string experiment_id(const std::string& logging_dir, const std::string& experiment_name);

}  // namespace kivrel
