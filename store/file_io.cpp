#include "store/file_io.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <stdexcept>

namespace kivrel {
namespace {

[[noreturn]] void fail_write(const std::string& path) {
    throw std::runtime_error("Failed to write file: " + path);
}

}  // namespace

void write_file(const std::string& path, std::string_view content, WriteMode mode,
                std::string_view open_error) {
    const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | (mode == WriteMode::append ? O_APPEND : O_TRUNC);
    int fd;
    do {
        fd = ::open(path.c_str(), flags, 0666);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) throw std::runtime_error(std::string(open_error) + path);

    const char* data = content.data();
    std::size_t left = content.size();
    while (left > 0) {
        const ssize_t written = ::write(fd, data, left);
        if (written < 0) {
            if (errno == EINTR) continue;
            ::close(fd);
            fail_write(path);
        }
        data += written;
        left -= static_cast<std::size_t>(written);
    }
    // Linux releases the descriptor even when close reports an error, so it is
    // never retried; EINTR there does not mean the data was lost.
    if (::close(fd) != 0 && errno != EINTR) fail_write(path);
}

bool read_file_prefix(const std::string& path, std::string& out,
                      const std::function<bool(std::string_view)>& enough) {
    int fd;
    do {
        // O_NONBLOCK: a FIFO in the store's place of a file must not hang the
        // listing; regular files ignore the flag.
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) {
        if (errno == EMFILE || errno == ENFILE || errno == ENOMEM) {
            throw std::filesystem::filesystem_error("cannot open", path, std::error_code(errno, std::generic_category()));
        }
        return false;
    }

    out.clear();
    char chunk[4096];
    for (;;) {
        const ssize_t got = ::read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        out.append(chunk, static_cast<std::size_t>(got));
        // A regular file returns less than asked only at its end, which saves
        // the read that would return 0: a listing does this for every experiment.
        if (static_cast<std::size_t>(got) < sizeof chunk || enough(out)) break;
    }
    ::close(fd);
    return true;
}

}  // namespace kivrel
