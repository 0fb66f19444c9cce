// The kivrel_cpp module: conversions, plus two guards that only the Python
// boundary needs; every behaviour of the store lives in the library.
// pybind11's defaults give the surface: keyword names, str/bytes/bytearray
// to byte strings, float and 32-bit int conversion, the version check at
// import and the translation of C++ exceptions.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <string_view>

#include "kivrel/experiments.hpp"
#include "kivrel/local_logger.hpp"

namespace py = pybind11;
using kivrel::LocalLogger;

namespace {

// An object made by LocalLogger.__new__ alone holds no logger, yet pybind11
// hands such an object's methods freshly allocated, never-constructed memory.
// A constructed logger is always registered with its Python object, so the
// lookup tells the two apart before anything reads the memory.
void require_constructed(const LocalLogger& logger) {
    static const py::detail::type_info* const type = py::detail::get_type_info(typeid(LocalLogger));
    if (!py::detail::get_object_handle(&logger, type)) {
        throw py::type_error("LocalLogger.__init__() was not called: this object has no run");
    }
}

template <class... Args>
auto guarded(void (LocalLogger::*method)(Args...)) {
    return [method](LocalLogger& self, Args... args) {
        require_constructed(self);
        (self.*method)(args...);
    };
}

// pybind11 hands a runtime error's message to Python as UTF-8; a message
// that names a path or key which is not UTF-8 would then turn into an
// unrelated UnicodeDecodeError and the message would be lost. Such bytes are
// shown as \xNN instead; everything else is translated as pybind11 does.
void translate_runtime_errors(std::exception_ptr error) {
    try {
        std::rethrow_exception(error);
    } catch (const py::builtin_exception&) {
        throw;  // pybind11's own (TypeError, ...), translated by pybind11
    } catch (const std::range_error&) {
        throw;  // ValueError, as by default
    } catch (const std::overflow_error&) {
        throw;  // OverflowError, as by default
    } catch (const std::runtime_error& e) {
        const std::string_view message = e.what();
        PyObject* text = PyUnicode_DecodeUTF8(message.data(), static_cast<Py_ssize_t>(message.size()), "backslashreplace");
        if (text == nullptr) throw;
        py::set_error(PyExc_RuntimeError, py::reinterpret_steal<py::object>(text));
    }
}

}  // namespace

PYBIND11_MODULE(kivrel_cpp, m) {
    py::register_local_exception_translator(translate_runtime_errors);

    py::class_<LocalLogger>(m, "LocalLogger")
        .def(py::init<const std::string&, const std::string&, const std::string&, const std::string&>(),
             py::arg("logging_dir"), py::arg("experiment_name"), py::arg("run_name"), py::arg("source"))
        .def("log_param", guarded(&LocalLogger::log_param), py::arg("key"), py::arg("value"))
        .def("log_metric", guarded(&LocalLogger::log_metric), py::arg("key"), py::arg("value"),
             py::arg("step"))
        .def("add_tag", guarded(&LocalLogger::add_tag), py::arg("key"), py::arg("value"));

    m.def("get_experiments", &kivrel::get_experiments);
}
