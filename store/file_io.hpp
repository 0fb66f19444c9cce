// The store's file writes and reads over plain POSIX descriptors: one open,
// write and close per call, nothing left open or buffered between calls, so
// every value is in the kernel when the call returns. Each write is shaped so
// that a crash, a full disk or a concurrent reader never meets a file that
// MLflow can't read.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace kivrel {

enum class WriteMode {
    truncate,  // create or replace the whole content
    append,    // add one line at the end, creating the file with it
};

// truncate: opens `path` (creating or truncating it), writes `content`, closes.
// append: adds `content`, one metric line, in a single write to an O_APPEND
// descriptor, so it never interleaves with another process's line. A file
// that does not exist yet is made with the line already in it (written to an
// unnamed file in the same directory, then linked into place), so no reader
// and no crash ever sees it empty. A write that stores only part of the line
// (file-size limit, disk full, quota) is cut back off before the error is
// raised, unless another writer has appended after it.
// Throws runtime_error(open_error + path) when the file can't be opened or
// made, and runtime_error("Failed to write file: " + path) when a write or the
// close fails: the data is then not stored.
void write_file(const std::string& path, std::string_view content, WriteMode mode,
                std::string_view open_error);

// Writes `content` to a temporary file beside `path` and renames it into
// place, so `path` holds the old content or the whole new one, never a part:
// a crash can leave at most a stray temporary file (".kivrel-<uuid>.tmp",
// never a directory). Throws runtime_error(open_error + path) when the file
// can't be made or put in place, "Failed to write file: " + path when the
// temporary file can't be written.
void replace_file(const std::string& path, std::string_view content, std::string_view open_error);

// Reads `path` from its start into `out` until `enough(out)` says so or the
// file ends. Returns false when the file can't be opened. A read that fails
// part-way keeps what was read before it. Throws the file-system error when
// the process is out of descriptors or memory: that says nothing about the
// file, and passing it over would make a listing drop experiments.
bool read_file_prefix(const std::string& path, std::string& out,
                      const std::function<bool(std::string_view)>& enough);

}  // namespace kivrel
