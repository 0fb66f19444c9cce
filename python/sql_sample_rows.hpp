// The rows of a run's samples as MLflow's SQL store keeps them, and the
// latest value per key, made in one pass in C: a sweep's first sync turns a
// million samples into rows, and the same loop in Python held the GIL for
// about 2 us a sample, which the database's one committer waited on.
#pragma once

#include <pybind11/pybind11.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <vector>

namespace kivrel::python {

namespace detail {

struct Latest {
    std::int64_t step, timestamp;
    double value;
    bool is_nan;
};

// (step, timestamp, value) of `a` after `b`: the order MLflow keeps the latest by.
inline bool later(const Latest& a, const Latest& b) {
    if (a.step != b.step) return a.step > b.step;
    if (a.timestamp != b.timestamp) return a.timestamp > b.timestamp;
    return a.value > b.value;
}

inline std::int64_t int64_of(PyObject* number) {
    const long long value = PyLong_AsLongLong(number);
    if (value == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    return value;
}

}  // namespace detail

// For samples [(key, value, timestamp, step), ...] of the run `run_id`:
// ([(key, value, timestamp, step, is_nan, run_id), ...] with NaN as 0 and
// is_nan set and the infinities as the largest doubles, and {key: (step,
// timestamp, value, is_nan)} of the latest of each key by (step, timestamp,
// value) of the stored values, the first of equals kept).
inline pybind11::tuple sql_sample_rows(const pybind11::list& samples, const pybind11::str& run_id) {
    namespace py = pybind11;
    const Py_ssize_t count = PyList_GET_SIZE(samples.ptr());
    py::list rows(count);
    py::dict place;  // key -> index into `latest`
    std::vector<detail::Latest> latest;
    std::vector<PyObject*> keys;  // borrowed from the samples, which outlive this call
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* sample = PyList_GET_ITEM(samples.ptr(), i);
        if (!PyTuple_Check(sample) || PyTuple_GET_SIZE(sample) != 4)
            throw py::type_error("a sample is a tuple (key, value, timestamp, step)");
        PyObject* key = PyTuple_GET_ITEM(sample, 0);
        PyObject* given = PyTuple_GET_ITEM(sample, 1);
        const double value = PyFloat_AsDouble(given);
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const std::int64_t timestamp = detail::int64_of(PyTuple_GET_ITEM(sample, 2));
        const std::int64_t step = detail::int64_of(PyTuple_GET_ITEM(sample, 3));
        const bool is_nan = std::isnan(value);
        const double kept = is_nan ? 0.0 : std::isinf(value) ? std::copysign(DBL_MAX, value) : value;
        py::object stored = kept == value && PyFloat_CheckExact(given) ? py::reinterpret_borrow<py::object>(given)
                                                                       : py::reinterpret_steal<py::object>(
                                                                             PyFloat_FromDouble(kept));
        rows[i] = py::make_tuple(py::reinterpret_borrow<py::object>(key), stored,
                                 py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(sample, 2)),
                                 py::reinterpret_borrow<py::object>(PyTuple_GET_ITEM(sample, 3)), py::bool_(is_nan),
                                 run_id);
        const detail::Latest here{step, timestamp, kept, is_nan};
        PyObject* known = PyDict_GetItemWithError(place.ptr(), key);
        if (known == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            place[py::reinterpret_borrow<py::object>(key)] = py::int_(latest.size());
            latest.push_back(here);
            keys.push_back(key);
        } else {
            detail::Latest& held = latest[PyLong_AsSize_t(known)];
            if (detail::later(here, held)) held = here;
        }
    }
    py::dict newest;
    for (std::size_t k = 0; k < latest.size(); ++k) {
        const detail::Latest& best = latest[k];
        newest[py::reinterpret_borrow<py::object>(keys[k])] =
            py::make_tuple(best.step, best.timestamp, best.value, best.is_nan);
    }
    return py::make_tuple(rows, newest);
}

}  // namespace kivrel::python
