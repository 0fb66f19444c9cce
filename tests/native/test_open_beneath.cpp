// Opening a store's files without following links: every way a path could
// lead out of the folder it is opened below, by openat2 and by the walk that
// stands in for it on kernels without one.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "scratch_dir.hpp"
#include "kivrel/open_beneath.hpp"

namespace fs = std::filesystem;

namespace {

void write(const fs::path& path, const std::string& text) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary) << text;
}

std::string read_all(int fd) {
    std::string data(256, '\0');
    const ssize_t got = ::pread(fd, data.data(), data.size(), 0);
    data.resize(got < 0 ? 0 : static_cast<std::size_t>(got));
    return data;
}

struct Case {
    const char* relative;
    int error;  // 0: it opens, and reads "inside"
};

class OpenBeneath : public ::testing::TestWithParam<bool> {
protected:
    kivrel::FileDescriptor open(int folder, const std::string& relative) {
        return GetParam() ? kivrel::open_beneath(folder, relative, O_RDONLY | O_CLOEXEC)
                          : kivrel::open_beneath_by_walk(folder, relative, O_RDONLY | O_CLOEXEC);
    }
};

TEST_P(OpenBeneath, OpensWhatLiesInsideAndRefusesEveryWayOut) {
    ScratchDir scratch;
    const fs::path run = fs::path(scratch.path()) / "run";
    write(run / "params/lr", "inside");
    write(run / "artifacts/deep/down/file", "inside");
    write(fs::path(scratch.path()) / "outside/secret", "outside");
    fs::create_symlink(fs::path(scratch.path()) / "outside/secret", run / "params/secret");
    fs::create_symlink("lr", run / "params/to-lr");  // even a link that stays inside is not followed
    fs::create_directory_symlink(fs::path(scratch.path()) / "outside", run / "artifacts/out");
    fs::create_directory_symlink("..", run / "artifacts/deep/up");
    const Case cases[] = {
        {"params/lr", 0},
        {"artifacts/deep/down/file", 0},
        {"params/secret", ELOOP},
        {"params/to-lr", ELOOP},
        {"artifacts/out/secret", ELOOP},
        {"artifacts/deep/up/params/lr", ELOOP},
        {"../outside/secret", EXDEV},
        {"artifacts/../../outside/secret", EXDEV},
        {"/etc/passwd", EXDEV},
        {"params/missing", ENOENT},
    };
    const kivrel::FileDescriptor folder(::open(run.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(folder);
    for (const Case& c : cases) {
        errno = 0;
        const kivrel::FileDescriptor fd = open(folder.get(), c.relative);
        if (c.error == 0) {
            ASSERT_TRUE(fd) << c.relative << ": " << std::strerror(errno);
            EXPECT_EQ(read_all(fd.get()), "inside") << c.relative;
        } else {
            EXPECT_FALSE(fd) << c.relative;
            EXPECT_EQ(errno, c.error) << c.relative << ": " << std::strerror(errno);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Ways, OpenBeneath, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "openat2" : "walk"; });

TEST(OpenBelow, TrustsLinksInTheNamedPrefixOnly) {
    ScratchDir scratch;
    const fs::path root = fs::path(scratch.path()) / "real-store";
    write(root / "exp/run/params/lr", "inside");
    fs::create_directory_symlink(root, fs::path(scratch.path()) / "store");  // the user's own link to the store
    fs::create_directory_symlink(root / "exp", root / "linked-exp");
    const std::string store = scratch / "store";
    EXPECT_TRUE(kivrel::open_below(store + "/exp/run/params/lr", store.size(), O_RDONLY));
    errno = 0;
    EXPECT_FALSE(kivrel::open_below(store + "/linked-exp/run/params/lr", store.size(), O_RDONLY));
    EXPECT_EQ(errno, ELOOP);
    // A prefix that is the whole path opens it as it is.
    EXPECT_TRUE(kivrel::open_below(store + "/linked-exp/run/params/lr", std::string::npos, O_RDONLY));
}

}  // namespace
