// The reader's side of a run's liveness (include/kivrel/liveness.hpp): a
// writer's files read as outside input (no link followed, at most 4 KiB,
// a file that is no writer file judged by its time alone), and the
// judgement of a writer.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <string_view>

#include "kivrel/liveness.hpp"
#include "kivrel/open_beneath.hpp"
#include "logger/life/liveness.hpp"
#include "logger/life/rank_marks.hpp"
#include "store/paths.hpp"
#include "store/retry.hpp"

namespace kivrel {
namespace {

constexpr std::size_t writer_limit = 4096;

std::int64_t mtime_ms(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
}

// The file's bytes, up to `limit`; false where it can't be read.
bool read_up_to(int fd, std::string& text, std::size_t limit) {
    text.resize(limit);
    std::size_t have = 0;
    while (have < limit) {
        const ssize_t got = retry_on_eintr([&] { return ::pread(fd, text.data() + have, limit - have, static_cast<off_t>(have)); });
        if (got < 0) return false;
        if (got == 0) break;
        have += static_cast<std::size_t>(got);
    }
    text.resize(have);
    return true;
}

std::string seconds_text(std::int64_t ms) { return std::to_string((ms + 500) / 1000) + " s"; }

}  // namespace

std::optional<WriterFile> read_writer(const std::string& run_dir, std::size_t trusted) {
    const std::string path = liveness_path(run_dir);
    const std::size_t below = std::min(trusted, run_dir.size());
    WriterFile found;
    const FileDescriptor fd = open_below(path, below, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status;
    if (!fd) {
        if (errno == ENOENT) return std::nullopt;
        // A link, or a file that can't be opened: its own time is all there is.
        found.complete = false;
        found.problem = is_link_refusal(errno) ? "is a symbolic link: not followed" : "can't be read";
        if (::fstatat(AT_FDCWD, path.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
        found.heartbeat_ms = mtime_ms(status);
        return found;
    }
    if (::fstat(fd.get(), &status) != 0) return std::nullopt;
    found.heartbeat_ms = mtime_ms(status);
    std::optional<WriterIdentity> writer;
    if (!S_ISREG(status.st_mode)) {
        found.problem = "is not a regular file";
    } else if (!read_up_to(fd.get(), found.text, writer_limit + 1) || found.text.size() > writer_limit) {
        found.problem = "is larger than any writer file";
        found.text.clear();
    } else if (!(writer = parse_writer(found.text))) {
        found.problem = "is empty, cut short or no writer file";
    }
    if (writer) {
        found.writer = *writer;
    } else {
        found.complete = false;
        found.problem += ": the run is judged by the file's time alone";
    }
    if (writer) {
        found.ranks = read_rank_files(run_dir, found.writer.attempt);
    }
    const FileDescriptor progress = open_below(progress_path(run_dir), below, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (progress && ::fstat(progress.get(), &status) == 0 && S_ISREG(status.st_mode)) {
        found.progress_ms = mtime_ms(status);
        std::string text;
        if (read_up_to(progress.get(), text, 256)) {
            const std::size_t at = text.find("longest_gap_ms: ");
            if (at != std::string::npos) found.longest_gap_ms = std::max(0LL, std::atoll(text.c_str() + at + 16));
        }
    }
    return found;
}

WriterJudgement judge_writer(const WriterFile& file, const ReaderView& reader, const LivenessRules& rules,
                             const std::optional<HeartbeatSeen>& before, std::int64_t reader_now_ms) {
    WriterJudgement judged;
    judged.last_heartbeat_ms = file.heartbeat_ms;
    judged.seen = HeartbeatSeen{file.heartbeat_ms, reader_now_ms};
    const std::optional<bool> gone = file.complete ? process_gone(file.writer, reader) : std::nullopt;
    if (gone) {
        judged.by_pid = true;
        if (*gone) {
            judged.state = WriterState::dead;
            judged.why = "its process (pid " + std::to_string(file.writer.pid) + " of this host) is gone";
            return judged;
        }
    } else {
        // By its heartbeat, as the reader's own clock measures the silence.
        const double beat_s = file.complete ? file.writer.heartbeat_seconds : 5.0;
        const auto confirm_ms = static_cast<std::int64_t>(2 * beat_s * 1000) + 1000;
        const auto dead_ms = static_cast<std::int64_t>(rules.dead_after_seconds * 1000);
        std::int64_t observed_ms = 0;
        if (before && before->heartbeat_ms == file.heartbeat_ms) {
            judged.seen = *before;
            observed_ms = std::max<std::int64_t>(0, reader_now_ms - before->since_ms);
        }
        // A time in the future counts as now: a writer's clock ahead makes
        // no dead run look alive for longer than a reader's look.
        const std::int64_t age_ms = std::max<std::int64_t>(0, reader_now_ms - file.heartbeat_ms);
        if (observed_ms >= dead_ms || (observed_ms >= confirm_ms && age_ms >= dead_ms)) {
            judged.state = WriterState::dead;
            const std::int64_t silent_ms = observed_ms >= dead_ms ? observed_ms : age_ms;
            judged.why = "no heartbeat for " + seconds_text(silent_ms) + " (more than " + seconds_text(dead_ms) + ")";
            return judged;
        }
        if (age_ms >= dead_ms) {
            judged.look_again = true;
            judged.look_again_after_ms = confirm_ms - observed_ms;
        }
    }
    // Alive: stalled where it logged nothing for longer than its rhythm
    // allows. Both times are the writer's own clock (or, for a writer of
    // this host, the reader's, which is the same clock).
    if (file.progress_ms && (rules.stall_after_seconds > 0 || file.longest_gap_ms > 0)) {
        const auto bound_ms =
            rules.stall_after_seconds > 0
                ? static_cast<std::int64_t>(rules.stall_after_seconds * 1000)
                : std::max(static_cast<std::int64_t>(stall_at_least_seconds * 1000), stall_rhythm_times * file.longest_gap_ms);
        // The writer, and each rank that logs a series of its own: the one
        // quiet the longest is the one that stopped.
        const std::int64_t now_ms = judged.by_pid ? std::max(reader_now_ms, file.heartbeat_ms) : file.heartbeat_ms;
        std::int64_t quiet_ms = now_ms - *file.progress_ms;
        std::int64_t since_ms = *file.progress_ms;
        std::optional<int> rank;
        for (const RankFile& other : file.ranks) {
            if (!other.progress_ms || other.heartbeat_ms - *other.progress_ms <= quiet_ms) continue;
            quiet_ms = other.heartbeat_ms - *other.progress_ms;
            since_ms = *other.progress_ms;
            rank = other.rank;
        }
        if (quiet_ms > bound_ms) {
            judged.state = WriterState::stalled;
            judged.stalled_since_ms = since_ms;
            if (!file.ranks.empty()) judged.stalled_rank = rank.value_or(file.writer.rank);
            judged.why = std::string(rank ? "rank " + std::to_string(*rank) + " lives" : "its writer lives") +
                         ", but it logged nothing for " + seconds_text(quiet_ms) + " (more than " +
                         seconds_text(bound_ms) + ")";
        }
    }
    return judged;
}

}  // namespace kivrel
