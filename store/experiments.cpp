#include "kivrel/experiments.hpp"

#include <filesystem>
#include <optional>

#include "store/clock.hpp"
#include "store/find_experiment.hpp"
#include "store/file_io.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/yaml_decode.hpp"
#include "store/yaml_encode.hpp"

namespace fs = std::filesystem;

namespace kivrel {
namespace {

constexpr std::string_view name_key = "name: ";

// Where the first line that starts with "name: " begins, or npos.
std::size_t find_name_line(std::string_view text) {
    for (std::size_t start = 0; start < text.size();) {
        if (text.compare(start, name_key.size(), name_key) == 0) return start;
        const std::size_t eol = text.find('\n', start);
        if (eol == std::string_view::npos) break;
        start = eol + 1;
    }
    return std::string_view::npos;
}

// Reading may stop once the name line and whatever closes its value are in:
// files are read only as far as the name, however long they are.
bool holds_whole_name(std::string_view text) {
    const std::size_t start = find_name_line(text);
    if (start == std::string_view::npos) return false;
    const std::size_t eol = text.find('\n', start);
    return eol != std::string_view::npos && yaml::value_is_closed(text.substr(eol + 1));
}

// Calls visit(entry, name) for every experiment the listing shows, in the
// directory's own order. The listing and the lookup by name share it, so they
// can't disagree on what an experiment is.
template <class Visit>
void scan_experiments(const std::string& logging_dir, Visit&& visit) {
    require_usable_path(logging_dir);
    if (!fs::exists(fs::status(logging_dir))) return;

    std::string content;
    for (const fs::directory_entry& entry : fs::directory_iterator(logging_dir)) {
        // The listing's own type where it has one; links and unknown types are
        // looked up by path, following links (a loop throws, a dangling link
        // is no directory).
        if (!entry.is_directory()) continue;
        if (!read_file_prefix(join_path(entry.path().native(), "meta.yaml"), content, holds_whole_name)) {
            continue;
        }
        const std::size_t start = find_name_line(content);
        if (start == std::string::npos) continue;
        visit(entry, yaml::decode_scalar(std::string_view(content).substr(start + name_key.size())));
    }
}

}  // namespace

void create_experiment(const std::string& experiment_id, const std::string& name,
                       const std::string& logging_dir) {
    require_store_root(logging_dir);
    const std::string directory = join_path(logging_dir, experiment_id);
    require_usable_path(directory);
    require_utf8_name("experiment name", name);
    fs::create_directories(directory);

    const std::string meta_path = join_path(directory, "meta.yaml");
    const std::string time = millisecond_text(clock_seconds());
    std::string meta;
    meta.reserve(256 + experiment_id.size() * 2 + name.size());
    meta.append("artifact_location: ").append(yaml::encode_scalar("mlflow-artifacts:/" + experiment_id)).append("\n");
    meta.append("creation_time: ").append(time).append("\n");
    meta.append("experiment_id: ").append(yaml::encode_quoted_scalar(experiment_id)).append("\n");
    meta.append("last_update_time: ").append(time).append("\n");
    meta.append("lifecycle_stage: active\n");
    meta.append("name: ").append(yaml::encode_scalar(name)).append("\n");
    replace_file(meta_path, meta, directory, "Failed to create file: ");
}

ExperimentListing get_experiments(const std::string& logging_dir) {
    ExperimentListing listing;
    scan_experiments(logging_dir, [&](const fs::directory_entry& entry, std::string name) {
        listing.emplace(entry.path().filename().native(), std::move(name));
    });
    return listing;
}

std::optional<std::string> find_experiment(const std::string& logging_dir, const std::string& name) {
    std::optional<std::string> found;
    scan_experiments(logging_dir, [&](const fs::directory_entry& entry, const std::string& listed) {
        if (listed != name) return;
        std::string id = entry.path().filename().native();
        if (!found || id < *found) found = std::move(id);  // byte order, as the listing's
    });
    return found;
}

}  // namespace kivrel
