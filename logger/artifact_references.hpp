// Artifacts logged by reference: a checkpoint of gigabytes that already lies
// on the cluster's file system stays where it is, and the run records where,
// and what the file was when it was logged (its size, modification time,
// inode and device), one JSON object a line in <run>/.kivrel/references:
//
//   {"artifact":"checkpoints/last.ckpt","path":"/scratch/job/last.ckpt",
//    "size":104857600,"mtime_ns":1767355200123456789,"inode":1234,
//    "device":2049,"logged_ms":1767355201000}
//
// No byte of the file is read: the call costs a stat() a file and one
// append. A later line for the same artifact path stands for the file
// logged again (a checkpoint overwritten each epoch). kivrel-sync hashes
// the files it names, sends the manifest with their digests as an
// artifact of the run, and, when asked, the files themselves; a file that
// no longer is what was logged is told, not taken.
#pragma once

#include <cstdint>
#include <string>

namespace kivrel {

// <run>/.kivrel/references.
std::string references_path(const std::string& run_dir);

// Records the regular file `local_path` (links followed) as the artifact
// <artifact_path>/<its name>. Returns its size. Throws InvalidValue for an
// artifact path that leaves the run's folder, or a path that is not UTF-8
// (the manifest is JSON); FileError "Failed to read file: <path>" when it
// is missing or no regular file.
std::uint64_t reference_artifact(const std::string& run_dir, const std::string& local_path,
                                 const std::string& artifact_path);

// Records every regular file below `local_dir` (folders followed, as a copy
// follows them) as <artifact_path>/<its path below local_dir>, in one
// append. Returns the number of files.
std::uint64_t reference_artifact_tree(const std::string& run_dir, const std::string& local_dir,
                                      const std::string& artifact_path);

}  // namespace kivrel
