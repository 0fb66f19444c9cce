/*
 * Drives LocalLogger and the free functions create_experiment and create_run against a scratch
 * store, then reads the resulting files back from disk. The tests follow a run from its opening,
 * through params, tags and metrics, to the calls that must be refused. Failures are compared by
 * their full message, which error_of() takes from the exception. Each test has its own ScratchDir,
 * so no store state passes between them.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <regex>
#include <set>
#include <stdexcept>

#include "kivrel/kivrel.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// Gives "no error" when the call returns, so success and failure can both be checked with one
// comparison. An exception that is not a std::runtime_error passes through and fails the test.
std::string error_of(const std::function<void()>& call) {
    try {
        call();
    } catch (const std::runtime_error& error) {
        return error.what();
    }
    return "no error";
}

TEST(LocalLogger, OpensARunWithItsSystemTags) {
    ScratchDir scratch;
    const std::string store = scratch / "mlruns";
    const kivrel::LocalLogger logger(store, "demo", "run-1", "train.cpp");

    EXPECT_EQ(logger.logging_dir(), store);
    EXPECT_EQ(logger.experiment_name(), "demo");
    EXPECT_EQ(logger.run_name(), "run-1");
    EXPECT_EQ(logger.run_dir(), store + "/" + logger.experiment_id() + "/" + logger.run_id());
    EXPECT_EQ(kivrel::get_experiments(store), (kivrel::ExperimentListing{{logger.experiment_id(), "demo"}}));
    EXPECT_TRUE(fs::is_regular_file(logger.run_dir() + "/meta.yaml"));
    // The whole map is compared, so an extra tag fails the test just as a missing one does. The
    // commit tag is written even without a commit, as "unknown".
    const std::map<std::string, std::string> expected{
        {"mlflow.runName", "run-1"}, {"mlflow.source.git.commit", "unknown"}, {"mlflow.source.name", "train.cpp"},
        {"mlflow.source.type", "LOCAL"}, {"mlflow.user", "cpp"}};
    std::map<std::string, std::string> tags;
    for (const auto& entry : fs::directory_iterator(logger.run_dir() + "/tags")) {
        tags[entry.path().filename()] = read_file(entry.path());
    }
    EXPECT_EQ(tags, expected);
}

TEST(LocalLogger, JoinsTheFirstExperimentOfTheNameByIdAndMakesANewRunEachTime) {
    ScratchDir scratch;
    // "b" is made before "a" so that creation order and id order disagree; joining "a" shows that
    // the id decides.
    kivrel::create_experiment("b", "shared", scratch.path());
    kivrel::create_experiment("a", "shared", scratch.path());
    const kivrel::LocalLogger first(scratch.path(), "shared", "r", "s");
    const kivrel::LocalLogger second(scratch.path(), "shared", "r", "s");
    EXPECT_EQ(first.experiment_id(), "a");
    EXPECT_EQ(second.experiment_id(), "a");
    EXPECT_NE(first.run_id(), second.run_id());
    // Still two: neither logger made a third experiment of the same name.
    EXPECT_EQ(kivrel::get_experiments(scratch.path()).size(), 2u);
}

TEST(LocalLogger, LogsParamsTagsAndMetricLines) {
    ScratchDir scratch;
    kivrel::LocalLogger logger(scratch.path(), "demo", "run", "s");
    // The first value is longer than the second, so a write that did not truncate the file would
    // leave its tail behind "0.1".
    logger.log_param("lr", "a longer first value");
    logger.log_param("lr", "0.1");
    logger.add_tag("mlflow.runName", "renamed");
    logger.log_metric("loss", 0.5, 3);
    logger.log_metric("loss", -2.25, -1);
    EXPECT_EQ(read_file(logger.run_dir() + "/params/lr"), "0.1");
    EXPECT_EQ(read_file(logger.run_dir() + "/tags/mlflow.runName"), "renamed");
    // Metrics append where params and tags replace: both lines must be there, in call order. The
    // pattern has to match the whole file, and each timestamp ends in 000 because it is whole
    // seconds written as milliseconds.
    EXPECT_TRUE(std::regex_match(read_file(logger.run_dir() + "/metrics/loss"),
                                 std::regex("\\d+000 0\\.500000 3\n\\d+000 -2\\.250000 -1\n")));
}

TEST(LocalLogger, RefusesKeysOutsideTheRunAndNamesPathsThatCannotBeOpened) {
    ScratchDir scratch;
    kivrel::LocalLogger logger(scratch.path(), "demo", "run", "s");
    EXPECT_EQ(error_of([&] { logger.log_param("../meta.yaml", "x"); }), "Invalid key: ../meta.yaml");
    // The key itself is valid, but LocalLogger does not make the "train" folder, so opening the
    // file fails. Once the folder exists, the same call on the same logger succeeds.
    EXPECT_EQ(error_of([&] { logger.log_metric("train/loss", 1.0, 0); }),
              "Failed to open file: " + logger.run_dir() + "/metrics/train/loss");
    fs::create_directory(logger.run_dir() + "/metrics/train");
    logger.log_metric("train/loss", 1.0, 0);
    EXPECT_TRUE(fs::is_regular_file(logger.run_dir() + "/metrics/train/loss"));
}

// Returns a set because directory_iterator gives entries in no specified order.
std::set<std::string> entries_of(const std::string& directory) {
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(directory)) names.insert(entry.path().filename());
    return names;
}

// An empty store root would put experiments under "/", and a name that is
// not UTF-8 makes MLflow's search_experiments fail for the whole store: each
// is refused, by every entry point that writes, before anything is made.
TEST(RefusedBeforeAnythingIsWritten, AnEmptyRootOrANameThatIsNotUtf8) {
    ScratchDir scratch;
    const std::string store = scratch / "mlruns";
    // In UTF-8 the byte e9 starts a three-byte sequence, and nothing follows it here, so the name
    // is invalid.
    const std::string bad = "caf\xe9";
    // The store starts with one empty experiment folder, which gives the create_run calls a parent
    // and makes anything added beside or inside it visible.
    fs::create_directories(store + "/e1");
    const std::set<std::string> root_before = entries_of("/");
    const struct {
        std::function<void()> call;
        std::string message;
    } cases[] = {
        {[&] { kivrel::LocalLogger("", "demo", "run", "s"); }, "Invalid path: "},
        {[&] { kivrel::LocalLogger(store, bad, "run", "s"); }, "Invalid experiment name (not UTF-8): " + bad},
        {[&] { kivrel::LocalLogger(store, "demo", bad, "s"); }, "Invalid run name (not UTF-8): " + bad},
        {[&] { kivrel::create_experiment("e2", "demo", ""); }, "Invalid path: "},
        {[&] { kivrel::create_experiment("e2", bad, store); }, "Invalid experiment name (not UTF-8): " + bad},
        {[&] { kivrel::create_run("r1", "run", "e1", ""); }, "Invalid path: "},
        {[&] { kivrel::create_run("r1", bad, "e1", store); }, "Invalid run name (not UTF-8): " + bad},
    };
    // The folders are checked after each call, not once at the end, so a leftover is first
    // reported at the call that made it.
    for (const auto& refused : cases) {
        EXPECT_EQ(error_of(refused.call), refused.message);
        EXPECT_EQ(entries_of(store), std::set<std::string>{"e1"});
        EXPECT_TRUE(fs::is_empty(store + "/e1"));
        EXPECT_EQ(entries_of("/"), root_before);
    }
    // A source that is not UTF-8 is a tag value, kept as bytes.
    EXPECT_EQ(error_of([&] { kivrel::LocalLogger(store, "demo", "run", bad); }), "no error");
}

}  // namespace
