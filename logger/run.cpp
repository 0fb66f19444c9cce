#include "kivrel/run.hpp"

#include <exception>
#include <stdexcept>

#include "kivrel/uuid.hpp"
#include "logger/keys.hpp"
#include "logger/metric_line.hpp"
#include "logger/open_experiment.hpp"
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
}

Run::~Run() {
    if (status_ != RunStatus::running) return;
    try {
        end(std::uncaught_exceptions() > exceptions_at_open_ ? RunStatus::failed : RunStatus::finished);
    } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor that throws would end the program
    }
}

void Run::write_meta() const {
    replace_run_meta(run_dir_, RunRecord{run_id_, run_name_, experiment_id_, user_, start_time_, end_time_,
                                         code_of(status_)});
}

void Run::log_metric(const std::string& key, double value, std::int64_t step) {
    char line[max_metric_line];
    const std::size_t length = format_metric_line_ms(line, clock_milliseconds(), value, step);
    append_metric_line(run_dir_, key, std::string_view(line, length), KeyFolders::made);
}

void Run::log_metrics(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step) {
    for (const auto& metric : metrics) require_valid_key(metric.first);
    const std::int64_t now = clock_milliseconds();
    char line[max_metric_line];
    for (const auto& [key, value] : metrics) {
        const std::size_t length = format_metric_line_ms(line, now, value, step);
        append_metric_line(run_dir_, key, std::string_view(line, length), KeyFolders::made);
    }
}

void Run::log_param(const std::string& key, const std::string& value) {
    write_value_file(run_dir_, "params", key, value, KeyFolders::made);
}

void Run::set_tag(const std::string& key, const std::string& value) {
    write_value_file(run_dir_, "tags", key, value, KeyFolders::made);
}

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
}

}  // namespace kivrel
