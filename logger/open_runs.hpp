// The runs this process has open, for the ways a process ends without
// ending them itself: an exception that leaves main (std::terminate, where
// no destructor runs), a SIGTERM. Each run adds itself when it opens and
// takes itself out when it ends or goes.
#pragma once

#include "kivrel/run.hpp"

namespace kivrel {

// Each add also puts end_open_runs(failed) in front of the program's
// terminate handler (whichever is set then), which runs after it as before.
void add_open_run(Run* run);
void remove_open_run(Run* run);

// Ends, with `status`, every run this process opened and has not ended; a
// failure to record one is passed over. A forked child ends none of its
// parent's. Never throws; may be called again from within (a terminate
// handler that runs while a run is being added, ended or destroyed).
void end_open_runs(RunStatus status) noexcept;

}  // namespace kivrel
