// The kivrel package's native module, kivrel._native: the library's Run as
// Python training code wants it. Conversions only, plus what Python alone
// has: any value of a param or tag stored as str(value), as MLflow does;
// mappings of metrics, params and tags; the run as a context manager whose
// exit tells how the block ended.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>
#include <unistd.h>

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "errors_to_python.hpp"
#include "fluent_bindings.hpp"
#include "kivrel/experiments.hpp"
#include "kivrel/job.hpp"
#include "kivrel/process.hpp"
#include "kivrel/run.hpp"
#include "liveness_bindings.hpp"
#include "log_metric_method.hpp"
#include "run_conversions.hpp"

namespace py = pybind11;
using kivrel::Run;
using kivrel::RunStatus;
using namespace kivrel::python;

namespace {

// The check shared by Run.end and end_open_runs. An unknown name gives an empty optional, and a
// known status such as RUNNING fails status_ended; both raise the same ValueError, which quotes
// the name by repr. The caller must hold the GIL, since the message is built from Python objects.
RunStatus ending_status(const std::string& name) {
    const std::optional<RunStatus> status = kivrel::status_named(name);
    if (status && kivrel::status_ended(*status)) return *status;
    throw py::value_error("A run ends FINISHED, FAILED or KILLED, not " + py::repr(py::str(name)).cast<std::string>());
}

}  // namespace

// Runs once per import. An exception on the way, such as a failed method registration, makes the
// import itself fail.
PYBIND11_MODULE(_native, m) {
    // Local to this module: it translates what this module's own functions throw and leaves other
    // pybind11 modules in the process to their own translators.
    py::register_local_exception_translator(kivrel::python::translate_errors);

    // Kept in a variable because add_log_metric_method needs the finished type object. With no
    // holder named, pybind11 owns each Run through a unique_ptr, which is what the constructor
    // below returns.
    py::class_<Run> run_class(m, "Run");
    // log_metric is set on the type here as a CPython method descriptor, so it does not appear in
    // the chain of .def calls below. Its errors still go through called_from_python, since
    // pybind11's dispatcher isn't there to catch them.
    add_log_metric_method(run_class);
    // logging_dir, experiment_name, run_name and source may be passed in place; everything from
    // run_id on is by name only, so options can be added or reordered there without breaking
    // callers.
    run_class
        .def(py::init([](const std::string& logging_dir, const std::string& experiment_name,
                         const std::string& run_name, const std::string& source, const std::string& run_id,
                         const std::string& parent_run_id, std::optional<int> rank, std::optional<int> local_rank,
                         std::optional<int> attempt, bool rank_series, bool system_metrics,
                         double system_metrics_interval, const std::string& system_metrics_node,
                         std::optional<std::int64_t> resume_step,
                         const std::map<std::string, std::int64_t>& resume_steps) {
                 kivrel::RunOptions options;
                 options.run_name = run_name;
                 options.source = source;
                 options.run_id = run_id;
                 options.parent_run_id = parent_run_id;
                 options.keep_series_open = true;  // one write() a value, also where open and close are round trips
                 // rank, local_rank and attempt stay optional all the way: None reaches the
                 // library as "not given", which differs from an explicit rank 0.
                 options.rank = rank;
                 options.local_rank = local_rank;
                 options.attempt = attempt;
                 options.rank_series = rank_series;
                 options.system_metrics = system_metrics;
                 options.system_metrics_interval = system_metrics_interval;
                 options.system_metrics_node = system_metrics_node;
                 // None means no step to resume from, while 0 is a step like any other, so the two
                 // must not be merged. resume_steps carries steps by key and is empty by default.
                 options.resume_step = resume_step;
                 options.resume_steps = resume_steps;
                 // If Run's constructor throws, no Python object results and the exception goes to
                 // the translator registered above.
                 return std::make_unique<Run>(logging_dir, experiment_name, options);
             }),
             py::arg("logging_dir"), py::arg("experiment_name"), py::arg("run_name") = "", py::arg("source") = "",
             py::kw_only(), py::arg("run_id") = "", py::arg("parent_run_id") = "", py::arg("rank") = py::none(),
             py::arg("local_rank") = py::none(), py::arg("attempt") = py::none(), py::arg("rank_series") = false,
             py::arg("system_metrics") = false, py::arg("system_metrics_interval") = 10.0,
             py::arg("system_metrics_node") = "", py::arg("resume_step") = py::none(),
             py::arg("resume_steps") = std::map<std::string, std::int64_t>{})
        .def_property_readonly("rank", &Run::rank)
        .def_property_readonly("is_writer", &Run::is_writer)
        .def_property_readonly("writes", &Run::is_writer)  // its first name, still taken
        .def_property_readonly("attempt", &Run::attempt)
        .def_property_readonly("run_id", &Run::run_id)
        .def_property_readonly("experiment_id", &Run::experiment_id)
        .def_property_readonly("experiment_name", &Run::experiment_name)
        .def_property_readonly("run_name", &Run::run_name)
        .def_property_readonly("run_dir", [](const Run& run) { return path_text(run.run_dir()); })
        .def_property_readonly("logging_dir", [](const Run& run) { return path_text(run.logging_dir()); })
        .def_property_readonly("user", &Run::user)
        .def_property_readonly("status", [](const Run& run) { return kivrel::status_name(run.status()); })
        .def_property_readonly("start_time", &Run::start_time)
        .def_property_readonly("end_time", &Run::end_time)
        .def(
            "log_metrics",
            [](Run& run, const py::object& metrics, std::int64_t step) {
                // items_of converts the mapping before log_metrics is entered, with metric_value
                // applied to the values. A value that can't be converted therefore raises before
                // the run is given any of the batch.
                run.log_metrics(items_of(metrics, "metric", metric_value), step);
            },
            py::arg("metrics"), py::arg("step") = 0)
        .def(
            "_log_metrics_at",
            [](Run& run, const py::object& metrics, std::int64_t step, std::int64_t timestamp) {
                // The same conversion as log_metrics, but the caller supplies the timestamp.
                // Neither step nor timestamp has a default here.
                run.log_metrics_at(items_of(metrics, "metric", metric_value), step, timestamp);
            },
            py::arg("metrics"), py::arg("step"), py::arg("timestamp"))
        .def(
            "log_param",
            [](Run& run, const py::handle& key, const py::object& value) {
                // The key is checked and turned into a C++ string first, because the warning below
                // needs it again after the call.
                const std::string name = key_of(key, "param");
                // log_param's result tells whether the value was cut to max_param_value. The
                // warning comes after the call, so the param has already been handed to the run by
                // then.
                if (run.log_param(name, text_of(value))) warn_cut("param", name, kivrel::max_param_value);
            },
            py::arg("key"), py::arg("value"))
        .def(
            "log_params",
            [](Run& run, const py::object& params) {
                // The batch form gives back the keys whose values were cut, so there is one
                // warning for each of those keys and none for the rest. The loop starts only after
                // the whole batch has been passed on.
                for (const std::string& key : run.log_params(items_of(params, "param", value_text))) {
                    warn_cut("param", key, kivrel::max_param_value);
                }
            },
            py::arg("params"))
        .def(
            "set_tag",
            [](Run& run, const py::handle& key, const py::object& value) {
                const std::string name = key_of(key, "tag");
                // Works as log_param does, but against max_tag_value, a limit of its own; the
                // constant in the warning has to match the kind of value.
                if (run.set_tag(name, text_of(value))) warn_cut("tag", name, kivrel::max_tag_value);
            },
            py::arg("key"), py::arg("value"))
        .def(
            "set_tags",
            [](Run& run, const py::object& tags) {
                // value_text makes a string of each value, as text_of does for a single tag, so
                // set_tags({"epoch": 3}) and set_tag("epoch", 3) both pass on "3".
                for (const std::string& key : run.set_tags(items_of(tags, "tag", value_text))) {
                    warn_cut("tag", key, kivrel::max_tag_value);
                }
            },
            py::arg("tags"))
        .def(
            "log_artifact",
            [](Run& run, const py::handle& local_path, const py::object& artifact_path, bool reference) {
                const std::string source = fs_path(local_path);
                // None, the default, becomes an empty string, as the library takes a plain string
                // here. Both arguments have to be converted before the GIL is released, since they
                // are Python objects.
                const std::string into = artifact_path.is_none() ? "" : text_of(artifact_path);
                const py::gil_scoped_release unlocked;  // a checkpoint of gigabytes: other threads go on
                // If this throws, unwinding destroys unlocked first, so the GIL is held again when
                // the exception is translated for Python.
                run.log_artifact(source, into, reference ? kivrel::ArtifactMode::reference : kivrel::ArtifactMode::copy);
            },
            py::arg("local_path"), py::arg("artifact_path") = py::none(), py::kw_only(), py::arg("reference") = false)
        .def(
            "log_artifacts",
            [](Run& run, const py::handle& local_dir, const py::object& artifact_path, bool reference) {
                const std::string source = fs_path(local_dir);
                const std::string into = artifact_path.is_none() ? "" : text_of(artifact_path);
                // Released only after both paths have become C++ strings, for the same reason as
                // in log_artifact; nothing below this line may touch a Python object.
                const py::gil_scoped_release unlocked;
                run.log_artifacts(source, into, reference ? kivrel::ArtifactMode::reference : kivrel::ArtifactMode::copy);
            },
            py::arg("local_dir"), py::arg("artifact_path") = py::none(), py::kw_only(), py::arg("reference") = false)
        .def(
            "log_text",
            [](Run& run, const py::handle& text, const std::string& artifact_file) {
                // str as UTF-8; bytes (a figure, a pickle) as they are.
                const std::string content = PyBytes_Check(text.ptr()) || PyByteArray_Check(text.ptr())
                                                ? text.cast<std::string>()
                                                : py::cast<std::string>(py::str(text));
                // content carries its own length, so binary data with zero bytes in it isn't cut
                // short. An object that is neither bytes nor bytearray has gone through str(), so
                // 3 is written as the text "3".
                run.log_text(content, artifact_file);
            },
            py::arg("text"), py::arg("artifact_file"))
        .def_property_readonly("artifact_dir", [](const Run& run) { return path_text(run.artifact_dir()); })
        .def(
            "end", [](Run& run, const std::string& status) { run.end(ending_status(status)); },
            py::arg("status") = "FINISHED")
        .def("pause", &Run::pause, "A pause in the run's logging that is no stall (validation, a checkpoint), until resume().")
        .def("resume", &Run::resume)
        .def("_rewind", &Run::rewind, py::arg("step"), py::arg("by_prefix") = std::map<std::string, std::int64_t>{},
             py::call_guard<py::gil_scoped_release>())
        .def_property_readonly("keeps_liveness", &Run::keeps_liveness)
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Run& run, const py::object& type, const py::object&, const py::object&) {
                // The block's way out is the run's end: normally FINISHED,
                // Ctrl-C KILLED, any other exception FAILED. The exception
                // itself goes on.
                RunStatus status = RunStatus::finished;
                // type is None when the block ended without an exception. Otherwise the subclass
                // test also covers classes derived from KeyboardInterrupt. SystemExit isn't one of
                // them, so sys.exit(0) inside the block ends the run FAILED.
                if (!type.is_none()) {
                    status = PyObject_IsSubclass(type.ptr(), PyExc_KeyboardInterrupt) == 1 ? RunStatus::killed
                                                                                          : RunStatus::failed;
                }
                // Goes straight to Run::end with a RunStatus, without ending_status, because the
                // three values possible here are all ended ones. Returning false tells Python not
                // to suppress the block's exception.
                run.end(status);
                return false;
            })
        .def("__repr__", [](const Run& run) {
            // The names are quoted by Python's repr, so quotes or line breaks in them are escaped,
            // while the id stands bare: <kivrel.Run 'base' ID of 'demo', RUNNING>.
            return "<kivrel.Run " + py::repr(py::str(run.run_name())).cast<std::string>() + " " + run.run_id() +
                   " of " + py::repr(py::str(run.experiment_name())).cast<std::string>() + ", " +
                   kivrel::status_name(run.status()) + ">";
        });

    m.def("job_run_id", [] { return kivrel::job_run_id(); });
    m.def("ranks", [] {
        // Asked for anew on each call and not stored in the module. Callers unpack the tuple by
        // position: rank, local_rank, world_size.
        const kivrel::Ranks ranks = kivrel::ranks_from_environment();
        return py::make_tuple(ranks.rank, ranks.local_rank, ranks.world_size);
    });
    m.def(
        "end_open_runs",
        [](const std::string& status) {
            // Has to come before the release below: for a bad name ending_status builds its
            // message from Python objects. It also means that a bad name raises before any run is
            // ended.
            const RunStatus ending = ending_status(status);
            const py::gil_scoped_release unlocked;
            kivrel::end_open_runs(ending);
        },
        py::arg("status"));
    m.def("sigterm_handler_installed", &kivrel::sigterm_handler_installed);
    // The id of the experiment of that name (made when missing), as a run
    // that opens there finds it: what a framework logger names before its
    // run is open.
    m.def("experiment_id_of", &kivrel::experiment_id, py::arg("logging_dir"), py::arg("experiment_name"));
    // Both helpers add to this same module. _set_active_run, bound by bind_fluent, casts its
    // argument to Run&, which relies on the Run class registered above.
    kivrel::python::bind_run_life(m);
    kivrel::python::bind_fluent(m);
}
