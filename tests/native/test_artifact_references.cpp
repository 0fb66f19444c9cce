// Artifacts logged by reference: the run's manifest names each file and
// what it was, and no byte of the files is read.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <regex>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kivrel/kivrel.hpp"
#include "scratch_dir.hpp"
#include "syscall_filter.hpp"

namespace fs = std::filesystem;

namespace {

// A manifest that can't be opened gives no lines, the same as an empty one; the refusal test
// counts on that.
std::vector<std::string> manifest_lines(const kivrel::Run& run) {
    std::vector<std::string> lines;
    std::ifstream file(run.run_dir() + "/.kivrel/references");
    for (std::string line; std::getline(file, line);) lines.push_back(line);
    return lines;
}

std::string field(const std::string& line, const std::string& name) {
    // Group 1 is a quoted string, stepping over backslash escapes, or a run of digits. The quotes
    // and escapes stay in the result, so the tests compare the manifest's raw text; a field that
    // isn't there gives an empty string.
    const std::regex pattern("\"" + name + "\":(\"(?:[^\"\\\\]|\\\\.)*\"|[0-9]+)");
    std::smatch match;
    return std::regex_search(line, match, pattern) ? match[1].str() : "";
}

TEST(ArtifactReferences, AFolderIsRecordedWithoutReadingAByte) {
    KIVREL_REQUIRE_SECCOMP();
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "references");
    const std::string checkpoint = scratch / "checkpoint";
    fs::create_directories(checkpoint + "/shards");
    for (int i = 0; i < 64; ++i) {
        // Odd numbers go into shards/, and file i holds 100 + i bytes: part-63 is shards/part-63
        // with 163 bytes, the size expected below.
        std::ofstream(checkpoint + (i % 2 ? "/shards/" : "/") + "part-" + std::to_string(i)) << std::string(100 + i, 'w');
    }
    // Every way of reading a file's bytes fails in the child: the references
    // are made all the same.
    const std::string report = report_from_child(
        [] {
            // Installed after the fork, so only the child loses these calls: the parent still
            // reads the pipe and, later, the manifest. The child's report goes out through write,
            // which stays allowed.
            fail_syscalls({{SYS_read, EPERM}, {SYS_pread64, EPERM}, {SYS_readv, EPERM}, {SYS_preadv, EPERM},
                           {SYS_copy_file_range, EPERM}, {SYS_sendfile, EPERM}});
        },
        [&] { return std::to_string(run.log_artifacts(checkpoint, "checkpoints/epoch=3", kivrel::ArtifactMode::reference)); });
    // The count that log_artifacts returned, one per file; had it thrown, the report would be the
    // exception's message instead.
    EXPECT_EQ(report, "64");
    const std::vector<std::string> lines = manifest_lines(run);
    ASSERT_EQ(lines.size(), 64u);
    EXPECT_EQ(field(lines[0], "artifact"), "\"checkpoints/epoch=3/part-0\"");
    EXPECT_EQ(field(lines[0], "path"), "\"" + checkpoint + "/part-0\"");
    struct stat status;
    ASSERT_EQ(::stat((checkpoint + "/shards/part-63").c_str(), &status), 0);
    std::string last;
    // Found by name, so its position in the manifest doesn't matter; without a match `last` stays
    // empty and the field checks below fail.
    for (const std::string& line : lines)
        if (field(line, "artifact") == "\"checkpoints/epoch=3/shards/part-63\"") last = line;
    EXPECT_EQ(field(last, "size"), "163");
    EXPECT_EQ(field(last, "inode"), std::to_string(status.st_ino));
    EXPECT_EQ(field(last, "device"), std::to_string(status.st_dev));
    EXPECT_EQ(field(last, "mtime_ns"),
              std::to_string(static_cast<long long>(status.st_mtim.tv_sec) * 1000000000LL + status.st_mtim.tv_nsec));
    EXPECT_FALSE(fs::exists(run.artifact_dir() + "/checkpoints"));  // nothing copied
}

TEST(ArtifactReferences, OneFileByARelativePathAndAnOddNameIsRecordedAbsoluteAndEscaped) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "references");
    const std::string odd = "model \"best\"\t.pt";
    std::ofstream(scratch / odd) << "weights";
    const fs::path before = fs::current_path();
    // The working directory belongs to the whole process, so it is changed just for this call and
    // put back before the manifest is read. The recorded path must be absolute although the one
    // given starts with "./".
    fs::current_path(scratch.path());
    const std::uint64_t bytes = run.log_artifact("./" + odd, "models", kivrel::ArtifactMode::reference);
    fs::current_path(before);
    // The length of "weights": a reference reports the file's size.
    EXPECT_EQ(bytes, 7u);
    const std::vector<std::string> lines = manifest_lines(run);
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_EQ(field(lines[0], "artifact"), "\"models/model \\\"best\\\"\\u0009.pt\"");
    EXPECT_EQ(field(lines[0], "path"), "\"" + (scratch / "model \\\"best\\\"\\u0009.pt") + "\"");
}

TEST(ArtifactReferences, RefusalsSayWhatAndWhere) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "references");
    const std::string missing = scratch / "missing.ckpt";
    fs::create_directories(scratch / "folder");
    std::ofstream(scratch / "file.ckpt") << "x";
    // Turns each call into a text to compare. A call that wrongly succeeds gives "no error", which
    // matches none of the expected messages.
    const auto message = [](auto call) -> std::string {
        try {
            call();
        } catch (const std::exception& error) {
            return error.what();
        }
        return "no error";
    };
    using kivrel::ArtifactMode;
    EXPECT_EQ(message([&] { run.log_artifact(missing, "", ArtifactMode::reference); }),
              "Failed to read file: " + missing);
    // Each call takes just its own kind: log_artifact refuses a folder, and log_artifacts, next,
    // refuses a plain file, both with the message for a file that can't be read.
    EXPECT_EQ(message([&] { run.log_artifact(scratch / "folder", "", ArtifactMode::reference); }),
              "Failed to read file: " + (scratch / "folder"));
    EXPECT_EQ(message([&] { run.log_artifacts(scratch / "file.ckpt", "", ArtifactMode::reference); }),
              "Failed to read file: " + (scratch / "file.ckpt"));
    EXPECT_EQ(message([&] { run.log_artifact(scratch / "file.ckpt", "../out", ArtifactMode::reference); }),
              "Invalid artifact path '../out': it would leave the run's artifact folder");
    fs::create_directories(scratch / "dangling");
    // The link's target doesn't exist. The error has to name the link inside the folder, neither
    // the folder that was passed nor the target.
    fs::create_symlink(scratch / "nowhere", scratch / "dangling/last.ckpt");
    EXPECT_EQ(message([&] { run.log_artifacts(scratch / "dangling", "", ArtifactMode::reference); }),
              "Failed to read file: " + (scratch / "dangling/last.ckpt"));
    fs::create_directories(scratch / "looped/inner");
    // The link leads back to its own ancestor, so following it would go through
    // looped/inner/again/inner/again without end; the refusal names the link where the circle
    // closes.
    fs::create_directory_symlink(scratch / "looped", scratch / "looped/inner/again");
    EXPECT_EQ(message([&] { run.log_artifacts(scratch / "looped", "", ArtifactMode::reference); }),
              "Failed to read file: " + (scratch / "looped/inner/again"));
    std::ofstream(scratch / "latin-\xe9.ckpt") << "x";
    // A lone 0xe9 byte is not valid UTF-8. find() gives npos when the phrase is missing, so "not
    // equal" means that the message contains it.
    EXPECT_NE(message([&] { run.log_artifact(scratch / "latin-\xe9.ckpt", "", ArtifactMode::reference); })
                  .find("needs a UTF-8 path"),
              std::string::npos);
    EXPECT_TRUE(manifest_lines(run).empty());
}

}  // namespace
