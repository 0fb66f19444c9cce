// A run's statuses and who may change them: one table for the whole
// library, which its Python modules read from here (kivrel._native,
// kivrel_sync._native) and their tests hold their own against.
//
//   RUNNING ──end by the attempt's writer──▶ FINISHED | FAILED | KILLED
//   RUNNING ──a rank's failure────────────▶ FAILED
//   RUNNING ──a reader: its writer is gone─▶ KILLED
//   any ──────a new attempt opens it───────▶ RUNNING
//
// The writer of a run is the process of its current attempt that keeps its
// liveness file (rank 0, or the rank that made the run while rank 0 has not
// opened it); an attempt that a requeue has replaced writes nothing of the
// run's life any more, and a forked child never does.
#pragma once

#include <optional>
#include <string_view>

namespace kivrel {

enum class RunStatus { running, scheduled, finished, failed, killed };

struct RunStatusEntry {
    RunStatus status;
    const char* name;  // as MLflow names it
    int code;          // MLflow's number for it in a file store's meta.yaml
    bool ended;
};

inline constexpr RunStatusEntry run_statuses[] = {
    {RunStatus::running, "RUNNING", 1, false},   {RunStatus::scheduled, "SCHEDULED", 2, false},
    {RunStatus::finished, "FINISHED", 3, true},  {RunStatus::failed, "FAILED", 4, true},
    {RunStatus::killed, "KILLED", 5, true},
};

// Who changes a run's status.
enum class RunActor {
    writer,        // the writer of the run's current attempt, as the run ends
    failing_rank,  // another rank of the current attempt, as it fails
    reader,        // whoever finds the writer gone (kivrel-sync, end_dead_runs)
    new_attempt,   // a process that opens the run again (a requeue, a resume)
};

struct RunTransition {
    RunStatus from;
    RunStatus to;
    RunActor by;
};

inline constexpr RunTransition run_transitions[] = {
    {RunStatus::running, RunStatus::finished, RunActor::writer},
    {RunStatus::running, RunStatus::failed, RunActor::writer},
    {RunStatus::running, RunStatus::killed, RunActor::writer},
    {RunStatus::running, RunStatus::failed, RunActor::failing_rank},
    {RunStatus::finished, RunStatus::failed, RunActor::failing_rank},  // rank 0 ended first; the job failed
    {RunStatus::killed, RunStatus::failed, RunActor::failing_rank},    // stopped for another rank's failure
    {RunStatus::running, RunStatus::killed, RunActor::reader},
    {RunStatus::running, RunStatus::running, RunActor::new_attempt},  // left RUNNING by a writer that died
    {RunStatus::finished, RunStatus::running, RunActor::new_attempt},
    {RunStatus::failed, RunStatus::running, RunActor::new_attempt},
    {RunStatus::killed, RunStatus::running, RunActor::new_attempt},
};

constexpr const RunStatusEntry& status_entry(RunStatus status) {
    for (const RunStatusEntry& entry : run_statuses)
        if (entry.status == status) return entry;
    return run_statuses[0];
}

// "RUNNING", "FINISHED", ...
constexpr const char* status_name(RunStatus status) { return status_entry(status).name; }
constexpr int status_code(RunStatus status) { return status_entry(status).code; }
constexpr bool status_ended(RunStatus status) { return status_entry(status).ended; }

constexpr std::optional<RunStatus> status_named(std::string_view name) {
    for (const RunStatusEntry& entry : run_statuses)
        if (name == entry.name) return entry.status;
    return std::nullopt;
}

constexpr std::optional<RunStatus> status_of_code(int code) {
    for (const RunStatusEntry& entry : run_statuses)
        if (code == entry.code) return entry.status;
    return std::nullopt;
}

constexpr bool may_change(RunStatus from, RunStatus to, RunActor by) {
    for (const RunTransition& transition : run_transitions)
        if (transition.from == from && transition.to == to && transition.by == by) return true;
    return false;
}

}  // namespace kivrel
