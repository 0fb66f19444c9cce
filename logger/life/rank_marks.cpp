/*
 * Lets the ranks of a run find each other through the file system alone, by one mark per rank
 * whose text is a writer's text and whose time is its heartbeat. RankFiles makes the files and
 * moves their times, read_rank_files collects those times, and rank_gone_without_end parses the
 * marks and asks process_gone about their processes. Names carry attempt and rank, as in 2.5 and
 * 2.5.progress, so an attempt's prefix picks out its own files. The attempt itself comes from two
 * number files.
 */
#include "logger/life/rank_marks.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <string_view>

#include "logger/life/liveness.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"

namespace kivrel {
namespace {

std::string ranks_folder(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "ranks"}); }

std::string mark_name(int attempt, int rank) { return std::to_string(attempt) + "." + std::to_string(rank); }

// A text of more than 4096 bytes counts as unreadable, so that no caller works on one cut short.
bool read_small(const std::string& path, std::string& text) {
    return read_file_prefix(path, text, [](std::string_view read) { return read.size() > 4096; }) &&
           text.size() <= 4096;
}

// A file that is missing, too long or holds no number gives 0, which loses against a higher
// attempt in current_attempt.
int number_in(const std::string& path) {
    std::string text;
    if (!read_small(path, text)) return 0;
    return std::atoi(text.c_str());
}

// /proc/<pid>/stat's 22nd field, or none when there is no such process.
std::optional<std::uint64_t> start_of(long pid) {
    std::string stat;
    if (!read_small("/proc/" + std::to_string(pid) + "/stat", stat)) return std::nullopt;
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return std::nullopt;
    // The same walk as start_ticks in liveness.cpp. Both must give one number for one process, or
    // process_gone would take a living process for a gone one.
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return std::nullopt;
        ++at;
    }
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

bool set_times(int fd, std::int64_t ms) {
    const timespec at{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
    const timespec times[2] = {at, at};
    return ::futimens(fd, times) == 0;
}

std::int64_t mtime_ms(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1000 + status.st_mtim.tv_nsec / 1'000'000;
}

}  // namespace

RankFiles::RankFiles(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self, bool progress,
                     std::int64_t now_ms) {
    const std::string folder = ranks_folder(run_dir), scratch = join_path(run_dir, ".kivrel");
    ::mkdir(scratch.c_str(), 0777);
    ::mkdir(folder.c_str(), 0777);
    // The progress file comes before the mark, and read_rank_files skips it until the mark is
    // there. Without it progress_ stays empty, progress() does nothing and the rank is missing
    // from that list.
    if (progress) {
        progress_ = replace_file_kept_open(join_path(folder, mark_name(attempt, rank) + ".progress"), "", scratch,
                                           "Failed to create file: ");
        set_times(progress_.get(), now_ms);
        progress_ms_ = now_ms;
    }
    mark_ = replace_file_kept_open(join_path(folder, mark_name(attempt, rank)), writer_text(self), scratch,
                                   "Failed to create file: ");
    set_times(mark_.get(), now_ms);
}

void RankFiles::beat(std::int64_t now_ms) {
    if (mark_) set_times(mark_.get(), now_ms);
}

void RankFiles::progress(std::int64_t logged_ms) {
    if (progress_ && logged_ms != progress_ms_ && set_times(progress_.get(), logged_ms)) progress_ms_ = logged_ms;
}

// The whole text is compared, heartbeat_seconds included, so self must hold the values that
// RankFiles was given. The rmdir runs whether or not the mark was self's, and fails harmlessly
// while the folder has entries.
void remove_rank_mark(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self) {
    const std::string path = join_path(ranks_folder(run_dir), mark_name(attempt, rank));
    std::string text;
    if (read_small(path, text) && text == writer_text(self)) {
        ::unlink((path + ".progress").c_str());
        ::unlink(path.c_str());
    }
    ::rmdir(ranks_folder(run_dir).c_str());  // the last rank's end leaves no folder behind
}

std::vector<RankFile> read_rank_files(const std::string& run_dir, int attempt) {
    std::vector<RankFile> found;
    DIR* folder = ::opendir(ranks_folder(run_dir).c_str());
    if (folder == nullptr) return found;
    const std::string prefix = std::to_string(attempt) + ".", suffix = ".progress";
    while (const dirent* entry = ::readdir(folder)) {
        const std::string name = entry->d_name;
        // For attempt 2, "2.7.progress" passes and gives the mark "2.7" and rank 7. "2.progress"
        // has 10 characters, not more than 2 + 9, so it is skipped: prefix and suffix would share
        // its dot.
        if (name.size() <= prefix.size() + suffix.size() || name.compare(0, prefix.size(), prefix) != 0 ||
            name.compare(name.size() - suffix.size(), suffix.size(), suffix) != 0 || found.size() >= 100'000) {
            continue;
        }
        const std::string mark = name.substr(0, name.size() - suffix.size());
        struct stat progress, beat;
        // A rank may end between the listing and these calls; one whose mark or progress file has
        // gone is left out.
        if (::fstatat(::dirfd(folder), name.c_str(), &progress, AT_SYMLINK_NOFOLLOW) != 0 ||
            ::fstatat(::dirfd(folder), mark.c_str(), &beat, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(beat.st_mode)) {
            continue;
        }
        found.push_back({std::atoi(mark.c_str() + prefix.size()), mtime_ms(beat), mtime_ms(progress)});
    }
    ::closedir(folder);
    return found;
}

std::optional<bool> process_gone(const WriterIdentity& writer, const ReaderView& here) {
    if (writer.pid_namespace.empty() || here.boot_id.empty() || writer.host != here.host ||
        writer.boot_id != here.boot_id || writer.pid_namespace != here.pid_namespace) {
        return std::nullopt;
    }
    const std::optional<std::uint64_t> start = start_of(writer.pid);
    // A pid in use again has another start time, so a writer with process_start 9000 is gone when
    // its pid now shows 15000.
    return !start || *start != writer.process_start;
}

std::optional<int> rank_gone_without_end(const std::string& run_dir, int attempt, int rank, const ReaderView& here) {
    DIR* folder = ::opendir(ranks_folder(run_dir).c_str());
    if (folder == nullptr) return std::nullopt;
    std::optional<int> lowest;
    const std::string prefix = std::to_string(attempt) + ".";
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name.substr(0, prefix.size()) != prefix) continue;
        // atoi stops at a dot, so "4.progress" also gives 4; that file is empty, parse_writer
        // finds no identity in it, and it can't count as a dead rank.
        const int other = std::atoi(std::string(name.substr(prefix.size())).c_str());
        if (other == rank || (lowest && other >= *lowest)) continue;
        std::string text;
        if (!read_small(join_path(ranks_folder(run_dir), std::string(name)), text)) continue;
        const std::optional<WriterIdentity> writer = parse_writer(text);
        // A process that can't be judged from here counts as not gone.
        if (writer && process_gone(*writer, here).value_or(false)) lowest = other;
    }
    ::closedir(folder);
    return lowest;
}

std::string opened_mark(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "opened"}); }

int attempt_opened(const std::string& run_dir) { return number_in(opened_mark(run_dir)); }

// The higher of the two wins: tag 2 and opened 3 give 3, and neither file gives 0.
int current_attempt(const std::string& run_dir) {
    const int tagged = number_in(join_path({run_dir, "tags", "kivrel.attempt"}));
    const int opened = attempt_opened(run_dir);
    return tagged > opened ? tagged : opened;
}

}  // namespace kivrel
