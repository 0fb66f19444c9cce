// What the library throws when a call on a file of the store fails, and
// when kivrel::Run refuses what MLflow would refuse.
#pragma once

#include <stdexcept>
#include <string>
#include <system_error>

namespace kivrel {

// A file of the store that could not be opened, made or written. what() is
// the store's own message, exactly as it has always been ("Failed to open
// file: <path>", "Failed to write file: <path>", "Failed to create file:
// <path>", "Failed to create run: ..."); code() says why, as the failing
// system call did (permission denied, no space left on device, no such file
// or directory, file name too long, is a directory), and path() names the
// file. Still a std::runtime_error, so code that catches that keeps working.
class FileError : public std::runtime_error {
public:
    FileError(const std::string& message, std::error_code code, std::string path)
        : std::runtime_error(message), code_(code), path_(std::move(path)) {}

    const std::error_code& code() const noexcept { return code_; }
    const std::string& path() const noexcept { return path_; }

private:
    std::error_code code_;
    std::string path_;
};

// What kivrel::Run refuses before anything is written, as MLflow's client
// does when a value is logged: a key MLflow would refuse or read back as
// another name, a value it can't hold, a param logged again with another
// value. what() names the key and says why. (Python: ValueError.)
class InvalidValue : public std::invalid_argument {
public:
    using std::invalid_argument::invalid_argument;
};

}  // namespace kivrel
