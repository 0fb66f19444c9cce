// Sample rows as the data of PostgreSQL's binary COPY, made in C: psycopg's
// write_row() takes the GIL for each of a sweep's million rows, and the
// committers waited their turn for it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>

namespace kivrel::python {

namespace detail {

inline void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

inline void put_text(std::string& out, PyObject* text) {
    Py_ssize_t size = 0;
    const char* utf8 = PyUnicode_Check(text) ? PyUnicode_AsUTF8AndSize(text, &size) : nullptr;
    if (utf8 == nullptr) {
        if (!PyErr_Occurred()) PyErr_SetString(PyExc_TypeError, "a key and a run id are text");
        throw pybind11::error_already_set();
    }
    put_big_endian(out, static_cast<std::uint32_t>(size), 4);
    out.append(utf8, static_cast<std::size_t>(size));
}

inline void put_int8(std::string& out, PyObject* number) {
    const long long value = PyLong_AsLongLong(number);
    if (value == -1 && PyErr_Occurred()) throw pybind11::error_already_set();
    put_big_endian(out, 8, 4);
    put_big_endian(out, static_cast<std::uint64_t>(value), 8);
}

}  // namespace detail

// rows [(key, value, timestamp, step, is_nan, run_id)] as a whole COPY ...
// FROM STDIN (FORMAT BINARY) stream of columns text, float8, int8, int8,
// bool, text: its header, a tuple a row, its trailer.
inline pybind11::bytes postgres_copy_rows(const pybind11::list& rows) {
    namespace py = pybind11;
    std::string out("PGCOPY\n\377\r\n\0", 11);
    detail::put_big_endian(out, 0, 4);  // flags
    detail::put_big_endian(out, 0, 4);  // no header extension
    const Py_ssize_t count = PyList_GET_SIZE(rows.ptr());
    out.reserve(out.size() + static_cast<std::size_t>(count) * 96);
    for (Py_ssize_t i = 0; i < count; ++i) {
        PyObject* row = PyList_GET_ITEM(rows.ptr(), i);
        if (!PyTuple_Check(row) || PyTuple_GET_SIZE(row) != 6)
            throw py::type_error("a sample row is (key, value, timestamp, step, is_nan, run_id)");
        detail::put_big_endian(out, 6, 2);
        detail::put_text(out, PyTuple_GET_ITEM(row, 0));
        const double value = PyFloat_AsDouble(PyTuple_GET_ITEM(row, 1));
        if (value == -1.0 && PyErr_Occurred()) throw py::error_already_set();
        std::uint64_t bits;
        std::memcpy(&bits, &value, sizeof bits);
        detail::put_big_endian(out, 8, 4);
        detail::put_big_endian(out, bits, 8);
        detail::put_int8(out, PyTuple_GET_ITEM(row, 2));
        detail::put_int8(out, PyTuple_GET_ITEM(row, 3));
        detail::put_big_endian(out, 1, 4);
        out.push_back(PyObject_IsTrue(PyTuple_GET_ITEM(row, 4)) ? 1 : 0);
        detail::put_text(out, PyTuple_GET_ITEM(row, 5));
    }
    detail::put_big_endian(out, 0xffff, 2);  // the trailer: -1 fields
    return py::bytes(out);
}

}  // namespace kivrel::python
