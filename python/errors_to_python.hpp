// How the library's exceptions reach Python, for both of the project's
// modules. A failure of the file system arrives as RuntimeError with the
// library's message, unchanged, raised from an OSError that carries the
// failing call's errno, strerror and path: the traceback then says why
// ("Permission denied", "No space left on device"), and code can test
// err.__cause__.errno. Everything else is translated as pybind11 does.
#pragma once

#include <pybind11/pybind11.h>

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>

#include "kivrel/errors.hpp"

namespace kivrel::python {

namespace py = pybind11;

// A text of the library (a message, a path) as Python str: a path or key
// that is not UTF-8 shows its bytes as \xNN, rather than turning into an
// unrelated UnicodeDecodeError that would lose the message.
inline py::object shown_text(std::string_view text) {
    PyObject* decoded = PyUnicode_DecodeUTF8(text.data(), static_cast<Py_ssize_t>(text.size()), "backslashreplace");
    if (decoded == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(decoded);
}

// OSError(errno, strerror[, filename]): Python picks the subclass
// (PermissionError, FileNotFoundError, ...) from the errno. The file name is
// decoded as Python decodes file names (surrogateescape), so it names the
// very file.
inline py::object os_error(const std::error_code& code, const std::string& path) {
    const bool has_errno = code.category() == std::generic_category() || code.category() == std::system_category();
    py::object number = has_errno ? py::object(py::int_(code.value())) : py::object(py::none());
    py::object reason = shown_text(code.message());
    PyObject* error;
    if (path.empty()) {
        error = PyObject_CallFunctionObjArgs(PyExc_OSError, number.ptr(), reason.ptr(), nullptr);
    } else {
        PyObject* name = PyUnicode_DecodeFSDefaultAndSize(path.data(), static_cast<Py_ssize_t>(path.size()));
        if (name == nullptr) throw py::error_already_set();
        error = PyObject_CallFunctionObjArgs(PyExc_OSError, number.ptr(), reason.ptr(), name, nullptr);
        Py_DECREF(name);
    }
    if (error == nullptr) throw py::error_already_set();
    return py::reinterpret_steal<py::object>(error);
}

// Raises RuntimeError(message) from `cause`.
inline void raise_runtime_error(std::string_view message, py::object cause) {
    py::object error = py::reinterpret_steal<py::object>(
        PyObject_CallOneArg(PyExc_RuntimeError, shown_text(message).ptr()));
    if (!error) throw py::error_already_set();
    if (cause) {
        PyException_SetCause(error.ptr(), cause.inc_ref().ptr());    // steals
        PyException_SetContext(error.ptr(), cause.release().ptr());  // steals
    }
    // Set as it is: PyErr_SetObject would chain the exception being
    // handled, if any, in place of the cause's context.
#if PY_VERSION_HEX >= 0x030C0000
    PyErr_SetRaisedException(error.release().ptr());
#else
    PyObject* type = reinterpret_cast<PyObject*>(Py_TYPE(error.ptr()));
    PyErr_Restore(Py_NewRef(type), error.release().ptr(), nullptr);  // steals both
#endif
}

// Every C++ exception is translated here, in the module that threw it, the
// standard ones as pybind11 would: pybind11's own translator belongs to
// whichever of the project's modules a process loaded first, and where each
// module carries its own C++ runtime (the wheels link it statically), that
// one can't match another module's exception types and says "Caught an
// unknown exception!" instead.
inline void set_error(PyObject* type, const char* what) { PyErr_SetObject(type, shown_text(what).ptr()); }

inline void translate_errors(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::builtin_exception& e) {
        e.set_error();  // pybind11's own (TypeError, ...)
    } catch (const FileError& e) {
        raise_runtime_error(e.what(), os_error(e.code(), e.path()));
    } catch (const std::filesystem::filesystem_error& e) {
        raise_runtime_error(e.what(), os_error(e.code(), e.path1().native()));
    } catch (const std::system_error& e) {
        raise_runtime_error(e.what(), os_error(e.code(), ""));
    } catch (const std::bad_alloc& e) {
        set_error(PyExc_MemoryError, e.what());
    } catch (const std::domain_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::invalid_argument& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::length_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::out_of_range& e) {
        set_error(PyExc_IndexError, e.what());
    } catch (const std::range_error& e) {
        set_error(PyExc_ValueError, e.what());
    } catch (const std::overflow_error& e) {
        set_error(PyExc_OverflowError, e.what());
    } catch (const std::runtime_error& e) {
        raise_runtime_error(e.what(), py::object());
    } catch (const std::exception& e) {
        set_error(PyExc_RuntimeError, e.what());
    }
}

// For a function CPython calls itself (a vectorcall method, not one of
// pybind11's): what `body` returns, or nullptr with the Python error set as
// pybind11 would set it.
template <class Body>
PyObject* called_from_python(Body&& body) noexcept {
    try {
        return body();
    } catch (py::error_already_set& error) {
        error.restore();
    } catch (...) {
        translate_errors(std::current_exception());
    }
    return nullptr;
}

}  // namespace kivrel::python
