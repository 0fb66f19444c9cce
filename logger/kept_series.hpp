// A run's metric files kept open from value to value, for file systems where
// each open and close is a round trip to a metadata server (Lustre, GPFS,
// NFS: 0.5-2 ms each, where the write itself goes to the page cache in a
// microsecond). The first value of a series goes in as any does (its file
// made with the line in it); the file is then opened once, and every later
// value is one write() to it: in the file when the call returns, as before,
// and kept by the kernel if the process is killed. Up to `most_open`
// series at once; beyond them, a value is an open, a write and a close.
#pragma once

#include <cstddef>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>

#include "kivrel/file_descriptor.hpp"
#include "logger/run_files.hpp"

namespace kivrel {

class KeptSeries {
public:
    explicit KeptSeries(std::size_t most_open = 256) : most_open_(most_open) {}

    // Appends the metric line to metrics/<key> of run_dir.
    void append(const std::string& run_dir, const std::string& key, std::string_view line);
    // Closes every kept file: the run ended; later values open their files per call.
    void close_all();
    std::size_t open_count();

private:
    struct KeptFile {
        FileDescriptor fd;
        std::string path;  // for its errors, made once
    };
    std::mutex mutex_;
    std::unordered_map<std::string, KeptFile> open_;
    std::size_t most_open_;
    bool closed_ = false;
};

}  // namespace kivrel
