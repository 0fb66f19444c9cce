#include "kivrel/open_beneath.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <string>

#include "store/retry.hpp"

namespace kivrel {
namespace {

// openat2(2)'s argument and flags, as <linux/openat2.h> has them: that
// header is missing where the wheels are built (glibc 2.17's kernel headers).
struct OpenHow {
    std::uint64_t flags;
    std::uint64_t mode;
    std::uint64_t resolve;
};
constexpr std::uint64_t resolve_no_magiclinks = 0x02;
constexpr std::uint64_t resolve_no_symlinks = 0x04;
constexpr std::uint64_t resolve_beneath = 0x08;
constexpr long openat2_number = 437;  // the same on every architecture

// Whether openat2 is worth asking: a kernel older than 5.6 has none, and a
// container's seccomp filter may refuse it with EPERM or ENOSYS. Asked once.
std::atomic<bool> openat2_missing{false};

bool openat2_unusable(int error) { return error == ENOSYS || error == EPERM || error == E2BIG; }

int open_by_walk(int folder_fd, std::string_view relative, int flags) {
    // Each part below the folder opened with O_NOFOLLOW, relative to the
    // one before: a link anywhere fails with ELOOP, as openat2 refuses it.
    int at = folder_fd;
    FileDescriptor held;
    for (;;) {
        while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
        const std::size_t slash = relative.find('/');
        const std::string part(relative.substr(0, slash));
        if (part.empty()) {  // the folder itself, or a path that ends in "/"
            errno = EISDIR;
            return -1;
        }
        if (part == "..") {
            errno = EXDEV;
            return -1;
        }
        const bool last = slash == std::string_view::npos || relative.find_first_not_of('/', slash) == std::string_view::npos;
        if (last) {
            return retry_on_eintr([&] { return ::openat(at, part.c_str(), flags | O_NOFOLLOW, 0666); });
        }
        const int next = retry_on_eintr(
            [&] { return ::openat(at, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC); });
        if (next < 0) {
            // A link in a folder's place: O_DIRECTORY may say ENOTDIR first.
            if (errno == ENOTDIR) {
                struct stat status;
                if (::fstatat(at, part.c_str(), &status, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(status.st_mode))
                    errno = ELOOP;
                else
                    errno = ENOTDIR;
            }
            return -1;
        }
        held = FileDescriptor(next);
        at = held.get();
        relative.remove_prefix(slash + 1);
    }
}

}  // namespace

FileDescriptor open_beneath(int folder_fd, std::string_view relative, int flags) {
    if (relative.empty() || relative.front() == '/') {
        errno = relative.empty() ? ENOENT : EXDEV;
        return FileDescriptor();
    }
    if (!openat2_missing.load(std::memory_order_relaxed)) {
        const std::string path(relative);
        OpenHow how{static_cast<std::uint64_t>(flags), (flags & O_CREAT) ? 0666u : 0u,
                    resolve_beneath | resolve_no_symlinks | resolve_no_magiclinks};
        const long fd = retry_on_eintr([&] { return ::syscall(openat2_number, folder_fd, path.c_str(), &how, sizeof how); });
        if (fd >= 0) return FileDescriptor(static_cast<int>(fd));
        if (!openat2_unusable(errno)) return FileDescriptor();
        openat2_missing.store(true, std::memory_order_relaxed);
    }
    return open_beneath_by_walk(folder_fd, relative, flags);
}

FileDescriptor open_beneath_by_walk(int folder_fd, std::string_view relative, int flags) {
    if (relative.empty() || relative.front() == '/') {
        errno = relative.empty() ? ENOENT : EXDEV;
        return FileDescriptor();
    }
    return FileDescriptor(open_by_walk(folder_fd, relative, flags));
}

FileDescriptor open_below(const std::string& path, std::size_t trusted, int flags) {
    if (trusted > path.size()) trusted = path.size();
    std::string_view relative(path);
    relative.remove_prefix(trusted);
    while (!relative.empty() && relative.front() == '/') relative.remove_prefix(1);
    if (relative.empty()) return open_file(path.c_str(), flags);  // the trusted path itself
    if (trusted == 0) return open_beneath(AT_FDCWD, relative, flags);
    const FileDescriptor folder = open_file(path.substr(0, trusted).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!folder) return FileDescriptor();
    return open_beneath(folder.get(), relative, flags);
}

}  // namespace kivrel
