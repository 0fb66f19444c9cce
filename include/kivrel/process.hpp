// The runs this process has open, and how it ends them when it ends
// without ending them itself: an exception that leaves main
// (std::terminate, where no destructor runs), std::exit (FINISHED for a
// status of 0, FAILED for any other), SIGTERM (scancel, a preemption,
// Kubernetes, torchrun's teardown: KILLED, where the program has no handler
// of its own for it; the process then ends by the signal, as it would
// have). A process killed outright ends nothing: its runs' heartbeats
// stop, which readers tell (liveness.hpp).
#pragma once

#include "kivrel/run_status.hpp"

namespace kivrel {

// Ends, with `status`, every run this process opened and has not ended; a
// failure to record one is passed over. A forked child ends none of its
// parent's. Never throws.
void end_open_runs(RunStatus status) noexcept;

// Whether the library's SIGTERM handler is in place (it is, while a run is
// open, unless the program has a handler of its own).
bool sigterm_handler_installed();

}  // namespace kivrel
