#include "kivrel/run.hpp"

#include <unistd.h>

#include <exception>

#include "kivrel/errors.hpp"
#include "kivrel/job.hpp"
#include "logger/life/activity.hpp"
#include "logger/life/liveness.hpp"
#include "logger/life/open_runs.hpp"
#include "logger/kept_series.hpp"
#include "logger/life/run_monitor.hpp"
#include "logger/mlflow_names.hpp"
#include "logger/open_experiment.hpp"
#include "logger/run_context.hpp"
#include "logger/run_files.hpp"
#include "store/clock.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/run_record.hpp"

namespace kivrel {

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
      exceptions_at_open_(std::uncaught_exceptions()),
      opener_pid_(static_cast<long>(::getpid())) {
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
    std::unique_ptr<WriterFiles> writer = options.run_id.empty() ? open_new(options) : open_by_id(options);
    opened_ = true;
    activity_ = std::make_shared<RunActivity>(clock_milliseconds());
    if (options.keep_series_open) kept_series_ = std::make_unique<KeptSeries>();
    if (!options.parent_run_id.empty() && primary_) {
        write_value_file(run_dir_, "tags", "mlflow.parentRunId", options.parent_run_id);
    }
    add_open_run(this);
    start_watching(options, local_rank, std::move(writer));
}

Run::~Run() {
    // A forked child's copy of the run is no writer of it: the run is the
    // parent's, which goes on training.
    if (status_ == RunStatus::running && opened_ && static_cast<long>(::getpid()) == opener_pid_) {
        try {
            end(std::uncaught_exceptions() > exceptions_at_open_ ? RunStatus::failed : RunStatus::finished);
        } catch (...) {  // NOLINT(bugprone-empty-catch): a destructor that throws would end the program
        }
    }
    unwatch_run(this);
    remove_open_run(this);
}

void Run::write_meta() const {
    replace_run_meta(run_dir_, RunRecord{run_id_, run_name_, experiment_id_, user_, start_time_, end_time_, status_});
}

void Run::noted(std::int64_t now_ms) const {
    if (activity_) activity_->logged(now_ms);
}

}  // namespace kivrel
