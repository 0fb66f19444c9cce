/*
 * Opens a run on construction and then records params, tags and metrics as files below its
 * directory. The constructor fills run_dir_, which each logging call uses as its base. Those calls
 * check the key before it becomes a file name, then write straight through without buffering.
 */
#include "kivrel/local_logger.hpp"

#include "kivrel/runs.hpp"
#include "kivrel/uuid.hpp"
#include "logger/keys.hpp"
#include "logger/metric_line.hpp"
#include "logger/open_experiment.hpp"
#include "logger/run_files.hpp"
#include "store/clock.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"

namespace kivrel {

LocalLogger::LocalLogger(const std::string& logging_dir, const std::string& experiment_name,
                         const std::string& run_name, const std::string& source)
    : logging_dir_(logging_dir), experiment_name_(experiment_name), run_name_(run_name) {
    // Refused before anything is written, the experiment included.
    require_store_root(logging_dir_);
    require_utf8_name("experiment name", experiment_name_);
    require_utf8_name("run name", run_name_);
    // The experiment comes first because create_run needs its directory to exist.
    experiment_id_ = find_or_create_experiment(logging_dir_, experiment_name_);
    run_id_ = uuid_v4();
    // The tags below go into this directory, so it must be made before them. If one of them
    // throws, the constructor fails and the new run directory stays on disk.
    run_dir_ = create_run(run_id_, run_name_, experiment_id_, logging_dir_);

    write_value_file(run_dir_, "tags", "mlflow.runName", run_name_);
    write_value_file(run_dir_, "tags", "mlflow.source.git.commit", "unknown");
    write_value_file(run_dir_, "tags", "mlflow.source.name", source);
    write_value_file(run_dir_, "tags", "mlflow.source.type", "LOCAL");
    write_value_file(run_dir_, "tags", "mlflow.user", "cpp");
}

void LocalLogger::log_param(const std::string& key, const std::string& value) {
    require_valid_key(key);
    write_value_file(run_dir_, "params", key, value);
}

void LocalLogger::add_tag(const std::string& key, const std::string& value) {
    require_valid_key(key);
    write_value_file(run_dir_, "tags", key, value);
}

// The sample is stamped with the time of this call, taken in seconds; the caller supplies only the
// step.
void LocalLogger::log_metric(const std::string& key, double value, std::int32_t step) {
    require_valid_key(key);
    char line[max_metric_line];
    const std::size_t length = format_metric_line(line, clock_seconds(), value, step);
    // The buffer has no terminating NUL, so the length returned by the formatter bounds the text.
    append_metric_line(run_dir_, key, std::string_view(line, length));
}

}  // namespace kivrel
