#include "store/run_scan.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "store/file_descriptor.hpp"
#include "store/temporary_name.hpp"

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
class FolderScan {
public:
    explicit FolderScan(std::vector<Stamp>& stamps) : stamps_(stamps) {}

    bool scan(int parent, const char* name, const std::string& relative) {
        int fd;
        do {
            fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        } while (fd < 0 && errno == EINTR);
        if (fd < 0) {
            if (errno == ENOENT && depth_.empty()) {  // params/, tags/ or metrics/ not made yet
                stamps_.push_back({relative, -1, -1, -1});
                return true;
            }
            return errno == ENOENT;  // vanished between its listing and now: the next scan sees it gone
        }
        struct stat folder_status;
        if (::fstat(fd, &folder_status) != 0) {
            ::close(fd);
            return false;
        }
        for (const auto& [device, inode] : depth_)
            if (device == folder_status.st_dev && inode == folder_status.st_ino) {
                ::close(fd);
                return false;  // a link back up: the folder holds itself
            }
        DIR* folder = ::fdopendir(fd);
        if (folder == nullptr) {
            ::close(fd);
            return false;
        }
        depth_.emplace_back(folder_status.st_dev, folder_status.st_ino);
        bool listed = true;
        errno = 0;
        while (const dirent* entry = ::readdir(folder)) {
            const std::string_view entry_name = entry->d_name;
            if (entry_name == "." || entry_name == ".." || is_temporary_name(entry_name)) continue;
            std::string path = relative + '/' + entry->d_name;
            if (entry->d_type == DT_DIR) {
                listed = scan(::dirfd(folder), entry->d_name, path);
            } else {
                struct stat status;
                if (::fstatat(::dirfd(folder), entry->d_name, &status, 0) != 0) {
                    // Gone since the listing (or a link to nothing): it stands as a file that isn't there.
                    if (errno != ENOENT) listed = false;
                    else stamps_.push_back({std::move(path), -1, -1, -1});
                } else if (S_ISDIR(status.st_mode)) {
                    listed = scan(::dirfd(folder), entry->d_name, path);
                } else {
                    stamps_.push_back(stamp_of(std::move(path), status));
                }
            }
            if (!listed) break;
            errno = 0;
        }
        if (listed && errno != 0) listed = false;  // readdir failed (EIO, a stale NFS handle)
        depth_.pop_back();
        ::closedir(folder);
        return listed;
    }

private:
    std::vector<Stamp>& stamps_;
    std::vector<std::pair<dev_t, ino_t>> depth_;  // the folders being listed, outermost first
};

void append_number(std::string& out, std::int64_t number) {
    char bytes[sizeof number];
    std::memcpy(bytes, &number, sizeof number);
    out.append(bytes, sizeof bytes);
}

}  // namespace

RunScan scan_run_folder(const std::string& run_folder) {
    RunScan scan;
    FileDescriptor run{::open(run_folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)};
    struct stat meta;
    if (!run || ::fstatat(run.get(), "meta.yaml", &meta, 0) != 0) {
        scan.outcome = errno == ENOENT ? RunScan::Outcome::no_meta : RunScan::Outcome::unlisted;
        return scan;
    }
    std::vector<Stamp> stamps{stamp_of("meta.yaml", meta)};
    struct stat writer;
    scan.writer = ::fstatat(run.get(), ".kivrel/writer", &writer, 0) == 0;
    for (const char* folder : {"params", "tags", "metrics", "artifacts"})
        if (!FolderScan(stamps).scan(run.get(), folder, folder)) {
            scan.outcome = RunScan::Outcome::unlisted;
            return scan;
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

std::vector<RunScan> scan_run_folders(const std::vector<std::string>& run_folders, unsigned threads) {
    std::vector<RunScan> scans(run_folders.size());
    std::atomic<std::size_t> next{0};
    auto work = [&] {
        for (std::size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < run_folders.size();)
            scans[i] = scan_run_folder(run_folders[i]);
    };
    threads = std::max(1u, std::min<unsigned>(threads, static_cast<unsigned>(run_folders.size() / 16)));
    std::vector<std::thread> helpers;
    for (unsigned t = 1; t < threads; ++t) helpers.emplace_back(work);
    work();
    for (std::thread& helper : helpers) helper.join();
    return scans;
}

}  // namespace kivrel
