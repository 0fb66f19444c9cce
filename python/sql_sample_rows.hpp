// The rows of a run's samples as MLflow's SQL store keeps them, and the
// latest value per key, made in one pass in C and kept in C: a sweep's first
// sync turns a million samples into rows, the same loop in Python held the
// GIL for about 2 us a sample, which the database's one committer waited
// on, and a row as a Python tuple took some 170 bytes against 32 here while
// it waited for its commit.
#pragma once

#include <pybind11/pybind11.h>

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <string>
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

// Text as UTF-8, as the database drivers send it; raises what Python's
// encoder raises (a name with undecodable bytes of a file name).
inline std::string utf8_of(PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (utf8 == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a key and a run id are text");
        throw pybind11::error_already_set();
    }
    return std::string(utf8, static_cast<std::size_t>(size));
}

}  // namespace detail

// One run's sample rows: (key, value, timestamp, step, is_nan, run_id), the
// value as stored (NaN as 0 with is_nan set, the infinities as the largest
// doubles), each key and the run id kept once.
struct SampleRows {
    struct Row {
        std::int64_t timestamp, step;
        double value;
        std::uint32_t key;  // into keys
        bool is_nan;
    };
    std::string run_id;
    std::vector<std::string> keys;
    std::vector<Row> rows;
    std::vector<std::uint32_t> latest;  // of each key, its latest row (into rows)

    pybind11::tuple row(std::size_t at) const {
        namespace py = pybind11;
        const Row& r = rows.at(at);
        const std::string& key = keys[r.key];
        return py::make_tuple(py::str(key.data(), key.size()), r.value, r.timestamp, r.step, r.is_nan,
                              py::str(run_id.data(), run_id.size()));
    }
};

// For samples [(key, value, timestamp, step), ...] of the run `run_id`:
// (their SampleRows, {key: (step, timestamp, value, is_nan)} of the latest
// of each key by (step, timestamp, value) of the stored values, the first of
// equals kept).
inline pybind11::tuple sql_sample_rows(const pybind11::list& samples, const pybind11::str& run_id) {
    namespace py = pybind11;
    const Py_ssize_t count = PyList_GET_SIZE(samples.ptr());
    SampleRows made;
    made.run_id = detail::utf8_of(run_id.ptr());
    made.rows.reserve(static_cast<std::size_t>(count));
    py::dict place;  // key -> index into `latest` and made.keys
    std::vector<detail::Latest> latest;
    std::vector<PyObject*> keys;  // borrowed from the samples, which outlive this call
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* sample = PyList_GET_ITEM(samples.ptr(), i);
        if (!PyTuple_Check(sample) || PyTuple_GET_SIZE(sample) != 4)
            throw py::type_error("a sample is a tuple (key, value, timestamp, step)");
        PyObject* key = PyTuple_GET_ITEM(sample, 0);
        const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(sample, 1));
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        const std::int64_t timestamp = detail::int64_of(PyTuple_GET_ITEM(sample, 2));
        const std::int64_t step = detail::int64_of(PyTuple_GET_ITEM(sample, 3));
        const bool is_nan = std::isnan(value);
        const double kept = is_nan ? 0.0 : std::isinf(value) ? std::copysign(DBL_MAX, value) : value;
        const detail::Latest here{step, timestamp, kept, is_nan};
        std::uint32_t index;
        PyObject* known = PyDict_GetItemWithError(place.ptr(), key);
        if (known == nullptr) {
            if (PyErr_Occurred()) throw py::error_already_set();
            index = static_cast<std::uint32_t>(latest.size());
            made.keys.push_back(detail::utf8_of(key));
            place[py::reinterpret_borrow<py::object>(key)] = py::int_(index);
            latest.push_back(here);
            made.latest.push_back(static_cast<std::uint32_t>(i));
            keys.push_back(key);
        } else {
            index = static_cast<std::uint32_t>(PyLong_AsSize_t(known));
            if (detail::later(here, latest[index])) {
                latest[index] = here;
                made.latest[index] = static_cast<std::uint32_t>(i);
            }
        }
        made.rows.push_back(SampleRows::Row{timestamp, step, kept, index, is_nan});
    }
    py::dict newest;
    for (std::size_t k = 0; k < latest.size(); ++k) {
        const detail::Latest& best = latest[k];
        newest[py::reinterpret_borrow<py::object>(keys[k])] =
            py::make_tuple(best.step, best.timestamp, best.value, best.is_nan);
    }
    return py::make_tuple(py::cast(std::move(made)), newest);
}

}  // namespace kivrel::python
