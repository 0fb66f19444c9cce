/*
 * Opens the store's lock file and waits for flock on it, keeping the descriptor only when that
 * succeeds, so held() tells the outcome.
 */
#include "store/store_lock.hpp"

#include <fcntl.h>
#include <sys/file.h>

#include <filesystem>

#include "store/paths.hpp"
#include "store/retry.hpp"

namespace kivrel {

StoreLock::StoreLock(const std::string& logging_dir) {
    std::filesystem::create_directories(logging_dir);
    const std::string path = join_path(logging_dir, store_lock_name);
    // O_NOFOLLOW makes both opens refuse a symbolic link under the lock's name; the lock is then
    // not held.
    FileDescriptor fd = open_file(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (!fd) fd = open_file(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (!fd) return;
    if (retry_on_eintr([&] { return ::flock(fd.get(), LOCK_EX); }) == 0) fd_ = std::move(fd);
}

}  // namespace kivrel
