// What kivrel._native takes from Python and gives back: keys held to
// MLflow's rules where only Python can tell (a character beyond ASCII is a
// letter or digit by Python's, and so MLflow's, \w), numbers as float()
// takes them, any value as str(value), paths as Python names files.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace kivrel::python {

namespace py = pybind11;

// The key's UTF-8 text. A key with characters beyond ASCII is held to
// MLflow's pattern [/\w.\- :] here, where Python's \w is at hand (what sre
// matches: Py_UNICODE_ISALNUM or "_"); the library checks the rest.
inline std::string key_of(const py::handle& key, const char* kind) {
    if (!PyUnicode_Check(key.ptr())) {
        throw py::type_error("keys are str, not " + py::repr(py::type::of(key)).cast<std::string>());
    }
    if (!PyUnicode_IS_ASCII(key.ptr())) {
        const Py_ssize_t length = PyUnicode_GET_LENGTH(key.ptr());
        const int form = PyUnicode_KIND(key.ptr());
        const void* data = PyUnicode_DATA(key.ptr());
        for (Py_ssize_t i = 0; i < length; ++i) {
            const Py_UCS4 c = PyUnicode_READ(form, data, i);
            if (c >= 0x80 && !Py_UNICODE_ISALNUM(c)) {
                throw py::value_error(std::string("Invalid ") + kind + " key " + py::repr(key).cast<std::string>() +
                                      ": MLflow's keys hold only letters, digits, spaces and the characters "
                                      "_ - . : /");
            }
        }
    }
    return key.cast<std::string>();
}

inline std::string text_of(const py::handle& value) { return py::str(value).cast<std::string>(); }

// A step or a timestamp: an int or what has __index__ (numpy's), never a
// bool or a float.
inline std::int64_t whole_number(const py::handle& value, const char* what) {
    if (PyBool_Check(value.ptr()) || !PyIndex_Check(value.ptr())) {
        throw py::type_error(std::string(what) + " must be an int, not " +
                             py::repr(py::type::of(value)).cast<std::string>());
    }
    const long long number = PyLong_AsLongLong(value.ptr());
    if (number == -1 && PyErr_Occurred()) throw py::error_already_set();
    return number;
}

inline double metric_value(const py::handle& key, const py::handle& value) {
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

inline std::string value_text(const py::handle&, const py::handle& value) { return text_of(value); }

// (key, convert(key, value)) for each item of a mapping, every key checked first.
template <class Convert>
std::vector<std::pair<std::string, std::invoke_result_t<Convert, py::handle, py::handle>>> items_of(
    const py::object& mapping, const char* kind, Convert convert) {
    std::vector<std::pair<std::string, std::invoke_result_t<Convert, py::handle, py::handle>>> items;
    for (const py::handle item : mapping.attr("items")()) {
        const py::tuple pair = py::reinterpret_borrow<py::tuple>(item);
        items.emplace_back(key_of(pair[0], kind), convert(pair[0], pair[1]));
    }
    return items;
}

// A path as Python names files: bytes that are not UTF-8 as surrogates.
inline py::object path_text(const std::string& path) {
    PyObject* text = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
    if (text == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(text);
}

// A path given by Python (str, bytes or a path object), as the file system
// takes it: os.fsencode(os.fspath(path)), without a call into the os module
// (kivrel-sync reads a file per path, a million times a sweep).
inline std::string fs_path(const py::handle& path) {
    py::object name = py::reinterpret_steal<py::object>(PyOS_FSPath(path.ptr()));
    if (!name) throw py::error_already_set();
    if (PyUnicode_Check(name.ptr())) {
        name = py::reinterpret_steal<py::object>(PyUnicode_EncodeFSDefault(name.ptr()));
        if (!name) throw py::error_already_set();
    }
    return std::string(py::reinterpret_borrow<py::bytes>(name));
}

// A UserWarning at the caller's line that a value was cut to MLflow's limit.
inline void warn_cut(const char* kind, const std::string& key, std::size_t limit) {
    const std::string message = std::string(kind) + " '" + key + "': its value is cut to " + std::to_string(limit) +
                                " characters, MLflow's limit, as MLflow's client cuts it";
    if (PyErr_WarnEx(PyExc_UserWarning, message.c_str(), 1) != 0) throw py::error_already_set();
}

}  // namespace kivrel::python
