// A run folder's contents as a sync reads them: meta.yaml and the values of
// params/ and tags/ read, metrics/ and artifacts/ listed with their files'
// status, and the other folders beside them listed. In one call, from the
// run folder's descriptor (a lookup a name), so that a caller in Python
// gives the GIL away once a run rather than at each of a run's hundred-odd
// system calls.
//
// The store is outside input: no symbolic link below the first `trusted`
// bytes of the path is followed, a FIFO or a device in a file's place is
// passed over unopened for reading (never waited on), and a folder that
// holds itself (a bind mount) is not walked into again.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace kivrel {

// Why a file or a folder of a run was passed over.
enum class PassedOver : int {
    os_error = 0,         // `error` (errno) says why: a read or an open that failed
    link = 1,             // a symbolic link: never followed
    not_regular = 2,      // no regular file where a value belongs
    file_for_folder = 3,  // a file where a folder belongs
    vanished = 4,         // a folder that vanished between its listing and its open
    holds_itself = 5,     // a folder that lies below itself
};

struct RunProblem {
    std::string relative;  // below the run's folder ("params/a/b")
    PassedOver why = PassedOver::os_error;
    int error = 0;
};

struct ValueFile {
    std::string key;  // below its folder, nested as "a/b"
    std::string value;
};

struct ListedFile {
    std::string name;  // below its folder, nested as "a/b"
    mode_t mode = 0;
    std::int64_t size = 0;
    std::int64_t mtime_ns = 0;
};

template <typename Entry>
struct RunSection {
    std::vector<Entry> files;  // depth first, each folder in name order
    std::vector<RunProblem> problems;
};

struct OtherFolder {
    std::string name;
    std::vector<std::string> files;  // below it, nested as "a/b"
};

struct RunContents {
    // No meta.yaml (nor, then, a run): the run folder or its meta.yaml is not there.
    bool no_meta = false;
    int meta_error = 0;         // errno where meta.yaml could not be opened or read
    bool meta_not_regular = false;
    std::string meta;           // at most meta_limit + 1 bytes: more tells the caller it is too long
    RunSection<ValueFile> params, tags;
    RunSection<ListedFile> metrics, artifacts;
    std::vector<OtherFolder> others;  // folders beside the run's own, in name order
};

// Kivrel_cpp's temporary files (what a writer that died leaves) are left
// out of every listing.
RunContents read_run_contents(const std::string& run_folder, std::size_t trusted, std::size_t meta_limit);

// Many run folders' contents at once, on up to `threads` threads, in the
// order of `run_folders`: a run's hundred-odd system calls on one thread
// took a sweep's first sync 1.4 s of 10,000 runs (on NFS, a round trip each).
std::vector<RunContents> read_runs_contents(const std::vector<std::string>& run_folders, std::size_t trusted,
                                           std::size_t meta_limit, unsigned threads);

// The values of one folder of value files (an experiment's tags/), read as
// a run's params/ are; the problems' paths are relative to its parent.
RunSection<ValueFile> read_value_folder(const std::string& folder, std::size_t trusted);

}  // namespace kivrel
