// The kivrel_cpp module: conversions, plus two guards that only the Python
// boundary needs (an object whose __init__ never ran, and errors that carry
// their cause); every behaviour of the store lives in the library.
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
#include "errors_to_python.hpp"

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

}  // namespace

PYBIND11_MODULE(kivrel_cpp, m) {
    py::register_local_exception_translator(kivrel::python::translate_errors);

    py::class_<LocalLogger>(m, "LocalLogger")
        .def(py::init<const std::string&, const std::string&, const std::string&, const std::string&>(),
             py::arg("logging_dir"), py::arg("experiment_name"), py::arg("run_name"), py::arg("source"))
        .def("log_param", guarded(&LocalLogger::log_param), py::arg("key"), py::arg("value"))
        .def("log_metric", guarded(&LocalLogger::log_metric), py::arg("key"), py::arg("value"),
             py::arg("step"))
        .def("add_tag", guarded(&LocalLogger::add_tag), py::arg("key"), py::arg("value"));

    m.def("get_experiments", &kivrel::get_experiments);
}
