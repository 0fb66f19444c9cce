// What a run records of where it comes from: who runs it, which program,
// and which commit of the program's git work tree. Read from the process and
// the file system, without starting a process.
#pragma once

#include <optional>
#include <string>

namespace kivrel {

// The user name, as Python's getpass.getuser() (and so MLflow) finds it:
// LOGNAME, USER, LNAME or USERNAME, else the password database's entry for
// the process's user, else "unknown".
std::string current_user();

// The program this process runs (/proc/self/exe), or "" where that can't be read.
std::string program_path();

// The commit checked out in the git work tree that holds `path` (a file or
// a directory; relative to the working directory), read from the
// repository's own files: HEAD, the loose ref it names or packed-refs.
// Linked work trees (a ".git" file) are followed. None outside a work tree,
// on a branch with no commit yet, and for repositories that keep their refs
// in a reftable.
std::optional<std::string> git_commit(const std::string& path);

}  // namespace kivrel
