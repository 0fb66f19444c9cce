// What a run folder's files are now, from listings and stat() alone, no
// file opened: what a sync compares round after round to tell a run that
// changed from one that did not.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivrel {

struct RunScan {
    enum class Outcome {
        no_meta,   // no meta.yaml: no run (yet)
        unlisted,  // meta.yaml or a folder could not be read: the reader tells why
        scanned,
    };
    Outcome outcome = Outcome::no_meta;
    // Whether the run has a writer's liveness file (.kivrel/writer): a run
    // open, or left RUNNING by a writer that died. Its time, the heartbeat,
    // is no part of the stamps: it changes every few seconds.
    bool writer = false;
    // Size, modification time (ns) and inode of meta.yaml and of every file
    // below params/, tags/, metrics/ and artifacts/, by name relative to the run's folder,
    // in name order: the same files give the same bytes on any host that
    // mounts the store, at any path. A file's inode goes with its size and
    // time: a copy, or a file replaced within the clock's tick by one of its
    // size, has another.
    std::string stamps;
    // The latest modification time (ns since the epoch) among the stamps, or
    // -1 when there are none: where it lies within a file system's time
    // resolution of the scan, a file may still change without changing its
    // stamp, and the scan proves nothing yet.
    std::int64_t newest_mtime_ns = -1;
};

// Temporary files that a writer that died left (".kivrel-*.tmp") are no
// part of a run and are left out. No symbolic link below the first
// `trusted` bytes of the path (the store's root; by default the run's own
// folder) is followed: a link is stamped as itself (the reader passes it
// over), so that the scan changes when it does.
RunScan scan_run_folder(const std::string& run_folder, std::size_t trusted = std::string::npos);

// Many run folders at once, on up to `threads` threads: the scan waits on
// system calls (on NFS, a round trip each), and several in flight finish
// sooner. Results in the order of `run_folders`.
std::vector<RunScan> scan_run_folders(const std::vector<std::string>& run_folders, unsigned threads,
                                      std::size_t trusted = std::string::npos);

}  // namespace kivrel
