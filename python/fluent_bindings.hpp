// What kivrel.mlflow's calls need of the native module: the thread's active
// run, kept here as well as in Python's stack, so that a module-level
// log_metric finds it without a lookup in Python (the call costs what
// Run.log_metric does, and little more), and a store's runs read as MLflow's
// client shows them (include/kivrel/run_view.hpp).
#pragma once

#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <optional>
#include <string>

#include "errors_to_python.hpp"
#include "kivrel/experiments.hpp"
#include "kivrel/run.hpp"
#include "kivrel/run_view.hpp"
#include "run_conversions.hpp"

namespace kivrel::python {

namespace py = pybind11;

// The active run of this thread: a reference kept while it is active (no
// destructor: a thread's end runs none without the GIL, and the reference
// it leaves is one object's).
struct ActiveRun {
    PyObject* object = nullptr;
    Run* run = nullptr;
};
inline thread_local ActiveRun active_run;

// _log_active_metric(key, value, step, timestamp): step and timestamp may be None.
inline PyObject* log_active_metric_call(PyObject*, PyObject* const* args, Py_ssize_t count) {
    return called_from_python([&]() -> PyObject* {
        if (count != 4) throw py::type_error("_log_active_metric() takes 4 arguments (key, value, step, timestamp)");
        Run* run = active_run.run;
        if (run == nullptr || run->status() != RunStatus::running) Py_RETURN_FALSE;
        if (!run->is_writer()) Py_RETURN_TRUE;
        const py::handle key(args[0]), step(args[2]), timestamp(args[3]);
        const std::string name = key_of(key, "metric");
        const double number = metric_value(key, py::handle(args[1]));
        const std::int64_t at = step.is_none() ? 0 : whole_number(step, "step");
        if (timestamp.is_none()) run->log_metric(name, number, at);
        else run->log_metric_at(name, number, at, whole_number(timestamp, "timestamp"));
        Py_RETURN_TRUE;
    });
}

inline py::dict run_view_dict(const RunView& view) {
    py::dict metrics;
    for (const auto& [key, sample] : view.metrics) {
        metrics[py::str(key)] = py::make_tuple(sample.value, sample.timestamp, sample.step);
    }
    py::dict found;
    found["run_dir"] = path_text(view.run_dir);
    found["run_id"] = view.run_id;
    found["run_name"] = py::str(view.run_name);
    found["experiment_id"] = view.experiment_id;
    found["user"] = py::str(view.user);
    found["status"] = status_name(view.status);
    found["start_time"] = view.start_time_ms;
    found["end_time"] = view.end_time_ms;
    found["deleted"] = view.deleted;
    found["params"] = py::cast(view.params);
    found["tags"] = py::cast(view.tags);
    found["metrics"] = metrics;
    return found;
}

inline void bind_fluent(py::module_& m) {
    m.def(
        "_set_active_run",
        [](const py::object& run) {
            Py_XDECREF(active_run.object);
            active_run = {};
            if (run.is_none()) return;
            active_run.run = &run.cast<Run&>();
            active_run.object = run.inc_ref().ptr();
        },
        py::arg("run"), "Makes `run` (or None) this thread's active run for the module-level calls.");
    // A function CPython calls by vectorcall: pybind11's dispatcher would add
    // a thousand instructions to the module-level log_metric it serves.
    static PyMethodDef log_active_metric{
        "_log_active_metric", reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log_active_metric_call)),
        METH_FASTCALL,
        "_log_active_metric(key, value, step, timestamp, /)\n--\n\n"
        "The sample logged into this thread's active run; False where none is active and running (the caller "
        "opens one)."};
    PyObject* function = PyCFunction_NewEx(&log_active_metric, nullptr, m.attr("__name__").ptr());
    if (function == nullptr) throw py::error_already_set();
    m.add_object("_log_active_metric", py::reinterpret_steal<py::object>(function));
    m.def(
        "read_run_view",
        [](const py::handle& run_dir, std::size_t trusted) -> py::object {
            const std::string folder = fs_path(run_dir);
            std::optional<RunView> view;
            {
                const py::gil_scoped_release unlocked;
                view = read_run_view(folder, trusted);
            }
            return view ? py::object(run_view_dict(*view)) : py::object(py::none());
        },
        py::arg("run_dir"), py::arg("trusted"),
        "The run at run_dir as MLflow's client shows it (a dict), no link followed below its first `trusted` "
        "bytes; None without a meta.yaml MLflow reads.");
    m.def(
        "store_runs",
        [](const py::handle& logging_dir, std::optional<std::string> experiment_id) {
            const std::string root = fs_path(logging_dir);
            std::vector<StoreRun> runs;
            {
                const py::gil_scoped_release unlocked;
                runs = store_runs(root, experiment_id);
            }
            py::list found;
            for (const StoreRun& run : runs) found.append(py::make_tuple(run.experiment_id, path_text(run.run_dir)));
            return found;
        },
        py::arg("logging_dir"), py::arg("experiment_id") = py::none(),
        "Every run folder of the store: (experiment id, run folder), no link followed.");
    m.def(
        "list_experiments",
        [](const py::handle& logging_dir) {
            const std::string root = fs_path(logging_dir);
            py::dict found;
            for (const auto& [id, name] : get_experiments(root)) found[py::str(id)] = py::str(name);
            return found;
        },
        py::arg("logging_dir"), "The store's experiments: {id: name}.");
    m.def(
        "find_run_dir",
        [](const py::handle& logging_dir, const std::string& run_id) -> py::object {
            const std::string root = fs_path(logging_dir);
            std::optional<std::string> found;
            {
                const py::gil_scoped_release unlocked;
                found = find_run_dir(root, run_id);
            }
            return found ? py::object(path_text(*found)) : py::object(py::none());
        },
        py::arg("logging_dir"), py::arg("run_id"), "The folder of the run with that id, or None.");
}

}  // namespace kivrel::python
