// Whole-file writes and prefix reads over plain POSIX descriptors: one open,
// one write, one close per call, so every value is in the kernel when the
// call returns and nothing stays open or buffered between calls.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kivrel {

enum class WriteMode {
    truncate,  // create or replace the whole content
    append,    // create or add at the end; O_APPEND makes each write land whole at the end
};

// Writes `content` to `path` in one write call (a metric line thus never
// interleaves with another process's line in the same file).
// Throws runtime_error(open_error + path) when the file can't be opened, and
// runtime_error("Failed to write file: " + path) when a write or the close
// fails (disk full, I/O error, file-size limit): the data is not stored.
void write_file(const std::string& path, std::string_view content, WriteMode mode,
                std::string_view open_error);

// Reads `path` from its start into `out` until `enough(out)` says so or the
// file ends. Returns false when the file can't be opened. A read that fails
// part-way keeps what was read before it. Throws the file-system error when
// the process is out of descriptors or memory: that says nothing about the
// file, and passing it over would make a listing drop experiments.
bool read_file_prefix(const std::string& path, std::string& out,
                      const std::function<bool(std::string_view)>& enough);

}  // namespace kivrel
