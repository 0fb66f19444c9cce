// Run.log_metric(key, value, step=0) as a method that CPython calls by
// vectorcall, its arguments in place and the keywords' names in a tuple.
// pybind11's dispatcher takes keyword arguments as a dict: a step passed by
// name, as most training loops pass it, cost some 3,000 instructions more
// than one passed in place, a third of the call (bench/fluent_bench.py).
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <exception>
#include <string>

#include "errors_to_python.hpp"
#include "kivrel/run.hpp"
#include "run_conversions.hpp"

namespace kivrel::python {

namespace log_metric_method {

namespace py = pybind11;

constexpr const char* parameter_names[] = {"key", "value", "step"};

inline PyObject* call(PyObject* self, PyObject* const* args, Py_ssize_t positional, PyObject* keywords) {
    return called_from_python([&]() -> PyObject* {
        PyObject* given[3] = {nullptr, nullptr, nullptr};
        if (positional > 3) {
            throw py::type_error("log_metric() takes at most 3 arguments (key, value, step), " +
                                 std::to_string(positional) + " were given");
        }
        for (Py_ssize_t i = 0; i < positional; ++i) given[i] = args[i];
        const Py_ssize_t named = keywords == nullptr ? 0 : PyTuple_GET_SIZE(keywords);
        for (Py_ssize_t i = 0; i < named; ++i) {
            const char* name = PyUnicode_AsUTF8(PyTuple_GET_ITEM(keywords, i));
            if (name == nullptr) throw py::error_already_set();
            int at = -1;
            for (int p = 0; p < 3; ++p)
                if (std::strcmp(name, parameter_names[p]) == 0) at = p;
            if (at < 0) throw py::type_error(std::string("log_metric() got an unexpected keyword argument '") + name + "'");
            if (given[at] != nullptr) {
                throw py::type_error(std::string("log_metric() got multiple values for argument '") + name + "'");
            }
            given[at] = args[positional + i];
        }
        if (given[0] == nullptr || given[1] == nullptr) {
            throw py::type_error(std::string("log_metric() missing its required argument '") +
                                 (given[0] == nullptr ? "key" : "value") + "'");
        }
        Run& run = py::handle(self).cast<Run&>();
        const py::handle key(given[0]);
        const double value = metric_value(key, py::handle(given[1]));
        const std::int64_t step = given[2] == nullptr ? 0 : whole_number(py::handle(given[2]), "step");
        if (run.is_writer()) run.log_metric(key_of(key, "metric"), value, step);
        Py_RETURN_NONE;
    });
}

}  // namespace log_metric_method

// Puts the method on the bound class `cls` in place of a pybind11 one.
inline void add_log_metric_method(const pybind11::handle& cls) {
    static PyMethodDef method{
        "log_metric",
        reinterpret_cast<PyCFunction>(reinterpret_cast<void (*)()>(&log_metric_method::call)),
        METH_FASTCALL | METH_KEYWORDS,
        "log_metric($self, key, value, step=0)\n--\n\n"
        "The sample (value at step, stamped now) appended to the key's file; nothing on a rank that doesn't "
        "write."};
    PyObject* descriptor = PyDescr_NewMethod(reinterpret_cast<PyTypeObject*>(cls.ptr()), &method);
    if (descriptor == nullptr) throw pybind11::error_already_set();
    pybind11::setattr(cls, "log_metric", pybind11::reinterpret_steal<pybind11::object>(descriptor));
}

}  // namespace kivrel::python
