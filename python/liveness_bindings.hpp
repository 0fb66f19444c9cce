// The library's run life as both Python modules that need it have it
// (kivrel._native and kivrel_sync._native): the table of statuses and
// transitions, a run's writer as a reader finds it, the judgement of a
// writer, and the ending of a dead run. Conversions only: every rule is the
// C++ library's (include/kivrel/liveness.hpp, run_status.hpp). The classes
// are local to each module, which registers them apart.
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "kivrel/liveness.hpp"
#include "kivrel/rewind.hpp"
#include "kivrel/run_status.hpp"
#include "run_conversions.hpp"

namespace kivrel::python {

namespace py = pybind11;

// The words Python sees as WriterJudgement.state, so a caller that compares strings depends on
// their spelling. The switch has no default, which lets a compiler that warns about unhandled
// enumerators point at a state added later.
inline const char* state_name(WriterState state) {
    switch (state) {
        case WriterState::alive: return "alive";
        case WriterState::stalled: return "stalled";
        case WriterState::dead: return "dead";
    }
    // Reached only by a value outside the three enumerators. The function then still returns a
    // valid string, and such a value never reads as dead.
    return "alive";
}

// The third column of the run_transitions table: who may make the change from one status to
// another. As in state_name, the line after the switch serves only a value that is no enumerator.
inline const char* actor_name(RunActor actor) {
    switch (actor) {
        case RunActor::writer: return "writer";
        case RunActor::failing_rank: return "failing_rank";
        case RunActor::reader: return "reader";
        case RunActor::new_attempt: return "new_attempt";
    }
    return "writer";
}

// Adds the run life to the module being initialised. The two classes come before the functions
// that take or return them, so that the signatures pybind11 writes into the docstrings name Python
// types and not C++ ones.
inline void bind_run_life(py::module_& m) {
    // module_local keeps this registration to the module that makes it. Without it, a second
    // extension module registering the same C++ type in one interpreter would fail on import with
    // pybind11's "already registered" error.
    py::class_<WriterFile>(m, "WriterFile", py::module_local(),
                           "A run's writer as a reader finds it in <run>/.kivrel/ (read_writer).")
        .def(py::init([](const std::string& host, const std::string& boot_id, const std::string& pid_namespace,
                         long pid, std::uint64_t process_start, int attempt, int rank, double heartbeat_seconds,
                         std::int64_t heartbeat_ms, std::optional<std::int64_t> progress_ms,
                         std::int64_t longest_gap_ms, bool complete) {
                 // A WriterFile can be built in Python from plain values, without a folder on
                 // disk, and handed to judge_writer. There is no argument for problem, which keeps
                 // the default that WriterFile gives it.
                 WriterFile file;
                 // Filled by position, so this list has to follow the order of WriterIdentity's
                 // members: attempt and rank are both int, and swapping them would still compile.
                 // The literal 0 fills a member the constructor takes no argument for.
                 file.writer = WriterIdentity{host, boot_id, pid_namespace, pid, process_start, attempt, rank, 0,
                                              heartbeat_seconds};
                 file.heartbeat_ms = heartbeat_ms;
                 // None arrives as an empty optional and stays one, so "no progress known" is
                 // distinct from a progress time of 0.
                 file.progress_ms = progress_ms;
                 file.longest_gap_ms = longest_gap_ms;
                 file.complete = complete;
                 return file;
             }),
             py::kw_only(), py::arg("host"), py::arg("boot_id") = "", py::arg("pid_namespace") = "",
             py::arg("pid") = 1, py::arg("process_start") = 0, py::arg("attempt") = 1, py::arg("rank") = 0,
             py::arg("heartbeat_seconds") = 5.0, py::arg("heartbeat_ms") = 0, py::arg("progress_ms") = py::none(),
             py::arg("longest_gap_ms") = 0, py::arg("complete") = true)
        .def_property_readonly("host", [](const WriterFile& f) { return f.writer.host; })
        .def_property_readonly("boot_id", [](const WriterFile& f) { return f.writer.boot_id; })
        .def_property_readonly("pid_namespace", [](const WriterFile& f) { return f.writer.pid_namespace; })
        .def_property_readonly("pid", [](const WriterFile& f) { return f.writer.pid; })
        .def_property_readonly("process_start", [](const WriterFile& f) { return f.writer.process_start; })
        .def_property_readonly("attempt", [](const WriterFile& f) { return f.writer.attempt; })
        .def_property_readonly("rank", [](const WriterFile& f) { return f.writer.rank; })
        .def_property_readonly("started_ms", [](const WriterFile& f) { return f.writer.started_ms; })
        .def_property_readonly("heartbeat_seconds", [](const WriterFile& f) { return f.writer.heartbeat_seconds; })
        .def_readonly("heartbeat_ms", &WriterFile::heartbeat_ms)
        .def_readonly("progress_ms", &WriterFile::progress_ms)
        .def_readonly("longest_gap_ms", &WriterFile::longest_gap_ms)
        .def_readonly("complete", &WriterFile::complete)
        .def_readonly("problem", &WriterFile::problem);

    // No constructor is bound, so calling the class from Python raises TypeError; judge_writer and
    // running_runs hand its objects out.
    py::class_<WriterJudgement>(m, "WriterJudgement", py::module_local(), "What judge_writer found.")
        .def_property_readonly("state", [](const WriterJudgement& j) { return state_name(j.state); })
        .def_readonly("by_pid", &WriterJudgement::by_pid)
        .def_readonly("last_heartbeat_ms", &WriterJudgement::last_heartbeat_ms)
        .def_readonly("stalled_since_ms", &WriterJudgement::stalled_since_ms)
        .def_readonly("stalled_rank", &WriterJudgement::stalled_rank)
        .def_property_readonly("seen", [](const WriterJudgement& j) {
            // The same pair, in the same order, that judge_writer takes as its seen argument. A
            // polling caller passes the seen of one judgement to the next call unchanged.
            return std::make_tuple(j.seen.heartbeat_ms, j.seen.since_ms);
        })
        .def_readonly("look_again", &WriterJudgement::look_again)
        .def_readonly("look_again_after_ms", &WriterJudgement::look_again_after_ms)
        .def_readonly("why", &WriterJudgement::why);

    m.def(
        "read_writer",
        [](const py::handle& run_dir, std::size_t trusted) {
            // The path is turned into a C++ string while the GIL is still held, because run_dir is
            // a Python object and may not be touched after the release below.
            const std::string folder = fs_path(run_dir);
            const py::gil_scoped_release unlocked;
            // The result is a C++ value when the lambda returns; the destructor of unlocked takes
            // the GIL back first, and pybind11 converts the value to a Python object after that.
            // The default for trusted, npos, exceeds the length of any path.
            return read_writer(folder, trusted);
        },
        py::arg("run_dir"), py::arg("trusted") = std::string::npos,
        "The run's writer, from <run>/.kivrel/ (no link followed below the first `trusted` bytes of run_dir); "
        "None without one.");
    // Nothing is remembered between calls: the last look comes in as seen and the clock as now_ms.
    // That is why now_ms has no default, and being keyword-only it may still follow arguments that
    // have one.
    m.def(
        "judge_writer",
        [](const WriterFile& file, double dead_after, double stall_after,
           std::optional<std::tuple<std::int64_t, std::int64_t>> seen, std::int64_t now_ms) {
            std::optional<HeartbeatSeen> before;
            // On a first look seen is None and before stays empty. Later, (5000, 7000) becomes a
            // HeartbeatSeen with heartbeat 5000, seen since 7000.
            if (seen) before = HeartbeatSeen{std::get<0>(*seen), std::get<1>(*seen)};
            return judge_writer(file, this_reader(), LivenessRules{dead_after, stall_after}, before, now_ms);
        },
        py::arg("file"), py::kw_only(), py::arg("dead_after"), py::arg("stall_after") = 0.0,
        py::arg("seen") = py::none(), py::arg("now_ms"),
        "The writer judged now (now_ms, this reader's clock), given (heartbeat_ms, since_ms) of the last look.");
    m.def(
        "end_dead_run",
        [](const py::handle& run_dir, const WriterFile& judged, std::int64_t end_time_ms, std::size_t trusted) {
            const std::string folder = fs_path(run_dir);
            // judged refers to the C++ object inside the caller's Python object. The call's
            // arguments keep that object alive while the GIL is released, and the class binds no
            // setter through which another thread could change it.
            const py::gil_scoped_release unlocked;
            return end_dead_run(folder, judged, end_time_ms, trusted);
        },
        py::arg("run_dir"), py::arg("judged"), py::arg("end_time_ms"), py::arg("trusted") = std::string::npos,
        "Ends the RUNNING run KILLED at end_time_ms while its writer file is the one judged; whether it did.");
    // The default of dead_after is read from LivenessRules once, at import, so Python and C++
    // callers share one number. The default of stall_after is written out here as 0.0.
    m.def(
        "end_dead_runs",
        [](const py::handle& logging_dir, double dead_after, double stall_after) {
            const std::string root = fs_path(logging_dir);
            // Declared outside the inner block so that the result outlives the release. The Python
            // list below can only be built once the block has closed and the GIL is held again.
            std::vector<std::string> ended;
            {
                const py::gil_scoped_release unlocked;
                ended = end_dead_runs(root, LivenessRules{dead_after, stall_after});
            }
            py::list found;
            for (const std::string& folder : ended) found.append(path_text(folder));
            return found;
        },
        py::arg("logging_dir"), py::kw_only(), py::arg("dead_after") = LivenessRules{}.dead_after_seconds,
        py::arg("stall_after") = 0.0, "Ends KILLED every RUNNING run of the store whose writer is dead.");
    // Works in the same two steps as end_dead_runs, a scan without the GIL and then the conversion
    // with it, but reports the judgements and returns them to the caller.
    m.def(
        "running_runs",
        [](const py::handle& logging_dir, double dead_after, double stall_after) {
            const std::string root = fs_path(logging_dir);
            std::vector<RunningRun> found;
            {
                const py::gil_scoped_release unlocked;
                found = running_runs(root, LivenessRules{dead_after, stall_after});
            }
            py::list runs;
            for (const RunningRun& run : found) {
                // make_tuple copies the judgement into a Python object of its own, so it stays
                // valid after the vector found is gone.
                runs.append(py::make_tuple(path_text(run.run_dir), run.run_id, py::str(run.run_name), run.judgement));
            }
            return runs;
        },
        py::arg("logging_dir"), py::kw_only(), py::arg("dead_after") = LivenessRules{}.dead_after_seconds,
        py::arg("stall_after") = 0.0,
        "Every RUNNING run of the store with a writer file, judged: (run_dir, run_id, run_name, WriterJudgement).");
    m.def(
        "read_rewinds",
        [](const py::handle& run_dir) {
            const std::string folder = fs_path(run_dir);
            py::list found;
            // The GIL is held throughout this loop, since each pass creates Python objects. The
            // kivrel:: names the library's function, not the binding of the same name.
            for (const Rewind& rewind : kivrel::read_rewinds(folder)) {
                py::list files;
                for (const RewoundFile& file : rewind.files) {
                    // file.step belongs to one key's file and rewind.step, appended below, to the
                    // whole rewind; the two are reported apart.
                    files.append(py::make_tuple(py::str(file.key), file.step, file.kept_bytes, file.kept_prefix));
                }
                found.append(py::make_tuple(rewind.attempt, rewind.step, files));
            }
            return found;
        },
        py::arg("run_dir"),
        "The run's rewinds, in order: (attempt, step, [(key, its step, bytes kept, whether they were the file's start)]).");
    m.def(
        "read_superseded",
        [](const py::handle& run_dir) {
            const std::string folder = fs_path(run_dir);
            py::dict found;
            // Two maps deep: the attempt number becomes an int key, the metric's key a str key,
            // and the samples a list, as in {2: {"loss": [(1000, 0.5, 7)]}}.
            for (const auto& [attempt, keys] : kivrel::read_superseded(folder)) {
                py::dict by_key;
                for (const auto& [key, samples] : keys) {
                    py::list rows;
                    for (const MetricSample& sample : samples) {
                        // Timestamp first here, whereas the metrics of read_run_view are (value,
                        // timestamp, step). Code that handles both has to unpack them differently.
                        rows.append(py::make_tuple(sample.timestamp, sample.value, sample.step));
                    }
                    by_key[py::str(key)] = rows;
                }
                found[py::int_(attempt)] = by_key;
            }
            return found;
        },
        py::arg("run_dir"),
        "The samples each attempt's rewind took out of the live series: {attempt: {key: [(timestamp, value, step)]}}.");
    m.def("run_statuses", [] {
        py::list table;
        // A new list on each call, so a caller that changes it leaves the library's table alone.
        for (const RunStatusEntry& entry : run_statuses) table.append(py::make_tuple(entry.name, entry.code, entry.ended));
        return table;
    });
    m.def("run_transitions", [] {
        py::list table;
        for (const RunTransition& t : run_transitions) {
            // Statuses go out under the names status_name gives, the same spelling as Run.status,
            // so a caller can look a run's status up in this table directly.
            table.append(py::make_tuple(status_name(t.from), status_name(t.to), actor_name(t.by)));
        }
        return table;
    });
}

}  // namespace kivrel::python
