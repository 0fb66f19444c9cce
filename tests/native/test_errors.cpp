// Every failure of a file names the path in its message, as always, and
// carries the errno of the call that failed, so that a caller learns why.
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "child_process.hpp"
#include "kivrel/kivrel.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// The names of the errnos these tests meet (strerrorname_np is glibc 2.32's,
// and the tests are also built for 2.17, as the wheels are).
std::string errno_name(int error) {
    switch (error) {
        case ENOENT: return "ENOENT";
        case ENOTDIR: return "ENOTDIR";
        case ENAMETOOLONG: return "ENAMETOOLONG";
        case EISDIR: return "EISDIR";
        case ENOSPC: return "ENOSPC";
        case EFBIG: return "EFBIG";
        case EACCES: return "EACCES";
    }
    // An errno outside the list still shows its number, so a mismatch in a test says what actually
    // came back.
    return "errno " + std::to_string(error);
}

// "<message> | <errno name>", or how else the call ended.
std::string failure_of(const std::function<void()>& call) {
    // The FileError handler has to come first: the type is also a std::runtime_error, so the
    // handler for std::exception would otherwise take it and lose the code and the path. The
    // result has three fields, message, errno name and path, joined by " | ".
    try {
        call();
    } catch (const kivrel::FileError& error) {
        return std::string(error.what()) + " | " + errno_name(error.code().value()) + " | " + error.path();
    } catch (const std::exception& error) {
        return std::string("not a FileError: ") + error.what();
    }
    return "no error";
}

// One row of the table below: how to break the run directory, which logger call then fails, and
// the three parts of the expected report.
struct Case {
    // Becomes part of the generated test's name, so it has to be unique in the table and made of
    // letters, digits and underscores.
    const char* name;
    // Puts the fault in place in the run directory; runs in a forked child.
    std::function<void(const std::string& run_dir)> fault;
    // Runs after the fault is in place, on a logger that was opened while the directory was still
    // intact.
    std::function<void(kivrel::LocalLogger&)> call;
    const char* message;  // the message's start, before the run directory's path
    // Joined to the run directory with a slash; the result is expected both in the message and in
    // the error's own path.
    std::string relative_path;
    // Spelled as errno_name returns it.
    const char* reason;
};

// Linux file systems commonly limit a single name to 255 bytes, so 300 characters can't be opened
// as a file name.
std::string long_key() { return std::string(300, 'k'); }

// The group is changed first, because a process that has given up root may no longer change its
// group. The change can't be undone, so it belongs in a child process. It needs root to begin
// with, and throws without it.
void drop_to_nobody(const std::string&) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) throw std::runtime_error("setuid failed");
}

// By default SIGXFSZ ends a process that writes past the limit. Ignoring it lets the write return
// EFBIG, which is the errno the table expects.
void file_size_limit(const std::string&) {
    std::signal(SIGXFSZ, SIG_IGN);
    // Only the soft limit is lowered. At 4 bytes it falls inside both the metric line and the
    // parameter value written under it.
    const struct rlimit limit{4, RLIM_INFINITY};
    ::setrlimit(RLIMIT_FSIZE, &limit);
}

// A null fault means the call fails on its own, through a missing folder or a name that is too
// long. Open failures and write failures have different message starts, so each row also fixes the
// step at which the call must fail.
const std::vector<Case> cases = {
    {"MissingFolderOfAMetric", nullptr, [](auto& l) { l.log_metric("train/loss", 1.0, 0); },
     "Failed to open file: ", "metrics/train/loss", "ENOENT"},
    {"MissingFolderOfAParam", nullptr, [](auto& l) { l.log_param("train/lr", "0.1"); },
     "Failed to open file: ", "params/train/lr", "ENOENT"},
    {"NameTooLongForAMetric", nullptr, [](auto& l) { l.log_metric(long_key(), 1.0, 0); },
     "Failed to open file: ", "metrics/" + long_key(),
     "ENAMETOOLONG"},
    {"NameTooLongForATag", nullptr, [](auto& l) { l.add_tag(long_key(), "v"); },
     "Failed to open file: ", "tags/" + long_key(),
     "ENAMETOOLONG"},
    {"DirectoryInPlaceOfAMetric", [](const std::string& run) { fs::create_directory(run + "/metrics/m"); },
     [](auto& l) { l.log_metric("m", 1.0, 0); }, "Failed to open file: ", "metrics/m", "EISDIR"},
    {"DirectoryInPlaceOfAParam", [](const std::string& run) { fs::create_directory(run + "/params/p"); },
     [](auto& l) { l.log_param("p", "v"); }, "Failed to open file: ", "params/p", "EISDIR"},
    {"FullDiskForAMetric", [](const std::string& run) { fs::create_symlink("/dev/full", run + "/metrics/m"); },
     [](auto& l) { l.log_metric("m", 1.0, 0); }, "Failed to write file: ", "metrics/m", "ENOSPC"},
    {"FileSizeLimitInsideAMetricLine", file_size_limit, [](auto& l) { l.log_metric("m", 1.0, 0); },
     "Failed to write file: ", "metrics/m", "EFBIG"},
    {"FileSizeLimitInsideAParam", file_size_limit, [](auto& l) { l.log_param("p", "a longer value"); },
     "Failed to write file: ", "params/p", "EFBIG"},
    {"PermissionDeniedForAMetric", drop_to_nobody, [](auto& l) { l.log_metric("m", 1.0, 0); },
     "Failed to open file: ", "metrics/m", "EACCES"},
    {"PermissionDeniedForATag", drop_to_nobody, [](auto& l) { l.add_tag("t", "v"); },
     "Failed to open file: ", "tags/t", "EACCES"},
};

class FileErrors : public testing::TestWithParam<Case> {};

// The logger is built in the parent under normal conditions. The child then applies the fault,
// makes the call and sends back the report, so dropped privileges and size limits do not reach
// later tests.
TEST_P(FileErrors, KeepTheirMessageAndSayWhy) {
    const Case& c = GetParam();
    ScratchDir scratch;
    kivrel::LocalLogger logger(scratch / "mlruns", "errors", "run", "test");
    const std::string path = logger.run_dir() + "/" + c.relative_path;
    const std::string report = report_from_child(
        [&] {
            // std::function throws when called empty, so rows without a fault are skipped here.
            if (c.fault) c.fault(logger.run_dir());
        },
        [&] { return failure_of([&] { c.call(logger); }); });
    // The path appears twice: once inside the message and once from error.path().
    EXPECT_EQ(report, std::string(c.message) + path + " | " + c.reason + " | " + path);
}

INSTANTIATE_TEST_SUITE_P(Cases, FileErrors, testing::ValuesIn(cases),
                         [](const testing::TestParamInfo<Case>& info) { return info.param.name; });

TEST(FileErrors, AMissingExperimentDirectorySaysSo) {
    ScratchDir scratch;
    fs::create_directories(scratch / "mlruns");
    std::ofstream(scratch / "mlruns/file") << "not a directory";
    EXPECT_EQ(failure_of([&] { kivrel::create_run("r", "run", "missing", scratch / "mlruns"); }),
              "Failed to create run: \"run\". Check if \"" + (scratch / "mlruns/missing") +
                  "\" exists and is a directory. | ENOENT | " + (scratch / "mlruns/missing"));
    // Here the name exists but is a regular file, so the wording is the same as above and only the
    // errno, ENOTDIR instead of ENOENT, tells the two apart.
    EXPECT_EQ(failure_of([&] { kivrel::create_run("r", "run", "file", scratch / "mlruns"); }),
              "Failed to create run: \"run\". Check if \"" + (scratch / "mlruns/file") +
                  "\" exists and is a directory. | ENOTDIR | " + (scratch / "mlruns/file"));
}

TEST(FileErrors, AreStillRuntimeErrors) {
    ScratchDir scratch;
    kivrel::LocalLogger logger(scratch / "mlruns", "errors", "run", "test");
    // Callers that catch std::runtime_error must go on catching these failures.
    EXPECT_THROW(logger.log_metric("missing/m", 1.0, 0), std::runtime_error);
}

}  // namespace
