/*
 * Exercises kivrel::create_run: the folder tree and meta.yaml it writes, its reuse of an existing
 * run, and its errors. The experiment directory has to exist before the call, so the tests create
 * it themselves, except where its absence is the subject. Timestamps are read back out of the
 * written file and put into the expected text. Failed calls are turned into their message by
 * run_error, or by error_under_file_size_limit when a write has to stop partway, and the directory
 * is then inspected for what was left.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <set>

#include "child_process.hpp"
#include "kivrel/runs.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Returns the text between "end_time: ", which is 10 characters long, and the end of that line. It
// expects the key to be present, as find's result is not checked.
std::string time_of(const std::string& meta) {
    const std::size_t start = meta.find("end_time: ") + 10;
    return meta.substr(start, meta.find('\n', start) - start);
}

// Directory iteration has no fixed order; a set lets the result be compared directly with the
// expected names.
std::set<std::string> entries(const std::string& dir) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir)) names.insert(entry.path().filename());
    return names;
}

// A call that succeeds gives "no error", so an expected failure that does not happen appears as a
// plain mismatch of strings.
std::string run_error(const std::string& run_id, const std::string& run_name, const std::string& experiment_id,
                      const std::string& store) {
    try {
        kivrel::create_run(run_id, run_name, experiment_id, store);
    } catch (const std::exception& error) {
        return error.what();
    }
    return "no error";
}

TEST(CreateRun, WritesTheRunTreeAndFifteenLines) {
    ScratchDir scratch;
    fs::create_directories(scratch / "exp");
    kivrel::create_run("r1", "my run", "exp", scratch.path());

    const std::string run = scratch / "exp/r1";
    EXPECT_EQ(entries(run), (std::set<std::string>{"artifacts", "metrics", "tags", "params", "meta.yaml"}));
    for (const char* sub : {"artifacts", "metrics", "tags", "params"}) EXPECT_TRUE(fs::is_empty(run + "/" + sub));
    const std::string meta = read_file(run + "/meta.yaml");
    const std::string t = time_of(meta);
    // Ten digits of seconds followed by three zeros make 13 characters.
    EXPECT_EQ(t.size(), 13u);
    EXPECT_EQ(meta,
              "artifact_uri: mlflow-artifacts:/exp/r1/artifacts\nend_time: " + t +
                  "\nentry_point_name: ''\nexperiment_id: 'exp'\nlifecycle_stage: active\nrun_id: r1\n"
                  "run_name: my run\nrun_uuid: r1\nsource_name: ''\nsource_type: 4\nsource_version: ''\n"
                  "start_time: " + t + "\nstatus: 3\ntags: []\nuser_id: cpp\n");
}

TEST(CreateRun, QuotesRunNamesThatYamlWouldMisread) {
    ScratchDir scratch;
    fs::create_directories(scratch / "exp");
    // The same run id is used each time, so each pass rewrites the meta.yaml of the one before. A
    // line break in a name has to become an escape inside double quotes, since a raw one would
    // split the run_name line.
    for (const auto& [name, line] : {std::pair<std::string, std::string>{"", "run_name: ''\n"},
                                     {"a: b", "run_name: 'a: b'\n"},
                                     {"42", "run_name: '42'\n"},
                                     {"two\nlines", "run_name: \"two\\nlines\"\n"}}) {
        kivrel::create_run("r", name, "exp", scratch.path());
        EXPECT_NE(read_file(scratch / "exp/r/meta.yaml").find(line), std::string::npos) << line;
    }
}

TEST(CreateRun, FollowsALinkedExperimentDirectory) {
    ScratchDir scratch;
    fs::create_directories(scratch / "real");
    // The run is created through the link and looked for under the real directory, which shows
    // that the link is followed and not replaced.
    fs::create_directory_symlink(scratch / "real", scratch / "exp");
    kivrel::create_run("r1", "run", "exp", scratch.path());
    EXPECT_TRUE(fs::is_regular_file(scratch / "real/r1/meta.yaml"));
}

TEST(CreateRun, RefusesAMissingOrNonDirectoryExperiment) {
    ScratchDir scratch;
    std::ofstream(scratch / "file") << "x";
    // The link's target does not exist, so the name is present in the store but resolves to
    // nothing.
    fs::create_symlink(scratch / "nowhere", scratch / "dangling");
    for (const std::string experiment : {"missing", "file", "dangling", "file/below"}) {
        // The run name contains quotes of its own, and the message is expected to carry them
        // unescaped inside its outer pair.
        EXPECT_EQ(run_error("r1", "my \"run\"", experiment, scratch.path()),
                  "Failed to create run: \"my \"run\"\". Check if \"" + scratch.path() + "/" + experiment +
                      "\" exists and is a directory.");
    }
    // None of the refused calls may have created the experiment directory or the target of the
    // link.
    EXPECT_EQ(entries(scratch.path()), (std::set<std::string>{"file", "dangling"}));
}

TEST(CreateRun, ReusesAnExistingRunDirectoryAndRewritesItsMeta) {
    ScratchDir scratch;
    fs::create_directories(scratch / "exp");
    kivrel::create_run("r1", "first", "exp", scratch.path());
    // One file is added and one folder removed, so the second call has to keep what is there and
    // restore what is missing.
    std::ofstream(scratch / "exp/r1/params/p") << "kept";
    fs::remove(scratch / "exp/r1/tags");
    kivrel::create_run("r1", "second", "exp", scratch.path());
    EXPECT_EQ(read_file(scratch / "exp/r1/params/p"), "kept");
    EXPECT_TRUE(fs::is_directory(scratch / "exp/r1/tags"));
    EXPECT_NE(read_file(scratch / "exp/r1/meta.yaml").find("run_name: second\n"), std::string::npos);
}

// The folders are made in order: artifacts exists when metrics fails, while tags and meta.yaml,
// which come later, do not. Changing that order in create_run breaks these checks.
TEST(CreateRun, AFileInPlaceOfASubdirectoryRaisesTheFileSystemError) {
    ScratchDir scratch;
    fs::create_directories(scratch / "exp/r1");
    std::ofstream(scratch / "exp/r1/metrics") << "x";
    EXPECT_THROW(kivrel::create_run("r1", "run", "exp", scratch.path()), fs::filesystem_error);
    EXPECT_TRUE(fs::is_directory(scratch / "exp/r1/artifacts"));
    EXPECT_FALSE(fs::exists(scratch / "exp/r1/tags"));
    EXPECT_FALSE(fs::exists(scratch / "exp/r1/meta.yaml"));
}

TEST(CreateRun, MetaYamlFailuresNameThePath) {
    ScratchDir scratch;
    fs::create_directories(scratch / "exp/blocked/meta.yaml");
    EXPECT_EQ(run_error("blocked", "run", "exp", scratch.path()),
              "Failed to create file: " + (scratch / "exp/blocked/meta.yaml"));

    // The fifteen lines need more than 100 bytes, so the write fails after the four folders have
    // been made.
    EXPECT_EQ(error_under_file_size_limit(100, [&] { kivrel::create_run("full", "run", "exp", scratch.path()); }),
              "Failed to write file: " + (scratch / "exp/full/meta.yaml"));
    // Neither a cut meta.yaml nor its temporary file: only the four folders.
    EXPECT_EQ(std::distance(fs::directory_iterator(scratch / "exp/full"), fs::directory_iterator()), 4);
    EXPECT_FALSE(fs::exists(scratch / "exp/full/meta.yaml"));
}

// Two separate clock readings would differ only if a second began between them, so one run would
// seldom show it; 200 runs give it more chances. The end time is read from the file and must
// appear again as the start time.
TEST(CreateRun, StartAndEndTimesAreOneReading) {
    ScratchDir scratch;
    fs::create_directories(scratch / "exp");
    for (int i = 0; i < 200; ++i) {
        kivrel::create_run("r", "run", "exp", scratch.path());
        const std::string meta = read_file(scratch / "exp/r/meta.yaml");
        ASSERT_NE(meta.find("start_time: " + time_of(meta) + "\n"), std::string::npos);
    }
}

}  // namespace
