// Opening a file of a store that someone else may have made: a store is
// outside input, and a symbolic link in it (artifacts/passwd -> /etc/passwd,
// a linked ~/.ssh, a param file linked to a secret) would have its reader
// read, and send on, what lies outside it. Below a trusted folder (the
// store's root as the user names it, or a run's folder), no link is
// followed, in any part of the path, also when one is put in place between
// a listing and the open.
#pragma once

#include <cerrno>
#include <cstddef>
#include <string>
#include <string_view>

#include "kivrel/file_descriptor.hpp"

namespace kivrel {

// Opens `relative`, a path below the folder `folder_fd`, with `flags`,
// following no symbolic link in any of its parts and never leaving the
// folder ("..", an absolute path): openat2(2) with RESOLVE_BENEATH and
// RESOLVE_NO_SYMLINKS where the kernel has it (5.6), else a walk of its
// parts, each opened with O_NOFOLLOW. A link fails with ELOOP, a part that
// would leave the folder with EXDEV. The result may be invalid; errno then
// says why.
FileDescriptor open_beneath(int folder_fd, std::string_view relative, int flags);

// The walk alone, as open_beneath takes it where openat2 can't be had: the
// same results (its tests run both).
FileDescriptor open_beneath_by_walk(int folder_fd, std::string_view relative, int flags);

// `path`, whose first `trusted` bytes name a folder (its own path may hold
// links: the user's choice), opened with `flags` and no link followed
// below that folder. A `trusted` of 0 trusts the working directory.
FileDescriptor open_below(const std::string& path, std::size_t trusted, int flags);

// Whether an open failed because of a link it did not follow.
inline bool is_link_refusal(int error) { return error == ELOOP || error == EXDEV; }

}  // namespace kivrel
