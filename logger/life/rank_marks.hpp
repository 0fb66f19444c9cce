// The ranks of a run's attempt, as its folder tells them: each rank that
// opens the run leaves <run>/.kivrel/ranks/<attempt>.<rank>, naming its
// process, and takes it away when it ends. A mark left by a process of this
// host that is gone is a rank that died without an end (SIGKILL, the
// out-of-memory killer): the job failed there. And the attempt the run is
// at: the latest any rank 0 opened, or its kivrel.attempt tag.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "kivrel/file_descriptor.hpp"
#include "kivrel/liveness.hpp"

namespace kivrel {

// A rank's mark, held by a descriptor of its own: its time is the rank's
// heartbeat; where the rank logs a series of its own, a progress file
// beside it holds, in its time, when the rank last logged.
class RankFiles {
public:
    // Throws FileError.
    RankFiles(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self, bool progress,
              std::int64_t now_ms);
    void beat(std::int64_t now_ms);
    void progress(std::int64_t logged_ms);

private:
    FileDescriptor mark_;
    FileDescriptor progress_;
    std::int64_t progress_ms_ = -1;
};

// Takes the rank's mark (and its progress file) away, where it is still `self`'s.
void remove_rank_mark(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self);

// The ranks of `attempt` that keep a progress file.
std::vector<RankFile> read_rank_files(const std::string& run_dir, int attempt);

// The lowest rank of `attempt` but `rank` whose mark names a process of this
// host (this boot and pid namespace) that is gone.
std::optional<int> rank_gone_without_end(const std::string& run_dir, int attempt, int rank, const ReaderView& here);

// Whether `writer`'s process is gone, where the reader can tell by its pid;
// none where it can't.
std::optional<bool> process_gone(const WriterIdentity& writer, const ReaderView& here);

int current_attempt(const std::string& run_dir);

// <run>/.kivrel/opened: the attempt whose rank 0 last opened the run (kept
// when the run ends, unlike the liveness files).
std::string opened_mark(const std::string& run_dir);
int attempt_opened(const std::string& run_dir);

}  // namespace kivrel
