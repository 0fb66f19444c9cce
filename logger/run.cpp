#include "kivrel/run.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>

#include "kivrel/uuid.hpp"
#include "kivrel/errors.hpp"
#include "logger/artifacts.hpp"
#include "logger/liveness.hpp"
#include "logger/mlflow_names.hpp"
#include "logger/metric_line.hpp"
#include "logger/open_experiment.hpp"
#include "kivrel/job.hpp"
#include "logger/mlflow_names.hpp"
#include "logger/open_runs.hpp"
#include "logger/run_monitor.hpp"
#include "store/file_io.hpp"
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
    : Run(logging_dir, experiment_name, [&] {
          RunOptions options;
          options.run_name = run_name;
          options.source = source;
          options.rank = 0;  // a run opened without options is its process's own, whatever the job
          return options;
      }()) {}

Run::Run(const std::string& logging_dir, const std::string& experiment_name, const RunOptions& options)
    : logging_dir_(logging_dir),
      experiment_name_(experiment_name),
      run_name_(options.run_name),
      user_(current_user()),
      exceptions_at_open_(std::uncaught_exceptions()) {
    // Refused before anything is written, the experiment included.
    require_store_root(logging_dir_);
    require_utf8_name("experiment name", experiment_name_);
    require_utf8_name("run name", run_name_);
    if (!options.run_id.empty()) require_run_id(options.run_id);
    const Ranks ranks = ranks_from_environment();
    rank_ = options.rank.value_or(ranks.rank);
    const int local_rank = options.local_rank.value_or(options.rank ? (rank_ == 0 ? 0 : 1) : ranks.local_rank);
    primary_ = rank_ == 0;
    writes_ = primary_ || options.rank_series;
    if (options.rank_series) metric_prefix_ = "rank_" + std::to_string(rank_) + "/";
    if (options.run_id.empty() && !primary_) {
        // Another rank's run, which only rank 0 opens: nothing to write, and
        // every call returns at once. rank_series needs the run they share.
        if (options.rank_series) {
            throw InvalidValue("rank_series needs the ranks' one run: open it with a run id (job_run_id())");
        }
        writes_ = false;
        return;
    }
    experiment_id_ = find_or_create_experiment(logging_dir_, experiment_name_);
    if (options.run_id.empty()) {
        open_new(options);
    } else {
        open_by_id(options);
    }
    opened_ = true;
    if (!options.parent_run_id.empty() && primary_) {
        write_value_file(run_dir_, "tags", "mlflow.parentRunId", options.parent_run_id);
    }
    add_open_run(this);
    start_watching(options, local_rank);
}

Run::~Run() {
    if (status_ == RunStatus::running && opened_) {
        try {
            end(std::uncaught_exceptions() > exceptions_at_open_ ? RunStatus::failed : RunStatus::finished);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor that throws would end the program
        }
    }
    unwatch_run(this);
    remove_open_run(this);
}

void Run::write_meta() const {
    replace_run_meta(run_dir_, RunRecord{run_id_, run_name_, experiment_id_, user_, start_time_, end_time_,
                                         code_of(status_)});
}

namespace {

// A failure of a rank in an attempt of the run: a file of its own, where
// rank 0 looks when it ends the run.
std::string failure_mark(const std::string& run_dir, int attempt) {
    return join_path({run_dir, ".kivrel", "failed-attempt-" + std::to_string(attempt)});
}

bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

void Run::record_failure() {
    write_value_file(run_dir_, "tags", "kivrel.failed_rank", std::to_string(rank_));
    const std::string folder = join_path(run_dir_, ".kivrel");
    ::mkdir(folder.c_str(), 0777);
    replace_file(failure_mark(run_dir_, attempt_), std::to_string(rank_) + "\n", folder, "Failed to create file: ");
}

void Run::end(RunStatus status) {
    if (status == RunStatus::running) throw std::invalid_argument("A run can't end as RUNNING");
    if (status_ != RunStatus::running) return;
    if (!opened_ || (!primary_ && status != RunStatus::failed)) {
        // Not rank 0: the run's end is rank 0's to record, but for a failure.
        status_ = status;
        end_time_ = clock_milliseconds();
        unwatch_run(this);
        remove_open_run(this);
        return;
    }
    const RunStatus before = status_;
    status_ = status;
    end_time_ = clock_milliseconds();
    try {
        if (!primary_) record_failure();
        write_meta();
        // Written first, looked at after: a rank that failed while rank 0
        // ended the run leaves it FAILED, whichever wrote last; also when
        // rank 0 was stopped for it (torchrun's agent stops the others).
        if (primary_ && status != RunStatus::failed && exists(failure_mark(run_dir_, attempt_))) {
            status_ = RunStatus::failed;
            write_meta();
        }
    } catch (...) {
        status_ = before;
        end_time_.reset();
        throw;
    }
    // An ended run has no writer: its liveness file goes (a reader that meets
    // one takes the run for open, or for left by a writer that died).
    if (primary_) ::unlink(liveness_path(run_dir_).c_str());
    unwatch_run(this);
    remove_open_run(this);
}

}  // namespace kivrel
