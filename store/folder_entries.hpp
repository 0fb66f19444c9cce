// A folder's entries read by getdents64(2) itself: fdopendir() and
// readdir() add an fstat() and two fcntl() calls a folder, and a sync lists
// every folder of every run.
#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <string_view>
#include <vector>

namespace kivrel {

namespace detail {
// One entry of getdents64(2), as the kernel lays it out.
struct LinuxDirent64 {
    std::uint64_t d_ino;
    std::int64_t d_off;
    unsigned short d_reclen;
    unsigned char d_type;
    char d_name[1];
};
}  // namespace detail

// take(name, d_type) for each entry of the folder open as `fd` but "." and
// "..", in the kernel's order, until take() returns false. False where the
// folder can't be read (EIO, a stale NFS handle: errno says) or take() said
// false.
template <typename Take>
bool each_folder_entry(int fd, Take&& take) {
    std::vector<char> buffer(32 * 1024);  // as glibc's readdir() reads
    for (;;) {
        long got;
        do {
            got = ::syscall(SYS_getdents64, fd, buffer.data(), buffer.size());
        } while (got < 0 && errno == EINTR);
        if (got < 0) return false;
        if (got == 0) return true;
        for (long at = 0; at < got;) {
            const auto* entry = reinterpret_cast<const detail::LinuxDirent64*>(buffer.data() + at);
            at += entry->d_reclen;
            const std::string_view name = entry->d_name;
            if (name == "." || name == "..") continue;
            if (!take(entry->d_name, entry->d_type)) return false;
        }
    }
}

}  // namespace kivrel
