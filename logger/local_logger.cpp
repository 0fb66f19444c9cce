#include "kivrel/local_logger.hpp"

#include <optional>

#include "kivrel/experiments.hpp"
#include "kivrel/runs.hpp"
#include "kivrel/uuid.hpp"
#include "logger/keys.hpp"
#include "logger/metric_line.hpp"
#include "store/clock.hpp"
#include "store/file_io.hpp"
#include "store/find_experiment.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/store_lock.hpp"

namespace kivrel {
namespace {

// The id of the experiment named `name`, made under a new id when the store
// has none. Processes that start a sweep together must not each make
// one: the making happens under the store's lock, after a second look. The
// common case, a name that exists, takes no lock.
std::string find_or_create_experiment(const std::string& logging_dir, const std::string& name) {
    if (auto id = find_experiment(logging_dir, name)) return *id;
    std::string candidate_id = uuid_v4();
    const StoreLock lock(logging_dir);
    if (lock.held()) {
        if (auto id = find_experiment(logging_dir, name)) return *id;
    }
    create_experiment(candidate_id, name, logging_dir);
    return candidate_id;
}

constexpr std::string_view open_error = "Failed to open file: ";

// The logger's two ways of writing a file run_dir/subdirectory/key: a value
// file replaced whole, a metric line appended. Their temporary files go to
// the run directory itself, where no reader looks for params, tags or
// metrics. Both throw "Invalid key: <key>" for a key that would leave the
// subdirectory, and "Failed to open file: <path>" / "Failed to write file:
// <path>" as the file layer does.
void write_value_file(const std::string& run_dir, std::string_view subdirectory, const std::string& key,
                      std::string_view value) {
    require_valid_key(key);
    replace_file(join_path({run_dir, subdirectory, key}), value, run_dir, open_error);
}

void append_metric_line(const std::string& run_dir, const std::string& key, std::string_view line) {
    require_valid_key(key);
    append_line(join_path({run_dir, "metrics", key}), line, run_dir, open_error);
}

}  // namespace

LocalLogger::LocalLogger(const std::string& logging_dir, const std::string& experiment_name,
                         const std::string& run_name, const std::string& source)
    : logging_dir_(logging_dir), experiment_name_(experiment_name), run_name_(run_name) {
    // Refused before anything is written, the experiment included.
    require_store_root(logging_dir_);
    require_utf8_name("experiment name", experiment_name_);
    require_utf8_name("run name", run_name_);
    experiment_id_ = find_or_create_experiment(logging_dir_, experiment_name_);
    run_id_ = uuid_v4();
    run_dir_ = create_run(run_id_, run_name_, experiment_id_, logging_dir_);

    write_value_file(run_dir_, "tags", "mlflow.runName", run_name_);
    write_value_file(run_dir_, "tags", "mlflow.source.git.commit", "unknown");
    write_value_file(run_dir_, "tags", "mlflow.source.name", source);
    write_value_file(run_dir_, "tags", "mlflow.source.type", "LOCAL");
    write_value_file(run_dir_, "tags", "mlflow.user", "cpp");
}

void LocalLogger::log_param(const std::string& key, const std::string& value) {
    write_value_file(run_dir_, "params", key, value);
}

void LocalLogger::add_tag(const std::string& key, const std::string& value) {
    write_value_file(run_dir_, "tags", key, value);
}

void LocalLogger::log_metric(const std::string& key, double value, std::int32_t step) {
    char line[max_metric_line];
    const std::size_t length = format_metric_line(line, clock_seconds(), value, step);
    append_metric_line(run_dir_, key, std::string_view(line, length));
}

}  // namespace kivrel
