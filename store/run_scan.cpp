#include "kivrel/run_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <utility>
#include <vector>

#include "kivrel/file_descriptor.hpp"
#include "kivrel/open_beneath.hpp"
#include "kivrel/temporary_name.hpp"
#include "store/folder_entries.hpp"
#include "store/on_threads.hpp"

namespace kivrel {
namespace {

struct Stamp {
    std::string name;  // relative to the run's folder
    std::int64_t size, mtime_ns, inode;
};

Stamp stamp_of(std::string name, const struct stat& status) {
    return {std::move(name), static_cast<std::int64_t>(status.st_size),
            static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec,
            static_cast<std::int64_t>(status.st_ino)};
}

// Lists one folder (and the folders below it) into `stamps`, relative to its
// parent's descriptor, so that no path is built or resolved again for each
// file. False where a folder can't be listed.
//
// A watch scans every run of a store each round, and the scan is its
// system calls: a folder is read by getdents64(2) itself, because
// fdopendir() and readdir() add an fstat() and two fcntl() calls a folder;
// and a folder is identified by fstat() only when the scan goes below it or
// it lies below another (a link back up is what that catches): a run's
// params/, tags/ and metrics/ of plain names never are.
class FolderScan {
public:
    explicit FolderScan(std::vector<Stamp>& stamps) : stamps_(stamps) {}

    bool scan(int parent, const char* name, const std::string& relative) {
        int opened;
        do {
            opened = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        } while (opened < 0 && errno == EINTR);
        if (opened < 0) {
            if (errno == ENOENT && depth_.empty()) {  // params/, tags/ or metrics/ not made yet
                stamps_.push_back({relative, -1, -1, -1});
                return true;
            }
            if (errno == ELOOP || errno == ENOTDIR) {  // a link (or a file) where a folder was: stamped as itself
                struct stat status;
                if (::fstatat(parent, name, &status, AT_SYMLINK_NOFOLLOW) == 0) {
                    stamps_.push_back(stamp_of(relative, status));
                    return true;
                }
            }
            return errno == ENOENT;  // vanished between its listing and now: the next scan sees it gone
        }
        const FileDescriptor fd(opened);
        Folder folder{fd.get()};
        if (!depth_.empty()) {  // below another: is it one of the folders it lies in?
            if (!identify(folder) || !identify_all()) return false;
            for (const Folder& outer : depth_)
                if (outer.device == folder.device && outer.inode == folder.inode) return false;  // holds itself
        }
        depth_.push_back(folder);
        const bool listed = list(relative);
        depth_.pop_back();
        return listed;
    }

private:
    struct Folder {
        int fd;
        bool identified = false;
        dev_t device = 0;
        ino_t inode = 0;
    };

    static bool identify(Folder& folder) {
        if (folder.identified) return true;
        struct stat status;
        if (::fstat(folder.fd, &status) != 0) return false;
        folder.device = status.st_dev, folder.inode = status.st_ino, folder.identified = true;
        return true;
    }

    bool identify_all() {
        for (Folder& outer : depth_)
            if (!identify(outer)) return false;
        return true;
    }

    // The entries of the innermost folder, each stamped or scanned below.
    bool list(const std::string& relative) {
        const int fd = depth_.back().fd;
        return each_folder_entry(fd, [&](const char* name, unsigned char type) {
            return take(fd, name, type, relative);
        });
    }

    bool take(int fd, const char* name, unsigned char type, const std::string& relative) {
        if (is_temporary_name(name)) return true;
        std::string path = relative + '/' + name;
        if (type == DT_DIR) return scan(fd, name, path);
        // A link is stamped as itself, never followed: what it points to
        // may lie outside the store, and the reader passes it over.
        struct stat status;
        if (::fstatat(fd, name, &status, AT_SYMLINK_NOFOLLOW) != 0) {
            // Gone since the listing: it stands as a file that isn't there.
            if (errno != ENOENT) return false;
            stamps_.push_back({std::move(path), -1, -1, -1});
            return true;
        }
        if (S_ISDIR(status.st_mode)) return scan(fd, name, path);
        stamps_.push_back(stamp_of(std::move(path), status));
        return true;
    }

    std::vector<Stamp>& stamps_;
    std::vector<Folder> depth_;  // the folders being listed, outermost first
};

void append_number(std::string& out, std::int64_t number) {
    char bytes[sizeof number];
    std::memcpy(bytes, &number, sizeof number);
    out.append(bytes, sizeof bytes);
}

}  // namespace

RunScan scan_run_folder(const std::string& run_folder, std::size_t trusted) {
    RunScan scan;
    const FileDescriptor run = open_below(run_folder, trusted, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    struct stat meta;
    if (!run || ::fstatat(run.get(), "meta.yaml", &meta, AT_SYMLINK_NOFOLLOW) != 0) {
        scan.outcome = errno == ENOENT ? RunScan::Outcome::no_meta : RunScan::Outcome::unlisted;
        return scan;
    }
    std::vector<Stamp> stamps{stamp_of("meta.yaml", meta)};
    struct stat writer;
    scan.writer = ::fstatat(run.get(), ".kivrel/writer", &writer, AT_SYMLINK_NOFOLLOW) == 0 && !S_ISLNK(writer.st_mode);
    for (const char* folder : {"params", "tags", "metrics", "artifacts"})
        if (!FolderScan(stamps).scan(run.get(), folder, folder)) {
            scan.outcome = RunScan::Outcome::unlisted;
            return scan;
        }
    // The datasets the run used and the artifacts it logged by reference:
    // files that only grow, where an append changes no folder's time, so
    // their own stamps tell.
    for (const char* grows : {".kivrel/inputs", ".kivrel/references"}) {
        struct stat status;
        if (::fstatat(run.get(), grows, &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(status.st_mode))
            stamps.push_back(stamp_of(grows, status));
    }
    std::sort(stamps.begin(), stamps.end(), [](const Stamp& a, const Stamp& b) { return a.name < b.name; });
    scan.outcome = RunScan::Outcome::scanned;
    for (const Stamp& stamp : stamps) {
        scan.stamps.append(stamp.name).push_back('\0');
        append_number(scan.stamps, stamp.size);
        append_number(scan.stamps, stamp.mtime_ns);
        append_number(scan.stamps, stamp.inode);
        scan.newest_mtime_ns = std::max(scan.newest_mtime_ns, stamp.mtime_ns);
    }
    return scan;
}

std::vector<RunScan> scan_run_folders(const std::vector<std::string>& run_folders, unsigned threads,
                                      std::size_t trusted) {
    std::vector<RunScan> scans(run_folders.size());
    on_threads(run_folders.size(), threads, [&](std::size_t i) {
        scans[i] = scan_run_folder(run_folders[i], std::min(trusted, run_folders[i].size()));
    });
    return scans;
}

}  // namespace kivrel
