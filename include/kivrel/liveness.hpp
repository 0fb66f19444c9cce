// Whether a run's writer still lives, as a reader of the store judges it: a
// process killed outright (SIGKILL, the out-of-memory killer, a node that
// died) leaves its run RUNNING, and only what its writer kept in the run's
// folder tells it from one still training, or from one that hangs.
//
// While a run is open, its writer (see run_status.hpp) keeps two files in
// <run>/.kivrel/:
//
//   writer     who writes: its host, the host's boot, its pid namespace, pid
//              and the pid's start time (which a reused pid does not share),
//              its attempt and rank, when it opened the run and how often it
//              beats. Its modification time is the heartbeat, set to the
//              writer's clock every heartbeat_seconds by the library's own
//              thread.
//   progress   its modification time is the writer's clock when the run last
//              logged a value (now, while the run is paused for validation, a
//              checkpoint or an evaluation); it holds the longest gap
//              between values logged in this attempt outside those pauses.
//
// A writer is judged by its pid only where the pid means the same process
// to the reader: the same host, boot and pid namespace; there a gone
// process is provably dead. Everywhere else (another host, a container in
// another pid namespace, a host of the same name) it is judged by its
// heartbeat, and silence is measured by the reader's own clock from the
// moment the reader saw the heartbeat change: a heartbeat time in the
// future counts as now, so that no writer's clock, however far off, makes a
// live run dead or a dead one live.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace kivrel {

struct WriterIdentity {
    std::string host;
    std::string boot_id;        // /proc/sys/kernel/random/boot_id
    std::string pid_namespace;  // /proc/self/ns/pid, "pid:[4026531836]"; "" from a writer that did not say
    long pid = 0;
    std::uint64_t process_start = 0;  // clock ticks since boot: /proc/<pid>/stat's 22nd field
    int attempt = 1;
    int rank = 0;
    std::int64_t started_ms = 0;     // when it opened the run
    double heartbeat_seconds = 5;    // how often it beats

    bool operator==(const WriterIdentity& other) const;
};

// This process as a writer (read afresh: a forked child is another one).
WriterIdentity this_process();

// A rank of the writer's attempt, where every rank logs a series of its own
// (rank_series): <run>/.kivrel/ranks/<attempt>.<rank>, whose time is that
// rank's heartbeat, and <attempt>.<rank>.progress, whose time is when it last
// logged (both of the rank's own clock).
struct RankFile {
    int rank = 0;
    std::int64_t heartbeat_ms = 0;
    std::optional<std::int64_t> progress_ms;
};

// What a reader finds of a run's writer.
struct WriterFile {
    WriterIdentity writer;
    // False where the file is empty, cut short or garbage: only its time
    // then says anything, and `problem` says why.
    bool complete = true;
    std::string problem;
    std::int64_t heartbeat_ms = 0;              // the writer file's time
    std::optional<std::int64_t> progress_ms;    // the progress file's time, where there is one
    std::int64_t longest_gap_ms = 0;            // as the progress file holds it
    std::string text;                           // the writer file's bytes, as read (at most 4 KiB)
    std::vector<RankFile> ranks;                // of the writer's attempt, where the ranks log their own series
};

// <run>/.kivrel/writer and progress, read without following a link below
// the first `trusted` bytes of run_dir (by default, the run's own folder);
// none when the run has no writer file (it was never open, or it ended).
std::optional<WriterFile> read_writer(const std::string& run_dir, std::size_t trusted = std::string::npos);

// What a reader tells by pid (its host, boot and pid namespace).
struct ReaderView {
    std::string host;
    std::string boot_id;
    std::string pid_namespace;
};
ReaderView this_reader();

struct LivenessRules {
    double dead_after_seconds = 120;  // of a heartbeat that stopped, as the reader's clock measures it
    // A live writer that logged nothing for this long is stalled; 0: for
    // several times the longest gap of its attempt, and two minutes at least.
    double stall_after_seconds = 0;
};
inline constexpr double stall_at_least_seconds = 120;
inline constexpr int stall_rhythm_times = 5;

// What a reader saw of a writer's heartbeat at a look, kept for its next
// look (a watch keeps it in memory, a one-shot sync in its target).
struct HeartbeatSeen {
    std::int64_t heartbeat_ms = 0;
    std::int64_t since_ms = 0;  // the reader's clock, when it first saw that heartbeat
};

enum class WriterState { alive, stalled, dead };

struct WriterJudgement {
    WriterState state = WriterState::alive;
    bool by_pid = false;                      // judged by its process: a dead one is provably dead
    std::int64_t last_heartbeat_ms = 0;       // the end time a dead run gets
    std::optional<std::int64_t> stalled_since_ms;  // when a stalled run last logged
    std::optional<int> stalled_rank;               // the rank that stopped, where each rank logs its own series
    HeartbeatSeen seen;                       // to keep for the next look
    // Silent by the file's time but never seen silent by the reader for a
    // beat and more: it is dead only if a look `look_again_after_ms` later
    // still sees the same heartbeat (a live writer whose clock lags beats).
    bool look_again = false;
    std::int64_t look_again_after_ms = 0;
    std::string why;  // in words, for a reader's message
};

// The judgement of a writer now (`reader_now_ms`, the reader's clock), given
// what the reader saw at its last look, if it looked before.
WriterJudgement judge_writer(const WriterFile& file, const ReaderView& reader, const LivenessRules& rules,
                             const std::optional<HeartbeatSeen>& before, std::int64_t reader_now_ms);

// Ends the RUNNING run at run_dir whose writer file `judged` was judged
// dead: meta.yaml KILLED with `end_time_ms`, the writer's files removed,
// only while the writer file is still the one judged, with the same
// heartbeat (a writer that beat since lives; a new attempt that opened the
// run meanwhile keeps it). Whether it ended it.
bool end_dead_run(const std::string& run_dir, const WriterFile& judged, std::int64_t end_time_ms,
                  std::size_t trusted = std::string::npos);

// Every RUNNING run of the store whose writer is provably dead (judged by
// its pid: this host, boot and pid namespace), ended as end_dead_run ends
// it; the run folders it ended. A run whose writer can only be judged by its
// heartbeat is left as it is in the store: a writer cut off for a while (a
// file server that stopped answering) would come back to a run it no
// longer writes. kivrel-sync shows such a run KILLED in its target, and
// RUNNING again if the heartbeat comes back. No link below logging_dir is
// followed.
std::vector<std::string> end_dead_runs(const std::string& logging_dir, const LivenessRules& rules = {});

// A RUNNING run of a store, as a reader judges its writer now.
struct RunningRun {
    std::string run_dir;
    std::string run_id;
    std::string run_name;
    WriterJudgement judgement;
};

// Every RUNNING run of the store that has a writer file, judged alive,
// stalled or dead, changing nothing. A writer that only a second look can
// tell dead (silent by its file's time, never seen silent by this reader)
// is looked at again once the first look's judgements say when: the call
// then waits that long (at most a heartbeat and a few seconds). No link
// below logging_dir is followed.
std::vector<RunningRun> running_runs(const std::string& logging_dir, const LivenessRules& rules = {});

}  // namespace kivrel
