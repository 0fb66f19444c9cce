/*
 * Reads run folders into memory: meta.yaml, params and tags by content, metrics and artifacts by
 * mode, size and modification time, other folders by file names alone. read_run_contents opens the
 * run folder once and reaches the rest through that descriptor, going on to the sections only
 * after meta.yaml has been read. Each section is a Walk that descends through subfolders and hands
 * each file to the section's own visitor. Links met below the run folder are not followed, and
 * what a section passes over becomes a RunProblem instead of ending the read. read_runs_contents
 * does this for many runs on several threads.
 */
#include "kivrel/run_contents.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <utility>

#include "kivrel/file_descriptor.hpp"
#include "kivrel/open_beneath.hpp"
#include "kivrel/temporary_name.hpp"
#include "store/folder_entries.hpp"
#include "store/on_threads.hpp"
#include "store/retry.hpp"

namespace kivrel {
namespace {

// O_NOFOLLOW guards only the last part of a path, which is enough because each open with these
// flags names a single entry relative to its parent's descriptor.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
// Without blocking: a FIFO in a file's place would hang the open.
constexpr int kFileFlags = O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC;
// A value file is read whole (what MLflow's limits refuse is the plan's to say).
constexpr std::size_t kWhole = std::string::npos - 1;

// The seconds are widened to 64 bits before the multiplication, which would overflow a narrower
// time type.
std::int64_t mtime_ns_of(const struct stat& status) {
    return static_cast<std::int64_t>(status.st_mtim.tv_sec) * 1'000'000'000 + status.st_mtim.tv_nsec;
}

// Reads the file open as `fd` whole, or its first `limit` + 1 bytes: more
// than `limit` tells the caller it is too long. 0, or the errno of the read.
int read_file(int fd, std::int64_t size, std::size_t limit, std::string& out) {
    const std::size_t wanted = std::min<std::size_t>(static_cast<std::size_t>(std::max<std::int64_t>(size, 0)), limit);
    out.resize(wanted + 1);  // a byte more than its size: a file that grew since its fstat() is read on
    std::size_t got = 0;
    for (;;) {
        // With limit 100 and a file of 250 bytes, the buffer holds 101, fills up and the loop
        // stops there. A 10-byte file leaves one byte spare, and the next read returns 0.
        if (got == out.size()) {
            if (got > limit) break;
            // kWhole is npos - 1 so that limit + 1 does not wrap to 0 here.
            out.resize(std::min(limit + 1, got + (std::size_t{1} << 16)));
        }
        const ssize_t read = retry_on_eintr([&] { return ::read(fd, out.data() + got, out.size() - got); });
        // out is not trimmed on this path, so its content counts only when the result is 0.
        if (read < 0) return errno;
        if (read == 0) break;
        got += static_cast<std::size_t>(read);
    }
    out.resize(got);
    return 0;
}

// type is the d_type of the listing and may be DT_UNKNOWN, which the users of an Entry resolve
// with fstatat.
struct Entry {
    std::string name;
    unsigned char type;
};

// The folder's entries in name order, kivrel_cpp's temporary files left
// out; false where it can't be listed.
bool sorted_entries(int fd, std::vector<Entry>& entries) {
    // The callback never stops the listing, so false can only mean that the folder could not be
    // read.
    const bool listed = each_folder_entry(fd, [&](const char* name, unsigned char type) {
        if (!is_temporary_name(name)) entries.push_back({name, type});
        return true;
    });
    // The kernel's order is arbitrary; sorting makes the files and problems come out in the same
    // order on each read.
    std::sort(entries.begin(), entries.end(), [](const Entry& a, const Entry& b) { return a.name < b.name; });
    return listed;
}

// Identifies a folder whatever path leads to it. An inode number is unique only within its device,
// so both are compared.
struct FolderId {
    dev_t device;
    ino_t inode;
};

// Walks a folder below the run's own: `visit(folder_fd, name, relative,
// status-or-null)` for each file; problems for what is passed over.
template <typename Visit>
class Walk {
public:
    Walk(std::vector<RunProblem>& problems, Visit visit) : problems_(problems), visit_(std::move(visit)) {}

    // The folder `name` of the folder open as `parent`: relative is its path
    // below the run's folder, prefix the key of its files ("" at the top).
    void folder(int parent, const std::string& name, const std::string& relative, const std::string& prefix,
                bool top) {
        const FileDescriptor fd(retry_on_eintr([&] { return ::openat(parent, name.c_str(), kFolderFlags); }));
        if (!fd) {
            const int error = errno;
            if (error == ENOENT) {
                // A run without params/, say, just has an empty section. Below the top the name
                // came from a listing a moment ago, so its absence means it was removed meanwhile.
                if (!top) problems_.push_back({relative, PassedOver::vanished, error});
            } else if (error == ENOTDIR) {  // a file, or a link (O_DIRECTORY is tested before O_NOFOLLOW)
                struct stat status;
                // ENOTDIR alone doesn't tell a link from a file, so the entry is looked at again.
                // If that fails too, it counts as a file.
                const bool link = ::fstatat(parent, name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 &&
                                  S_ISLNK(status.st_mode);
                problems_.push_back({relative, link ? PassedOver::link : PassedOver::file_for_folder, error});
            } else {
                problems_.push_back({relative, is_link_refusal(error) ? PassedOver::link : PassedOver::os_error,
                                     error});
            }
            return;
        }
        struct stat status;
        if (::fstat(fd.get(), &status) != 0) {
            problems_.push_back({relative, PassedOver::os_error, errno});
            return;
        }
        // A mount can make a folder appear inside itself without any link, and the recursion would
        // not end. Only the folders now being walked are compared, so one that shows up twice side
        // by side is read twice.
        for (const FolderId& outer : depth_)
            if (outer.device == status.st_dev && outer.inode == status.st_ino) {
                problems_.push_back({relative, PassedOver::holds_itself, 0});
                return;
            }
        std::vector<Entry> entries;
        // The listing is complete before the first visit, so one that fails part-way adds a
        // problem and no files.
        if (!sorted_entries(fd.get(), entries)) {
            problems_.push_back({relative, PassedOver::os_error, errno});
            return;
        }
        // Paired with the pop_back after the loop: nothing in between may return early, or later
        // siblings would be compared with a folder already left.
        depth_.push_back({status.st_dev, status.st_ino});
        for (const Entry& entry : entries) {
            // Two texts grow together: for b in params/a, path is "params/a/b", used in problems,
            // and the key given to the visitor is "a/b".
            const std::string path = relative + '/' + entry.name;
            struct stat file;
            const struct stat* known = nullptr;
            unsigned char type = entry.type;
            if (type == DT_UNKNOWN) {  // some file systems don't say: asked
                if (::fstatat(fd.get(), entry.name.c_str(), &file, AT_SYMLINK_NOFOLLOW) != 0) {
                    problems_.push_back({path, PassedOver::os_error, errno});
                    continue;
                }
                // Passed on to the visitor, which can then spare itself a second fstatat.
                known = &file;
                // Whatever is neither link nor folder counts as DT_REG here, FIFOs and sockets
                // included. The visitors tell them apart: read_values by S_ISREG, list_files by
                // recording the mode.
                type = S_ISLNK(file.st_mode) ? DT_LNK : S_ISDIR(file.st_mode) ? DT_DIR : DT_REG;
            }
            if (type == DT_LNK) {
                problems_.push_back({path, PassedOver::link, ELOOP});
            } else if (type == DT_DIR) {
                // fd stays open while its subfolders are walked, so each level of nesting holds
                // one descriptor.
                folder(fd.get(), entry.name, path, prefix + entry.name + '/', false);
            } else {
                visit_(fd.get(), entry.name, path, prefix + entry.name, known, problems_);
            }
        }
        depth_.pop_back();
    }

private:
    // A reference to the caller's vector, which must outlive the walk.
    std::vector<RunProblem>& problems_;
    Visit visit_;
    std::vector<FolderId> depth_;
};

// At the top the folder's name is also its relative path, and keys start without a prefix.
template <typename Visit>
void walk(int run_fd, const char* name, std::vector<RunProblem>& problems, Visit visit) {
    Walk<Visit>(problems, std::move(visit)).folder(run_fd, name, name, "", true);
}

void read_values(int run_fd, const char* name, RunSection<ValueFile>& section) {
    walk(run_fd, name, section.problems,
         [&](int fd, const std::string& file, const std::string& path, std::string key, const struct stat*,
             std::vector<RunProblem>& problems) {
             // Type and size are asked of the opened descriptor, so they belong to the very file
             // that is read, even if its name is replaced meanwhile.
             const FileDescriptor opened(retry_on_eintr([&] { return ::openat(fd, file.c_str(), kFileFlags); }));
             struct stat status;
             if (!opened || ::fstat(opened.get(), &status) != 0) {
                 const int error = errno;
                 problems.push_back({path, is_link_refusal(error) ? PassedOver::link : PassedOver::os_error, error});
                 return;
             }
             if (!S_ISREG(status.st_mode)) {
                 problems.push_back({path, PassedOver::not_regular, 0});
                 return;
             }
             ValueFile value{std::move(key), {}};
             if (const int error = read_file(opened.get(), status.st_size, kWhole, value.value)) {
                 problems.push_back({path, PassedOver::os_error, error});
                 return;
             }
             // Added only after a full read, so a file that fails part-way appears under problems
             // and not here.
             section.files.push_back(std::move(value));
         });
}

void list_files(int run_fd, const char* name, RunSection<ListedFile>& section) {
    walk(run_fd, name, section.problems,
         [&](int fd, const std::string& file, const std::string& path, std::string relative, const struct stat* known,
             std::vector<RunProblem>& problems) {
             struct stat status;
             // These files are never opened: their status is enough, and it comes from the walk
             // when the listing gave no type.
             if (known != nullptr) {
                 status = *known;
             } else if (::fstatat(fd, file.c_str(), &status, AT_SYMLINK_NOFOLLOW) != 0) {
                 problems.push_back({path, PassedOver::os_error, errno});
                 return;
             }
             section.files.push_back({std::move(relative), status.st_mode, static_cast<std::int64_t>(status.st_size),
                                      mtime_ns_of(status)});
         });
}

// Folders beside the run's own (a framework's checkpoints/), each with the
// names of its files: what they hold is no part of the run MLflow knows.
void list_others(int run_fd, std::vector<OtherFolder>& others) {
    static constexpr std::string_view kKnown[] = {"meta.yaml", "params", "tags", "metrics", "artifacts", ".kivrel"};
    std::vector<Entry> entries;
    // Opening "." gives a new descriptor with its own listing position, so the caller's is not
    // moved.
    const FileDescriptor listing(retry_on_eintr([&] { return ::openat(run_fd, ".", kFolderFlags); }));
    if (!listing || !sorted_entries(listing.get(), entries)) return;
    for (const Entry& entry : entries) {
        if (std::find(std::begin(kKnown), std::end(kKnown), entry.name) != std::end(kKnown)) continue;
        unsigned char type = entry.type;
        struct stat status;
        // If the status can't be had, the type stays unknown and the entry is skipped below. A
        // link counts as a file here and is skipped too.
        if (type == DT_UNKNOWN && ::fstatat(run_fd, entry.name.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0)
            type = S_ISDIR(status.st_mode) ? DT_DIR : DT_REG;
        if (type != DT_DIR) continue;
        OtherFolder other{entry.name, {}};
        std::vector<RunProblem> unused;  // what can't be listed there is no concern of the run's
        walk(run_fd, entry.name.c_str(), unused,
             [&](int, const std::string&, const std::string&, std::string relative, const struct stat*,
                 std::vector<RunProblem>&) { other.files.push_back(std::move(relative)); });
        others.push_back(std::move(other));
    }
}

}  // namespace

RunContents read_run_contents(const std::string& run_folder, std::size_t trusted, std::size_t meta_limit) {
    RunContents run;
    // The first `trusted` bytes of the path are opened as they stand; open_below refuses links
    // only in what follows them.
    const FileDescriptor folder = open_below(run_folder, std::min(trusted, run_folder.size()),
                                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder) {
        // A missing run folder is reported just as a missing meta.yaml is.
        run.no_meta = errno == ENOENT;
        run.meta_error = errno;
        return run;
    }
    {
        // The inner scope closes this descriptor before the walks open theirs.
        const FileDescriptor meta(retry_on_eintr([&] { return ::openat(folder.get(), "meta.yaml", kFileFlags); }));
        struct stat status;
        if (!meta || ::fstat(meta.get(), &status) != 0) {
            run.no_meta = errno == ENOENT;
            run.meta_error = errno;
            return run;
        }
        if (!S_ISREG(status.st_mode)) {
            run.meta_not_regular = true;
            return run;
        }
        // A file over meta_limit is no error here: meta then holds meta_limit + 1 bytes, and its
        // length is what tells the caller.
        if ((run.meta_error = read_file(meta.get(), status.st_size, meta_limit, run.meta)) != 0) return run;
    }
    read_values(folder.get(), "params", run.params);
    read_values(folder.get(), "tags", run.tags);
    list_files(folder.get(), "metrics", run.metrics);
    list_files(folder.get(), "artifacts", run.artifacts);
    list_others(folder.get(), run.others);
    return run;
}

std::vector<RunContents> read_runs_contents(const std::vector<std::string>& run_folders, std::size_t trusted,
                                           std::size_t meta_limit, unsigned threads) {
    // Sized before the threads start, so each writes its own element without a lock and nothing is
    // reallocated under them. For 40 runs and 8 threads on_threads uses 2, since 40 / 16 is 2.
    std::vector<RunContents> runs(run_folders.size());
    on_threads(run_folders.size(), threads,
               [&](std::size_t i) { runs[i] = read_run_contents(run_folders[i], trusted, meta_limit); });
    return runs;
}

RunSection<ValueFile> read_value_folder(const std::string& folder, std::size_t trusted) {
    RunSection<ValueFile> section;
    const std::size_t cut = folder.find_last_of('/');
    // "/a/run/params" splits into "/a/run" and "params", "/params" into "/" and "params", and a
    // bare "params" gets "." as its parent.
    const std::string parent = cut == std::string::npos ? "." : cut == 0 ? "/" : folder.substr(0, cut);
    const std::string name = cut == std::string::npos ? folder : folder.substr(cut + 1);
    const FileDescriptor fd = open_below(parent, std::min(trusted, parent.size()), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) {
        // A missing parent gives an empty section without a problem, as a missing folder itself
        // does in the walk.
        if (errno != ENOENT) section.problems.push_back({name, is_link_refusal(errno) ? PassedOver::link
                                                                                      : PassedOver::os_error, errno});
        return section;
    }
    // The last part is opened by the walk, so a link in its place is refused even when `trusted`
    // covers the whole path.
    read_values(fd.get(), name.c_str(), section);
    return section;
}

}  // namespace kivrel
