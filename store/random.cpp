#include "store/random.hpp"

#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <system_error>

#include "kivrel/file_descriptor.hpp"
#include "store/retry.hpp"

namespace kivrel {
namespace {

[[noreturn]] void fail(const char* what) {
    throw std::system_error(errno, std::generic_category(), what);
}

// The kernel's entropy source, through the system call itself rather than
// glibc's getrandom() wrapper, which glibc only has since 2.25: the wheel
// runs on glibc 2.17. Returns false when the kernel has no such call (before
// Linux 3.17).
bool fill_from_getrandom(unsigned char* bytes, std::size_t count) {
    while (count > 0) {
        const long got = retry_on_eintr([&] { return ::syscall(SYS_getrandom, bytes, count, 0); });
        if (got < 0) {
            if (errno == ENOSYS) return false;
            fail("Failed to draw random bytes from getrandom");
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
    return true;
}

// The same source on kernels without getrandom. Never the clock or rand():
// ids drawn in the same second by two processes would clash.
void fill_from_urandom(unsigned char* bytes, std::size_t count) {
    const FileDescriptor fd = open_file("/dev/urandom", O_RDONLY | O_CLOEXEC);
    if (!fd) fail("Failed to draw random bytes from /dev/urandom");
    while (count > 0) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd.get(), bytes, count); });
        if (got <= 0) {
            if (got == 0) errno = EIO;
            fail("Failed to draw random bytes from /dev/urandom");
        }
        bytes += got;
        count -= static_cast<std::size_t>(got);
    }
}

}  // namespace

void random_bytes(unsigned char* bytes, std::size_t count) {
    if (!fill_from_getrandom(bytes, count)) fill_from_urandom(bytes, count);
}

}  // namespace kivrel
