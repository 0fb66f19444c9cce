// A file that nobody else can have opened, in a scratch directory that the
// caller names: where the writes that must land whole (a value, a meta.yaml,
// an artifact) are made before a rename or a link puts them in place.
#pragma once

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <string>

#include "kivrel/file_descriptor.hpp"
#include "store/paths.hpp"
#include "kivrel/temporary_name.hpp"

namespace kivrel {

// A file, never a directory: MLflow and the listing take every directory in
// the store for an experiment or a run. Removed again unless it was put in
// place.
class TemporaryFile {
public:
    explicit TemporaryFile(const std::string& scratch_dir) {
        // A name a crash left behind is passed over for the next one.
        for (int attempt = 0; attempt < 100; ++attempt) {
            path_ = join_path(scratch_dir, temporary_name());
            fd_ = open_file(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd_ || errno != EEXIST) break;
        }
        open_errno_ = fd_ ? 0 : errno;
        exists_ = static_cast<bool>(fd_);
    }
    TemporaryFile(const TemporaryFile&) = delete;
    TemporaryFile& operator=(const TemporaryFile&) = delete;
    ~TemporaryFile() {
        if (exists_) ::unlink(path_.c_str());
    }

    const std::string& path() const { return path_; }
    FileDescriptor& fd() { return fd_; }
    // Why it could not be made.
    int open_errno() const { return open_errno_; }
    void put_in_place() { exists_ = false; }

private:
    std::string path_;
    FileDescriptor fd_;
    int open_errno_ = 0;
    bool exists_ = false;
};

}  // namespace kivrel
