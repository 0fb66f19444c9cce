// The store's file writes and reads over plain POSIX descriptors: one open,
// write and close per call, nothing left open or buffered between calls, so
// every value is in the kernel when the call returns. There are two ways to
// write, each shaped so that a crash, a full disk or a concurrent reader never
// meets a file that MLflow can't read or a value that is empty or cut.
//
// Temporary files go to a scratch directory that the caller names: one on the
// same file system as the file (so a rename or link stays within it) where
// no reader takes a file for data. For a run that is the run directory
// itself, never params/, tags/ or metrics/, whose every file MLflow reads as
// a param, tag or metric. They are named ".kivrel-<uuid>.tmp", are always
// files, never directories, and a crash can leave one there, never elsewhere.
#pragma once

#include "kivrel/file_descriptor.hpp"

#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace kivrel {

// Adds `line`, one metric line, in a single write to an O_APPEND descriptor,
// so it never interleaves with another process's line. A file that does not
// exist yet is made with the line already in it (written to an unnamed file,
// or where the file system has none, a temporary file in `scratch_dir`, then
// linked into place), so no reader and no crash ever sees it empty. A write
// that stores only part of the line (file-size limit, disk full, quota) is
// cut back off before the error is raised, unless another writer has
// appended after it. Throws runtime_error(open_error + path) when the file
// can't be opened or made, and runtime_error("Failed to write file: " + path)
// when the write or the close fails: the line is then not stored.
void append_line(const std::string& path, std::string_view line, const std::string& scratch_dir,
                 std::string_view open_error);

// The same line appended through `fd`, a descriptor of `path` opened with
// O_APPEND that the caller keeps from call to call (where each open and
// close is a round trip to a file server): one write, a short one cut back
// off, as above. Throws FileError "Failed to write file: " + path.
void append_line_to(int fd, const std::string& path, std::string_view line);

// Writes `content` to a temporary file in `scratch_dir` and renames it over
// `path`, so `path` holds the old content or the whole new one, never a part
// and never nothing; a reader sees one or the other. A link in `path`'s place
// is replaced, not written through. Throws runtime_error(open_error + path)
// when the temporary file can't be made or put in place (the path names a
// directory, its folder is missing) and "Failed to write file: " + path when
// it can't be written; `path` is then unchanged and no temporary file is left.
void replace_file(const std::string& path, std::string_view content, const std::string& scratch_dir,
                  std::string_view open_error);

// Makes `path` with `content`, whole (a temporary file in `scratch_dir`,
// then linked to its name), unless a file of that name exists: then it is
// left as it is and its content returned. Of two writers at once exactly one
// makes it; the other reads what the first wrote. Throws as replace_file.
std::optional<std::string> create_file_once(const std::string& path, std::string_view content,
                                            const std::string& scratch_dir, std::string_view open_error);

// The same, keeping the new file open for writing: its descriptor names
// that file whatever later takes its name (a heartbeat that must touch this
// writer's file, never a later writer's).
FileDescriptor replace_file_kept_open(const std::string& path, std::string_view content, const std::string& scratch_dir,
                                      std::string_view open_error);

// The directory part of `path` ("." for a bare name): the scratch directory
// for a file that is its folder's own, like meta.yaml.
std::string directory_of(const std::string& path);

// Reads `path` from its start into `out` until `enough(out)` says so or the
// file ends. Returns false when the file can't be opened. A read that fails
// part-way keeps what was read before it. Throws the file-system error when
// the process is out of descriptors or memory: that says nothing about the
// file, and passing it over would make a listing drop experiments.
bool read_file_prefix(const std::string& path, std::string& out,
                      const std::function<bool(std::string_view)>& enough);

}  // namespace kivrel
