// Run: a run that tells its status and times as they change.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <stdexcept>

#include <sys/wait.h>
#include <unistd.h>

#include "kivrel/kivrel.hpp"
#include "logger/run_context.hpp"
#include "scratch_dir.hpp"

namespace fs = std::filesystem;

namespace {

// meta.yaml's "key: value" lines.
std::map<std::string, std::string> meta_of(const kivrel::Run& run) {
    // Splits at the first ": ", so a value that contains another one stays whole. Each line must
    // contain that separator.
    std::map<std::string, std::string> fields;
    std::istringstream lines(read_file(run.run_dir() + "/meta.yaml"));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

// The same by folder, for runs whose object is already destroyed or lived in another process.
std::map<std::string, std::string> meta_of_dir(const std::string& run_dir) {
    std::map<std::string, std::string> fields;
    std::istringstream lines(read_file(run_dir + "/meta.yaml"));
    for (std::string line; std::getline(lines, line);) {
        const std::size_t colon = line.find(": ");
        fields[line.substr(0, colon)] = line.substr(colon + 2);
    }
    return fields;
}

TEST(Run, OpensRunningAndEndsWithItsStatusAndTime) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "demo", "first", "train.cpp");
    auto meta = meta_of(run);
    // The file holds the status as a number: 1 is running, 3 finished and 4 failed, as the tests
    // here show.
    EXPECT_EQ(meta["status"], "1");
    EXPECT_EQ(meta["end_time"], "null");
    EXPECT_EQ(meta["start_time"], std::to_string(run.start_time()));
    EXPECT_EQ(meta["user_id"], run.user());
    EXPECT_EQ(meta["run_name"], "first");
    EXPECT_EQ(run.status(), kivrel::RunStatus::running);

    run.end(kivrel::RunStatus::failed);
    meta = meta_of(run);
    EXPECT_EQ(meta["status"], "4");
    ASSERT_TRUE(run.end_time());
    EXPECT_EQ(meta["end_time"], std::to_string(*run.end_time()));
    EXPECT_GE(*run.end_time(), run.start_time());

    // A run ends once. A second end with another status neither throws nor changes the file.
    run.end(kivrel::RunStatus::finished);  // the first end stands
    EXPECT_EQ(meta_of(run)["status"], "4");
    // The argument is checked even though the run has already ended: running is not a status to
    // end with.
    EXPECT_THROW(run.end(kivrel::RunStatus::running), std::invalid_argument);
}

TEST(Run, LetGoEndsFinishedOrFailedWhileAnExceptionUnwinds) {
    ScratchDir scratch;
    std::string finished, failed;
    {
        kivrel::Run run(scratch / "mlruns", "demo", "kept");
        // The folder is copied out because the run is gone when its meta.yaml is read.
        finished = run.run_dir();
    }
    try {
        kivrel::Run run(scratch / "mlruns", "demo", "crashed");
        failed = run.run_dir();
        // The run is destroyed during unwinding, before the handler is entered, so its status is
        // already written when the checks below read it.
        throw std::runtime_error("training diverged");
    } catch (const std::runtime_error&) {
    }
    EXPECT_EQ(meta_of_dir(finished)["status"], "3");
    EXPECT_EQ(meta_of_dir(failed)["status"], "4");
}

TEST(Run, StatusNamesAreMlflows) {
    EXPECT_STREQ(kivrel::status_name(kivrel::RunStatus::running), "RUNNING");
    EXPECT_STREQ(kivrel::status_name(kivrel::RunStatus::finished), "FINISHED");
    EXPECT_STREQ(kivrel::status_name(kivrel::RunStatus::failed), "FAILED");
    EXPECT_STREQ(kivrel::status_name(kivrel::RunStatus::killed), "KILLED");
}

TEST(Run, NestedKeysMakeTheirFoldersAndKeysThatLeaveAreRefused) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "demo");
    run.log_metric("train/loss", 0.5, 7);
    run.log_metrics({{"val/acc", 0.25}, {"val/deep/er", 1.0}}, 8);
    run.log_param("optimizer/lr", "0.1");
    run.set_tag("team/owner", "ml");
    // A metric line is a 13-digit millisecond timestamp, the value with six decimals and the step,
    // so 0.5 at step 7 ends in "0.500000 7".
    EXPECT_TRUE(std::regex_match(read_file(run.run_dir() + "/metrics/train/loss"), std::regex("[0-9]{13} 0.500000 7\n")));
    const std::string acc = read_file(run.run_dir() + "/metrics/val/acc");
    const std::string deep = read_file(run.run_dir() + "/metrics/val/deep/er");
    EXPECT_EQ(acc.substr(0, 13), deep.substr(0, 13));  // one timestamp for the call
    EXPECT_EQ(acc.substr(13), " 0.250000 8\n");
    EXPECT_EQ(read_file(run.run_dir() + "/params/optimizer/lr"), "0.1");
    EXPECT_EQ(read_file(run.run_dir() + "/tags/team/owner"), "ml");

    EXPECT_THROW(run.log_metric("../escape", 1.0), kivrel::InvalidValue);
    // A bad key among good ones: nothing of the call is written.
    EXPECT_THROW(run.log_metrics({{"fine", 1.0}, {"a/../../b", 2.0}}), kivrel::InvalidValue);
    // The good key comes first in the call and still has no file, so the keys must be checked
    // before the first value is written.
    EXPECT_FALSE(fs::exists(run.run_dir() + "/metrics/fine"));
    EXPECT_FALSE(fs::exists(scratch / "mlruns/escape"));
}

TEST(Run, StepsAndTimesAre64Bits) {
    ScratchDir scratch;
    kivrel::Run run(scratch / "mlruns", "demo");
    // The step is far beyond 32 bits and would come out as another number if it were narrowed on
    // the way.
    run.log_metric("m", -1.5, 9'000'000'000'000LL);
    EXPECT_TRUE(std::regex_match(read_file(run.run_dir() + "/metrics/m"), std::regex("[0-9]{13} -1.500000 9000000000000\n")));
}

TEST(Run, SharesItsExperimentWithLocalLogger) {
    ScratchDir scratch;
    const kivrel::LocalLogger logger(scratch / "mlruns", "shared", "old", "s");
    const kivrel::Run run(scratch / "mlruns", "shared", "new", "s");
    // The logger comes first with the same store and experiment name, so the run has to find that
    // experiment rather than make a second one.
    EXPECT_EQ(run.experiment_id(), logger.experiment_id());
}

// A git repository as git lays it out, made by hand.
struct FakeRepository {
    // Owns the folder, so the repository is removed with this object. The root itself does not
    // exist before the first write, and the parent folders of each file are made as needed.
    ScratchDir scratch;
    std::string root() const { return scratch / "repo"; }
    void write(const std::string& relative, const std::string& content) const {
        fs::create_directories(fs::path(root() + "/" + relative).parent_path());
        std::ofstream(root() + "/" + relative) << content;
    }
};

constexpr const char* commit_a = "0123456789abcdef0123456789abcdef01234567";
constexpr const char* commit_b = "89abcdef0123456789abcdef0123456789abcdef";

// The steps build on each other: each one changes the same repository so that the commit has to be
// found in a different place.
TEST(GitCommit, FromALooseRefAPackedRefOrADetachedHead) {
    FakeRepository repo;
    repo.write(".git/HEAD", "ref: refs/heads/main\n");
    repo.write(".git/refs/heads/main", std::string(commit_a) + "\n");
    repo.write("src/deep/train.py", "print()\n");
    EXPECT_EQ(kivrel::git_commit(repo.root() + "/src/deep/train.py"), commit_a);
    // The starting path may be a folder as well as a file; the search goes upwards from either.
    EXPECT_EQ(kivrel::git_commit(repo.root() + "/src/deep"), commit_a);

    // With the loose ref gone, the branch can only be found in packed-refs.
    fs::remove(repo.root() + "/.git/refs/heads/main");
    // A line starting with "^" gives the object that the tag above it points to and is not a ref
    // of its own. It holds the other commit here, so a reader that took it for the branch would
    // return commit_a.
    repo.write(".git/packed-refs", std::string("# pack-refs with: peeled fully-peeled sorted\n") + commit_b +
                                       " refs/heads/main\n^" + commit_a + "\n");
    EXPECT_EQ(kivrel::git_commit(repo.root() + "/src/deep/train.py"), commit_b);

    // HEAD now holds the commit itself. The packed ref still says commit_b, so returning commit_a
    // shows that no ref was looked up.
    repo.write(".git/HEAD", std::string(commit_a) + "\n");
    EXPECT_EQ(kivrel::git_commit(repo.root()), commit_a);
}

TEST(GitCommit, FromALinkedWorkTree) {
    FakeRepository repo;
    // The main work tree's HEAD names a branch that has no commit, so using it by mistake would
    // give no result.
    repo.write("main/.git/HEAD", "ref: refs/heads/main\n");
    repo.write("main/.git/refs/heads/feature", std::string(commit_b) + "\n");
    repo.write("main/.git/worktrees/feature/HEAD", "ref: refs/heads/feature\n");
    // The path is relative to the folder it stands in: two levels up from
    // main/.git/worktrees/feature is main/.git, where the branch's ref is kept.
    repo.write("main/.git/worktrees/feature/commondir", "../..\n");
    // In a linked work tree .git is a file that points to the folder with that tree's own HEAD.
    repo.write("feature/.git", "gitdir: " + repo.root() + "/main/.git/worktrees/feature\n");
    repo.write("feature/train.py", "");
    EXPECT_EQ(kivrel::git_commit(repo.root() + "/feature/train.py"), commit_b);
}

TEST(GitCommit, NoneOutsideAWorkTreeOrBeforeTheFirstCommit) {
    FakeRepository repo;
    repo.write("plain/train.py", "");
    EXPECT_EQ(kivrel::git_commit(repo.root() + "/plain/train.py"), std::nullopt);
    // HEAD names a branch with neither a loose nor a packed ref, as right after git init. That
    // means no commit, not an error.
    repo.write(".git/HEAD", "ref: refs/heads/main\n");  // no commit yet
    EXPECT_EQ(kivrel::git_commit(repo.root() + "/plain/train.py"), std::nullopt);
}

TEST(GitCommit, TheRunTagsItOnlyWhenThereIsOne) {
    FakeRepository repo;
    repo.write(".git/HEAD", std::string(commit_a) + "\n");
    repo.write("train.cpp", "");
    kivrel::Run inside(repo.scratch / "mlruns", "demo", "", repo.root() + "/train.cpp");
    EXPECT_EQ(read_file(inside.run_dir() + "/tags/mlflow.source.git.commit"), commit_a);
    // A second scratch folder, so that no .git lies next to or above the source file.
    ScratchDir elsewhere;
    std::ofstream(elsewhere / "train.cpp") << "";
    kivrel::Run outside(elsewhere / "mlruns", "demo", "", elsewhere / "train.cpp");
    EXPECT_FALSE(fs::exists(outside.run_dir() + "/tags/mlflow.source.git.commit"));
    // The source name is tagged even without a commit; only the commit tag is left out.
    EXPECT_EQ(read_file(outside.run_dir() + "/tags/mlflow.source.name"), elsewhere / "train.cpp");
}

TEST(RunContext, TheUserComesFromTheEnvironmentFirst) {
    const char* saved = std::getenv("LOGNAME");
    // Copied before the variable is changed, because setenv can invalidate the pointer that getenv
    // returned.
    const std::string kept = saved ? saved : "";
    ::setenv("LOGNAME", "alice", 1);
    EXPECT_EQ(kivrel::current_user(), "alice");
    // A variable that was not set is removed again instead of being left empty, so later tests see
    // the environment as it was.
    if (saved) {
        ::setenv("LOGNAME", kept.c_str(), 1);
    } else {
        ::unsetenv("LOGNAME");
    }
    EXPECT_FALSE(kivrel::program_path().empty());
}

}  // namespace

namespace {

// An exception that no one catches, as one leaving a trainer's main: no
// destructor runs, std::terminate is called.
[[noreturn]] void train_and_diverge(const std::string& store, const std::string& run_dir_file) {
    // Exit code 7 tells the parent that this handler was reached. std::_Exit runs no destructors
    // and no exit handlers, so the run has to be ended before it is called.
    std::set_terminate([] { std::_Exit(7); });  // the program's own handler, which must still run
    static kivrel::Run* leaked = new kivrel::Run(store, "demo", "diverged");  // never destroyed
    // The parent learns the folder through this file. The temporary stream is closed at the end of
    // the statement, so the text is on disk before the process is terminated.
    std::ofstream(run_dir_file) << leaked->run_dir();
    std::terminate();  // what an exception that no one catches leads to
    std::_Exit(0);
}

}  // namespace

TEST(Run, AnExceptionLeavingMainEndsOpenRunsFailedAndThenRunsTheProgramsHandler) {
    ScratchDir scratch;
    const std::string store = scratch / "mlruns", run_dir_file = scratch / "run_dir";
    const pid_t pid = ::fork();
    // The child never comes back from this call, so it does not go on to run the parent's checks
    // or the remaining tests.
    if (pid == 0) train_and_diverge(store, run_dir_file);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status));
    EXPECT_EQ(WEXITSTATUS(status), 7);  // the program's terminate handler ran after ours
    const auto meta = meta_of_dir(read_file(run_dir_file));
    EXPECT_EQ(meta.at("status"), "4");
    // The end time is set as well, so the run was properly ended and not just marked as failed.
    EXPECT_NE(meta.at("end_time"), "null");
}

namespace {

// A trainer that leaves by std::exit, its run on main's stack never ended.
[[noreturn]] void train_and_exit(const std::string& store, const std::string& run_dir_file, int code) {
    // std::exit does not unwind the stack, so this run's destructor is not called. The run has to
    // be ended by something that runs at process exit.
    kivrel::Run run(store, "demo", "exited");
    std::ofstream(run_dir_file) << run.run_dir();
    std::exit(code);
}

}  // namespace

TEST(Run, StdExitEndsOpenRunsAsItsStatusSays) {
    // Exit code 0 must give status 3, finished, and exit code 2 must give status 4, failed.
    for (const auto& [code, status] : {std::pair{0, "3"}, std::pair{2, "4"}}) {
        ScratchDir scratch;
        const std::string store = scratch / "mlruns", run_dir_file = scratch / "run_dir";
        const pid_t pid = ::fork();
        if (pid == 0) train_and_exit(store, run_dir_file, code);
        int exit_status = 0;
        ASSERT_EQ(::waitpid(pid, &exit_status, 0), pid);
        ASSERT_TRUE(WIFEXITED(exit_status));
        // Ending the run on the way out must not change the exit code that the program chose.
        EXPECT_EQ(WEXITSTATUS(exit_status), code);
        const std::string run_dir = read_file(run_dir_file);
        EXPECT_EQ(meta_of_dir(run_dir).at("status"), status) << "std::exit(" << code << ")";
        // Ending the run also removes its writer entry, even on this path without a destructor
        // call.
        EXPECT_FALSE(std::filesystem::exists(run_dir + "/.kivrel/writer"));
    }
}
