/*
 * Runs kivrel::create_experiment on real scratch directories and checks the meta.yaml it leaves,
 * or the error it raises. The exact comparisons rebuild the expected text around the timestamp
 * read back from the file, so they don't depend on the clock. The failure tests put an obstacle in
 * place first, then check the exception and, where a file might be left behind, the directory too.
 * The size limit is applied through error_under_file_size_limit, which hands the error message
 * back as a string.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "child_process.hpp"
#include "kivrel/experiments.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The six lines, with the timestamp that the file itself carries.
std::string expected_meta(const std::string& written, const std::string& location,
                          const std::string& id_field, const std::string& name_field) {
    // The key with its colon and space is 15 characters long, so start is the first digit of the
    // time.
    const std::size_t start = written.find("creation_time: ") + 15;
    // The one time read here is expected in both time fields, so the comparison also fails if the
    // creation and update times differ.
    const std::string time = written.substr(start, written.find('\n', start) - start);
    return "artifact_location: " + location + "\ncreation_time: " + time + "\nexperiment_id: " + id_field +
           "\nlast_update_time: " + time + "\nlifecycle_stage: active\nname: " + name_field + "\n";
}

TEST(CreateExperiment, MakesTheStoreAndWritesSixLines) {
    ScratchDir scratch;
    const std::string store = scratch / "a/b/store";
    kivrel::create_experiment("0123", "demo", store);

    const std::string meta = read_file(store + "/0123/meta.yaml");
    EXPECT_EQ(meta, expected_meta(meta, "mlflow-artifacts:/0123", "'0123'", "demo"));
    EXPECT_NE(meta.find("creation_time: 1"), std::string::npos);
    // Skipping 15 characters of key and 10 digits of seconds reaches the last three digits, which
    // are zeros because the time is whole seconds written as milliseconds.
    EXPECT_EQ(meta.substr(meta.find("creation_time: ") + 15 + 10, 3), "000");
}

TEST(CreateExperiment, QuotesWhatYamlWouldMisread) {
    ScratchDir scratch;
    kivrel::create_experiment("it's", "a: b", scratch.path());
    const std::string meta = read_file(scratch / "it's/meta.yaml");
    EXPECT_EQ(meta, expected_meta(meta, "mlflow-artifacts:/it's", "'it''s'", "'a: b'"));
}

TEST(CreateExperiment, RaisesWhenMetaYamlCannotBeOpenedAndPrintsNothing) {
    ScratchDir scratch;
    // A directory named meta.yaml stands where the file must go, so it can't be put in place.
    fs::create_directories(scratch / "e1/meta.yaml");
    testing::internal::CaptureStderr();
    try {
        kivrel::create_experiment("e1", "demo", scratch.path());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        EXPECT_EQ(std::string(error.what()), "Failed to create file: " + (scratch / "e1/meta.yaml"));
    }
    EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
}

TEST(CreateExperiment, AMetaYamlThatCannotBeWrittenLeavesNoFile) {
    ScratchDir scratch;
    fs::create_directories(scratch / "e1");
    // Forty bytes are just enough for the artifact_location line (19 + 20 + 1), so the write fails
    // with the other five lines still to come.
    const std::string error = error_under_file_size_limit(40, [&] {
        kivrel::create_experiment("e1", "demo", scratch.path());
    });
    EXPECT_EQ(error, "Failed to write file: " + (scratch / "e1/meta.yaml"));
    EXPECT_TRUE(fs::is_empty(scratch / "e1"));  // neither a cut meta.yaml nor the temporary file
}

TEST(CreateExperiment, ALinkInPlaceOfMetaYamlIsReplacedNotWrittenThrough) {
    ScratchDir scratch;
    fs::create_directories(scratch / "e1");
    // Writes to /dev/full fail with ENOSPC, so the call can succeed only if the link itself is
    // replaced.
    fs::create_symlink("/dev/full", scratch / "e1/meta.yaml");
    kivrel::create_experiment("e1", "demo", scratch.path());
    EXPECT_FALSE(fs::is_symlink(scratch / "e1/meta.yaml"));
    EXPECT_EQ(kivrel::get_experiments(scratch.path()).at("e1"), "demo");
}

TEST(CreateExperiment, RaisesTheFileSystemErrorWhenAFileIsInTheWay) {
    ScratchDir scratch;
    std::ofstream(scratch / "store") << "not a directory";
    EXPECT_THROW(kivrel::create_experiment("e1", "demo", scratch / "store"), fs::filesystem_error);
}

TEST(CreateExperiment, RefusesAPathWithANulByte) {
    ScratchDir scratch;
    // The explicit length keeps the NUL and the x; built from the literal alone, the string would
    // end after "e".
    const std::string id("e\0x", 3);
    try {
        kivrel::create_experiment(id, "demo", scratch.path());
        FAIL() << "no error";
    } catch (const std::runtime_error& error) {
        // what() is a C string, so the message is compared up to the place where the NUL cut the
        // id.
        EXPECT_EQ(std::string(error.what()), "Invalid path: " + scratch.path() + "/e");
    }
    EXPECT_TRUE(fs::is_empty(scratch.path()));
}

}  // namespace
