// A run's meta.yaml: what it records of the run, and its writer. Both the
// runs that are recorded as finished when they open and those that tell
// their status as it changes are written by it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>

#include "kivrel/run_status.hpp"

namespace kivrel {

struct RunRecord {
    std::string run_id;
    std::string run_name;
    std::string experiment_id;
    std::string user;
    std::int64_t start_time_ms = 0;
    std::optional<std::int64_t> end_time_ms;  // none while the run goes on: "end_time: null"
    RunStatus status = RunStatus::finished;  // written as MLflow's code for it
};

// The fifteen lines of the run's meta.yaml, in MLflow's order.
std::string run_meta_text(const RunRecord& record);

// Makes the run directory logging_dir/<experiment id>/<run id> with its four
// folders inside an existing experiment directory and returns it; its
// meta.yaml comes next (replace_run_meta). Throws as create_run does.
std::string make_run_directories(const std::string& run_id, const std::string& run_name,
                                 const std::string& experiment_id, const std::string& logging_dir);

// The record a run's meta.yaml holds, as our writer and MLflow's lay it out
// (one "key: value" a line); none when it is missing, can't be read, holds
// no status MLflow has, or is larger than any meta.yaml (64 KiB).
std::optional<RunRecord> read_run_meta(const std::string& run_dir);
inline constexpr std::size_t run_meta_limit = 64 * 1024;
// The same, of a meta.yaml's text.
std::optional<RunRecord> parse_run_meta(std::string text);

// Replaces the run's meta.yaml whole with the record's (a temporary file in
// the run directory, renamed over it). Throws FileError "Failed to create
// file: <path>" / "Failed to write file: <path>".
void replace_run_meta(const std::string& run_dir, const RunRecord& record);

}  // namespace kivrel
