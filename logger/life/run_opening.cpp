// How kivrel::Run opens: a new run, or the run of a given id, which
// whichever rank comes first makes and the others open, no rank waiting for
// another; the attempt it counts; who writes what; what the background
// thread keeps for it.
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string_view>

#include "kivrel/errors.hpp"
#include "kivrel/job.hpp"
#include "kivrel/run.hpp"
#include "kivrel/run_id.hpp"
#include "logger/life/activity.hpp"
#include "logger/life/liveness.hpp"
#include "logger/life/rank_marks.hpp"
#include "logger/life/run_monitor.hpp"
#include "logger/mlflow_names.hpp"
#include "logger/run_context.hpp"
#include "logger/run_files.hpp"
#include "store/clock.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"
#include "store/run_record.hpp"

namespace fs = std::filesystem;

namespace kivrel {
namespace {

constexpr const char* attempt_tag = "kivrel.attempt";

// A run of that id in another experiment of the store: MLflow finds runs by
// id alone, and two would stand for one.
void require_id_unique_in_store(const std::string& logging_dir, const std::string& experiment_id,
                                const std::string& run_id) {
    std::error_code error;
    for (const auto& entry : fs::directory_iterator(logging_dir, error)) {
        const std::string experiment = entry.path().filename().string();
        if (experiment == experiment_id) continue;
        struct stat status;
        if (::stat(join_path({logging_dir, experiment, run_id, "meta.yaml"}).c_str(), &status) == 0) {
            throw InvalidValue("Invalid run id '" + run_id + "': the run is in another experiment of the store (" +
                               experiment + ")");
        }
    }
}

std::optional<int> attempt_of(const std::string& run_dir) {
    std::string text;
    if (!read_file_prefix(join_path({run_dir, "tags", attempt_tag}), text, [](std::string_view) { return false; })) {
        return std::nullopt;
    }
    const int value = std::atoi(text.c_str());
    return value > 0 ? std::optional<int>(value) : std::nullopt;
}

bool variable_above(const char* name, long limit) {
    const char* value = std::getenv(name);
    return value != nullptr && std::strtol(value, nullptr, 10) > limit;
}

// Whether the job runs on several nodes: then each node's system metrics
// go apart.
bool job_of_several_nodes() {
    if (variable_above("SLURM_JOB_NUM_NODES", 1) || variable_above("SLURM_NNODES", 1) ||
        variable_above("GROUP_WORLD_SIZE", 1) || variable_above("PBS_NUM_NODES", 1)) {
        return true;
    }
    const char* world = std::getenv("WORLD_SIZE");
    const char* local = std::getenv("LOCAL_WORLD_SIZE");
    return world != nullptr && local != nullptr && std::atol(world) > std::atol(local);
}

double heartbeat_seconds() {
    const char* value = std::getenv("KIVREL_HEARTBEAT_SECONDS");
    const double seconds = value != nullptr ? std::strtod(value, nullptr) : 0;
    return seconds > 0 ? seconds : 5.0;
}

}  // namespace

void Run::write_system_tags(const std::string& source_name) {
    // A source that names no file (python -c, an interactive session) says
    // nothing of a work tree; the working directory does.
    const std::optional<std::string> commit = git_commit(source_name);
    write_value_file(run_dir_, "tags", "mlflow.runName", run_name_);
    if (commit) write_value_file(run_dir_, "tags", "mlflow.source.git.commit", *commit);
    write_value_file(run_dir_, "tags", "mlflow.source.name", source_name);
    write_value_file(run_dir_, "tags", "mlflow.source.type", "LOCAL");
    write_value_file(run_dir_, "tags", "mlflow.user", user_);
}

WriterIdentity Run::identity() const {
    WriterIdentity self = this_process();
    self.attempt = attempt_;
    self.rank = rank_;
    self.started_ms = start_time_;
    self.heartbeat_seconds = heartbeat_seconds();
    return self;
}

std::unique_ptr<WriterFiles> Run::become_writer() {
    writer_ = identity();
    return std::make_unique<WriterFiles>(run_dir_, *writer_, clock_milliseconds());
}

std::unique_ptr<WriterFiles> Run::open_new(const RunOptions& options) {
    run_id_ = draw_run_id();
    run_dir_ = make_run_directories(run_id_, run_name_, experiment_id_, logging_dir_);
    start_time_ = clock_milliseconds();
    attempt_ = options.attempt.value_or(1);
    write_meta();
    write_system_tags(options.source.empty() ? program_path() : options.source);
    return become_writer();
}

std::unique_ptr<WriterFiles> Run::open_by_id(const RunOptions& options) {
    run_id_ = options.run_id;
    require_id_unique_in_store(logging_dir_, experiment_id_, run_id_);
    const std::string experiment_dir = join_path(logging_dir_, experiment_id_);
    run_dir_ = join_path(experiment_dir, run_id_);
    const std::optional<JobIdentity> job = current_job();
    const std::optional<int> known_attempt = options.attempt ? options.attempt : job ? job->attempt : std::nullopt;

    // mkdir() makes the folder for one rank alone: that one makes the run,
    // the others open it (the folders below are made by each, as they may
    // still be missing when a second rank comes).
    const bool made = ::mkdir(run_dir_.c_str(), 0777) == 0;
    if (!made && errno != EEXIST) {
        throw FileError("Failed to create run: \"" + run_name_ + "\". Check if \"" + experiment_dir +
                            "\" exists and is a directory.",
                        std::error_code(errno, std::generic_category()), run_dir_);
    }
    make_run_directories(run_id_, run_name_, experiment_id_, logging_dir_);
    // One opening, end or reader's ending of the run at a time: the attempt
    // that opens it, and who writes it, are settled under this lock.
    const LifeLock lock(run_dir_);
    const std::optional<RunRecord> recorded = made ? std::nullopt : read_run_meta(run_dir_);
    const std::optional<int> recorded_attempt = made ? std::nullopt : attempt_of(run_dir_);
    if (!recorded) {  // ours to make, or being made by another rank this instant
        start_time_ = clock_milliseconds();
        attempt_ = known_attempt.value_or(recorded_attempt.value_or(1));
        write_meta();
        write_system_tags(options.source.empty() ? program_path() : options.source);
        write_value_file(run_dir_, "tags", attempt_tag, std::to_string(attempt_));
        // The rank that makes the run writes it until rank 0 opens it: a
        // rank 0 that never comes (it died loading data) leaves a run that
        // a heartbeat still tells.
        if (primary_) return open_as_rank_zero();
        return attempt_opened(run_dir_) < attempt_ ? become_writer() : nullptr;
    }
    start_time_ = recorded->start_time_ms;
    if (run_name_.empty()) run_name_ = recorded->run_name;
    const int previous = recorded_attempt.value_or(1);
    if (!primary_) {
        attempt_ = known_attempt.value_or(previous);
        return nullptr;
    }
    // Rank 0 opens it for its attempt: the scheduler's, else the run's last
    // one while no rank 0 has opened that yet (another rank made the run a
    // moment ago, and may have failed already), else one more: a new start
    // of the training.
    attempt_ = known_attempt ? *known_attempt : attempt_opened(run_dir_) < previous ? previous : previous + 1;
    const bool again = attempt_ != previous || recorded->status != RunStatus::running ||
                       recorded->end_time_ms.has_value();
    // Before the attempt logs anything: its series go on from the checkpoint.
    rewind_series(options.resume_step, options.resume_steps);
    if (again) {
        end_time_.reset();
        status_ = RunStatus::running;
        write_meta();
        write_value_file(run_dir_, "tags", attempt_tag, std::to_string(attempt_));
    }
    return open_as_rank_zero();
}

std::unique_ptr<WriterFiles> Run::open_as_rank_zero() {
    std::unique_ptr<WriterFiles> files = become_writer();  // in place of any rank's that wrote it until now
    replace_file(opened_mark(run_dir_), std::to_string(attempt_) + "\n", join_path(run_dir_, ".kivrel"),
                 "Failed to create file: ");
    return files;
}

void Run::start_watching(const RunOptions& options, int local_rank, std::unique_ptr<WriterFiles> writer) {
    // Every rank of a job's run names its process there while it runs: one
    // that is gone without an end is a rank that died.
    RunWatch watch;
    if (!options.run_id.empty()) {
        // Where every rank logs its own series, each keeps its progress too:
        // the rank that stops is the one a stalled run names.
        rank_mark_ = identity();
        watch.rank = std::make_unique<RankFiles>(run_dir_, attempt_, rank_, *rank_mark_,
                                                 options.rank_series && !writer, clock_milliseconds());
    }
    watch.heartbeat_seconds = heartbeat_seconds();
    watch.writer = std::move(writer);
    watch.activity = activity_;
    if (options.system_metrics && local_rank == 0) {
        watch.system.run_dir = run_dir_;
        watch.system.seconds = options.system_metrics_interval > 0 ? options.system_metrics_interval : 10;
        std::string node = options.system_metrics_node;
        if (node.empty()) {
            const char* mlflows = std::getenv("MLFLOW_SYSTEM_METRICS_NODE_ID");
            if (mlflows != nullptr && *mlflows != '\0') node = mlflows;
            else if (job_of_several_nodes()) node = this_process().host;
        }
        watch.system.prefix = node.empty() ? "system/" : "system/" + node + "/";
    }
    // Watched also without a heartbeat: SIGTERM ends the run (this rank's
    // part of it) as it ends any.
    watch_run(this, std::move(watch));
}

}  // namespace kivrel
