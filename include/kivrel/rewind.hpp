// A run resumed from a checkpoint, rewound to the checkpoint's step: a job
// checkpointed at step 20 and killed at step 29 logs steps 21..29 again
// when it is requeued, and without a rewind its series would hold both
// tails. Opening a run again as a new attempt with a resume step S
// (RunOptions::resume_step) takes every sample with a step above S out of
// its live series (every rank's series), before the attempt logs anything.
// A key prefix may have a step of its own (RunOptions::resume_steps). The
// system metrics (system/...) are not rewound: their steps count samples
// of the machine, not the training's steps, and what an earlier attempt
// measured there was so; they go on after their last step.
//
// Nothing is destroyed: the samples taken out are kept in the run, by the
// attempt whose opening took them out, in
// <run>/.kivrel/rewound/<attempt>/metrics/<key> (where no reader takes
// them for metrics), and read back by read_superseded(). Each rewind is
// recorded in <run>/.kivrel/rewinds, for a reader that holds a copy of the
// series (kivrel-sync): the attempt, the step, and for every metric file
// rewound its step, the bytes it kept and whether they are the start of
// what it held (the samples above its step were all after those it kept).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "kivrel/metric_samples.hpp"

namespace kivrel {

struct RewoundFile {
    std::string key;
    std::int64_t step = 0;         // its samples above it were taken out
    std::uint64_t kept_bytes = 0;  // the live file's size right after the rewind
    bool kept_prefix = true;       // what it kept was the start of what it held
};

struct Rewind {
    int attempt = 0;
    std::int64_t step = 0;  // the resume step (RunOptions::resume_step, else the least of resume_steps)
    std::vector<RewoundFile> files;
};

// The run's rewinds, in the order they were made (none without a record).
// A record larger than 16 MiB, or one that is no record, reads as none.
std::vector<Rewind> read_rewinds(const std::string& run_dir);

// The samples each attempt's rewind took out, by attempt and key.
std::map<int, std::map<std::string, std::vector<MetricSample>>> read_superseded(const std::string& run_dir);

}  // namespace kivrel
