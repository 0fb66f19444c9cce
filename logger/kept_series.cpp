/*
 * Appends metric lines and keeps a key's file open after its first one. A single mutex guards the
 * map and the closed flag and is held through the write, so threads append one after another and
 * close_all() can't close a descriptor in use.
 */
#include "logger/kept_series.hpp"

#include <fcntl.h>

#include "store/file_io.hpp"
#include "store/paths.hpp"

namespace kivrel {

void KeptSeries::append(const std::string& run_dir, const std::string& key, std::string_view line) {
    std::lock_guard<std::mutex> lock(mutex_);
    const auto kept = open_.find(key);
    // A kept key goes to the path it was opened with and run_dir is not looked at, so one object
    // must serve one run.
    if (kept != open_.end()) {
        append_line_to(kept->second.fd.get(), kept->second.path, line);
        return;
    }
    append_metric_line(run_dir, key, line, KeyFolders::made);
    if (closed_ || open_.size() >= most_open_) return;
    // Kept from now on; a file that can't be opened again is written per call.
    std::string path = join_path({run_dir, "metrics", key});
    FileDescriptor fd = open_file(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd) open_.emplace(key, KeptFile{std::move(fd), std::move(path)});
}

void KeptSeries::close_all() {
    std::lock_guard<std::mutex> lock(mutex_);
    open_.clear();
    closed_ = true;
}

std::size_t KeptSeries::open_count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return open_.size();
}

}  // namespace kivrel
