// The files of a run that the loggers write: value files (params/<key>,
// tags/<key>) replaced whole, and metric lines appended to metrics/<key>.
// Their temporary files go to the run directory itself, where no reader
// looks for params, tags or metrics.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace kivrel {

// Whether a key with "/" gets the folders it names made (as MLflow's own
// writer makes them), or must find them in place.
enum class KeyFolders { must_exist, made };

// The key is the caller's to check (LocalLogger: require_valid_key; Run:
// MLflow's rules). All throw FileError "Failed to open file: <path>" /
// "Failed to write file: <path>" as the file layer does.
void write_value_file(const std::string& run_dir, std::string_view subdirectory, const std::string& key,
                      std::string_view value, KeyFolders folders = KeyFolders::must_exist);

// Writes the value file unless it exists; then returns what it holds.
std::optional<std::string> write_value_file_once(const std::string& run_dir, std::string_view subdirectory,
                                                 const std::string& key, std::string_view value,
                                                 KeyFolders folders);

void append_metric_line(const std::string& run_dir, const std::string& key, std::string_view line,
                        KeyFolders folders = KeyFolders::must_exist);

// For a write of `key` below run_dir/subdirectory that failed with ENOTDIR
// or EISDIR: the existing key that it can't stand beside in the file layout
// ("a" for "a/b", "a/b" for "a"), or "" when no such key explains it.
std::string key_in_the_way(const std::string& run_dir, std::string_view subdirectory, const std::string& key);

}  // namespace kivrel
