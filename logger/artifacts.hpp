// A run's artifacts (checkpoints, configs, figures): files under
// <run>/artifacts/<artifact path>/, where MLflow lists and serves them (the
// run's artifact URI, mlflow-artifacts:/<experiment>/<run>/artifacts, names
// that folder). Each file is put there whole: copied, or written, under a
// temporary name in the run folder (where no reader looks for artifacts),
// then renamed into place, so a reader or a sync never meets half a file,
// and an artifact of the same name is replaced whole.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace kivrel {

// The run's artifact folder.
std::string artifact_dir(const std::string& run_dir);

// The name a file takes among the artifacts: the last part of `local_path`.
// Throws InvalidValue "Invalid artifact file '<path>': it names no file".
std::string artifact_file_name(const std::string& local_path);

// <folder>/<name> below the artifacts; `name` alone for the folder itself ("").
std::string artifact_path_of(const std::string& folder, const std::string& name);

// Copies the file `local_path` to artifacts/<artifact_path>/<its name>
// (artifact_path "" for the folder itself). Returns the bytes copied.
std::uint64_t copy_artifact(const std::string& run_dir, const std::string& local_path,
                            const std::string& artifact_path);

// Copies every file below `local_dir` to artifacts/<artifact_path>/, the
// folders below it kept. Returns the number of files copied.
std::uint64_t copy_artifact_tree(const std::string& run_dir, const std::string& local_dir,
                                 const std::string& artifact_path);

// Writes `content` as artifacts/<artifact_file>.
void write_artifact(const std::string& run_dir, std::string_view content, const std::string& artifact_file);

// Throws InvalidValue "Invalid artifact path '<path>': ..." for a path that
// would leave the run's artifact folder or name no file in it: an absolute
// path, a "." or ".." component, an empty component, a NUL byte. "" is the
// folder itself where `file` is false.
void require_artifact_path(const std::string& path, bool file);

}  // namespace kivrel
