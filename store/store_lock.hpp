// An exclusive advisory lock on a store, for the rare moments when several
// processes must agree on what the store holds (making an experiment that
// none of them has found). Readers and the logging calls never take it.
#pragma once

#include <string>

#include "kivrel/file_descriptor.hpp"

namespace kivrel {

// The lock file in the store's root: a regular file, which MLflow, the
// listing and kivrel-sync all pass over (they take only directories for
// experiments). It is made once and left in place.
inline constexpr const char* store_lock_name = ".kivrel.lock";

class StoreLock {
public:
    // Blocks until this process holds flock(LOCK_EX) on the store's lock
    // file, opened for reading and writing: NFS carries flock as a byte-range
    // lock, which is exclusive only on a descriptor open for writing (on a
    // directory or a read-only descriptor it is refused, or not shared with
    // other hosts). Where the file can only be read (a store another user
    // made), the lock is tried on a read-only descriptor, which local file
    // systems honour. The root is made first if it is missing (the
    // file-system error is thrown when it can't be). Where no lock can be
    // had, nothing is locked and the caller goes on as without the lock.
    explicit StoreLock(const std::string& logging_dir);

    // Whether the lock is actually held.
    bool held() const { return static_cast<bool>(fd_); }

private:
    FileDescriptor fd_;  // closing it releases the lock, also when the process dies
};

}  // namespace kivrel
