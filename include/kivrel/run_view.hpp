// A store's runs as MLflow's client shows them (MlflowClient.get_run,
// search_runs): a run's record, its params and tags, and the latest value of
// each metric, read from the files as MLflow's file store reads them. A
// store is outside input: no link below the store's root is followed, every
// file is read up to a bound, and a file that is no value is passed over.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "kivrel/metric_samples.hpp"
#include "kivrel/run_status.hpp"

namespace kivrel {

struct RunView {
    std::string run_dir;
    std::string run_id;
    std::string run_name;
    std::string experiment_id;
    std::string user;
    RunStatus status = RunStatus::finished;
    std::int64_t start_time_ms = 0;
    std::optional<std::int64_t> end_time_ms;
    bool deleted = false;  // lifecycle_stage: deleted
    std::map<std::string, std::string> params;
    std::map<std::string, std::string> tags;
    // Each metric's latest sample, as MLflow takes it: the largest step,
    // then the latest timestamp, then the largest value.
    std::map<std::string, MetricSample> metrics;
};

// The run at run_dir, whose first `trusted` bytes name a folder of the
// user's choice (the store's root); none without a meta.yaml MLflow reads.
std::optional<RunView> read_run_view(const std::string& run_dir, std::size_t trusted);

struct StoreRun {
    std::string experiment_id;
    std::string run_dir;
};

// Every run folder of the store (a folder of an experiment folder, neither
// a link nor named with a leading "."), by experiment id and run id;
// only the experiment `experiment_id` where it is given.
std::vector<StoreRun> store_runs(const std::string& logging_dir, const std::optional<std::string>& experiment_id = {});

// The folder of the run with that id, in whichever experiment of the store
// holds it; none when none does.
std::optional<std::string> find_run_dir(const std::string& logging_dir, const std::string& run_id);

}  // namespace kivrel
