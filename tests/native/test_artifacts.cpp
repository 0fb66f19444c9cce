// A run's artifacts: files copied or written into <run>/artifacts whole, by
// the kernel, holes kept; paths that would leave the folder refused.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "kivrel/kivrel.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Regular files of the run folder other than its own (meta.yaml, values, metrics).
std::vector<std::string> temporary_files_left(const std::string& run_dir) {
    // The walk is recursive, so a leftover is found at whatever depth under the run folder it
    // sits.
    std::vector<std::string> left;
    for (const auto& entry : fs::recursive_directory_iterator(run_dir)) {
        // With a start position of 0, rfind can match only at the first character, which makes
        // this a prefix test on the bare file name.
        if (entry.path().filename().string().rfind(".kivrel-", 0) == 0) left.push_back(entry.path());
    }
    return left;
}

TEST(Artifacts, AreCopiedWholeAndReplacedWhole) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "artifacts");
    const std::string empty = scratch / "empty.bin", one = scratch / "one.txt";
    // Opening the stream creates the file, so flushing it with nothing written leaves a source of
    // zero bytes.
    std::ofstream(empty).flush();
    std::ofstream(one) << "x";
    // The return value is the number of bytes copied: 0 for the empty file, 1 for the file that
    // holds "x".
    EXPECT_EQ(run.log_artifact(empty), 0u);
    EXPECT_EQ(run.log_artifact(one, "nested/deeper"), 1u);
    EXPECT_EQ(read_file(run.artifact_dir() + "/empty.bin"), "");
    EXPECT_EQ(read_file(run.artifact_dir() + "/nested/deeper/one.txt"), "x");
    // The second version has 23 bytes against 1 before, so a copy that was skipped, or kept to the
    // old length, would show up in the comparison.
    std::ofstream(one) << "a longer second version";
    run.log_artifact(one, "nested/deeper");
    EXPECT_EQ(read_file(run.artifact_dir() + "/nested/deeper/one.txt"), "a longer second version");
    run.log_text("lr: 0.1\n", "config/train.yaml");
    EXPECT_EQ(read_file(run.artifact_dir() + "/config/train.yaml"), "lr: 0.1\n");
    EXPECT_EQ(run.artifact_dir(), run.run_dir() + "/artifacts");
    EXPECT_TRUE(temporary_files_left(run.run_dir()).empty());
}

TEST(Artifacts, ASparseFileStaysSparse) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "artifacts");
    const std::string sparse = scratch / "checkpoint.pt";
    const off_t size = off_t{1} << 30;  // 1 GiB, nearly all of it a hole
    {
        // The temporary stream closes at the end of this statement; truncate then extends the
        // empty file to its full size without writing data.
        std::ofstream(sparse).flush();
        ASSERT_EQ(::truncate(sparse.c_str(), size), 0);
        // Opening for both reading and writing keeps the existing content. With std::ios::out
        // alone the file would be cut to zero bytes and its hole lost.
        std::fstream file(sparse, std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(size / 2);
        file << "weights";
    }
    // The count covers the holes too: 1 << 30 is 1073741824 bytes, although only seven were
    // written.
    EXPECT_EQ(run.log_artifact(sparse, "checkpoints"), static_cast<std::uint64_t>(size));
    const std::string copied = run.artifact_dir() + "/checkpoints/checkpoint.pt";
    // st_size includes holes, while st_blocks counts allocated units of 512 bytes. A copy that
    // wrote the zeros out would have the right size but about 2097152 blocks.
    struct stat source_status, copy_status;
    ASSERT_EQ(::stat(sparse.c_str(), &source_status), 0);
    ASSERT_EQ(::stat(copied.c_str(), &copy_status), 0);
    EXPECT_EQ(copy_status.st_size, size);
    // The copy holds no more blocks than the source, give or take a page.
    EXPECT_LE(copy_status.st_blocks, source_status.st_blocks + 64);
    std::ifstream file(copied, std::ios::binary);
    file.seekg(size / 2);
    std::string word(7, '\0');
    file.read(word.data(), 7);
    EXPECT_EQ(word, "weights");
}

TEST(Artifacts, AFolderIsCopiedWithItsFoldersAndAPathThatLeavesIsRefused) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "artifacts");
    fs::create_directories(scratch / "model/tokenizer");
    std::ofstream(scratch / "model/config.json") << "{}";
    std::ofstream(scratch / "model/tokenizer/vocab.txt") << "a\nb\n";
    // The result counts files, not folders: config.json and tokenizer/vocab.txt make 2.
    EXPECT_EQ(run.log_artifacts(scratch / "model", "model"), 2u);
    EXPECT_EQ(read_file(run.artifact_dir() + "/model/config.json"), "{}");
    EXPECT_EQ(read_file(run.artifact_dir() + "/model/tokenizer/vocab.txt"), "a\nb\n");
    // The last two would stay inside the artifact folder and are refused all the same, so the rule
    // concerns the form of the path and not only where it ends.
    for (const char* bad : {"../outside", "/tmp", "a/../../b", "a//b", "./a"}) {
        EXPECT_THROW(run.log_artifact(scratch / "model/config.json", bad), kivrel::InvalidValue) << bad;
        EXPECT_THROW(run.log_text("x", std::string(bad) + "/f"), kivrel::InvalidValue) << bad;
    }
    EXPECT_THROW(run.log_text("x", ""), kivrel::InvalidValue);
    // Taken from the artifact folder, "../outside" would land directly in the run folder, so that
    // is where a stray copy is looked for.
    EXPECT_FALSE(fs::exists(run.run_dir() + "/outside"));
    EXPECT_THROW(run.log_artifact(scratch / "missing.pt"), kivrel::FileError);
    EXPECT_THROW(run.log_artifact(scratch / "model"), kivrel::FileError);  // a folder: log_artifacts
    EXPECT_TRUE(temporary_files_left(run.run_dir()).empty());
}

}  // namespace
