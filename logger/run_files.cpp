#include "logger/run_files.hpp"

#include <dirent.h>
#include <sys/stat.h>

#include <cerrno>

#include "kivrel/errors.hpp"
#include "store/file_io.hpp"
#include "store/paths.hpp"

namespace kivrel {
namespace {

constexpr std::string_view open_error = "Failed to open file: ";

// Makes the folders that `key` names below run_dir/subdirectory, one level
// at a time and never the subdirectory itself: a run whose folders were
// removed is not made again in part. Whether every folder is now there.
bool make_key_folders(const std::string& run_dir, std::string_view subdirectory, const std::string& key) {
    std::string folder = join_path(run_dir, subdirectory);
    std::size_t start = 0;
    for (std::size_t slash; (slash = key.find('/', start)) != std::string::npos; start = slash + 1) {
        if (slash == start) continue;  // "a//b": the file system reads it as one separator
        folder = join_path(folder, std::string_view(key).substr(start, slash - start));
        if (::mkdir(folder.c_str(), 0777) != 0 && errno != EEXIST) return false;
    }
    return true;
}

// Runs `write`; when it failed for want of a folder that the key names
// (and folders are to be made), makes them and runs it once more. The
// common case, the folder in place, costs nothing more.
template <class Write>
void with_key_folders(const std::string& run_dir, std::string_view subdirectory, const std::string& key,
                      KeyFolders folders, Write write) {
    if (folders == KeyFolders::must_exist || key.find('/') == std::string::npos) return write();
    try {
        write();
    } catch (const FileError& error) {
        if (error.code() != std::errc::no_such_file_or_directory || !make_key_folders(run_dir, subdirectory, key)) {
            throw;
        }
        write();
    }
}

}  // namespace

void write_value_file(const std::string& run_dir, std::string_view subdirectory, const std::string& key,
                      std::string_view value, KeyFolders folders) {
    const std::string path = join_path({run_dir, subdirectory, key});
    with_key_folders(run_dir, subdirectory, key, folders,
                     [&] { replace_file(path, value, run_dir, open_error); });
}

std::optional<std::string> write_value_file_once(const std::string& run_dir, std::string_view subdirectory,
                                                 const std::string& key, std::string_view value,
                                                 KeyFolders folders) {
    const std::string path = join_path({run_dir, subdirectory, key});
    std::optional<std::string> existing;
    with_key_folders(run_dir, subdirectory, key, folders,
                     [&] { existing = create_file_once(path, value, run_dir, open_error); });
    return existing;
}

void append_metric_line(const std::string& run_dir, const std::string& key, std::string_view line,
                        KeyFolders folders) {
    const std::string path = join_path({run_dir, "metrics", key});
    with_key_folders(run_dir, "metrics", key, folders, [&] { append_line(path, line, run_dir, open_error); });
}

std::string key_in_the_way(const std::string& run_dir, std::string_view subdirectory, const std::string& key) {
    const std::string folder = join_path(run_dir, subdirectory);
    struct stat status;
    // "a/b" where "a" is a file: the shortest such prefix.
    for (std::size_t slash = key.find('/'); slash != std::string::npos; slash = key.find('/', slash + 1)) {
        const std::string prefix = key.substr(0, slash);
        if (::stat(join_path(folder, prefix).c_str(), &status) == 0 && S_ISREG(status.st_mode)) return prefix;
    }
    // "a" where "a" is a folder of keys: the first key in it.
    std::string below = key;
    while (::stat(join_path(folder, below).c_str(), &status) == 0 && S_ISDIR(status.st_mode)) {
        DIR* listing = ::opendir(join_path(folder, below).c_str());
        if (listing == nullptr) return "";
        std::string first;
        while (const dirent* entry = ::readdir(listing)) {
            const std::string_view name = entry->d_name;
            if (name != "." && name != "..") {
                first = name;
                break;
            }
        }
        ::closedir(listing);
        if (first.empty()) return below == key ? "" : below;
        below += "/" + first;
    }
    return below == key ? "" : below;
}

}  // namespace kivrel
