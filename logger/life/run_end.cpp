// How kivrel::Run ends, and who records it (run_status.hpp): the run's
// writer records its end; a rank that fails records its failure, the first
// failure of the attempt standing as its cause (torchrun's rule); an
// attempt that a later one replaced, a rank whose end is rank 0's to
// record, and a forked child record nothing. Ending and opening again take
// the run's life lock, so that a requeue that opens the run while the old
// attempt ends finds one of them first, never a mix.
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <stdexcept>
#include <string_view>

#include "kivrel/run.hpp"
#include "logger/kept_series.hpp"
#include "logger/life/activity.hpp"
#include "logger/life/liveness.hpp"
#include "logger/life/open_runs.hpp"
#include "logger/life/rank_marks.hpp"
#include "logger/life/run_monitor.hpp"
#include "logger/run_files.hpp"
#include "store/clock.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"
#include "store/run_record.hpp"

namespace kivrel {
namespace {

// A failure of a rank in an attempt of the run: made once, by the first
// rank to fail; the others find it there.
std::string failure_mark(const std::string& run_dir, int attempt) {
    return join_path({run_dir, ".kivrel", "failed-attempt-" + std::to_string(attempt)});
}

bool exists(const std::string& path) {
    struct stat status;
    return ::stat(path.c_str(), &status) == 0;
}

}  // namespace

void Run::pause() {
    if (activity_) activity_->pause();
}

void Run::resume() {
    if (activity_) activity_->resume(clock_milliseconds());
}

bool Run::record_first_failure(int rank) {
    const std::string folder = join_path(run_dir_, ".kivrel");
    ::mkdir(folder.c_str(), 0777);
    const std::optional<std::string> earlier =
        create_file_once(failure_mark(run_dir_, attempt_), std::to_string(rank) + "\n", folder, "Failed to create file: ");
    if (earlier) return false;
    write_value_file(run_dir_, "tags", "kivrel.failed_rank", std::to_string(rank));
    return true;
}

std::optional<int> Run::rank_died_without_end() const {
    return rank_gone_without_end(run_dir_, attempt_, rank_, this_reader());
}

void Run::record_end(RunStatus status) {
    const LifeLock lock(run_dir_);
    if (writer_ && writer_is(run_dir_, *writer_)) {
        if (status == RunStatus::failed) {
            record_first_failure(rank_);
        } else if (exists(failure_mark(run_dir_, attempt_))) {
            status = RunStatus::failed;  // a rank failed, and this one was stopped for it or ended after it
        } else if (status == RunStatus::killed) {
            // Stopped: for a rank of this host that died without an end (a
            // SIGKILL, the out-of-memory killer), torchrun stops the others.
            if (const std::optional<int> dead = rank_died_without_end()) {
                record_first_failure(*dead);
                status = RunStatus::failed;
            }
        }
        status_ = status;
        write_meta();
        // An ended run has no writer: its liveness files go (a reader that
        // meets them takes the run for open, or for left by a writer that died).
        remove_writer_files(run_dir_, *writer_);
        return;
    }
    // Not the writer: a failure of this attempt is recorded, the rest is the
    // writer's; an attempt a later one replaced records nothing.
    if (status == RunStatus::failed && attempt_ >= current_attempt(run_dir_) && record_first_failure(rank_)) {
        const std::optional<RunRecord> recorded = read_run_meta(run_dir_);
        if (recorded && may_change(recorded->status, RunStatus::failed, RunActor::failing_rank)) {
            status_ = RunStatus::failed;
            write_meta();
        }
    }
}

void Run::end(RunStatus status) {
    if (status == RunStatus::running) throw std::invalid_argument("A run can't end as RUNNING");
    if (status_ != RunStatus::running) return;
    const RunStatus before = status_;
    end_time_ = clock_milliseconds();
    if (opened_ && static_cast<long>(::getpid()) == opener_pid_) {
        try {
            status_ = status;
            record_end(status);
        } catch (...) {
            status_ = before;
            end_time_.reset();
            throw;
        }
        if (rank_mark_) remove_rank_mark(run_dir_, attempt_, rank_, *rank_mark_);
    } else {
        status_ = status;  // a rank without the run, or a forked child's copy: nothing to record
    }
    leave();
}

void Run::leave() {
    if (kept_series_) kept_series_->close_all();
    unwatch_run(this);
    remove_open_run(this);
}

}  // namespace kivrel
