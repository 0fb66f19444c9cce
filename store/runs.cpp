/*
 * Turns a run's record into meta.yaml text and back, and makes the folders a run lives in. A new
 * run gets its directories first and its meta.yaml second, because the file is written by way of a
 * temporary one inside the run directory. Reading loads the text under a size limit and looks each
 * key up at the start of a line, so writer and parser depend on the same "key: value" layout and
 * must change together.
 */
#include "kivrel/runs.hpp"

#include <cstdlib>
#include <filesystem>
#include <stdexcept>
#include <utility>

#include "kivrel/errors.hpp"
#include "store/clock.hpp"
#include "store/file_io.hpp"
#include "store/names.hpp"
#include "store/paths.hpp"
#include "store/run_record.hpp"
#include "store/yaml_decode.hpp"
#include "store/yaml_encode.hpp"

namespace fs = std::filesystem;

namespace kivrel {
namespace {

std::string decimal(std::int64_t number) { return std::to_string(number); }

}  // namespace

std::string run_meta_text(const RunRecord& record) {
    const std::string run_id_text = yaml::encode_scalar(record.run_id);
    const std::string end_time = record.end_time_ms ? decimal(*record.end_time_ms) : "null";
    std::string meta;
    // Only a size estimate that saves reallocations: the run id appears three times (artifact_uri,
    // run_id, run_uuid) and the experiment id twice. Text that encoding makes longer still fits,
    // as the string grows.
    meta.reserve(400 + 3 * record.run_id.size() + 2 * record.experiment_id.size() + record.run_name.size() +
                 record.user.size());
    meta.append("artifact_uri: ")
        .append(yaml::encode_scalar("mlflow-artifacts:/" + record.experiment_id + "/" + record.run_id +
                                    "/artifacts"))  // a URI, not a path
        .append("\n");
    meta.append("end_time: ").append(end_time).append("\n");
    meta.append("entry_point_name: ''\n");
    // Quoted because YAML would take a bare 0 for a number, and the id is a string.
    meta.append("experiment_id: ").append(yaml::encode_quoted_scalar(record.experiment_id)).append("\n");
    meta.append("lifecycle_stage: active\n");
    meta.append("run_id: ").append(run_id_text).append("\n");
    meta.append("run_name: ").append(yaml::encode_scalar(record.run_name)).append("\n");
    meta.append("run_uuid: ").append(run_id_text).append("\n");
    meta.append("source_name: ''\n");
    meta.append("source_type: 4\n");
    meta.append("source_version: ''\n");
    meta.append("start_time: ").append(decimal(record.start_time_ms)).append("\n");
    meta.append("status: ").append(decimal(status_code(record.status))).append("\n");
    meta.append("tags: []\n");
    meta.append("user_id: ").append(yaml::encode_scalar(record.user)).append("\n");
    return meta;
}

std::optional<RunRecord> read_run_meta(const std::string& run_dir) {
    std::string text;
    // The size is tested again after the read, so a text past the limit is refused instead of
    // being parsed as if it were whole.
    if (!read_file_prefix(join_path(run_dir, "meta.yaml"), text,
                          [](std::string_view read) { return read.size() > run_meta_limit; }) ||
        text.size() > run_meta_limit) {
        return std::nullopt;
    }
    return parse_run_meta(std::move(text));
}

std::optional<RunRecord> parse_run_meta(std::string text) {
    if (text.size() > run_meta_limit) return std::nullopt;
    // Gives the first line a newline before it like the others, so one marker finds a key on any
    // line. It comes after the size check and so doesn't count towards the limit.
    text.insert(0, "\n");
    // Returns everything from the value to the end of the text, not just its line; number() cuts
    // the line off itself, while decode_scalar gets the rest. The views point into `text`, which
    // must not change from here on.
    const auto value = [&](std::string_view key) -> std::optional<std::string_view> {
        const std::string marker = "\n" + std::string(key) + ": ";
        const std::size_t at = text.find(marker);
        if (at == std::string::npos) return std::nullopt;
        return std::string_view(text).substr(at + marker.size());
    };
    const auto line = [](std::string_view rest) { return rest.substr(0, rest.find('\n')); };
    // None both for a missing key and for "null", which is how an open run's end_time comes back
    // as none. The line is copied because strtoll needs a terminated string.
    const auto number = [&](std::string_view key) -> std::optional<std::int64_t> {
        const auto rest = value(key);
        if (!rest || line(*rest) == "null") return std::nullopt;
        return std::strtoll(std::string(line(*rest)).c_str(), nullptr, 10);
    };
    RunRecord record;
    if (const auto id = value("run_id")) record.run_id = yaml::decode_scalar(*id);
    if (const auto name = value("run_name")) record.run_name = yaml::decode_scalar(*name);
    if (const auto experiment = value("experiment_id")) record.experiment_id = yaml::decode_scalar(*experiment);
    if (const auto user = value("user_id")) record.user = yaml::decode_scalar(*user);
    const auto start = number("start_time");
    const auto code = number("status");
    // The range is tested before the cast, as a code such as 4294967299 would otherwise become 3
    // in a 32-bit int and pass for a real status.
    const std::optional<RunStatus> status =
        code && *code >= 0 && *code < 100 ? status_of_code(static_cast<int>(*code)) : std::nullopt;
    // Only the start time and the status are required; a missing id, name or user leaves its
    // string empty.
    if (!start || !status) return std::nullopt;
    record.start_time_ms = *start;
    record.end_time_ms = number("end_time");
    record.status = *status;
    return record;
}

void replace_run_meta(const std::string& run_dir, const RunRecord& record) {
    replace_file(join_path(run_dir, "meta.yaml"), run_meta_text(record), run_dir, "Failed to create file: ");
}

std::string make_run_directories(const std::string& run_id, const std::string& run_name,
                                 const std::string& experiment_id, const std::string& logging_dir) {
    // All checks come before the first directory is made, so a refused run leaves nothing behind.
    require_store_root(logging_dir);
    const std::string experiment_dir = join_path(logging_dir, experiment_id);
    const std::string run_dir = join_path(experiment_dir, run_id);
    require_usable_path(run_dir);
    require_utf8_name("run name", run_name);

    // Follows links; absence (also through a non-directory component) is no error here.
    const fs::file_status experiment = fs::status(experiment_dir);
    if (!fs::is_directory(experiment)) {
        // The message is the same either way; the error code tells a missing experiment from a
        // file standing in its place.
        const std::errc reason =
            fs::exists(experiment) ? std::errc::not_a_directory : std::errc::no_such_file_or_directory;
        throw FileError("Failed to create run: \"" + run_name + "\". Check if \"" + experiment_dir +
                            "\" exists and is a directory.",
                        std::make_error_code(reason), experiment_dir);
    }
    // A directory that already exists is no error here, so calling again with the same id reuses
    // it and adds whichever of the four folders are missing.
    fs::create_directories(run_dir);
    for (const char* sub : {"artifacts", "metrics", "tags", "params"}) {
        fs::create_directories(join_path(run_dir, sub));
    }
    return run_dir;
}

std::string create_run(const std::string& run_id, const std::string& run_name,
                       const std::string& experiment_id, const std::string& logging_dir) {
    const std::string run_dir = make_run_directories(run_id, run_name, experiment_id, logging_dir);
    // Recorded as finished the moment it opens, with one clock reading for
    // both times, in whole seconds: MLflow sees a run of no duration.
    const std::int64_t time = clock_seconds() * 1000;
    replace_run_meta(run_dir, RunRecord{run_id, run_name, experiment_id, "cpp", time, time, RunStatus::finished});
    return run_dir;
}

}  // namespace kivrel
