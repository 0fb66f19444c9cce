// Runs a piece of a test in a forked child, for conditions that must not
// touch the test runner itself (a file-size limit, a system-call filter), and
// hands back what the child reported.
#pragma once

#include <signal.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <exception>
#include <stdexcept>
#include <string>
#include <type_traits>

// Forks; in the child runs `setup()`, then `body()`, and returns what body
// returned (when it returns a string), the message of what it threw, or
// "no error". "child died" when the child did not exit normally.
template <class Setup, class Body>
std::string report_from_child(Setup setup, Body body) {
    int pipe_fds[2];
    if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
    const pid_t pid = ::fork();
    if (pid == 0) {
        ::close(pipe_fds[0]);
        std::string message = "no error";
        try {
            setup();
            if constexpr (std::is_same_v<decltype(body()), std::string>) {
                message = body();
            } else {
                body();
            }
        } catch (const std::exception& error) {
            message = error.what();
        }
        const ssize_t ignored = ::write(pipe_fds[1], message.data(), message.size());
        (void)ignored;
        ::_exit(0);
    }
    ::close(pipe_fds[1]);
    std::string message;
    char buffer[512];
    for (ssize_t got; (got = ::read(pipe_fds[0], buffer, sizeof buffer)) > 0;) {
        message.append(buffer, static_cast<std::size_t>(got));
    }
    ::close(pipe_fds[0]);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (!WIFEXITED(status)) return "child died";
    return message;
}

// Runs `body` in a child under RLIMIT_FSIZE = `limit` bytes (SIGXFSZ ignored,
// so a write past it fails with EFBIG) and returns what body threw, or
// "no error".
template <class Body>
std::string error_under_file_size_limit(rlim_t limit, Body body) {
    return report_from_child(
        [limit] {
            ::signal(SIGXFSZ, SIG_IGN);
            const rlimit limits{limit, limit};
            ::setrlimit(RLIMIT_FSIZE, &limits);
        },
        body);
}
