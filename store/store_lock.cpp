#include "store/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <cerrno>
#include <filesystem>

namespace kivrel {

StoreLock::StoreLock(const std::string& logging_dir) {
    // An empty logging_dir puts experiments directly under "/".
    const std::string root = logging_dir.empty() ? "/" : logging_dir;
    std::filesystem::create_directories(root);
    FileDescriptor fd = open_file(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (!fd) return;
    int locked;
    do {
        locked = ::flock(fd.get(), LOCK_EX);
    } while (locked != 0 && errno == EINTR);
    if (locked == 0) fd_ = std::move(fd);
}

}  // namespace kivrel
