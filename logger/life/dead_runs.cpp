// Runs whose writer is dead, ended by a reader (run_status.hpp: RUNNING to
// KILLED, by a reader): under the run's life lock, and only while the writer
// file is the one judged, so that a writer that beat since, or an attempt
// that opened the run meanwhile, keeps it. And a store's running runs as a
// reader judges them.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <utility>
#include <vector>

#include "kivrel/liveness.hpp"
#include "kivrel/run_status.hpp"
#include "logger/life/liveness.hpp"
#include "store/clock.hpp"
#include "store/paths.hpp"
#include "store/run_record.hpp"

namespace kivrel {
namespace {

// The folders directly in `folder` that are folders (no links), but those
// whose names start with "." (MLflow's .trash, our .kivrel).
std::vector<std::string> subfolders(const std::string& folder) {
    std::vector<std::string> found;
    DIR* listing = ::opendir(folder.c_str());
    if (listing == nullptr) return found;
    while (const dirent* entry = ::readdir(listing)) {
        if (entry->d_name[0] == '.') continue;
        const std::string path = join_path(folder, entry->d_name);
        struct stat status;
        if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISDIR(status.st_mode)) {
            found.push_back(path);
        }
    }
    ::closedir(listing);
    return found;
}

}  // namespace

bool end_dead_run(const std::string& run_dir, const WriterFile& judged, std::int64_t end_time_ms,
                  std::size_t trusted) {
    const LifeLock lock(run_dir);
    const std::optional<WriterFile> now = read_writer(run_dir, trusted);
    if (!now || now->text != judged.text || now->heartbeat_ms != judged.heartbeat_ms) return false;
    std::optional<RunRecord> record = read_run_meta(run_dir);
    if (!record || !may_change(record->status, RunStatus::killed, RunActor::reader)) return false;
    record->status = RunStatus::killed;
    record->end_time_ms = end_time_ms;
    replace_run_meta(run_dir, *record);
    ::unlink(liveness_path(run_dir).c_str());
    ::unlink(progress_path(run_dir).c_str());
    return true;
}

std::vector<RunningRun> running_runs(const std::string& logging_dir, const LivenessRules& rules) {
    const ReaderView reader = this_reader();
    std::vector<RunningRun> found;
    std::int64_t wait_ms = 0;
    for (const std::string& experiment : subfolders(logging_dir)) {
        for (const std::string& run_dir : subfolders(experiment)) {
            const std::optional<RunRecord> record = read_run_meta(run_dir);
            if (!record || record->status != RunStatus::running) continue;
            const std::optional<WriterFile> file = read_writer(run_dir, logging_dir.size());
            if (!file) continue;
            const WriterJudgement judged = judge_writer(*file, reader, rules, std::nullopt, clock_milliseconds());
            if (judged.look_again) wait_ms = std::max(wait_ms, judged.look_again_after_ms);
            found.push_back({run_dir, record->run_id, record->run_name, judged});
        }
    }
    if (wait_ms <= 0) return found;
    std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms));
    std::vector<RunningRun> looked;
    for (RunningRun& run : found) {
        if (run.judgement.look_again) {
            // The writer file as it is now, judged with what the first look
            // saw; one that is gone went with its run's end.
            const std::optional<WriterFile> now = read_writer(run.run_dir, logging_dir.size());
            const std::optional<RunRecord> record = read_run_meta(run.run_dir);
            if (!now || !record || record->status != RunStatus::running) continue;
            run.judgement = judge_writer(*now, reader, rules, run.judgement.seen, clock_milliseconds());
        }
        looked.push_back(std::move(run));
    }
    return looked;
}

std::vector<std::string> end_dead_runs(const std::string& logging_dir, const LivenessRules& rules) {
    const ReaderView reader = this_reader();
    std::vector<std::string> ended;
    for (const std::string& experiment : subfolders(logging_dir)) {
        for (const std::string& run_dir : subfolders(experiment)) {
            const std::optional<RunRecord> record = read_run_meta(run_dir);
            if (!record || record->status != RunStatus::running) continue;
            const std::optional<WriterFile> file = read_writer(run_dir, logging_dir.size());
            if (!file) continue;
            const WriterJudgement judged = judge_writer(*file, reader, rules, std::nullopt, clock_milliseconds());
            if (judged.state == WriterState::dead && judged.by_pid &&
                end_dead_run(run_dir, *file, judged.last_heartbeat_ms, logging_dir.size())) {
                ended.push_back(run_dir);
            }
        }
    }
    return ended;
}

}  // namespace kivrel
