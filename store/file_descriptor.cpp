#include "store/file_descriptor.hpp"

#include <fcntl.h>

namespace kivrel {

FileDescriptor open_file(const char* path, int flags, mode_t mode) {
    int fd;
    do {
        fd = ::open(path, flags, mode);
    } while (fd < 0 && errno == EINTR);
    return FileDescriptor(fd);
}

}  // namespace kivrel
