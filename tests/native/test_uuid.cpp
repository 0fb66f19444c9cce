#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>

#include "kivrel/uuid.hpp"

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

}  // namespace
