/*
 * Opens a path, retrying calls a signal interrupts, and wraps even a failed -1 in FileDescriptor.
 */
#include "kivrel/file_descriptor.hpp"

#include <fcntl.h>

#include "store/retry.hpp"

namespace kivrel {

FileDescriptor open_file(const char* path, int flags, mode_t mode) {
    return FileDescriptor(retry_on_eintr([&] { return ::open(path, flags, mode); }));
}

}  // namespace kivrel
