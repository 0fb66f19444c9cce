// The files of a run that the loggers write: value files (params/<key>,
// tags/<key>) replaced whole, and metric lines appended to metrics/<key>.
// Their temporary files go to the run directory itself, where no reader
// looks for params, tags or metrics.
#pragma once

#include <string>
#include <string_view>

namespace kivrel {

// Whether a key with "/" gets the folders it names made (as MLflow's own
// writer makes them), or must find them in place.
enum class KeyFolders { must_exist, made };

// Both throw "Invalid key: <key>" for a key that would leave the
// subdirectory, and FileError "Failed to open file: <path>" / "Failed to
// write file: <path>" as the file layer does.
void write_value_file(const std::string& run_dir, std::string_view subdirectory, const std::string& key,
                      std::string_view value, KeyFolders folders = KeyFolders::must_exist);

void append_metric_line(const std::string& run_dir, const std::string& key, std::string_view line,
                        KeyFolders folders = KeyFolders::must_exist);

}  // namespace kivrel
