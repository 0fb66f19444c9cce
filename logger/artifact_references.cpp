/*
 * Records files that stay where they lie as JSON lines in a manifest inside the run folder. Both
 * public calls check the artifact path, make the local path absolute, let append_entry turn each
 * file's stat() result into a line, and pass the lines to append_entries for one append. The tree
 * call first collects its files with find_files, which walks by descriptor, and sorts them.
 * Because the append comes last, a file that can't be read or named in JSON throws before the
 * manifest is touched, and nothing of that call is recorded.
 */
#include "logger/artifact_references.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <string_view>
#include <system_error>
#include <vector>

#include "kivrel/errors.hpp"
#include "kivrel/file_descriptor.hpp"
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
        // Where plain char is signed, a byte of 0x80 or above would be negative and pass the test
        // below 0x20, so the bytes of "é" would be escaped one by one; the cast keeps them as they
        // are.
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

// Folds "." and ".." as text. With the current directory /data, "ckpt/../last/" becomes
// "/data/last/" and then "/data/last"; the size test in the loop keeps "/" itself.
std::string absolute_path(const std::string& path) {
    std::error_code error;
    const fs::path absolute = fs::absolute(path, error);
    if (error) fail_read(path, error);
    std::string text = absolute.lexically_normal().string();
    while (text.size() > 1 && text.back() == '/') text.pop_back();
    return text;
}

// One manifest line for the file at `path` (absolute), as `artifact`, as
// `status` (its stat(), links followed) found it.
void append_entry(std::string& out, const std::string& artifact, const std::string& path, const struct stat& status,
                  std::int64_t logged_ms) {
    // The tree walk hands over regular files only, so this refusal serves the single-file call:
    // EISDIR for a folder, EINVAL for a FIFO, socket or device.
    if (!S_ISREG(status.st_mode)) fail_read(path, S_ISDIR(status.st_mode) ? EISDIR : EINVAL);
    // append_json_text copies bytes above 0x1f unchecked, so both texts must pass here before they
    // reach it.
    if (!yaml::is_valid_utf8(path) || !yaml::is_valid_utf8(artifact)) {
        throw InvalidValue("Invalid artifact file '" + path +
                           "': a file logged by reference needs a UTF-8 path (the run's manifest is JSON)");
    }
    // The seconds are widened before they are multiplied, so the product is 64 bits wide:
    // 1767355200 s and 123456789 ns give 1767355200123456789.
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

// The stat() result travels with the name, so append_entry needs no second lookup and describes
// the file as the walk met it.
struct FoundFile {
    std::string relative;  // below the folder logged
    struct stat status;
};

// The regular files below the folder open as `fd` (at `path`, `relative`
// below the one logged), each stat()ed from its folder's descriptor: one
// lookup a name, where each is a round trip to a file server. Links are
// followed, as a copy follows them; a folder met again below itself (a
// link's loop) and a link to nothing are refused.
void find_files(int fd, const std::string& path, const std::string& relative, std::vector<FoundFile>& found,
                std::vector<std::pair<dev_t, ino_t>>& above) {
    // closedir() closes the descriptor that fdopendir() was given, so the listing runs on a
    // duplicate and fd stays usable for fstatat() and openat() below. The two share one read
    // position, so a second listing through fd would start where this one ended.
    const int listed = ::dup(fd);
    DIR* folder = listed < 0 ? nullptr : ::fdopendir(listed);
    if (folder == nullptr) {
        if (listed >= 0) ::close(listed);
        fail_read(path, errno);
    }
    // The names are gathered before any is visited, so the listing's duplicate is closed before
    // the walk goes deeper.
    std::vector<std::string> names;
    // readdir() returns null both at the end and on an error, and only errno tells them apart: it
    // is cleared before the loop and saved before closedir() can change it.
    errno = 0;
    while (const dirent* entry = ::readdir(folder)) {
        const std::string_view name = entry->d_name;
        if (name != "." && name != "..") names.emplace_back(name);
    }
    const int listing_error = errno;
    ::closedir(folder);
    if (listing_error != 0) fail_read(path, listing_error);
    for (const std::string& name : names) {
        const std::string below = join_path(path, name);
        struct stat status;
        if (::fstatat(fd, name.c_str(), &status, 0) != 0) fail_read(below, errno);
        const std::string inside = relative.empty() ? name : relative + "/" + name;
        // Whatever is neither a regular file nor a folder, such as a FIFO or a socket, matches
        // neither branch and is passed over without an error.
        if (S_ISREG(status.st_mode)) {
            found.push_back({inside, status});
        } else if (S_ISDIR(status.st_mode)) {
            // `above` holds the folders from the root down to this one, not every folder seen. A
            // link back to a parent is therefore refused with ELOOP, while two links to the same
            // folder side by side are both walked and give two sets of entries.
            for (const auto& [device, inode] : above) {
                if (device == status.st_dev && inode == status.st_ino) fail_read(below, ELOOP);
            }
            // One descriptor stays open for each level of depth; its owner closes it when the
            // branch is done or an error is thrown.
            const FileDescriptor child(::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
            if (!child) fail_read(below, errno);
            above.emplace_back(status.st_dev, status.st_ino);
            find_files(child.get(), below, inside, found, above);
            above.pop_back();
        }
    }
}

// The manifest lines go in with one write, so a reader (or a crash) meets
// a folder's references all or none.
void append_entries(const std::string& run_dir, const std::string& lines) {
    // A tree without regular files leaves no trace: neither the folder nor the manifest is made
    // for it.
    if (lines.empty()) return;
    const std::string folder = join_path(run_dir, ".kivrel");
    // EEXIST is the usual answer after a run's first reference. mkdir() makes one level only, so a
    // missing run folder is an error here and is not made again.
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
    // The name comes from the path as given, before it is made absolute, so "." and ".." are
    // refused and not resolved to a folder's name. For a link, the entry keeps the link's own name
    // and path, while the size, time and inode are its target's.
    const std::string name = artifact_file_name(local_path);
    const std::string path = absolute_path(local_path);
    struct stat status;
    if (::stat(path.c_str(), &status) != 0) fail_read(path, errno);
    std::string line;
    append_entry(line, artifact_path_of(artifact_path, name), path, status, clock_milliseconds());
    append_entries(run_dir, line);
    return static_cast<std::uint64_t>(status.st_size);
}

std::uint64_t reference_artifact_tree(const std::string& run_dir, const std::string& local_dir,
                                      const std::string& artifact_path) {
    require_artifact_path(artifact_path, false);
    const std::string root = absolute_path(local_dir);
    const FileDescriptor folder(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!folder) fail_read(local_dir, errno);
    struct stat status;
    if (::fstat(folder.get(), &status) != 0) fail_read(local_dir, errno);
    std::vector<FoundFile> files;
    // The walk starts with the root's own device and inode, taken from the open descriptor, so a
    // link straight back to the root is caught as well.
    std::vector<std::pair<dev_t, ino_t>> above{{status.st_dev, status.st_ino}};
    find_files(folder.get(), root, "", files, above);
    // readdir() promises no order; sorting by relative path gives the same tree the same sequence
    // of lines each time.
    std::sort(files.begin(), files.end(), [](const FoundFile& a, const FoundFile& b) { return a.relative < b.relative; });
    // Read once, so all lines of one call carry the same logged_ms.
    const std::int64_t now = clock_milliseconds();
    std::string lines;
    for (const FoundFile& file : files) {
        append_entry(lines, artifact_path_of(artifact_path, file.relative), join_path(root, file.relative), file.status, now);
    }
    append_entries(run_dir, lines);
    return files.size();
}

}  // namespace kivrel
