#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "child_process.hpp"
#include "scratch_dir.hpp"
#include "store/file_io.hpp"

namespace fs = std::filesystem;
using kivrel::WriteMode;

namespace {

std::vector<std::string> names_in(const std::string& directory) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.push_back(entry.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

std::string error_of(void (*call)(const std::string&), const std::string& path) {
    try {
        call(path);
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

void append_line(const std::string& path) { kivrel::write_file(path, "1000 0.5 1\n", WriteMode::append, "Open: "); }
void write_value(const std::string& path) { kivrel::write_file(path, "value", WriteMode::truncate, "Open: "); }
void replace_meta(const std::string& path) { kivrel::replace_file(path, "name: x\n", "Create: "); }

TEST(AppendLine, TheFirstLineMakesTheFileWithTheLineInIt) {
    ScratchDir scratch;
    append_line(scratch / "m");
    EXPECT_EQ(read_file(scratch / "m"), "1000 0.5 1\n");
    kivrel::write_file(scratch / "m", "2000 1.5 2\n", WriteMode::append, "Open: ");
    EXPECT_EQ(read_file(scratch / "m"), "1000 0.5 1\n2000 1.5 2\n");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"m"});
}

TEST(AppendLine, AppendsThroughALinkToAnExistingFile) {
    ScratchDir scratch;
    std::ofstream(scratch / "shared") << "0 0.0 0\n";
    fs::create_symlink(scratch / "shared", scratch / "m");
    append_line(scratch / "m");
    EXPECT_EQ(read_file(scratch / "shared"), "0 0.0 0\n1000 0.5 1\n");
}

TEST(AppendLine, APartlyWrittenLineIsCutOffAgain) {
    ScratchDir scratch;
    append_line(scratch / "m");  // 11 bytes; the limit falls in the middle of the next line
    EXPECT_EQ(error_under_file_size_limit(16, [&] { append_line(scratch / "m"); }), "Failed to write file: " + (scratch / "m"));
    EXPECT_EQ(read_file(scratch / "m"), "1000 0.5 1\n");
    append_line(scratch / "m");
    EXPECT_EQ(read_file(scratch / "m"), "1000 0.5 1\n1000 0.5 1\n");
}

TEST(AppendLine, AFirstLineThatCannotBeWrittenLeavesNoFile) {
    ScratchDir scratch;
    EXPECT_EQ(error_under_file_size_limit(4, [&] { append_line(scratch / "m"); }), "Failed to write file: " + (scratch / "m"));
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

// Each failure names the path with the caller's open message and leaves
// nothing behind, temporary files included.
TEST(FileWrites, FailuresToOpenNameThePathAndLeaveNothing) {
    ScratchDir scratch;
    for (auto call : {append_line, write_value, replace_meta}) {
        const std::string prefix = call == replace_meta ? "Create: " : "Open: ";
        EXPECT_EQ(error_of(call, scratch / "missing/f"), prefix + (scratch / "missing/f"));
        fs::create_directories(scratch / "dir");
        EXPECT_EQ(error_of(call, scratch / "dir"), prefix + (scratch / "dir"));
        EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"dir"});
        EXPECT_TRUE(fs::is_empty(scratch / "dir"));
    }
}

TEST(FileWrites, AFullDiskIsAWriteError) {
    ScratchDir scratch;
    fs::create_symlink("/dev/full", scratch / "full");
    for (auto call : {append_line, write_value}) {
        EXPECT_EQ(error_of(call, scratch / "full"), "Failed to write file: " + (scratch / "full"));
    }
}

TEST(ReplaceFile, ReplacesTheWholeContentAndLeavesNoTemporaryFile) {
    ScratchDir scratch;
    std::ofstream(scratch / "meta.yaml") << "a much longer old content\n";
    replace_meta(scratch / "meta.yaml");
    EXPECT_EQ(read_file(scratch / "meta.yaml"), "name: x\n");
    EXPECT_EQ(names_in(scratch.path()), std::vector<std::string>{"meta.yaml"});
}

TEST(WriteValue, ReplacesTheWholeContent) {
    ScratchDir scratch;
    std::ofstream(scratch / "p") << "a much longer old value";
    write_value(scratch / "p");
    EXPECT_EQ(read_file(scratch / "p"), "value");
}

}  // namespace
