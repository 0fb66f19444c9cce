#include "kivrel/run.hpp"

#include <exception>
#include <stdexcept>

#include "kivrel/uuid.hpp"
#include "kivrel/errors.hpp"
#include "logger/artifacts.hpp"
#include "logger/mlflow_names.hpp"
#include "logger/metric_line.hpp"
#include "logger/open_experiment.hpp"
#include "logger/open_runs.hpp"
#include "logger/run_context.hpp"
#include "logger/run_files.hpp"
#include "store/clock.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/run_record.hpp"

namespace kivrel {
namespace {

RunStatusCode code_of(RunStatus status) {
    switch (status) {
        case RunStatus::running: return RunStatusCode::running;
        case RunStatus::finished: return RunStatusCode::finished;
        case RunStatus::failed: return RunStatusCode::failed;
        case RunStatus::killed: return RunStatusCode::killed;
    }
    return RunStatusCode::finished;
}

}  // namespace

const char* status_name(RunStatus status) {
    switch (status) {
        case RunStatus::running: return "RUNNING";
        case RunStatus::finished: return "FINISHED";
        case RunStatus::failed: return "FAILED";
        case RunStatus::killed: return "KILLED";
    }
    return "FINISHED";
}

Run::Run(const std::string& logging_dir, const std::string& experiment_name, const std::string& run_name,
         const std::string& source)
    : logging_dir_(logging_dir),
      experiment_name_(experiment_name),
      run_name_(run_name),
      user_(current_user()),
      exceptions_at_open_(std::uncaught_exceptions()) {
    // Refused before anything is written, the experiment included.
    require_store_root(logging_dir_);
    require_utf8_name("experiment name", experiment_name_);
    require_utf8_name("run name", run_name_);
    const std::string source_name = source.empty() ? program_path() : source;

    experiment_id_ = find_or_create_experiment(logging_dir_, experiment_name_);
    run_id_ = uuid_v4();
    run_dir_ = make_run_directories(run_id_, run_name_, experiment_id_, logging_dir_);
    start_time_ = clock_milliseconds();
    write_meta();

    // A source that names no file (python -c, an interactive session) says
    // nothing of a work tree; the working directory does.
    const std::optional<std::string> commit = git_commit(source_name);
    write_value_file(run_dir_, "tags", "mlflow.runName", run_name_);
    if (commit) write_value_file(run_dir_, "tags", "mlflow.source.git.commit", *commit);
    write_value_file(run_dir_, "tags", "mlflow.source.name", source_name);
    write_value_file(run_dir_, "tags", "mlflow.source.type", "LOCAL");
    write_value_file(run_dir_, "tags", "mlflow.user", user_);
    add_open_run(this);
}

Run::~Run() {
    if (status_ == RunStatus::running) {
        try {
            end(std::uncaught_exceptions() > exceptions_at_open_ ? RunStatus::failed : RunStatus::finished);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor that throws would end the program
        }
    }
    remove_open_run(this);
}

void Run::write_meta() const {
    replace_run_meta(run_dir_, RunRecord{run_id_, run_name_, experiment_id_, user_, start_time_, end_time_,
                                         code_of(status_)});
}

namespace {

// A write that failed because a key "a" and a key "a/b" would both be there
// is told so; any other failure goes on as it is.
template <class Write>
auto keeping_keys_apart(const std::string& run_dir, KeyKind kind, const std::string& key, Write write) {
    try {
        return write();
    } catch (const FileError& error) {
        if (error.code() != std::errc::not_a_directory && error.code() != std::errc::is_a_directory) throw;
        const char* folder = kind == KeyKind::metric ? "metrics" : kind == KeyKind::param ? "params" : "tags";
        const std::string other = key_in_the_way(run_dir, folder, key);
        if (other.empty()) throw;
        const std::string& shorter = other.size() < key.size() ? other : key;
        const std::string& longer = other.size() < key.size() ? key : other;
        throw InvalidValue("Invalid " + std::string(kind_name(kind)) + " key '" + shown_key(key) + "': a key '" +
                           shown_key(shorter) + "' and a key '" + shown_key(longer) +
                           "' can't both exist in the file layout (MLflow's file store has the same limit)");
    }
}

// A value in a message: whole when short, else its start and its length.
std::string shown_value(std::string_view value) {
    if (value.size() <= 200) return "'" + shown_key(value) + "'";
    return "'" + shown_key(value.substr(0, 200)) + "...' (" + std::to_string(character_count(value)) +
           " characters)";
}

}  // namespace

void Run::log_metric(const std::string& key, double value, std::int64_t step) {
    require_mlflow_key(KeyKind::metric, key);
    char line[max_metric_line];
    const std::size_t length = format_metric_line_ms(line, clock_milliseconds(), value, step);
    keeping_keys_apart(run_dir_, KeyKind::metric, key, [&] {
        append_metric_line(run_dir_, key, std::string_view(line, length), KeyFolders::made);
    });
}

void Run::log_metrics(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step) {
    for (const auto& metric : metrics) require_mlflow_key(KeyKind::metric, metric.first);
    const std::int64_t now = clock_milliseconds();
    char line[max_metric_line];
    for (const auto& [key, value] : metrics) {
        const std::size_t length = format_metric_line_ms(line, now, value, step);
        keeping_keys_apart(run_dir_, KeyKind::metric, key, [&] {
            append_metric_line(run_dir_, key, std::string_view(line, length), KeyFolders::made);
        });
    }
}

bool Run::log_param(const std::string& key, const std::string& value) {
    require_mlflow_key(KeyKind::param, key);
    bool cut = false;
    const std::string_view kept = mlflow_value(KeyKind::param, key, value, max_param_value, cut);
    const std::optional<std::string> logged = keeping_keys_apart(run_dir_, KeyKind::param, key, [&] {
        return write_value_file_once(run_dir_, "params", key, kept, KeyFolders::made);
    });
    if (logged && *logged != kept) {
        throw InvalidValue("The param '" + shown_key(key) + "' was logged already with the value " + shown_value(*logged) +
                           ", and a param can't change (MLflow keeps its first value): " + shown_value(value) +
                           " was not logged");
    }
    return cut;
}

std::vector<std::string> Run::log_params(const std::vector<std::pair<std::string, std::string>>& params) {
    for (const auto& [key, value] : params) {
        require_mlflow_key(KeyKind::param, key);
        bool cut = false;
        mlflow_value(KeyKind::param, key, value, max_param_value, cut);
    }
    std::vector<std::string> cut_keys;
    for (const auto& [key, value] : params) {
        if (log_param(key, value)) cut_keys.push_back(key);
    }
    return cut_keys;
}

bool Run::set_tag(const std::string& key, const std::string& value) {
    require_mlflow_key(KeyKind::tag, key);
    bool cut = false;
    const std::string_view kept = mlflow_value(KeyKind::tag, key, value, max_tag_value, cut);
    keeping_keys_apart(run_dir_, KeyKind::tag, key,
                       [&] { write_value_file(run_dir_, "tags", key, kept, KeyFolders::made); });
    return cut;
}

std::vector<std::string> Run::set_tags(const std::vector<std::pair<std::string, std::string>>& tags) {
    for (const auto& [key, value] : tags) {
        require_mlflow_key(KeyKind::tag, key);
        bool cut = false;
        mlflow_value(KeyKind::tag, key, value, max_tag_value, cut);
    }
    std::vector<std::string> cut_keys;
    for (const auto& [key, value] : tags) {
        if (set_tag(key, value)) cut_keys.push_back(key);
    }
    return cut_keys;
}

std::uint64_t Run::log_artifact(const std::string& local_path, const std::string& artifact_path) {
    return copy_artifact(run_dir_, local_path, artifact_path);
}

std::uint64_t Run::log_artifacts(const std::string& local_dir, const std::string& artifact_path) {
    return copy_artifact_tree(run_dir_, local_dir, artifact_path);
}

void Run::log_text(std::string_view text, const std::string& artifact_file) {
    write_artifact(run_dir_, text, artifact_file);
}

std::string Run::artifact_dir() const { return kivrel::artifact_dir(run_dir_); }

void Run::end(RunStatus status) {
    if (status == RunStatus::running) throw std::invalid_argument("A run can't end as RUNNING");
    if (status_ != RunStatus::running) return;
    const RunStatus before = status_;
    status_ = status;
    end_time_ = clock_milliseconds();
    try {
        write_meta();
    } catch (...) {
        status_ = before;
        end_time_.reset();
        throw;
    }
    remove_open_run(this);
}

}  // namespace kivrel
