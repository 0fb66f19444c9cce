// LocalLogger: one object per run. Constructing it opens the run (finds or
// creates its experiment, creates the run, writes the system tags); each
// logging call then opens, writes and closes one file of that run.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

// Relative, so that the header also works where it is installed.
#include "../store/file_io.hpp"

namespace kivrel {

class LocalLogger {
public:
    // Finds the experiment named `experiment_name` under `logging_dir` (the
    // first by id if several share it) or creates it, then creates a new run
    // named `run_name`; `source` becomes the mlflow.source.name tag.
    LocalLogger(const std::string& logging_dir, const std::string& experiment_name,
                const std::string& run_name, const std::string& source);

    LocalLogger(const LocalLogger&) = delete;
    LocalLogger& operator=(const LocalLogger&) = delete;

    // params/<key>, replaced whole.
    void log_param(const std::string& key, const std::string& value);
    // tags/<key>, replaced whole.
    void add_tag(const std::string& key, const std::string& value);
    // One line appended to metrics/<key>.
    void log_metric(const std::string& key, double value, std::int32_t step);

    const std::string& experiment_id() const { return experiment_id_; }
    const std::string& run_id() const { return run_id_; }
    const std::string& run_dir() const { return run_dir_; }

private:
    // Writes run_dir/subdirectory/key. Throws "Invalid key: <key>" for a key
    // that would leave the subdirectory, "Failed to open file: <path>" and
    // "Failed to write file: <path>" as the file layer does.
    void write_to_file(std::string_view subdirectory, const std::string& key, std::string_view content,
                       WriteMode mode) const;

    std::string logging_dir_;
    std::string experiment_name_;
    std::string experiment_id_;
    std::string run_name_;
    std::string run_id_;
    std::string run_dir_;
};

}  // namespace kivrel
