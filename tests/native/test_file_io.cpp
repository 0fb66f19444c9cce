/*
 * Checks how one line is appended to a file and how a whole file is replaced, both against real
 * folders. Each test builds a fresh run-like layout, writes through two small wrappers, then reads
 * back the file and lists both folders, so a stray temporary file shows up as an extra name.
 * Failures are brought about by a file size limit, by system calls made to fail in a child
 * process, by paths that cannot be opened and by a full device. The tests share no files, only the
 * two sample lines and the syscall descriptions.
 */
#include <fcntl.h>
#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <regex>
#include <fstream>
#include <vector>

#include "child_process.hpp"
#include "scratch_dir.hpp"
#include "store/file_io.hpp"
#include "kivrel/temporary_name.hpp"
#include "syscall_filter.hpp"

namespace fs = std::filesystem;

namespace {

// A run-like layout: the file in a folder of its own (as metrics/<key> or
// params/<key>), temporary files in the folder above it.
struct RunFolder {
    ScratchDir scratch;
    RunFolder() { fs::create_directories(scratch / "files"); }
    // An empty name gives a path that ends in a slash, which the open failure test uses as a path
    // that names no file.
    std::string file(const std::string& name = "f") const { return scratch / ("files/" + name); }
    const std::string& run_dir() const { return scratch.path(); }
};

// Directory iteration has no fixed order, so the names are sorted before they are compared with a
// list. Hidden names are included, so a leftover temporary file makes the comparison fail;
// subfolders are listed but not entered.
std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

// rfind with position 0 can match at the start of the name alone, so it works as a prefix test.
std::vector<std::string> temporary_files_in(const std::string& directory) {
    std::vector<std::string> found;
    for (const std::string& name : names_in(directory)) {
        if (name.rfind(".kivrel-", 0) == 0) found.push_back(name);
    }
    return found;
}

// Both lines are 11 bytes long with the newline; the file size limits below are chosen around that
// length.
constexpr const char* line_1 = "1000 0.5 1\n";
constexpr const char* line_2 = "2000 1.5 2\n";

void append(const RunFolder& run, const std::string& path, const char* line = line_1) {
    kivrel::append_line(path, line, run.run_dir(), "Open: ");
}
void replace(const RunFolder& run, const std::string& path, const std::string& content = "value") {
    kivrel::replace_file(path, content, run.run_dir(), "Open: ");
}

// Turns the outcome into a string, so that one comparison checks both that the call threw and what
// it said. An exception that is not a std::runtime_error passes through and fails the test.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(AppendLine, TheFirstLineMakesTheFileWithTheLineInIt) {
    RunFolder run;
    append(run, run.file("m"));
    EXPECT_EQ(read_file(run.file("m")), line_1);
    append(run, run.file("m"), line_2);
    EXPECT_EQ(read_file(run.file("m")), std::string(line_1) + line_2);
    // The run folder must hold nothing but the subfolder: whatever the first write used on its way
    // is gone again.
    EXPECT_EQ(names_in(run.run_dir()), std::vector<std::string>{"files"});
    EXPECT_EQ(names_in(run.scratch / "files"), std::vector<std::string>{"m"});
}

// Appending follows a link in the file's place, so the line ends up in the file it points to.
// Replacing does the opposite, as a later test shows.
TEST(AppendLine, AppendsThroughALinkToAnExistingFile) {
    RunFolder run;
    std::ofstream(run.file("shared")) << "0 0.0 0\n";
    fs::create_symlink(run.file("shared"), run.file("m"));
    append(run, run.file("m"));
    EXPECT_EQ(read_file(run.file("shared")), std::string("0 0.0 0\n") + line_1);
}

TEST(AppendLine, APartlyWrittenLineIsCutOffAgain) {
    RunFolder run;
    append(run, run.file("m"));  // 11 bytes; the limit falls in the middle of the next line
    // 11 bytes are there and the limit is 16, so 5 bytes of the next line fit before the write
    // fails. Those 5 must go again, or the next append would continue a broken line.
    EXPECT_EQ(error_under_file_size_limit(16, [&] { append(run, run.file("m")); }), "Failed to write file: " + run.file("m"));
    EXPECT_EQ(read_file(run.file("m")), line_1);
    // Without the limit the next line must start right after the first one, which shows that the
    // cut was made at byte 11.
    append(run, run.file("m"), line_2);
    EXPECT_EQ(read_file(run.file("m")), std::string(line_1) + line_2);
}

TEST(AppendLine, AFirstLineThatCannotBeWrittenLeavesNoFile) {
    RunFolder run;
    // Only 4 of the 11 bytes fit and there is no earlier content to go back to. The file must then
    // not exist at all, rather than stay behind empty or with part of a line.
    EXPECT_EQ(error_under_file_size_limit(4, [&] { append(run, run.file("m")); }), "Failed to write file: " + run.file("m"));
    EXPECT_TRUE(fs::is_empty(run.scratch / "files"));
    EXPECT_EQ(names_in(run.run_dir()), std::vector<std::string>{"files"});
}

// The ways a first line is put in place where the kernel or the file system
// lacks what the usual way needs: each makes the file with exactly the line,
// and leaves nothing beside it.
struct Missing {
    const char* name;
    std::vector<FailingSyscall> calls;
};

class FirstLineWithout : public testing::TestWithParam<Missing> {};

TEST_P(FirstLineWithout, StillMakesTheFileWithTheLineAndNothingElse) {
    KIVREL_REQUIRE_SECCOMP();
    RunFolder run;
    const std::vector<FailingSyscall> calls = GetParam().calls;
    // A seccomp filter cannot be taken off again, so the calls are made to fail in a child
    // process, and the parent then inspects the folders without filters. The second append covers
    // the case where the file already exists.
    const std::string report = report_from_child(
        [&] {
            // The filters add up: in the case with two entries both kinds of link fail together.
            for (const FailingSyscall& call : calls) fail_syscalls({call});
        },
        [&]() -> std::string {
            append(run, run.file("m"));
            append(run, run.file("m"), line_2);
            return read_file(run.file("m"));
        });
    EXPECT_EQ(report, std::string(line_1) + line_2);
    EXPECT_EQ(names_in(run.scratch / "files"), std::vector<std::string>{"m"});
    EXPECT_EQ(names_in(run.run_dir()), std::vector<std::string>{"files"});
}

// Position 2, counted from zero, is the flags argument of openat. O_TMPFILE includes the
// O_DIRECTORY bit, so the whole value is given as both mask and match, to keep ordinary directory
// opens working.
const FailingSyscall no_unnamed_files{SYS_openat, EOPNOTSUPP, 2, O_TMPFILE, O_TMPFILE};
// An unnamed file can be given a name by linking its /proc/self/fd entry, which needs
// AT_SYMLINK_FOLLOW. Position 4 is the flags argument of linkat.
const FailingSyscall no_proc{SYS_linkat, ENOENT, 4, AT_SYMLINK_FOLLOW, AT_SYMLINK_FOLLOW};
// The other way links the descriptor itself with an empty path. With this one failing as well, an
// unnamed file can no longer be given a name.
const FailingSyscall no_empty_path_link{SYS_linkat, ENOENT, 4, AT_EMPTY_PATH, AT_EMPTY_PATH};

// The first field becomes the end of the test's name, so it may hold only letters, digits and
// underscores.
INSTANTIATE_TEST_SUITE_P(
    FileSystems, FirstLineWithout,
    testing::Values(Missing{"UnnamedFiles", {no_unnamed_files}},          // NFS
                    Missing{"Proc", {no_proc}},                           // a container without /proc
                    Missing{"AnyWayToLinkAnUnnamedFile", {no_proc, no_empty_path_link}}),
    [](const testing::TestParamInfo<Missing>& info) { return std::string(info.param.name); });

TEST(AppendLine, WithoutUnnamedFilesACrashLeavesTheSecondNameInTheRunFolderOnly) {
    KIVREL_REQUIRE_SECCOMP();
    // Where the file system has no unnamed files, the first line goes through
    // a named temporary file that is linked into place and then unlinked. A
    // process that dies in between is played by an unlink that fails: the
    // second name it leaves must not sit where readers look for metrics.
    RunFolder run;
    const std::string report = report_from_child(
        [] {
            fail_syscalls({no_unnamed_files});
#ifdef SYS_unlink  // aarch64 has unlinkat alone
            fail_syscalls({{SYS_unlink, EPERM}});
#endif
            // Both system calls are refused, since the C library may use either one to remove a
            // file.
            fail_syscalls({{SYS_unlinkat, EPERM}});
        },
        [&] { append(run, run.file("m")); });
    // The line is in place by the time the unlink fails, so the append must still count as a
    // success.
    EXPECT_EQ(report, "no error");
    EXPECT_EQ(names_in(run.scratch / "files"), std::vector<std::string>{"m"});
    const std::vector<std::string> left = temporary_files_in(run.run_dir());
    ASSERT_EQ(left.size(), 1u);
    // The leftover holds the complete line: the content was written before the file was linked
    // into place.
    EXPECT_EQ(read_file(run.scratch / left[0]), line_1);
}

TEST(ReplaceFile, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
    RunFolder run;
    std::ofstream(run.file("p")) << "a much longer old value";
    // The new value is shorter than the old one, so a tail of old text would show if the file were
    // merely overwritten from the start.
    replace(run, run.file("p"), "short");
    EXPECT_EQ(read_file(run.file("p")), "short");
    replace(run, run.file("p"), "");
    EXPECT_EQ(read_file(run.file("p")), "");
    // An empty value must leave an empty file, not remove it, so the name is still listed.
    EXPECT_EQ(names_in(run.scratch / "files"), std::vector<std::string>{"p"});
    EXPECT_EQ(names_in(run.run_dir()), std::vector<std::string>{"files"});
}

TEST(ReplaceFile, AValueThatCannotBeWrittenLeavesTheOldOneAndNoTemporaryFile) {
    RunFolder run;
    replace(run, run.file("p"), "the old value");
    const std::string longer(4096, 'n');
    // Only 100 of the 4096 bytes can be written. The old value survives because the new one is not
    // written into the file itself, and the half-written temporary file must be removed.
    EXPECT_EQ(error_under_file_size_limit(100, [&] { replace(run, run.file("p"), longer); }),
              "Failed to write file: " + run.file("p"));
    EXPECT_EQ(read_file(run.file("p")), "the old value");
    EXPECT_EQ(names_in(run.run_dir()), std::vector<std::string>{"files"});
}

TEST(ReplaceFile, ALinkInTheFilesPlaceIsReplacedNotWrittenThrough) {
    RunFolder run;
    std::ofstream(run.scratch / "elsewhere") << "kept";
    fs::create_symlink(run.scratch / "elsewhere", run.file("p"));
    // Writing through the link would change a file elsewhere; here the link itself gives way to a
    // regular file.
    replace(run, run.file("p"));
    EXPECT_FALSE(fs::is_symlink(run.file("p")));
    EXPECT_EQ(read_file(run.file("p")), "value");
    EXPECT_EQ(read_file(run.scratch / "elsewhere"), "kept");
}

// Each failure names the path with the caller's open message and leaves
// nothing behind, temporary files included.
TEST(FileWrites, FailuresToOpenNameThePathAndLeaveNothing) {
    RunFolder run;
    fs::create_directories(run.scratch / "files/dir");
    // The folders are checked inside the loop, so leftovers of appending are not blamed on
    // replacing.
    for (const bool appending : {true, false}) {
        const auto write = [&](const std::string& path) {
            return error_of([&] { appending ? append(run, path) : replace(run, path); });
        };
        // Three paths that cannot be opened as a file: one in a folder that does not exist, one
        // that is itself a folder, and one without a file name.
        EXPECT_EQ(write(run.file("missing/f")), "Open: " + run.file("missing/f"));
        EXPECT_EQ(write(run.file("dir")), "Open: " + run.file("dir"));
        EXPECT_EQ(write(run.file("")), "Open: " + run.file(""));
        EXPECT_EQ(names_in(run.scratch / "files"), std::vector<std::string>{"dir"});
        EXPECT_TRUE(fs::is_empty(run.scratch / "files/dir"));
        EXPECT_EQ(names_in(run.run_dir()), std::vector<std::string>{"files"});
    }
}

TEST(FileWrites, AScratchDirectoryThatIsGoneIsAnOpenError) {
    RunFolder run;
    // The message names the file the caller asked for, not the missing folder for temporary files.
    EXPECT_EQ(error_of([&] { kivrel::replace_file(run.file("p"), "v", run.scratch / "gone", "Open: "); }),
              "Open: " + run.file("p"));
    EXPECT_TRUE(fs::is_empty(run.scratch / "files"));
}

TEST(TemporaryName, DiffersBetweenCallsAndBetweenAForkedChildAndItsParent) {
    const std::regex layout("\\.kivrel-[0-9a-f]{32}\\.tmp");
    const std::string first = kivrel::temporary_name();
    EXPECT_TRUE(std::regex_match(first, layout)) << first;
    EXPECT_NE(kivrel::temporary_name(), first);
    // The child starts from its parent's state: it must not draw the
    // parent's next names, or the two would race for one file.
    const std::string in_child = report_from_child([] {}, [] { return kivrel::temporary_name(); });
    const std::string in_parent = kivrel::temporary_name();
    EXPECT_TRUE(std::regex_match(in_child, layout)) << in_child;
    // The first 24 characters are the 8 of ".kivrel-" and 16 of the 32 hex digits. Requiring a
    // difference there is stricter than comparing whole names, which could differ in the last
    // digits alone.
    EXPECT_NE(in_child.substr(0, 24), in_parent.substr(0, 24));
}

TEST(AppendLine, AFullDiskIsAWriteError) {
    RunFolder run;
    // /dev/full can be opened, but writing to it fails with ENOSPC, so the error must come from
    // the write and not from the open. The append reaches it by following the link.
    fs::create_symlink("/dev/full", run.file("full"));
    EXPECT_EQ(error_of([&] { append(run, run.file("full")); }), "Failed to write file: " + run.file("full"));
}

}  // namespace
