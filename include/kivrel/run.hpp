// Run: one run of training code, which tells its status as it goes. Opening
// it records the run as RUNNING with its start time; ending it records how
// it ended (FINISHED, FAILED, KILLED) and when, so MLflow shows a run still
// training, a run that crashed and a run that finished as what they are.
//
//   kivrel::Run run("mlruns", "resnet", "lr-0.1");
//   run.log_param("lr", "0.1");
//   for (int step = 0; step < 100; ++step) run.log_metric("train/loss", loss(step), step);
//   run.end();  // or let it go: FINISHED, or FAILED while an exception unwinds
//
// Everything the store promises holds here too: one experiment per name
// when runs open together, files replaced whole or appended in one write,
// values read back exactly, errors that name the path (FileError says why).
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "kivrel/liveness.hpp"
#include "kivrel/run_status.hpp"

namespace kivrel {

// MLflow's limits on a value, in characters.
inline constexpr std::size_t max_param_value = 6000;
inline constexpr std::size_t max_tag_value = 8000;

class KeptSeries;
class RunActivity;
class WriterFiles;

// How an artifact is taken into the run: its bytes copied into the run's
// artifact folder, or the file recorded where it lies.
enum class ArtifactMode { copy, reference };

// How a run opens, beyond its store and experiment.
struct RunOptions {
    std::string run_name;
    std::string source;  // "": this program's path
    // "": a new run. Else the run of that id in the experiment (MLflow's
    // rule for ids: a letter or digit, then up to 255 letters, digits, "_"
    // or "-"), made when missing, opened again when it is there: RUNNING
    // once more, its end time cleared, its attempt counted in the tag
    // kivrel.attempt. job_run_id() gives every rank and requeue of a job one.
    std::string run_id;
    std::string parent_run_id;  // tagged mlflow.parentRunId: a child run
    // This process's ranks; none: from the environment (ranks_from_environment()).
    std::optional<int> rank;
    std::optional<int> local_rank;
    // The attempt, where the caller knows it; none: the scheduler's
    // (SLURM_RESTART_COUNT, TORCHELASTIC_RESTART_COUNT), else one more than
    // the run's last, counted by rank 0.
    std::optional<int> attempt;
    // The step the training resumes from (its checkpoint's), where it does:
    // rank 0, opening the run again, takes every sample above it out of the
    // live series, keeping them apart (rewind.hpp). None: nothing rewound.
    std::optional<std::int64_t> resume_step;
    // Steps of their own for the series under a key prefix, where a
    // training counts two kinds of step (Keras: epochs, and batches under
    // "batch/"): a key's longest prefix here decides, resume_step the rest.
    std::map<std::string, std::int64_t> resume_steps;
    // Every rank writes its own metrics, under rank_<n>/<key>; else only
    // rank 0 writes (params, tags and metrics), and on the others every call
    // returns at once.
    bool rank_series = false;
    // CPU, memory, disk, network and GPU, every that many seconds, under
    // MLflow's names (system/cpu_utilization_percentage, ...), sampled by
    // each node's local rank 0 (with a run id that every rank opens; else
    // by rank 0 alone); in a job of several nodes under system/<node>/.
    // Each metric file kept open after its first value, each later value
    // one write() (in the file when the call returns, as ever), for a store
    // on a cluster file system, where each open and close is a round trip
    // to its metadata server. Up to 256 series; the run's end closes them.
    bool keep_series_open = false;
    bool system_metrics = false;
    double system_metrics_interval = 10;
    std::string system_metrics_node;  // "": the host's name, where the job has several nodes
};

class Run {
public:
    // Finds the experiment named `experiment_name` under `logging_dir` (the
    // first by id when several share it) or creates it, as LocalLogger does,
    // and opens a new run in it: RUNNING, started now (in milliseconds), run
    // by the current user. Its tags: mlflow.runName, mlflow.source.name
    // (`source`, or this program's path when empty), mlflow.source.type
    // (LOCAL), mlflow.user, and mlflow.source.git.commit when `source` (or,
    // when it names no file, the working directory) lies in a git work tree.
    // Throws what the store throws; "Invalid path: " for an empty
    // logging_dir and "Invalid ... name (not UTF-8): ..." before anything is
    // written.
    Run(const std::string& logging_dir, const std::string& experiment_name, const std::string& run_name = "",
        const std::string& source = "");
    // The same, with the run's id, ranks and system metrics as `options`
    // says. The run's status is the job's: FINISHED when its writer ends it
    // so and no rank failed, FAILED when a rank failed (tagged
    // kivrel.failed_rank with the first rank to fail, also when the others
    // were then stopped, and with a rank of this host that died without an
    // end), KILLED when the job was stopped. The writer (rank 0, or the rank
    // that made the run while rank 0 has not opened it) keeps the run's
    // liveness files, whose heartbeat tells a live run from a dead one
    // (liveness.hpp). An attempt that a later one replaced (a requeue that
    // opened the run again) changes nothing of the run's status any more.
    Run(const std::string& logging_dir, const std::string& experiment_name, const RunOptions& options);

    // A run that has not ended ends here: FAILED when an exception is
    // unwinding the stack through this destructor, FINISHED otherwise. A
    // failure to record it is swallowed (a destructor can't throw). In a
    // forked child (a copy of the run it holds in memory), nothing: the run
    // is its parent's. process.hpp says how a program that ends without
    // ending its runs ends them (an exception out of main, std::exit,
    // SIGTERM); a process killed outright (SIGKILL) never does, and its run
    // stays RUNNING until a reader finds its heartbeat stopped.
    ~Run();

    Run(const Run&) = delete;
    Run& operator=(const Run&) = delete;

    // Keys and values are held to MLflow's rules when they are logged, as
    // MLflow's own client holds them, so that what the store holds is what
    // MLflow and kivrel-sync take as it is: a key of 1 to 250 characters
    // (letters, digits, spaces and _ - . : /) that, read as a file name,
    // names no other ("a//b", "./a", "a/.." do); a value that is UTF-8.
    // What breaks them throws InvalidValue, naming the key and why, before
    // anything is written. A key may hold "/" (train/loss): the folders it
    // names are made below metrics/, params/ or tags/, as MLflow's own writer
    // makes them; a key "a" and a key "a/b" can't both exist there, and the
    // second one throws InvalidValue saying so. A file that can't be written
    // throws FileError.

    // One line "<ms timestamp> <value> <step>" appended to metrics/<key>.
    void log_metric(const std::string& key, double value, std::int64_t step = 0);
    // One line in each metric's file, all with one timestamp. Every key is
    // checked before anything is written.
    void log_metrics(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step = 0);
    // The same at a timestamp of the caller's (ms since the epoch), for
    // values measured earlier than they are logged (MLflow's timestamp=).
    void log_metric_at(const std::string& key, double value, std::int64_t step, std::int64_t timestamp_ms);
    void log_metrics_at(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step,
                        std::int64_t timestamp_ms);
    // params/<key>, written once: the same value again changes nothing,
    // another value throws InvalidValue naming the key, the value logged and
    // the new one (a param never changes, in MLflow). A value over MLflow's
    // 6,000 characters is cut to them, as MLflow's client cuts it (or, with
    // MLFLOW_TRUNCATE_LONG_VALUES=false, refused); true when it was cut.
    bool log_param(const std::string& key, const std::string& value);
    // Every key and value checked before anything is written; the keys of
    // the values that were cut.
    std::vector<std::string> log_params(const std::vector<std::pair<std::string, std::string>>& params);
    // tags/<key>, replaced whole; over 8,000 characters, cut (true) as MLflow cuts it.
    bool set_tag(const std::string& key, const std::string& value);
    std::vector<std::string> set_tags(const std::vector<std::pair<std::string, std::string>>& tags);

    // Artifacts, below artifact_dir() (<run>/artifacts, which the run's
    // artifact URI names): each file copied (by the kernel: a reflink or
    // copy_file_range, holes kept) or written under a temporary name in the
    // run folder, then renamed into place, so no reader ever meets half a
    // file; a same-named artifact is replaced whole. An artifact path that
    // would leave the folder (absolute, "..") throws InvalidValue.
    // The file local_path to <artifact_path>/<its name>; the bytes copied.
    // ArtifactMode::reference copies nothing: the run records where the
    // file lies and what it is (size, time, inode, device) in its manifest,
    // .kivrel/references, and kivrel-sync hashes it (and sends it, when
    // asked); the bytes it stands for are returned. For checkpoints that
    // already lie on the cluster's file system: no byte is read.
    std::uint64_t log_artifact(const std::string& local_path, const std::string& artifact_path = "",
                               ArtifactMode mode = ArtifactMode::copy);
    // Every file below local_dir to <artifact_path>/, folders kept; the files
    // copied (or referenced, in one append to the manifest).
    std::uint64_t log_artifacts(const std::string& local_dir, const std::string& artifact_path = "",
                                ArtifactMode mode = ArtifactMode::copy);
    // `text` (any bytes) as the artifact <artifact_file> ("config/train.yaml").
    void log_text(std::string_view text, const std::string& artifact_file);
    std::string artifact_dir() const;

    // Takes what earlier attempts logged above `step` out of the run's
    // series, as RunOptions::resume_step (and resume_steps) at opening, for
    // a training that learns its checkpoint's step only after it opened the
    // run (Lightning opens it before it loads the checkpoint). Rank 0's to
    // do; on the others nothing. Throws InvalidValue once this process
    // logged a metric into the run: the series then hold the attempt's own
    // samples, which a rewind would take; FileError.
    void rewind(std::optional<std::int64_t> step, const std::map<std::string, std::int64_t>& by_prefix = {});

    // A pause in the run's logging that is no stall (validation, saving a
    // checkpoint, an evaluation): until resume(), the run counts as making
    // progress, and the pause is no gap of its rhythm. Pauses nest.
    void pause();
    void resume();

    // Records the run's end: its status and end time, meta.yaml replaced
    // whole. Only the first call counts; later ones change nothing. Throws
    // std::invalid_argument for RunStatus::running, FileError when meta.yaml
    // can't be written (the run then stays open, and may be ended again).
    // What is recorded is the writer's to record (see the constructor): a
    // rank that is no writer records only its failure; in a forked child,
    // or once a later attempt opened the run, nothing is recorded.
    void end(RunStatus status = RunStatus::finished);

    RunStatus status() const { return status_; }
    int rank() const { return rank_; }
    // Whether this process's calls write (rank 0, or every rank with rank_series).
    bool is_writer() const { return writes_; }
    int attempt() const { return attempt_; }
    std::int64_t start_time() const { return start_time_; }
    std::optional<std::int64_t> end_time() const { return end_time_; }

    const std::string& logging_dir() const { return logging_dir_; }
    const std::string& experiment_name() const { return experiment_name_; }
    const std::string& experiment_id() const { return experiment_id_; }
    const std::string& run_name() const { return run_name_; }
    const std::string& run_id() const { return run_id_; }
    const std::string& run_dir() const { return run_dir_; }
    const std::string& user() const { return user_; }

    // Whether this process keeps the run's liveness files.
    bool keeps_liveness() const { return writer_.has_value(); }

private:
    // Each opening gives this process's writer files where it writes the run.
    std::unique_ptr<WriterFiles> open_new(const RunOptions& options);
    std::unique_ptr<WriterFiles> open_by_id(const RunOptions& options);
    std::unique_ptr<WriterFiles> open_as_rank_zero();
    std::unique_ptr<WriterFiles> become_writer();
    WriterIdentity identity() const;
    void write_system_tags(const std::string& source_name);
    void start_watching(const RunOptions& options, int local_rank, std::unique_ptr<WriterFiles> writer);
    void write_meta() const;
    std::string metric_key(const std::string& key) const;
    void write_metrics(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t step,
                       const std::string& prefix, std::optional<std::int64_t> timestamp_ms = std::nullopt);
    void append_sample(const std::string& name, std::string_view line);
    // Params, tags and artifacts are rank 0's alone.
    bool primary_writes() const { return opened_ && primary_; }
    void noted(std::int64_t now_ms) const;
    void record_end(RunStatus status);
    void rewind_series(std::optional<std::int64_t> step, const std::map<std::string, std::int64_t>& by_prefix);
    bool record_first_failure(int rank);
    std::optional<int> rank_died_without_end() const;
    void leave();

    std::string logging_dir_;
    std::string experiment_name_;
    std::string experiment_id_;
    std::string run_name_;
    std::string run_id_;
    std::string run_dir_;
    std::string user_;
    std::int64_t start_time_ = 0;
    std::optional<std::int64_t> end_time_;
    RunStatus status_ = RunStatus::running;
    int exceptions_at_open_ = 0;  // to tell, in the destructor, an unwinding stack from a normal end
    int rank_ = 0;
    bool primary_ = true;  // rank 0: the run's status, params, tags and liveness are its to write
    bool writes_ = true;
    std::string metric_prefix_;  // "rank_<n>/" with rank_series
    int attempt_ = 1;
    bool opened_ = false;  // a run folder is there (no run id on a rank that writes nothing: none)
    long opener_pid_ = 0;  // the process that opened it: a forked child's copy ends nothing
    std::shared_ptr<RunActivity> activity_;
    std::unique_ptr<KeptSeries> kept_series_;  // with RunOptions::keep_series_open
    std::atomic<bool> logged_metrics_{false};  // by this process: a rewind would take its samples
    // This process as the run's writer, while it keeps the liveness files;
    // and as one of its ranks (<run>/.kivrel/ranks/<attempt>.<rank>).
    std::optional<WriterIdentity> writer_;
    std::optional<WriterIdentity> rank_mark_;
};

}  // namespace kivrel
