// The run scan a sync compares round after round: which changes to a run's
// files it sees, which it must not, and the folders it can't list.
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "scratch_dir.hpp"
#include "kivrel/run_scan.hpp"

namespace fs = std::filesystem;
using kivrel::RunScan;

namespace {

// The default mode replaces the content and std::ios::app adds to it. The stream is closed on
// return, so a scan that follows sees the full size.
void write(const fs::path& path, const std::string& text, std::ios::openmode mode = std::ios::trunc) {
    fs::create_directories(path.parent_path());
    std::ofstream(path, std::ios::binary | std::ios::out | mode) << text;
}

// A run as the logger leaves it: meta.yaml, a param, a tag, a nested metric.
fs::path make_run(const ScratchDir& scratch) {
    const fs::path run = scratch / "exp/run";
    write(run / "meta.yaml", "run_id: run\nstatus: 1\n");
    write(run / "params/lr", "0.1");
    write(run / "tags/team", "vision");
    write(run / "metrics/train/loss", "1000 0.5 0\n");
    return run;
}

// One edit to a run folder. The name becomes the test's suffix, so it must be unique and hold only
// characters GoogleTest accepts in names.
struct Change {
    const char* name;
    std::function<void(const fs::path&)> apply;
};

class ScanSeesChange : public ::testing::TestWithParam<Change> {};

TEST_P(ScanSeesChange, AsOtherStamps) {
    ScratchDir scratch;
    const fs::path run = make_run(scratch);
    const RunScan before = kivrel::scan_run_folder(run);
    // Both outcomes are asserted first: stamps that differ because one scan failed would otherwise
    // count as a change seen.
    ASSERT_EQ(before.outcome, RunScan::Outcome::scanned);
    GetParam().apply(run);
    const RunScan after = kivrel::scan_run_folder(run);
    ASSERT_EQ(after.outcome, RunScan::Outcome::scanned);
    EXPECT_NE(before.stamps, after.stamps);
}

INSTANTIATE_TEST_SUITE_P(
    Changes, ScanSeesChange,
    ::testing::Values(
        Change{"SampleAppended", [](auto& run) { write(run / "metrics/train/loss", "2000 0.4 1\n", std::ios::app); }},
        Change{"ParamAdded", [](auto& run) { write(run / "params/batch", "32"); }},
        Change{"FileRemoved", [](auto& run) { fs::remove(run / "tags/team"); }},
        // Same size, and the clock may not have moved: only the inode tells.
        Change{"TagReplacedByOneOfItsSize",
               [](auto& run) {
                   // "vision" and "speech" are both 6 bytes. The rename puts the new file in the
                   // old one's place and leaves no "other" behind, so the list of paths is the
                   // same as before.
                   write(run / "other", "speech");
                   fs::rename(run / "other", run / "tags/team");
               }},
        Change{"RunEnded", [](auto& run) { write(run / "meta.yaml", "run_id: run\nstatus: 3\nend_time: 5\n"); }},
        Change{"MetricsFolderMadeLater",
               [](auto& run) {
                   // Removes the old samples too, and the new metric file is empty: a file of no
                   // bytes must still count.
                   fs::remove_all(run / "metrics");
                   write(run / "metrics/acc", "");
               }}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(RunScan, PassesOverTemporaryFilesAndTheFolderItIsIn) {
    ScratchDir scratch;
    const fs::path run = make_run(scratch);
    const RunScan before = kivrel::scan_run_folder(run);
    // One temporary file lies in a subfolder and one beside meta.yaml, so both levels must pass
    // over such names.
    write(run / "metrics/.kivrel-0123456789abcdef0123456789abcdef.tmp", "1000 0.5 0\n");  // an older writer's
    write(run / ".kivrel-fedcba9876543210fedcba9876543210.tmp", "x");
    fs::rename(run, scratch / "exp/moved");  // another host mounts the store at another path
    // Renaming the run folder leaves the files inside it untouched, so equal stamps show that they
    // don't depend on the path the run was scanned under.
    EXPECT_EQ(kivrel::scan_run_folder(scratch / "exp/moved").stamps, before.stamps);
}

TEST(RunScan, TellsAFolderWithoutRunFromOneItCannotList) {
    ScratchDir scratch;
    EXPECT_EQ(kivrel::scan_run_folder(scratch / "missing").outcome, RunScan::Outcome::no_meta);
    fs::create_directories(scratch / "exp/made");  // meta.yaml not written yet
    EXPECT_EQ(kivrel::scan_run_folder(scratch / "exp/made").outcome, RunScan::Outcome::no_meta);

}

// A store may come from anyone: a link in it is stamped as itself, never
// followed (what it points to may lie outside the store, or hold the run
// itself), and a file where a folder belongs is stamped as that file. The
// reader passes both over, naming them; the scan only has to change when
// they do.
TEST(RunScan, StampsLinksAndFilesInAFoldersPlaceWithoutFollowingThem) {
    ScratchDir scratch;
    const fs::path run = make_run(scratch);
    write(scratch / "outside/secret", "not the store's");
    fs::create_directories(run / "artifacts");
    struct Case {
        const char* name;
        std::function<void()> make;
    };
    const std::vector<Case> cases = {
        {"a link back up", [&] { fs::create_directory_symlink("..", run / "params/back"); }},
        {"a link to a folder outside", [&] { fs::create_directory_symlink(scratch / "outside", run / "artifacts/out"); }},
        {"a link to a file outside", [&] { fs::create_symlink(scratch / "outside/secret", run / "params/secret"); }},
        {"a linked metrics folder", [&] {
             fs::remove_all(run / "metrics");
             fs::create_directory_symlink(scratch / "outside", run / "metrics");
         }},
        {"a file where a folder belongs", [&] {
             fs::remove_all(run / "tags");
             write(run / "tags", "a file where a folder belongs");
         }},
    };
    for (const Case& c : cases) {
        const RunScan before = kivrel::scan_run_folder(run);
        c.make();
        const RunScan after = kivrel::scan_run_folder(run);
        EXPECT_EQ(after.outcome, RunScan::Outcome::scanned) << c.name;
        EXPECT_NE(after.stamps, before.stamps) << c.name;
        // Nothing below a link is stamped: the outside folder's file never shows.
        EXPECT_EQ(after.stamps.find("out/secret"), std::string::npos) << c.name;
        EXPECT_EQ(after.stamps.find("metrics/secret"), std::string::npos) << c.name;
    }
}

TEST(RunScan, FollowsNoLinkBelowTheTrustedPartOfItsPath) {
    ScratchDir scratch;
    const fs::path run = make_run(scratch);
    fs::create_directory_symlink(scratch / "exp", scratch / "linked-exp");
    const std::string through_link = scratch / "linked-exp/run";
    // Trusting the whole path (a run folder the caller names itself) reads it.
    EXPECT_EQ(kivrel::scan_run_folder(through_link).outcome, RunScan::Outcome::scanned);
    // Trusting only the store's root, a linked experiment folder is not entered.
    EXPECT_EQ(kivrel::scan_run_folder(through_link, scratch.path().size()).outcome, RunScan::Outcome::unlisted);
    EXPECT_EQ(kivrel::scan_run_folder(run.string(), scratch.path().size()).outcome, RunScan::Outcome::scanned);
}

TEST(RunScan, AFileThatIsGoneOrALinkToNothingIsNoFailure) {
    ScratchDir scratch;
    const fs::path run = make_run(scratch);
    const RunScan before = kivrel::scan_run_folder(run);
    // The target doesn't exist, so there is no file to examine behind the link. The scan must
    // still complete, and the new entry must show in the stamps.
    fs::create_symlink(scratch / "nowhere", run / "params/dangling");
    const RunScan after = kivrel::scan_run_folder(run);
    EXPECT_EQ(after.outcome, RunScan::Outcome::scanned);
    EXPECT_NE(after.stamps, before.stamps);
}

TEST(RunScan, ManyFoldersOnThreadsGiveEachFolderItsOwnScanInOrder) {
    ScratchDir scratch;
    std::vector<std::string> folders;
    for (int i = 0; i < 200; ++i) {
        const fs::path run = scratch / ("exp/run" + std::to_string(i));
        // Every seventh folder, from 0 to 196, gets no meta.yaml: 29 of the 200, so different
        // outcomes are mixed through the list.
        if (i % 7 != 0) write(run / "meta.yaml", "run_id: " + std::to_string(i) + "\n");
        // The metric file of folder i has i bytes, so results put in the wrong place would show up
        // as different stamps.
        write(run / "metrics/loss", std::string(i, 'x'));
        folders.push_back(run);
    }
    const std::vector<RunScan> scans = kivrel::scan_run_folders(folders, 8);
    // An ASSERT, because the loop indexes scans by the positions of folders.
    ASSERT_EQ(scans.size(), folders.size());
    for (std::size_t i = 0; i < folders.size(); ++i) {
        // Scanning the folder by itself gives the reference, so the test needs no knowledge of
        // what a stamp holds.
        const RunScan alone = kivrel::scan_run_folder(folders[i]);
        EXPECT_EQ(scans[i].outcome, alone.outcome) << folders[i];
        EXPECT_EQ(scans[i].stamps, alone.stamps) << folders[i];
    }
}

}  // namespace
