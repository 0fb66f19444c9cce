/*
 * Records which process writes a run and keeps that record's file time fresh. this_process gathers
 * the identity, write_liveness stores it under the run folder, and beat then moves the file's
 * times forward. write_liveness has to come first, because beat touches an existing file and
 * doesn't create one.
 */
#include "logger/liveness.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <fstream>
#include <system_error>

#include "kivrel/errors.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"

namespace kivrel {
namespace {

// A file that can't be opened gives an empty line, not an exception.
std::string first_line_of(const char* path) {
    std::ifstream file(path);
    std::string line;
    std::getline(file, line);
    return line;
}

// /proc/self/stat's 22nd field, after the command name in parentheses
// (which may hold spaces and parentheses of its own).
std::uint64_t start_ticks() {
    const std::string stat = first_line_of("/proc/self/stat");
    const std::size_t close = stat.rfind(')');
    if (close == std::string::npos) return 0;
    // Skips ") " to land on field 3. The loop then makes 19 hops, one space each, to reach field
    // 22; a line that ends too early gives 0.
    std::size_t at = close + 2;
    for (int field = 3; field < 22 && at < stat.size(); ++field) {
        at = stat.find(' ', at);
        if (at == std::string::npos) return 0;
        ++at;
    }
    return std::strtoull(stat.c_str() + at, nullptr, 10);
}

}  // namespace

ProcessIdentity this_process() {
    ProcessIdentity identity;
    // The zeroed buffer and the size less one keep the name terminated even when it fills the
    // space. If the call fails, the host stays empty.
    char host[HOST_NAME_MAX + 1] = {};
    if (::gethostname(host, sizeof host - 1) == 0) identity.host = host;
    identity.boot_id = first_line_of("/proc/sys/kernel/random/boot_id");
    identity.pid = static_cast<long>(::getpid());
    identity.process_start = start_ticks();
    return identity;
}

std::string liveness_path(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "writer"}); }

void write_liveness(const std::string& run_dir, const ProcessIdentity& writer, std::int64_t started_ms, int attempt) {
    const std::string folder = join_path(run_dir, ".kivrel");
    // mkdir makes one level only, so a run folder that was removed gives an error here and is not
    // brought back. EEXIST is the normal case for a later attempt on the same run.
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileError("Failed to create folder: " + folder, std::error_code(errno, std::generic_category()), folder);
    }
    const std::string text = "host: " + writer.host + "\nboot_id: " + writer.boot_id + "\npid: " +
                             std::to_string(writer.pid) + "\nprocess_start: " + std::to_string(writer.process_start) +
                             "\nstarted: " + std::to_string(started_ms) + "\nattempt: " + std::to_string(attempt) +
                             "\n";
    replace_file(liveness_path(run_dir), text, folder, "Failed to create file: ");
}

// Null times mean the current time for both access and modification. Failure is returned, not
// thrown, so the caller can decide what a vanished file means.
bool beat(const std::string& path) { return ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) == 0; }

}  // namespace kivrel
