// kivrel_cpp as built for any CPython but 3.12: a module that refuses to
// import, with the error the 3.12 module gives another interpreter (pybind11's
// version check, word for word). The fixed module is CPython 3.12's alone;
// this keeps that promise under every dlopen flag, where the 3.12 build
// itself, loaded by another interpreter, can fail earlier on a symbol that
// interpreter lacks ("undefined symbol"), which says nothing of why.
#include <Python.h>

extern "C" __attribute__((visibility("default"))) PyObject* PyInit_kivrel_cpp() {
    PyErr_Format(PyExc_ImportError,
                 "Python version mismatch: module was compiled for Python %s, "
                 "but the interpreter version is incompatible: %s.",
                 "3.12", Py_GetVersion());
    return nullptr;
}
