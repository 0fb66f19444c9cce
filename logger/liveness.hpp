// What tells a run whose writer is gone from one still training: the
// process that writes the run (its host, the host's boot, its pid and the
// pid's start time, which a reused pid does not share) in
// <run>/.kivrel/writer, whose modification time is the writer's heartbeat,
// renewed every few seconds while the run is open. MLflow and the store's
// readers pass over the folder; kivrel-sync and kivrel.end_dead_runs read it.
//
//   host: node17
//   boot_id: 6b0d...            (/proc/sys/kernel/random/boot_id)
//   pid: 4242
//   process_start: 891234       (clock ticks since boot: /proc/<pid>/stat's 22nd field)
//   started: 1797000000000      (ms, when the writer opened the run)
//   attempt: 2
#pragma once

#include <cstdint>
#include <string>

namespace kivrel {

struct ProcessIdentity {
    std::string host;
    std::string boot_id;
    long pid = 0;
    std::uint64_t process_start = 0;
};

// This process, read afresh (a forked child is another process).
ProcessIdentity this_process();

std::string liveness_path(const std::string& run_dir);

// Replaces the run's liveness file with this writer's (a temporary file and
// a rename: a reader sees the old writer or the new one). Throws FileError.
void write_liveness(const std::string& run_dir, const ProcessIdentity& writer, std::int64_t started_ms, int attempt);

// Renews the heartbeat: the file's times set to now. False when the file
// is gone (the run was removed) or can't be touched.
bool beat(const std::string& path);

}  // namespace kivrel
