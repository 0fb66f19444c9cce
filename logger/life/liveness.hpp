// The writer's side of a run's liveness (the reader's is public:
// include/kivrel/liveness.hpp): the files a writer keeps in <run>/.kivrel/
// while the run is open, each held by a descriptor of its own, so that a
// heartbeat touches the file this writer made and never the one a later
// attempt put in its place; and the lock that keeps a run's opening, its
// end and a reader's ending of it apart.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "kivrel/liveness.hpp"
#include "kivrel/file_descriptor.hpp"

namespace kivrel {

std::string liveness_folder(const std::string& run_dir);
std::string liveness_path(const std::string& run_dir);  // <run>/.kivrel/writer
std::string progress_path(const std::string& run_dir);  // <run>/.kivrel/progress

// The writer file's text: "key: value" lines.
std::string writer_text(const WriterIdentity& writer);
// The identity a writer file's text holds; none where it isn't complete.
std::optional<WriterIdentity> parse_writer(const std::string& text);

// A writer's two files, made for this writer (a temporary file each, renamed
// into place: a reader sees the old writer or this one).
class WriterFiles {
public:
    // Throws FileError.
    WriterFiles(const std::string& run_dir, const WriterIdentity& writer, std::int64_t now_ms);

    // The heartbeat, at `now_ms` of this writer's clock; false when it can't be set.
    bool beat(std::int64_t now_ms);
    // The progress file's time and, when it changed, the longest gap.
    void progress(std::int64_t logged_ms, std::int64_t longest_gap_ms);

private:
    FileDescriptor writer_;
    FileDescriptor progress_;
    std::int64_t progress_ms_ = -1;
    std::int64_t gap_written_ms_ = 0;
};

// Whether <run>/.kivrel/writer names `writer` now.
bool writer_is(const std::string& run_dir, const WriterIdentity& writer);

// Removes the writer's files, where they are still `writer`'s.
void remove_writer_files(const std::string& run_dir, const WriterIdentity& writer);

// An exclusive flock on the folder <run>/.kivrel while it lives: a run's
// opening for an attempt, its end and a reader's ending of it, one at a
// time. Where the lock can't be had (NFS locks no folder) it holds
// nothing, and the checks it guards still run.
class LifeLock {
public:
    explicit LifeLock(const std::string& run_dir);

private:
    FileDescriptor fd_;
};

}  // namespace kivrel
