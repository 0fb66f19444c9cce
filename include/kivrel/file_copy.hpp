// Copying a file into the store whole: what an artifact (a checkpoint, a
// config) is when it is logged. The bytes are moved by the kernel, never
// read through the process: a checkpoint of gigabytes goes at the disk's
// speed, or costs no copy at all where the file system shares extents.
#pragma once

#include <cstdint>
#include <string>

namespace kivrel {

// Copies the regular file `from` (links followed) to `to`, whole or not at
// all: into a temporary file in `scratch_dir` (on `to`'s file system, where
// no reader takes a file for data), then renamed over `to`, which a reader
// sees as the old file or the new one, never a part. The copy is a reflink
// (FICLONE) where the file system can; else copy_file_range over the
// source's data, its holes left holes, so a sparse file stays sparse; else
// read and write. Throws FileError "Failed to read file: <from>" or "Failed
// to write file: <to>" with the failing call's reason, and leaves no
// temporary file. Returns the bytes copied.
std::uint64_t copy_file_whole(const std::string& from, const std::string& to, const std::string& scratch_dir);

// The same from a file already open for reading (`from_fd`, named `from` in
// errors): a reader that opened it without following links copies just
// what it opened.
std::uint64_t copy_file_whole(int from_fd, const std::string& from, const std::string& to,
                              const std::string& scratch_dir);

}  // namespace kivrel
