/*
 * Keeps two small files for each run, one naming the process that writes it and one telling of its
 * logging, and lets their modification times serve as the clock. WriterFiles writes both texts
 * when it is made; from then on beat and progress move the times through the open descriptors and
 * leave the paths alone. Removal has to go by path, so it first reads the writer file back and
 * compares identities. What writer_text prints must therefore stay readable to parse_writer.
 */
#include "logger/life/liveness.hpp"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <string_view>
#include <system_error>

#include "kivrel/errors.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"
#include "store/retry.hpp"

namespace kivrel {
namespace {

// A file's first line, read by open and read alone (/proc's files).
std::string first_line_of(const char* path) {
    const FileDescriptor fd = open_file(path, O_RDONLY | O_CLOEXEC);
    if (!fd) return "";
    char buffer[4096];
    const ssize_t got = retry_on_eintr([&] { return ::read(fd.get(), buffer, sizeof buffer - 1); });
    if (got <= 0) return "";
    const std::string_view text(buffer, static_cast<std::size_t>(got));
    return std::string(text.substr(0, text.find('\n')));
}

std::string link_text(const char* path) {
    char target[256];
    const ssize_t length = ::readlink(path, target, sizeof target);
    return length > 0 ? std::string(target, static_cast<std::size_t>(length)) : "";
}

// /proc/self/stat's 22nd field, after the command name in parentheses
// (which may hold spaces and parentheses of its own).
std::uint64_t start_ticks() {
    const std::string stat = first_line_of("/proc/self/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Past the parenthesis and the space after it lies field 3, so for "7 (a b) S 1" this points
    // to S. Nineteen steps, each over one space, then lead to field 22.
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

std::string host_name() {
    char host[HOST_NAME_MAX + 1] = {};
    return ::gethostname(host, sizeof host - 1) == 0 ? host : "";
}

timespec at_ms(std::int64_t ms) {
    return timespec{static_cast<time_t>(ms / 1000), static_cast<long>((ms % 1000) * 1'000'000)};
}

bool set_times(int fd, std::int64_t ms) {
    const timespec times[2] = {at_ms(ms), at_ms(ms)};
    return ::futimens(fd, times) == 0;
}

// The progress file's text: a fixed width, so that a rewrite in place never
// leaves a longer old text's tail behind.
std::string progress_text(std::int64_t longest_gap_ms) {
    char text[64];
    // 19 digits hold the largest 64-bit value, so the text is 36 bytes long: 16 for the key, 19
    // for the number and 1 for the newline.
    std::snprintf(text, sizeof text, "longest_gap_ms: %019lld\n", static_cast<long long>(longest_gap_ms));
    return text;
}

// The newline before the key and the colon after it keep "pid" from matching the pid_namespace
// line. The text must start with a newline for its first line to be found, and the first of two
// equal keys wins.
std::string text_after(std::string_view text, std::string_view key) {
    const std::string marker = "\n" + std::string(key) + ": ";
    const std::size_t at = text.find(marker);
    if (at == std::string_view::npos) return "";
    const std::size_t start = at + marker.size();
    return std::string(text.substr(start, text.find('\n', start) - start));
}

std::optional<long long> whole(const std::string& text) {
    if (text.empty() || text.size() > 20) return std::nullopt;
    char* end = nullptr;
    errno = 0;
    const long long value = std::strtoll(text.c_str(), &end, 10);
    if (errno != 0 || *end != '\0') return std::nullopt;
    return value;
}

}  // namespace

// heartbeat_seconds stays out of the comparison: the file holds it as %g prints it, to six
// significant digits, so the value read back may differ from the one in memory.
bool WriterIdentity::operator==(const WriterIdentity& other) const {
    return host == other.host && boot_id == other.boot_id && pid_namespace == other.pid_namespace && pid == other.pid &&
           process_start == other.process_start && attempt == other.attempt && rank == other.rank &&
           started_ms == other.started_ms;
}

// A pid can be used again, so process_start goes with it. started_ms, attempt, rank and
// heartbeat_seconds are not set here and are the caller's to fill in.
WriterIdentity this_process() {
    WriterIdentity identity;
    identity.host = host_name();
    identity.boot_id = first_line_of("/proc/sys/kernel/random/boot_id");
    identity.pid_namespace = link_text("/proc/self/ns/pid");
    identity.pid = static_cast<long>(::getpid());
    identity.process_start = start_ticks();
    return identity;
}

ReaderView this_reader() {
    const WriterIdentity self = this_process();
    return ReaderView{self.host, self.boot_id, self.pid_namespace};
}

std::string liveness_folder(const std::string& run_dir) { return join_path(run_dir, ".kivrel"); }
std::string liveness_path(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "writer"}); }
std::string progress_path(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "progress"}); }

std::string writer_text(const WriterIdentity& writer) {
    char beat[32];
    std::snprintf(beat, sizeof beat, "%g", writer.heartbeat_seconds);
    return "host: " + writer.host + "\nboot_id: " + writer.boot_id + "\npid_namespace: " + writer.pid_namespace +
           "\npid: " + std::to_string(writer.pid) + "\nprocess_start: " + std::to_string(writer.process_start) +
           "\nstarted: " + std::to_string(writer.started_ms) + "\nattempt: " + std::to_string(writer.attempt) +
           "\nrank: " + std::to_string(writer.rank) + "\nheartbeat_seconds: " + beat + "\n";
}

std::optional<WriterIdentity> parse_writer(const std::string& text) {
    const std::string lines = "\n" + text;
    WriterIdentity writer;
    writer.host = text_after(lines, "host");
    writer.boot_id = text_after(lines, "boot_id");
    writer.pid_namespace = text_after(lines, "pid_namespace");
    const auto pid = whole(text_after(lines, "pid"));
    const auto start = whole(text_after(lines, "process_start"));
    // The last newline shows that the text was written to its end. Host, pid and process_start are
    // required; the numbers below fall back to defaults, such as attempt 1 and rank 0, when
    // missing or unreadable.
    if (text.empty() || text.back() != '\n' || writer.host.empty() || !pid || *pid <= 0 || !start || *start < 0) {
        return std::nullopt;
    }
    writer.pid = static_cast<long>(*pid);
    writer.process_start = static_cast<std::uint64_t>(*start);
    writer.started_ms = whole(text_after(lines, "started")).value_or(0);
    writer.attempt = static_cast<int>(whole(text_after(lines, "attempt")).value_or(1));
    writer.rank = static_cast<int>(whole(text_after(lines, "rank")).value_or(0));
    const std::string beat = text_after(lines, "heartbeat_seconds");
    const double seconds = beat.empty() ? 5.0 : std::strtod(beat.c_str(), nullptr);
    writer.heartbeat_seconds = seconds > 0 && seconds < 3600 ? seconds : 5.0;
    return writer;
}

WriterFiles::WriterFiles(const std::string& run_dir, const WriterIdentity& writer, std::int64_t now_ms) {
    const std::string folder = liveness_folder(run_dir);
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileError("Failed to create folder: " + folder, std::error_code(errno, std::generic_category()), folder);
    }
    // The progress file goes in before the writer file, so whoever finds this writer's name finds
    // its progress file too; removal goes in the opposite order.
    progress_ = replace_file_kept_open(progress_path(run_dir), progress_text(0), folder, "Failed to create file: ");
    set_times(progress_.get(), now_ms);
    progress_ms_ = now_ms;
    writer_ = replace_file_kept_open(liveness_path(run_dir), writer_text(writer), folder, "Failed to create file: ");
    set_times(writer_.get(), now_ms);
}

bool WriterFiles::beat(std::int64_t now_ms) { return writer_ && set_times(writer_.get(), now_ms); }

void WriterFiles::progress(std::int64_t logged_ms, std::int64_t longest_gap_ms) {
    if (!progress_) return;
    // The gap is rewritten when it grew by a quarter: rarely, once a run
    // has found its rhythm.
    if (longest_gap_ms > gap_written_ms_ + gap_written_ms_ / 4) {
        // With 1000 written, 1250 is left alone and 1251 is written; with 0, the first gap above
        // it is. A write that fails or falls short leaves gap_written_ms_ as it was, so a later
        // call tries again.
        const std::string text = progress_text(longest_gap_ms);
        if (::pwrite(progress_.get(), text.data(), text.size(), 0) == static_cast<ssize_t>(text.size())) {
            gap_written_ms_ = longest_gap_ms;
            progress_ms_ = -1;  // the write set its time: set it again
        }
    }
    if (logged_ms != progress_ms_ && set_times(progress_.get(), logged_ms)) progress_ms_ = logged_ms;
}

bool writer_is(const std::string& run_dir, const WriterIdentity& writer) {
    std::string text;
    if (!read_file_prefix(liveness_path(run_dir), text, [](std::string_view read) { return read.size() > 4096; })) {
        return false;
    }
    const std::optional<WriterIdentity> found = parse_writer(text);
    return found && *found == writer;
}

// The check and the unlinks are separate steps and take no lock here, so the caller has to hold
// the run's LifeLock across them, or a new attempt's files could come in between.
void remove_writer_files(const std::string& run_dir, const WriterIdentity& writer) {
    if (!writer_is(run_dir, writer)) return;
    ::unlink(liveness_path(run_dir).c_str());
    ::unlink(progress_path(run_dir).c_str());
}

LifeLock::LifeLock(const std::string& run_dir) {
    // The lock is the folder's own: no file more in the run.
    const std::string folder = liveness_folder(run_dir);
    ::mkdir(folder.c_str(), 0777);
    // The flock belongs to this open descriptor and ends when it is closed. A second LifeLock on
    // the same run in one thread would open the folder anew and wait for the first forever.
    fd_ = open_file(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd_) retry_on_eintr([&] { return ::flock(fd_.get(), LOCK_EX); });
}

}  // namespace kivrel
