// The ranks of a run's attempt, as its folder tells them: each rank that
// opens the run leaves <run>/.kivrel/ranks/<attempt>.<rank>, naming its
// process, and takes it away when it ends. A mark left by a process of this
// host that is gone is a rank that died without an end (SIGKILL, the
// out-of-memory killer): the job failed there. And the attempt the run is
// at: the latest any rank 0 opened, or its kivrel.attempt tag.
#pragma once

#include <optional>
#include <string>

#include "kivrel/liveness.hpp"

namespace kivrel {

void write_rank_mark(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self);
void remove_rank_mark(const std::string& run_dir, int attempt, int rank, const WriterIdentity& self);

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
