// An owned POSIX file descriptor: closed on every path out of a scope,
// exceptions included, so no error path can leak one.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

namespace kivrel {

class FileDescriptor {
public:
    FileDescriptor() = default;
    explicit FileDescriptor(int fd) : fd_(fd) {}
    FileDescriptor(FileDescriptor&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    FileDescriptor& operator=(FileDescriptor&& other) noexcept {
        if (this != &other) {
            reset();
            fd_ = std::exchange(other.fd_, -1);
        }
        return *this;
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() { reset(); }

    int get() const { return fd_; }
    // Gives the descriptor up to a caller that closes it (a Python caller).
    int release() { return std::exchange(fd_, -1); }
    explicit operator bool() const { return fd_ >= 0; }

    // Closes now and tells whether the close succeeded: some file systems
    // (NFS) report a failed write only here. Linux releases the descriptor
    // even when close fails, so it is never retried; EINTR there does not
    // mean that data was lost.
    bool close() {
        const int fd = std::exchange(fd_, -1);
        return fd < 0 || ::close(fd) == 0 || errno == EINTR;
    }

private:
    void reset() {
        if (fd_ >= 0) ::close(std::exchange(fd_, -1));
    }

    int fd_ = -1;
};

// open(2), retried when a signal interrupts it. The result may be invalid;
// errno then says why.
FileDescriptor open_file(const char* path, int flags, mode_t mode = 0);

}  // namespace kivrel
