#include "kivrel/file_copy.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "kivrel/errors.hpp"
#include "kivrel/file_descriptor.hpp"
#include "store/retry.hpp"
#include "store/temporary_file.hpp"

namespace kivrel {
namespace {

[[noreturn]] void fail(const char* what, const std::string& path, int error) {
    throw FileError(std::string(what) + path, std::error_code(error, std::generic_category()), path);
}

// Where copy_file_range can't copy between these two files at all (an older
// kernel across file systems, a file system without it), and plain reads
// and writes are the way.
bool copy_range_unsupported(int error) {
    return error == EXDEV || error == ENOSYS || error == EOPNOTSUPP || error == EINVAL || error == EBADF;
}

// copy_file_range(2) through syscall(): glibc has a wrapper only since 2.27,
// and the wheels are built for 2.17. -1 with errno when it fails.
ssize_t copy_range(int in, off_t* in_offset, int out, off_t* out_offset, std::size_t length) {
#ifdef SYS_copy_file_range
    return retry_on_eintr([&] { return ::syscall(SYS_copy_file_range, in, in_offset, out, out_offset, length, 0u); });
#else
    errno = ENOSYS;
    return -1;
#endif
}

enum class Copied { done, unsupported };

// The source's bytes from `start` to `end`, at the same offsets.
Copied copy_span(int in, int out, off_t start, off_t end, const std::string& to) {
    off_t in_offset = start, out_offset = start;
    while (in_offset < end) {
        const ssize_t copied = copy_range(in, &in_offset, out, &out_offset, static_cast<std::size_t>(end - in_offset));
        if (copied < 0) {
            if (copy_range_unsupported(errno) && in_offset == start) return Copied::unsupported;
            fail("Failed to write file: ", to, errno);
        }
        if (copied == 0) break;  // the source was cut short meanwhile: what is there is copied
    }
    return Copied::done;
}

// Data spans only, found with SEEK_DATA and SEEK_HOLE: the holes between
// them stay holes in the copy (its size is set at the end).
Copied copy_data(int in, int out, off_t size, const std::string& to) {
    for (off_t at = 0; at < size;) {
        const off_t data = ::lseek(in, at, SEEK_DATA);
        if (data < 0) {
            if (errno == ENXIO) break;  // no data past `at`: a hole to the end
            // No SEEK_DATA here: the whole file is data.
            return at == 0 ? copy_span(in, out, 0, size, to) : Copied::unsupported;
        }
        off_t hole = ::lseek(in, data, SEEK_HOLE);
        if (hole < 0 || hole > size) hole = size;
        if (copy_span(in, out, data, hole, to) == Copied::unsupported) return Copied::unsupported;
        at = hole;
    }
    return Copied::done;
}

void copy_by_reads(int in, int out, const std::string& from, const std::string& to) {
    std::vector<char> buffer(1 << 20);
    if (::lseek(in, 0, SEEK_SET) < 0 || ::lseek(out, 0, SEEK_SET) < 0) fail("Failed to write file: ", to, errno);
    for (;;) {
        const ssize_t got = retry_on_eintr([&] { return ::read(in, buffer.data(), buffer.size()); });
        if (got < 0) fail("Failed to read file: ", from, errno);
        if (got == 0) return;
        for (ssize_t put = 0; put < got;) {
            const ssize_t written = retry_on_eintr([&] { return ::write(out, buffer.data() + put, got - put); });
            if (written < 0) fail("Failed to write file: ", to, errno);
            put += written;
        }
    }
}

}  // namespace

std::uint64_t copy_file_whole(const std::string& from, const std::string& to, const std::string& scratch_dir) {
    const FileDescriptor in = open_file(from.c_str(), O_RDONLY | O_CLOEXEC);
    if (!in) fail("Failed to read file: ", from, errno);
    return copy_file_whole(in.get(), from, to, scratch_dir);
}

std::uint64_t copy_file_whole(int from_fd, const std::string& from, const std::string& to,
                              const std::string& scratch_dir) {
    const int in = from_fd;
    struct stat source;
    if (::fstat(in, &source) != 0) fail("Failed to read file: ", from, errno);
    if (!S_ISREG(source.st_mode)) fail("Failed to read file: ", from, S_ISDIR(source.st_mode) ? EISDIR : EINVAL);

    TemporaryFile temporary(scratch_dir);
    if (!temporary.fd()) fail("Failed to write file: ", to, temporary.open_errno());
    const int out = temporary.fd().get();
    // Held while the copy is made: whoever finds the temporary file later
    // without a holder (the copier was killed) may remove it.
    static_cast<void>(::flock(out, LOCK_EX | LOCK_NB));
    if (::ioctl(out, FICLONE, in) != 0) {
        if (copy_data(in, out, source.st_size, to) == Copied::unsupported) {
            if (::ftruncate(out, 0) != 0) fail("Failed to write file: ", to, errno);
            copy_by_reads(in, out, from, to);
        }
        // Holes at the end are no data: the size says where the file ends.
        if (::ftruncate(out, source.st_size) != 0) fail("Failed to write file: ", to, errno);
    }
    if (!temporary.fd().close()) fail("Failed to write file: ", to, errno);
    if (::rename(temporary.path().c_str(), to.c_str()) != 0) fail("Failed to write file: ", to, errno);
    temporary.put_in_place();
    return static_cast<std::uint64_t>(source.st_size);
}

}  // namespace kivrel
