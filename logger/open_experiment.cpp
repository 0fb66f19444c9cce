/*
 * Resolves an experiment name to its id, creating the experiment on a miss. The name is looked up
 * without the lock first, and again under it before anything is created.
 */
#include "logger/open_experiment.hpp"

#include "kivrel/experiments.hpp"
#include "kivrel/uuid.hpp"
#include "store/find_experiment.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/store_lock.hpp"

namespace kivrel {

std::string find_or_create_experiment(const std::string& logging_dir, const std::string& name) {
    if (auto id = find_experiment(logging_dir, name)) return *id;
    std::string candidate_id = uuid_v4();
    const StoreLock lock(logging_dir);
    // Without the lock a second look would settle nothing, so creation goes straight ahead.
    if (lock.held()) {
        if (auto id = find_experiment(logging_dir, name)) return *id;
    }
    create_experiment(candidate_id, name, logging_dir);
    return candidate_id;
}

std::string experiment_id(const std::string& logging_dir, const std::string& experiment_name) {
    require_store_root(logging_dir);
    require_utf8_name("experiment name", experiment_name);
    return find_or_create_experiment(logging_dir, experiment_name);
}

}  // namespace kivrel
