// The kivrel package's native module, kivrel._native: the library's Run as
// Python training code wants it. Conversions only, plus what Python alone
// has: any value of a param or tag stored as str(value), as MLflow does;
// mappings of metrics, params and tags; the run as a context manager whose
// exit tells how the block ended.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "kivrel/run.hpp"
#include "python/errors_to_python.hpp"

namespace py = pybind11;
using kivrel::Run;
using kivrel::RunStatus;

namespace {

RunStatus ending_status(const std::string& name) {
    if (name == "FINISHED") return RunStatus::finished;
    if (name == "FAILED") return RunStatus::failed;
    if (name == "KILLED") return RunStatus::killed;
    throw py::value_error("A run ends FINISHED, FAILED or KILLED, not " + py::repr(py::str(name)).cast<std::string>());
}

std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

std::string key_of(const py::handle& key) {
    if (!py::isinstance<py::str>(key)) {
        throw py::type_error("keys are str, not " + py::repr(py::type::of(key)).cast<std::string>());
    }
    return key.cast<std::string>();
}

double metric_value(const py::handle& key, const py::handle& value) {
    // float() of the value, as Python itself takes it: numbers, numpy
    // scalars, 0-d arrays and tensors (through __float__ or __index__). A
    // text is no metric, even one that spells a number.
    if (PyUnicode_Check(value.ptr()) || PyBytes_Check(value.ptr())) {
        throw py::type_error("metric " + py::repr(key).cast<std::string>() + " must be a number, not " +
                             py::repr(py::type::of(value)).cast<std::string>());
    }
    const double number = PyFloat_AsDouble(value.ptr());
    if (number == -1.0 && PyErr_Occurred()) {
        PyErr_Clear();
        throw py::type_error("metric " + py::repr(key).cast<std::string>() + " must be a number, not " +
                             py::repr(py::type::of(value)).cast<std::string>());
    }
    return number;
}

// (key, str(value)) for each item of a mapping, every key checked first.
template <class Convert>
std::vector<std::pair<std::string, typename std::invoke_result_t<Convert, py::handle, py::handle>>> items_of(
    const py::object& mapping, Convert convert) {
    std::vector<std::pair<std::string, std::invoke_result_t<Convert, py::handle, py::handle>>> items;
    for (const py::handle item : mapping.attr("items")()) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        items.emplace_back(key_of(pair[0]), convert(pair[0], pair[1]));
    }
    return items;
}

std::string value_text(const py::handle&, const py::handle& value) { return text_of(value); }

// A path as Python names files: bytes that are not UTF-8 as surrogates.
py::object path_text(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

}  // namespace

PYBIND11_MODULE(_native, m) {
    py::register_local_exception_translator(kivrel::python::translate_errors);

    py::class_<Run>(m, "Run")
        .def(py::init<const std::string&, const std::string&, const std::string&, const std::string&>(),
             py::arg("logging_dir"), py::arg("experiment_name"), py::arg("run_name") = "", py::arg("source") = "")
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
        .def("log_metric", &Run::log_metric, py::arg("key"), py::arg("value"), py::arg("step") = 0)
        .def(
            "log_metrics",
            [](Run& run, const py::object& metrics, std::int64_t step) {
                run.log_metrics(items_of(metrics, metric_value), step);
            },
            py::arg("metrics"), py::arg("step") = 0)
        .def(
            "log_param", [](Run& run, const std::string& key, const py::object& value) {
                run.log_param(key, text_of(value));
            },
            py::arg("key"), py::arg("value"))
        .def(
            "log_params",
            [](Run& run, const py::object& params) {
                for (const auto& [key, value] : items_of(params, value_text)) run.log_param(key, value);
            },
            py::arg("params"))
        .def(
            "set_tag", [](Run& run, const std::string& key, const py::object& value) {
                run.set_tag(key, text_of(value));
            },
            py::arg("key"), py::arg("value"))
        .def(
            "set_tags",
            [](Run& run, const py::object& tags) {
                for (const auto& [key, value] : items_of(tags, value_text)) run.set_tag(key, value);
            },
            py::arg("tags"))
        .def(
            "end", [](Run& run, const std::string& status) { run.end(ending_status(status)); },
            py::arg("status") = "FINISHED")
        .def("__enter__", [](py::object self) { return self; })
        .def(
            "__exit__",
            [](Run& run, const py::object& type, const py::object&, const py::object&) {
                // The block's way out is the run's end: normally FINISHED,
                // Ctrl-C KILLED, any other exception FAILED. The exception
                // itself goes on.
                RunStatus status = RunStatus::finished;
                if (!type.is_none()) {
                    status = PyObject_IsSubclass(type.ptr(), PyExc_KeyboardInterrupt) == 1 ? RunStatus::killed
                                                                                          : RunStatus::failed;
                }
                run.end(status);
                return false;
            })
        .def("__repr__", [](const Run& run) {
            return "<kivrel.Run " + py::repr(py::str(run.run_name())).cast<std::string>() + " " + run.run_id() +
                   " of " + py::repr(py::str(run.experiment_name())).cast<std::string>() + ", " +
                   kivrel::status_name(run.status()) + ">";
        });
}
