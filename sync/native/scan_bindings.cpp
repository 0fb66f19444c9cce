// kivrel_sync._scan: the run scan that a watch makes of every run of a store
// each round, in C++ on the store's library. In Python it took ~0.15 ms a
// run of ten metric files, most of it building the stamps; here the cost is
// the system calls, made on a few threads with the GIL released.
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <string>
#include <string_view>
#include <vector>

#include "python/errors_to_python.hpp"
#include "store/file_copy.hpp"
#include "store/run_scan.hpp"
#include "store/temporary_name.hpp"

namespace py = pybind11;

namespace {

// Creates Python objects, so the caller must hold the GIL; scan_run_folders calls it after its
// unlocked block has ended.
py::object to_python(const kivrel::RunScan& scan) {
    switch (scan.outcome) {
        case kivrel::RunScan::Outcome::no_meta: return py::none();
        case kivrel::RunScan::Outcome::unlisted: return py::str("unlisted");
        case kivrel::RunScan::Outcome::scanned: break;
    }
    // The stamps are wrapped as bytes because pybind11 turns a bare std::string into a str by
    // decoding it as UTF-8, which throws on bytes that don't decode.
    return py::make_tuple(py::bytes(scan.stamps), scan.writer, scan.newest_mtime_ns);
}

}  // namespace

PYBIND11_MODULE(_scan, module) {
    py::register_local_exception_translator(kivrel::python::translate_errors);
    module.doc() = "What run folders' files are now, from listings and stat() alone.";
    module.def(
        "scan_run_folders",
        [](const std::vector<py::bytes>& folders, unsigned threads) {
            std::vector<std::string> paths(folders.begin(), folders.end());
            std::vector<kivrel::RunScan> scans;
            {
                py::gil_scoped_release unlocked;
                scans = kivrel::scan_run_folders(paths, threads);
            }
            py::list found;
            for (const kivrel::RunScan& scan : scans) found.append(to_python(scan));
            return found;
        },
        py::arg("folders"), py::arg("threads"),
        "For each folder: None without meta.yaml; \"unlisted\" where meta.yaml or a folder can't be read; else "
        "(stamps, writer, newest): the stamps (size, time and inode of meta.yaml and of every file below params/, "
        "tags/, metrics/ and artifacts/, by relative name) as bytes, whether a writer's liveness file is there, and "
        "the latest of the files' modification times (ns; -1 for none).");
    module.def(
        "is_temporary_name",
        [](py::handle name) {
            Py_ssize_t size = 0;
            const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
            if (text == nullptr) {  // a name that isn't UTF-8 (surrogate-escaped): never one of ours, all ASCII
                PyErr_Clear();
                return false;
            }
            return kivrel::is_temporary_name(std::string_view(text, static_cast<std::size_t>(size)));
        },
        py::arg("name"),
        "Whether a file name is one of kivrel_cpp's temporary files (what a writer that died leaves): never a param, "
        "tag, metric or artifact.");
    module.def(
        "copy_file_whole",
        [](const std::string& from, const std::string& to, const std::string& scratch_dir) {
            py::gil_scoped_release unlocked;
            return kivrel::copy_file_whole(from, to, scratch_dir);
        },
        py::arg("from_path"), py::arg("to_path"), py::arg("scratch_dir"),
        "Copies a file by the kernel under a temporary name in scratch_dir, then renames it over to_path: whole or "
        "not at all. The bytes copied.");
}
