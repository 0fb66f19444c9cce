// An exclusive advisory lock on a store, for the rare moments when several
// processes must agree on what the store holds (making an experiment that
// none of them has found). Readers and the logging calls never take it.
#pragma once

#include <string>

#include "store/file_descriptor.hpp"

namespace kivrel {

class StoreLock {
public:
    // Blocks until this process holds flock(LOCK_EX) on the store's root
    // directory itself, so the lock adds nothing to the store. The root is
    // made first if it is missing (the file-system error is thrown when it
    // can't be). Where the directory can't be opened or the file system
    // refuses the lock (some network file systems), nothing is locked and
    // the caller goes on as without the lock.
    explicit StoreLock(const std::string& logging_dir);

    // Whether the lock is actually held.
    bool held() const { return static_cast<bool>(fd_); }

private:
    FileDescriptor fd_;  // closing it releases the lock, also when the process dies
};

}  // namespace kivrel
