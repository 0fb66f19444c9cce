/*
 * Places files and text under a run's artifacts folder. The calls that write check the artifact
 * path first, make the missing folders with make_folder, and only then copy or write the content
 * under its final name. The tree copy also lists its whole source before it makes anything, so a
 * link to nothing stops it with the run unchanged. The path and name checks are shared with the
 * artifacts logged by reference, so both kinds follow the same naming rules.
 */
#include "logger/artifacts.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <system_error>
#include <vector>

#include "kivrel/errors.hpp"
#include "kivrel/file_copy.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"

namespace fs = std::filesystem;

namespace kivrel {
namespace {

// Makes artifacts/<folder> and the folders above it, one level at a time
// from artifacts/ down (which must be there: a run whose folders were
// removed is not made again in part).
std::string make_folder(const std::string& run_dir, const std::string& folder) {
    std::string path = artifact_dir(run_dir);
    std::size_t start = 0;
    // "a/b" makes artifacts/a and then artifacts/a/b. An empty folder skips the loop and returns
    // artifacts/ without testing that it is there.
    while (start < folder.size()) {
        std::size_t slash = folder.find('/', start);
        if (slash == std::string::npos) slash = folder.size();
        path = join_path(path, std::string_view(folder).substr(start, slash - start));
        // EEXIST lets repeated calls, and processes making the same folder at once, go on; a
        // missing artifacts/ fails with ENOENT at the first level.
        if (::mkdir(path.c_str(), 0777) != 0 && errno != EEXIST) {
            throw FileError("Failed to create folder: " + path, std::error_code(errno, std::generic_category()), path);
        }
        start = slash + 1;
    }
    return path;
}

}  // namespace

std::string artifact_dir(const std::string& run_dir) { return join_path(run_dir, "artifacts"); }

std::string artifact_file_name(const std::string& local_path) {
    // "ckpt/last/" gives "last". A path of slashes alone shrinks to "/", whose last part is empty,
    // and is refused below.
    std::string trimmed = local_path;
    while (trimmed.size() > 1 && trimmed.back() == '/') trimmed.pop_back();
    const std::size_t slash = trimmed.rfind('/');
    const std::string name = slash == std::string::npos ? trimmed : trimmed.substr(slash + 1);
    if (name.empty() || name == "." || name == ".." || name == "/") {
        throw InvalidValue("Invalid artifact file '" + local_path + "': it names no file");
    }
    return name;
}

std::string artifact_path_of(const std::string& folder, const std::string& name) {
    return folder.empty() ? name : folder + "/" + name;
}

void require_artifact_path(const std::string& path, bool file) {
    // Each call of refuse throws, so the checks after it can rely on the earlier ones having
    // passed.
    const auto refuse = [&](const char* why) {
        throw InvalidValue("Invalid artifact path '" + path + "': " + why);
    };
    if (path.empty()) {
        if (file) refuse("an artifact file needs a name");
        return;
    }
    // System calls take the path as a C string and would stop at the NUL, so a shorter path than
    // the one checked would be used.
    if (path.find('\0') != std::string::npos) refuse("a path can't hold a NUL byte");
    if (path.front() == '/') refuse("it is absolute; artifact paths are relative to the run's artifact folder");
    std::size_t start = 0;
    // The bound is <= so that a trailing slash is seen: for "a/" the second round starts at 2, the
    // size, finds an empty part and refuses it. For "a" the next start is 2, past the size of 1,
    // and the loop ends.
    while (start <= path.size()) {
        std::size_t slash = path.find('/', start);
        if (slash == std::string::npos) slash = path.size();
        const std::string_view part = std::string_view(path).substr(start, slash - start);
        if (part == "..") refuse("it would leave the run's artifact folder");
        if (part.empty() || part == ".") refuse("it has an empty or \".\" component, which names no other folder");
        start = slash + 1;
    }
}

std::uint64_t copy_artifact(const std::string& run_dir, const std::string& local_path,
                            const std::string& artifact_path) {
    require_artifact_path(artifact_path, false);
    // Worked out before make_folder, so a local path that names no file leaves no new folders
    // behind.
    const std::string name = artifact_file_name(local_path);
    const std::string folder = make_folder(run_dir, artifact_path);
    return copy_file_whole(local_path, join_path(folder, name), run_dir);
}

std::uint64_t copy_artifact_tree(const std::string& run_dir, const std::string& local_dir,
                                 const std::string& artifact_path) {
    require_artifact_path(artifact_path, false);
    std::error_code error;
    if (!fs::is_directory(local_dir, error)) {
        throw FileError("Failed to read folder: " + local_dir,
                        error ? error : std::make_error_code(std::errc::not_a_directory), local_dir);
    }
    // Listed first, copied in order: folders before the files in them.
    std::vector<std::pair<std::string, bool>> entries;  // (path below local_dir, is a folder)
    // This form of the iterator takes no error code, so a folder that can't be listed throws
    // filesystem_error from here. It yields a folder before what lies in it, which the copy below
    // depends on.
    for (fs::recursive_directory_iterator it(local_dir, fs::directory_options::follow_directory_symlink), end;
         it != end; ++it) {
        // For local_dir "out", the file "out/a/b.txt" becomes "a/b.txt", which then serves for
        // both the source and the destination.
        const std::string relative = it->path().lexically_relative(local_dir).generic_string();
        const fs::file_status status = it->status(error);  // links followed
        if (fs::is_directory(status)) {
            entries.emplace_back(relative, true);
        } else if (fs::is_regular_file(status)) {
            entries.emplace_back(relative, false);
        } else if (!fs::exists(status)) {  // a link to nothing: said, not passed over
            throw FileError("Failed to read file: " + it->path().string(),
                            std::make_error_code(std::errc::no_such_file_or_directory), it->path().string());
        }
    }
    // Made even when the source holds nothing, so copying an empty folder still leaves its
    // destination.
    make_folder(run_dir, artifact_path);
    std::uint64_t files = 0;
    for (const auto& [relative, folder] : entries) {
        const std::string destination = artifact_path_of(artifact_path, relative);
        // Folders are made in their own right, so empty ones are kept too, but only files count
        // towards the result.
        if (folder) {
            make_folder(run_dir, destination);
        } else {
            copy_file_whole(join_path(local_dir, relative), join_path(artifact_dir(run_dir), destination), run_dir);
            ++files;
        }
    }
    return files;
}

void write_artifact(const std::string& run_dir, std::string_view content, const std::string& artifact_file) {
    require_artifact_path(artifact_file, true);
    const std::size_t slash = artifact_file.rfind('/');
    // "plots/loss.txt" makes artifacts/plots and writes loss.txt in it; "notes.txt" has no slash
    // and goes straight into artifacts/.
    const std::string folder = make_folder(run_dir, slash == std::string::npos ? "" : artifact_file.substr(0, slash));
    replace_file(join_path(folder, artifact_file_name(artifact_file)), content, run_dir, "Failed to write file: ");
}

}  // namespace kivrel
