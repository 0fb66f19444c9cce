// One background thread per process, for what a run needs done while the
// program trains, off the logging path and without Python's lock: the
// heartbeat of the runs this process writes (their liveness files,
// liveness.hpp), their progress, their system metrics, and the end of every
// open run when SIGTERM comes (scancel, a preemption, Kubernetes,
// torchrun's teardown). It never touches a Run: what it needs of one is in
// its RunWatch (the writer's files, the run's activity, the sink of its
// system metrics), which it owns, so that a run going away while the
// thread works costs it nothing.
//
// SIGTERM: when the first run is watched and the program has no handler of
// its own for it (its action is the default one), a handler goes in that
// only wakes this thread, which ends every open run KILLED, puts the
// default action back and raises SIGTERM again: the process then ends as it
// would have without the library (by the signal: exit status 143 to a
// shell), and its runs tell why. A program's own handler is never
// replaced; it can call end_open_runs(killed) itself.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "logger/life/activity.hpp"
#include "logger/life/liveness.hpp"
#include "logger/life/rank_marks.hpp"

namespace kivrel {

// Where a run's system metrics go: lines appended to <run>/metrics/<prefix><name>.
struct SystemMetricsSink {
    std::string run_dir;
    std::string prefix;         // "system/" or "system/<node>/"
    double seconds = 0;         // 0: none sampled
    std::int64_t next_step = 0;

    void write(const std::vector<std::pair<std::string, double>>& metrics, std::int64_t now_ms);
};

struct RunWatch {
    std::unique_ptr<WriterFiles> writer;  // none: this process beats no heartbeat for the run
    std::unique_ptr<RankFiles> rank;      // the rank's mark in a job's run
    std::shared_ptr<RunActivity> activity;
    double heartbeat_seconds = 5;
    SystemMetricsSink system;
};

// `key` names the watch (the run's address); it is never dereferenced.
void watch_run(const void* key, RunWatch watch);
void unwatch_run(const void* key);

}  // namespace kivrel
