// A seccomp filter that makes chosen system calls fail with a chosen errno,
// for a forked child (report_from_child): the way to meet, for real, a kernel
// without getrandom, a file system without unnamed files (NFS) or a process
// without /proc, on a machine that has all three.
#pragma once

#include <gtest/gtest.h>
#include <linux/filter.h>
#include <linux/seccomp.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <initializer_list>
#include <stdexcept>
#include <vector>

struct FailingSyscall {
    long number;
    int error;
    // When arg >= 0: only calls whose argument `arg` (its low 32 bits) has
    // `value` in the bits of `mask`, such as openat's flags holding O_TMPFILE.
    int arg = -1;
    std::uint32_t mask = 0;
    std::uint32_t value = 0;
};

inline void fail_syscalls(std::initializer_list<FailingSyscall> calls) {
    std::vector<sock_filter> program;
    for (const FailingSyscall& call : calls) {
        const bool on_arg = call.arg >= 0;
        const auto skip = static_cast<unsigned char>(on_arg ? 4 : 1);  // to the next call's block
        program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS, offsetof(seccomp_data, nr)));
        program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, static_cast<std::uint32_t>(call.number), 0, skip));
        if (on_arg) {
            program.push_back(BPF_STMT(BPF_LD | BPF_W | BPF_ABS,
                                       static_cast<std::uint32_t>(offsetof(seccomp_data, args) + 8 * call.arg)));
            program.push_back(BPF_STMT(BPF_ALU | BPF_AND | BPF_K, call.mask));
            program.push_back(BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, call.value, 0, 1));
        }
        program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | (static_cast<std::uint32_t>(call.error) & SECCOMP_RET_DATA)));
    }
    program.push_back(BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW));
    const sock_fprog filter{static_cast<unsigned short>(program.size()), program.data()};
    if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
        ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) != 0) {
        throw std::runtime_error("seccomp filter refused");
    }
}

// Whether this process can install a seccomp filter at all: an emulator
// that runs another architecture's binary (qemu-user) can't, since the
// kernel would apply the filter to the emulator's own system calls.
inline bool seccomp_filters_work() {
    static const bool work = [] {
        const pid_t pid = ::fork();
        if (pid == 0) {
            sock_filter allow = BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW);
            const sock_fprog filter{1, &allow};
            const bool installed = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) == 0 &&
                                   ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, 0, &filter) == 0;
            ::_exit(installed ? 0 : 1);
        }
        int status = 0;
        return pid > 0 && ::waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    }();
    return work;
}

// The first statement of a test that needs fail_syscalls: skipped where the
// tests run under an emulator (KIVREL_UNDER_EMULATOR set) that has no
// seccomp filters; anywhere else such a test runs, and fails without them.
#define KIVREL_REQUIRE_SECCOMP()                                                              \
    if (std::getenv("KIVREL_UNDER_EMULATOR") != nullptr && !seccomp_filters_work())           \
    GTEST_SKIP() << "seccomp filters can't be installed under this emulator"
