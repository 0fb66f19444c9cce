// One background thread per process, for what a run needs done while the
// program trains, off the logging path and without Python's lock: the
// heartbeat of the runs this process writes (their liveness file's time,
// renewed every few seconds), their system metrics, and the end of every
// open run when SIGTERM comes (scancel, a preemption, Kubernetes,
// torchrun's teardown).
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
#include <string>

#include "kivrel/run.hpp"

namespace kivrel {

struct RunWatch {
    std::string liveness;              // the liveness file to beat, "" for none
    double heartbeat_seconds = 5;
    double system_seconds = 0;         // 0: no system metrics
    std::string system_prefix;         // "system/" or "system/<node>/"
    std::int64_t system_step = 0;      // the step of the next sample
};

void watch_run(Run* run, RunWatch watch);
void unwatch_run(Run* run);

// Whether the library's SIGTERM handler is in place (for the tests).
bool sigterm_handler_installed();

}  // namespace kivrel
