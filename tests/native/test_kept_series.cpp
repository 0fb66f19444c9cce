// Metric files kept open from value to value (RunOptions::keep_series_open):
// every value in the file when the call returns, a killed process's too,
// the files closed at the run's end, and series past the limit written per call.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "kivrel/kivrel.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// This process's descriptors of files below `folder`.
std::size_t descriptors_into(const std::string& folder) {
    // The links in /proc/self/fd show resolved paths, so the folder has to be passed in canonical
    // form or nothing matches. The added slash keeps a sibling whose name merely starts the same
    // from being counted.
    std::size_t count = 0;
    std::error_code error;
    for (const auto& entry : fs::directory_iterator("/proc/self/fd")) {
        const std::string target = fs::read_symlink(entry.path(), error).string();
        if (!error && target.rfind(folder + "/", 0) == 0) ++count;
    }
    return count;
}

// Counts newlines, so a last line that was cut short is not counted.
std::size_t lines_in(const std::string& path) {
    const std::string content = read_file(path);
    return static_cast<std::size_t>(std::count(content.begin(), content.end(), '\n'));
}

kivrel::RunOptions kept() {
    kivrel::RunOptions options;
    options.rank = 0;
    options.keep_series_open = true;
    return options;
}

TEST(KeptSeries, EachValueIsInTheFileWhenTheCallReturnsAndTheRunsEndClosesThem) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "kept", kept());
    const std::string metrics = fs::canonical(run.run_dir()).string() + "/metrics";
    const std::string loss = run.run_dir() + "/metrics/train/loss";
    for (int step = 0; step < 50; ++step) {
        run.log_metric("train/loss", 1.0 / (step + 1), step);
        run.log_metrics({{"accuracy", step / 50.0}}, step);
        // Read back after each step while the run is still open: a value held in a buffer would
        // make the count fall behind.
        ASSERT_EQ(lines_in(loss), static_cast<std::size_t>(step + 1));
    }
    EXPECT_EQ(descriptors_into(metrics), 2u);  // one a series
    // The search for the last space starts just before the final newline, so what is left is the
    // step, " 49\n".
    EXPECT_EQ(read_file(loss).substr(read_file(loss).rfind(' ', read_file(loss).size() - 2)), " 49\n");
    run.end();
    EXPECT_EQ(descriptors_into(metrics), 0u);
    run.log_metric("train/loss", 0.01, 50);  // after the end, per call
    EXPECT_EQ(lines_in(loss), 51u);
    EXPECT_EQ(descriptors_into(metrics), 0u);
}

TEST(KeptSeries, AKilledWritersValuesAreAllThere) {
    ScratchDir scratch;
    std::string metric;
    {
        kivrel::Run probe(scratch / "mlruns", "kept", kept());
        metric = probe.run_dir() + "/metrics/loss";
        // This first value opens the series before the fork, so the child goes on with a file that
        // is already open.
        probe.log_metric("loss", 1.0, 0);
        const pid_t child = ::fork();
        if (child == 0) {
            for (int step = 1; step < 1000; ++step) probe.log_metric("loss", 1.0 / step, step);
            ::kill(::getpid(), SIGKILL);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFSIGNALED(status));
    }
    // One value from the parent and 999 from the child. SIGKILL leaves no chance to flush, so each
    // must have reached the file during its own call.
    EXPECT_EQ(lines_in(metric), 1000u);
}

TEST(KeptSeries, SeriesPastTheLimitAreWrittenPerCall) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "kept", kept());
    for (int step = 0; step < 3; ++step)
        for (int key = 0; key < 300; ++key) run.log_metric("m" + std::to_string(key), key, step);
    // 300 series are logged and 256 stay open, so the other 44 are opened for each value.
    EXPECT_EQ(descriptors_into(fs::canonical(run.run_dir()).string() + "/metrics"), 256u);
    // Samples keys 0, 37 and so on up to 296; the last two, 259 and 296, were first logged after
    // 256 others.
    for (int key = 0; key < 300; key += 37) EXPECT_EQ(lines_in(run.run_dir() + "/metrics/m" + std::to_string(key)), 3u);
}

}  // namespace
