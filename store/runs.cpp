#include "kivrel/runs.hpp"

#include <filesystem>
#include <stdexcept>

#include "store/clock.hpp"
#include "store/file_io.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/yaml_encode.hpp"

namespace fs = std::filesystem;

namespace kivrel {

std::string create_run(const std::string& run_id, const std::string& run_name,
                const std::string& experiment_id, const std::string& logging_dir) {
    require_store_root(logging_dir);
    const std::string experiment_dir = join_path(logging_dir, experiment_id);
    const std::string run_dir = join_path(experiment_dir, run_id);
    require_usable_path(run_dir);
    require_utf8_name("run name", run_name);

    // Follows links; absence (also through a non-directory component) is no error here.
    if (!fs::is_directory(fs::status(experiment_dir))) {
        throw std::runtime_error("Failed to create run: \"" + run_name + "\". Check if \"" +
                                 experiment_dir + "\" exists and is a directory.");
    }
    fs::create_directories(run_dir);
    for (const char* sub : {"artifacts", "metrics", "tags", "params"}) {
        fs::create_directories(join_path(run_dir, sub));
    }

    const std::string time = millisecond_text(clock_seconds());
    const std::string run_id_text = yaml::encode_scalar(run_id);
    std::string meta;
    meta.reserve(400 + 3 * run_id.size() + 2 * experiment_id.size() + run_name.size());
    meta.append("artifact_uri: ")
        .append(yaml::encode_scalar("mlflow-artifacts:/" + experiment_id + "/" + run_id + "/artifacts"))  // a URI, not a path
        .append("\n");
    meta.append("end_time: ").append(time).append("\n");
    meta.append("entry_point_name: ''\n");
    meta.append("experiment_id: ").append(yaml::encode_quoted_scalar(experiment_id)).append("\n");
    meta.append("lifecycle_stage: active\n");
    meta.append("run_id: ").append(run_id_text).append("\n");
    meta.append("run_name: ").append(yaml::encode_scalar(run_name)).append("\n");
    meta.append("run_uuid: ").append(run_id_text).append("\n");
    meta.append("source_name: ''\n");
    meta.append("source_type: 4\n");
    meta.append("source_version: ''\n");
    meta.append("start_time: ").append(time).append("\n");
    meta.append("status: 3\n");
    meta.append("tags: []\n");
    meta.append("user_id: cpp\n");
    replace_file(join_path(run_dir, "meta.yaml"), meta, run_dir, "Failed to create file: ");
    return run_dir;
}

}  // namespace kivrel
