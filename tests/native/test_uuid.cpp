#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "child_process.hpp"
#include "kivrel/uuid.hpp"
#include "syscall_filter.hpp"

namespace {

const std::regex uuid_layout("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");

TEST(UuidV4, FitsTheVersion4LayoutAndUsesEveryVariant) {
    std::set<char> variants;
    std::set<std::string> seen;
    for (int i = 0; i < 2000; ++i) {
        const std::string id = kivrel::uuid_v4();
        ASSERT_EQ(id.size(), 36u);
        ASSERT_TRUE(std::regex_match(id, uuid_layout)) << id;
        variants.insert(id[19]);
        seen.insert(id);
    }
    EXPECT_EQ(variants, (std::set<char>{'8', '9', 'a', 'b'}));
    EXPECT_EQ(seen.size(), 2000u);
}

TEST(UuidV4, HostCallsToSrandDoNotRepeatIds) {
    // A host program that reseeds the C generator must not make us draw the
    // same run id again: that would merge two runs into one directory.
    std::srand(42);
    const std::string first = kivrel::uuid_v4();
    std::srand(42);
    EXPECT_NE(kivrel::uuid_v4(), first);
}

TEST(UuidV4, ForkedChildDrawsOtherIdsThanItsParent) {
    kivrel::uuid_v4();  // any state the parent holds is inherited by the child
    int pipe_fds[2];
    ASSERT_EQ(::pipe(pipe_fds), 0);
    const pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) {
        const std::string id = kivrel::uuid_v4();
        const bool ok = ::write(pipe_fds[1], id.data(), id.size()) == static_cast<ssize_t>(id.size());
        ::_exit(ok ? 0 : 1);
    }
    const std::string parent_id = kivrel::uuid_v4();
    char buffer[36];
    ASSERT_EQ(::read(pipe_fds[0], buffer, sizeof buffer), 36);
    int status = 0;
    ::waitpid(child, &status, 0);
    ::close(pipe_fds[0]);
    ::close(pipe_fds[1]);
    EXPECT_NE(std::string(buffer, 36), parent_id);
}

TEST(UuidV4, AKernelWithoutGetrandomGivesIdsFromUrandom) {
    KIVREL_REQUIRE_SECCOMP();
    // Before Linux 3.17 there is no getrandom: ids come from /dev/urandom,
    // still random in every process (two children drawn at once differ),
    // never from the clock. Without either source, uuid_v4 says so.
    const auto draw = [] { return kivrel::uuid_v4() + kivrel::uuid_v4(); };
    const auto without_getrandom = [] { fail_syscalls({{SYS_getrandom, ENOSYS}}); };
    const std::string first = report_from_child(without_getrandom, draw);
    const std::string second = report_from_child(without_getrandom, draw);
    ASSERT_EQ(first.size(), 72u) << first;
    EXPECT_TRUE(std::regex_match(first.substr(0, 36), uuid_layout)) << first;
    EXPECT_TRUE(std::regex_match(first.substr(36), uuid_layout)) << first;
    EXPECT_NE(first.substr(0, 36), first.substr(36));
    EXPECT_NE(first, second);

    const std::string neither = report_from_child(
        [] { fail_syscalls({{SYS_getrandom, ENOSYS}, {SYS_openat, ENOENT}}); }, draw);
    EXPECT_EQ(neither.rfind("Failed to draw random bytes from /dev/urandom", 0), 0u) << neither;
}

}  // namespace
