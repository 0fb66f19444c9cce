#include "logger/local_logger.hpp"

#include "logger/keys.hpp"
#include "logger/metric_line.hpp"
#include "store/experiments.hpp"
#include "store/identifiers.hpp"
#include "store/runs.hpp"

namespace kivrel {

LocalLogger::LocalLogger(const std::string& logging_dir, const std::string& experiment_name,
                         const std::string& run_name, const std::string& source)
    : logging_dir_(logging_dir), experiment_name_(experiment_name), run_name_(run_name) {
    const ExperimentListing listing = get_experiments(logging_dir_);
    std::string experiment_id = uuid_v4();
    bool found = false;
    for (const auto& [id, name] : listing) {  // ascending id: the first match wins, always the same one
        if (name == experiment_name_) {
            experiment_id = id;
            found = true;
            break;
        }
    }
    if (!found) create_experiment(experiment_id, experiment_name_, logging_dir_);

    std::string run_id = uuid_v4();
    create_run(run_id, run_name_, experiment_id, logging_dir_);
    experiment_id_ = std::move(experiment_id);
    run_id_ = std::move(run_id);
    run_dir_ = logging_dir_ + "/" + experiment_id_ + "/" + run_id_;

    write_to_file("tags", "mlflow.runName", run_name_, WriteMode::truncate);
    write_to_file("tags", "mlflow.source.git.commit", "unknown", WriteMode::truncate);
    write_to_file("tags", "mlflow.source.name", source, WriteMode::truncate);
    write_to_file("tags", "mlflow.source.type", "LOCAL", WriteMode::truncate);
    write_to_file("tags", "mlflow.user", "cpp", WriteMode::truncate);
}

void LocalLogger::log_param(const std::string& key, const std::string& value) {
    write_to_file("params", key, value, WriteMode::truncate);
}

void LocalLogger::add_tag(const std::string& key, const std::string& value) {
    write_to_file("tags", key, value, WriteMode::truncate);
}

void LocalLogger::log_metric(const std::string& key, double value, std::int32_t step) {
    char line[max_metric_line];
    const std::size_t length = format_metric_line(line, clock_seconds(), value, step);
    write_to_file("metrics", key, std::string_view(line, length), WriteMode::append);
}

void LocalLogger::write_to_file(std::string_view subdirectory, const std::string& key,
                                std::string_view content, WriteMode mode) const {
    require_valid_key(key);
    std::string path;
    path.reserve(run_dir_.size() + subdirectory.size() + key.size() + 2);
    path.append(run_dir_).append(1, '/').append(subdirectory).append(1, '/').append(key);
    write_file(path, content, mode, "Failed to open file: ");
}

}  // namespace kivrel
