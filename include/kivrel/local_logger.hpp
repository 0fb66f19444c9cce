// LocalLogger: one object per run. Constructing it opens the run (finds or
// creates its experiment, creates the run, writes the system tags); each
// logging call then opens, writes and closes one file of that run.
#pragma once

#include <cstdint>
#include <string>

namespace kivrel {

class LocalLogger {
public:
    // Finds the experiment named `experiment_name` under `logging_dir` (the
    // first by id if several share it) or creates it, then creates a new run
    // named `run_name`; `source` becomes the mlflow.source.name tag. Throws
    // what the store throws (std::runtime_error with a message naming the
    // path, std::filesystem::filesystem_error); before anything is written,
    // "Invalid path: " for an empty logging_dir and "Invalid experiment name
    // (not UTF-8): ..." / "Invalid run name (not UTF-8): ..." for a name that
    // MLflow could not read.
    LocalLogger(const std::string& logging_dir, const std::string& experiment_name,
                const std::string& run_name, const std::string& source);

    LocalLogger(const LocalLogger&) = delete;
    LocalLogger& operator=(const LocalLogger&) = delete;

    // Each throws runtime_error "Invalid key: <key>" for a key that would leave
    // its folder (a ".." component or a NUL byte), and FileError (a
    // runtime_error whose code() says why) "Failed to open file: <path>" when
    // the file can't be opened and "Failed to write file: <path>" when it
    // can't be written.

    // params/<key>, replaced whole: a reader, a crash or a full disk meets the
    // old value or the new one, never a part of it and never an empty file.
    void log_param(const std::string& key, const std::string& value);
    // tags/<key>, replaced whole, like a param.
    void add_tag(const std::string& key, const std::string& value);
    // One line "<ms timestamp> <value> <step>" appended to metrics/<key>; the
    // value text reads back as exactly `value` (six decimals when they do).
    void log_metric(const std::string& key, double value, std::int32_t step);

    const std::string& logging_dir() const { return logging_dir_; }
    const std::string& experiment_name() const { return experiment_name_; }
    const std::string& experiment_id() const { return experiment_id_; }
    const std::string& run_name() const { return run_name_; }
    const std::string& run_id() const { return run_id_; }
    const std::string& run_dir() const { return run_dir_; }

private:
    std::string logging_dir_;
    std::string experiment_name_;
    std::string experiment_id_;
    std::string run_name_;
    std::string run_id_;
    std::string run_dir_;
};

}  // namespace kivrel
