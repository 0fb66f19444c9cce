// A run's rewind to the step its training resumes from (include/kivrel/rewind.hpp):
// at its opening, or later where the training learns the step only then.
#include <algorithm>
#include <limits>
#include <string>

#include "kivrel/errors.hpp"
#include "kivrel/run.hpp"
#include "logger/life/liveness.hpp"
#include "logger/life/rewind.hpp"
#include "logger/run_files.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"

namespace kivrel {

void Run::rewind(std::optional<std::int64_t> step, const std::map<std::string, std::int64_t>& by_prefix) {
    if (!primary_writes()) return;
    if (logged_metrics_.load(std::memory_order_relaxed)) {
        throw InvalidValue("The run " + run_id_ + " can't be rewound: this process logged metrics into it since it " +
                           "opened it, and a rewind takes only what earlier attempts logged");
    }
    const LifeLock lock(run_dir_);
    rewind_series(step, by_prefix);
}

// The caller holds the run's life lock.
void Run::rewind_series(std::optional<std::int64_t> step, const std::map<std::string, std::int64_t>& by_prefix) {
    if (!step && by_prefix.empty()) return;
    rewind_run(run_dir_, attempt_, step, by_prefix);
    // The tag lists each rewind, "<attempt>:<step>", for a reader of the
    // run that keeps the superseded values (a tracking server).
    std::int64_t least = step.value_or(std::numeric_limits<std::int64_t>::max());
    for (const auto& [prefix, prefix_step] : by_prefix) least = std::min(least, prefix_step);
    std::string listed;
    read_file_prefix(join_path({run_dir_, "tags", "kivrel.rewinds"}), listed,
                     [](std::string_view read) { return read.size() > max_tag_value; });
    std::string value = (listed.empty() ? "" : listed + " ") + std::to_string(attempt_) + ":" + std::to_string(least);
    // Past a tag's limit the oldest rewinds make room (the record in
    // .kivrel/rewinds keeps them all).
    while (value.size() > max_tag_value && value.find(' ') != std::string::npos) value.erase(0, value.find(' ') + 1);
    write_value_file(run_dir_, "tags", "kivrel.rewinds", value);
}

}  // namespace kivrel
