// The runs this process has open, for the ways a process ends without
// ending them itself (process.hpp): each run adds itself when it opens and
// takes itself out when it ends or goes.
#pragma once

#include "kivrel/process.hpp"
#include "kivrel/run.hpp"

namespace kivrel {

// The first add also puts end_open_runs(failed) in front of the program's
// terminate handler (whichever is set then, which runs after it as
// before), and ends the runs still open at exit: FINISHED for a status of
// 0, FAILED for any other.
void add_open_run(Run* run);
void remove_open_run(Run* run);

}  // namespace kivrel
