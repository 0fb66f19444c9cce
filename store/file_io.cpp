#include "store/file_io.hpp"

#include <fcntl.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <stdexcept>

#include "kivrel/errors.hpp"
#include "kivrel/file_descriptor.hpp"
#include "store/paths.hpp"
#include "store/retry.hpp"
#include "store/temporary_file.hpp"

namespace kivrel {
namespace {

// The errno of the failing call goes with the message, so that the caller
// learns why (the message itself stays the store's own text).
[[noreturn]] void fail_open(std::string_view open_error, const std::string& path, int error) {
    throw FileError(std::string(open_error) + path, std::error_code(error, std::generic_category()), path);
}

[[noreturn]] void fail_write(const std::string& path, int error) {
    throw FileError("Failed to write file: " + path, std::error_code(error, std::generic_category()), path);
}

// A write that stored only part of its bytes sets no errno; the kernel
// would tell why only on a second write, which a metric line must never get
// (it could land after another process's line). What stops a write short is
// the file-size limit, when the file has reached it, and otherwise the disk
// (or the quota) running out of room.
int short_write_reason(int fd) {
    struct rlimit limit;
    const off_t end = ::lseek(fd, 0, SEEK_CUR);
    if (::getrlimit(RLIMIT_FSIZE, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY && end >= 0 &&
        static_cast<rlim_t>(end) >= limit.rlim_cur) {
        return EFBIG;
    }
    return ENOSPC;
}

// Why a write that returned `written` failed: its errno, or the reason for a
// short one.
int write_failure(int fd, ssize_t written) { return written < 0 ? errno : short_write_reason(fd); }

// Every byte, in as many writes as the kernel needs: for files that nobody
// else writes to. On failure errno says why (the last write's own).
bool write_all(int fd, std::string_view content) {
    while (!content.empty()) {
        const ssize_t written = retry_on_eintr([&] { return ::write(fd, content.data(), content.size()); });
        if (written < 0) return false;
        content.remove_prefix(static_cast<std::size_t>(written));
    }
    return true;
}

// Exactly one write, returning what it stored (-1 for nothing): a second
// write for the rest of a line could land after another process's line and
// tear both.
ssize_t write_once(int fd, std::string_view content) {
    return retry_on_eintr([&] { return ::write(fd, content.data(), content.size()); });
}

bool stored_whole(ssize_t written, std::string_view content) {
    return written == static_cast<ssize_t>(content.size());
}

// Gives the unnamed file behind `fd` the name `path`; fails with EEXIST when
// the name is taken.
bool link_unnamed_file(int fd, const std::string& path) {
    char self[32];
    std::snprintf(self, sizeof self, "/proc/self/fd/%d", fd);
    if (::linkat(AT_FDCWD, self, AT_FDCWD, path.c_str(), AT_SYMLINK_FOLLOW) == 0) return true;
    if (errno == EEXIST) return false;
    // Without /proc the descriptor can name the file itself (where the kernel
    // allows it: newer kernels, or CAP_DAC_READ_SEARCH).
    return ::linkat(fd, "", AT_FDCWD, path.c_str(), AT_EMPTY_PATH) == 0;
}

// For file systems without unnamed files (NFS): the line goes into a named
// temporary file in the scratch directory, which is linked to `path` and
// then unlinked. A crash in between leaves that second name of the metric
// file in the scratch directory, where no reader takes it for a metric.
bool create_through_named_file(const std::string& path, std::string_view line, const std::string& scratch_dir,
                               std::string_view open_error) {
    TemporaryFile temporary(scratch_dir);
    if (!temporary.fd()) fail_open(open_error, path, temporary.open_errno());
    const ssize_t written = write_once(temporary.fd().get(), line);
    if (!stored_whole(written, line)) fail_write(path, write_failure(temporary.fd().get(), written));
    if (!temporary.fd().close()) fail_write(path, errno);
    if (::linkat(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, path.c_str(), 0) == 0) return true;
    if (errno == EEXIST) return false;
    fail_open(open_error, path, errno);
}

// Makes `path` with `line` as its whole content: the file appears with the
// line in it or not at all. Returns false when another writer made the file
// first; the caller then appends to it.
bool create_with_line(const std::string& path, std::string_view line, const std::string& scratch_dir,
                      std::string_view open_error) {
    FileDescriptor fd = open_file(directory_of(path).c_str(), O_TMPFILE | O_WRONLY | O_CLOEXEC, 0666);
    if (!fd) {
        // Older kernels say EISDIR where the file system has no unnamed files.
        if (errno == EOPNOTSUPP || errno == EISDIR) return create_through_named_file(path, line, scratch_dir, open_error);
        fail_open(open_error, path, errno);
    }
    // Until it is linked the file has no name: on failure it goes with its descriptor.
    const ssize_t written = write_once(fd.get(), line);
    if (!stored_whole(written, line)) fail_write(path, write_failure(fd.get(), written));
    if (!link_unnamed_file(fd.get(), path)) {
        if (errno == EEXIST) return false;
        return create_through_named_file(path, line, scratch_dir, open_error);
    }
    if (!fd.close()) fail_write(path, errno);
    return true;
}

// After a write that stored only the start of a line, the file ends in a
// fragment that the next line would join. It is cut off again, but only
// while it is still the end of the file: once another writer has appended,
// cutting would lose that writer's line. (Between the size check and the cut
// another writer can still append; the cut then takes the end of its line,
// and the file keeps a fragment joined to a line, which readers treat as one
// malformed line. It needs several writers on one metric file and a failing
// write in the same microseconds.)
void cut_fragment(int fd, std::size_t fragment) {
    const off_t end = ::lseek(fd, 0, SEEK_CUR);  // O_APPEND leaves the offset after our bytes
    struct stat status;
    if (end < 0 || ::fstat(fd, &status) != 0 || status.st_size != end) return;
    retry_on_eintr([&] { return ::ftruncate(fd, end - static_cast<off_t>(fragment)); });
}

}  // namespace

std::string directory_of(const std::string& path) {
    const std::size_t slash = path.rfind('/');
    if (slash == std::string::npos) return ".";
    return slash == 0 ? "/" : path.substr(0, slash);
}

void append_line(const std::string& path, std::string_view line, const std::string& scratch_dir,
                 std::string_view open_error) {
    // No O_CREAT: a file made here would be empty until the write, and an
    // empty metric file makes MLflow refuse the whole run.
    FileDescriptor fd = open_file(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (!fd) {
        if (errno != ENOENT) fail_open(open_error, path, errno);
        if (create_with_line(path, line, scratch_dir, open_error)) return;
        fd = open_file(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
        if (!fd) fail_open(open_error, path, errno);
    }
    append_line_to(fd.get(), path, line);
    if (!fd.close()) fail_write(path, errno);
}

void append_line_to(int fd, const std::string& path, std::string_view line) {
    const ssize_t written = write_once(fd, line);
    if (!stored_whole(written, line)) {
        const int reason = write_failure(fd, written);
        if (written > 0) cut_fragment(fd, static_cast<std::size_t>(written));
        fail_write(path, reason);
    }
}

void replace_file(const std::string& path, std::string_view content, const std::string& scratch_dir,
                  std::string_view open_error) {
    TemporaryFile temporary(scratch_dir);
    if (!temporary.fd()) fail_open(open_error, path, temporary.open_errno());
    if (!write_all(temporary.fd().get(), content) || !temporary.fd().close()) fail_write(path, errno);
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) fail_open(open_error, path, errno);
    temporary.put_in_place();
}

FileDescriptor replace_file_kept_open(const std::string& path, std::string_view content, const std::string& scratch_dir,
                                      std::string_view open_error) {
    TemporaryFile temporary(scratch_dir);
    if (!temporary.fd()) fail_open(open_error, path, temporary.open_errno());
    if (!write_all(temporary.fd().get(), content)) fail_write(path, errno);
    if (::rename(temporary.path().c_str(), path.c_str()) != 0) fail_open(open_error, path, errno);
    temporary.put_in_place();
    return std::move(temporary.fd());
}

std::optional<std::string> create_file_once(const std::string& path, std::string_view content,
                                            const std::string& scratch_dir, std::string_view open_error) {
    TemporaryFile temporary(scratch_dir);
    if (!temporary.fd()) fail_open(open_error, path, temporary.open_errno());
    if (!write_all(temporary.fd().get(), content) || !temporary.fd().close()) fail_write(path, errno);
    // link(), unlike rename(), never replaces: the first name stands. The
    // temporary name goes either way (its destructor).
    if (::linkat(AT_FDCWD, temporary.path().c_str(), AT_FDCWD, path.c_str(), 0) == 0) return std::nullopt;
    if (errno != EEXIST) fail_open(open_error, path, errno);
    struct stat status;
    if (::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode)) fail_open(open_error, path, EISDIR);
    std::string existing;
    if (!read_file_prefix(path, existing, [](std::string_view) { return false; })) fail_open(open_error, path, errno);
    return existing;
}

bool read_file_prefix(const std::string& path, std::string& out,
                      const std::function<bool(std::string_view)>& enough) {
    // O_NONBLOCK: a FIFO in the store's place of a file must not hang the
    // listing; regular files ignore the flag.
    const FileDescriptor fd = open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    if (!fd) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
            throw std::filesystem::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
        }
        return false;
    }

    out.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = retry_on_eintr([&] { return ::read(fd.get(), chunk, sizeof chunk); });
        if (got <= 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
        // A regular file returns less than asked only at its end, which saves
        // the read that would return 0: a listing does this for every experiment.
        if (static_cast<std::size_t>(got) < sizeof chunk || enough(out)) break;
    }
    return true;
}

}  // namespace kivrel
