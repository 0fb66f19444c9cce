#include "logger/artifact_references.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "kivrel/errors.hpp"
#include "logger/artifacts.hpp"
#include "store/clock.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"
#include "store/yaml_encode.hpp"

namespace fs = std::filesystem;

namespace kivrel {
namespace {

[[noreturn]] void fail_read(const std::string& path, std::error_code code) {
    throw FileError("Failed to read file: " + path, code, path);
}

[[noreturn]] void fail_read(const std::string& path, int error) {
    fail_read(path, std::error_code(error, std::generic_category()));
}

// A JSON string: the manifest's texts are checked UTF-8, so only quotes,
// backslashes and control characters need escapes.
void append_json_text(std::string& out, std::string_view text) {
    out.push_back('"');
    for (const char c : text) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            out.push_back('\\');
            out.push_back(c);
        } else if (byte < 0x20) {
            char escaped[8];
            std::snprintf(escaped, sizeof escaped, "\\u%04x", byte);
            out.append(escaped);
        } else {
            out.push_back(c);
        }
    }
    out.push_back('"');
}

std::string absolute_path(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) fail_read(path, error);
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

std::string name_of(const std::string& path) {
    std::string trimmed = path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    return slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
}

std::string joined(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

// One manifest line for the file at `path` (absolute), as `artifact`.
void append_entry(std::string& out, const std::string& artifact, const std::string& path, std::int64_t logged_ms) {
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) fail_read(path, errno);
    if (!S_ISREG(status.st_mode)) fail_read(path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    if (!yaml::is_valid_utf8(path) || !yaml::is_valid_utf8(artifact)) {
        throw InvalidValue("Invalid artifact file '" + path +
                           "': a file logged by reference needs a UTF-8 path (the run's manifest is JSON)");
    }
    const std::int64_t mtime_ns =
        static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
    out.append("{\"artifact\":");
    append_json_text(out, artifact);
    out.append(",\"path\":");
    append_json_text(out, path);
    out.append(",\"size\":").append(std::to_string(status.st_size));
    out.append(",\"mtime_ns\":").append(std::to_string(mtime_ns));
    out.append(",\"inode\":").append(std::to_string(status.st_ino));
    out.append(",\"device\":").append(std::to_string(status.st_dev));
    out.append(",\"logged_ms\":").append(std::to_string(logged_ms));
    out.append("}\n");
}

// The manifest lines go in with one write, so a reader (or a crash) meets
// a folder's references all or none.
void append_entries(const std::string& run_dir, const std::string& lines) {
    if (lines.empty()) return;
    const std::string folder = join_path(run_dir, ".kivrel");
    if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) {
        throw FileError("Failed to create folder: " + folder, std::error_code(errno, std::generic_category()), folder);
    }
    append_line(references_path(run_dir), lines, run_dir, "Failed to open file: ");
}

}  // namespace

std::string references_path(const std::string& run_dir) { return join_path({run_dir, ".kivrel", "references"}); }

std::uint64_t reference_artifact(const std::string& run_dir, const std::string& local_path,
                                 const std::string& artifact_path) {
    require_artifact_path(artifact_path, false);
    const std::string name = name_of(local_path);
    if (name.empty() || name == "." || name == ".." || name == "/") {
        throw InvalidValue("Invalid artifact file '" + local_path + "': it names no file");
    }
    const std::string path = absolute_path(local_path);
    std::string line;
    append_entry(line, joined(artifact_path, name), path, clock_milliseconds());
    append_entries(run_dir, line);
    struct stat status;
    return ::stat(path.c_str(), &status) == 0 ? static_cast<std::uint64_t>(status.st_size) : 0;
}

std::uint64_t reference_artifact_tree(const std::string& run_dir, const std::string& local_dir,
                                      const std::string& artifact_path) {
    require_artifact_path(artifact_path, false);
    const std::string root = absolute_path(local_dir);
    std::error_code error;
    if (!fs::is_directory(root, error)) {
        fail_read(local_dir, error ? error : std::make_error_code(std::errc::not_a_directory));
    }
    std::vector<std::string> files;  // below root
    fs::recursive_directory_iterator it(root, fs::directory_options::follow_directory_symlink, error);
    for (const fs::recursive_directory_iterator end; !error && it != end; it.increment(error)) {
        const fs::file_status status = it->status(error);  // links followed
        if (error) break;
        if (fs::is_regular_file(status)) {
            files.push_back(it->path().lexically_relative(root).generic_string());
        } else if (!fs::exists(status) && !fs::is_directory(status)) {  // a link to nothing: said, not passed over
            fail_read(it->path().string(), std::make_error_code(std::errc::no_such_file_or_directory));
        }
    }
    if (error) fail_read(it == fs::recursive_directory_iterator() ? root : it->path().string(), error);
    std::sort(files.begin(), files.end());
    const std::int64_t now = clock_milliseconds();
    std::string lines;
    for (const std::string& relative : files) {
        append_entry(lines, joined(artifact_path, relative), join_path(root, relative), now);
    }
    append_entries(run_dir, lines);
    return files.size();
}

}  // namespace kivrel
