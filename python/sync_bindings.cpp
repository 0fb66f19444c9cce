// kivrel_sync._native, kivrel-sync's native module (its Python package lives
// in sync/; its bindings here, beside the other modules', on the library's
// public headers): the run scan that a watch makes of every run of a store
// each round, and the reading of metric files, in C++ on the store's
// library. In Python most of the scan's time went to building the stamps,
// and reading a sample took the GIL back after each of a file's four system
// calls; here the cost is the system calls, made with the GIL released
// (docs/benchmark.md, "Settings chosen by measurement").
#include <pybind11/pybind11.h>
#include <pybind11/stl.h>

#include <fcntl.h>
#include <malloc.h>

#include <cstdint>
#include <optional>
#include <system_error>

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors_to_python.hpp"
#include "kivrel/errors.hpp"
#include "kivrel/file_copy.hpp"
#include "kivrel/metric_samples.hpp"
#include "kivrel/open_beneath.hpp"
#include "kivrel/run_contents.hpp"
#include "kivrel/run_scan.hpp"
#include "kivrel/temporary_name.hpp"
#include "liveness_bindings.hpp"
#include "run_conversions.hpp"
#include "postgres_copy_rows.hpp"
#include "sql_sample_rows.hpp"
#include "sqlite_sample_insert.hpp"

namespace py = pybind11;

namespace {

// Gives the three outcomes as three Python types, so the caller can tell them apart without a
// code: None, the str "unlisted", or a tuple. The to_python overloads are chosen by argument type,
// and each must be declared before the code that calls it.
py::object to_python(const kivrel::RunScan& scan) {
    switch (scan.outcome) {
        case kivrel::RunScan::Outcome::no_meta: return py::none();
        case kivrel::RunScan::Outcome::unlisted: return py::str("unlisted");
        case kivrel::RunScan::Outcome::scanned: break;
    }
    // The stamps go out as py::bytes because pybind11 would decode a plain std::string as UTF-8,
    // and the file names within them need not be UTF-8.
    return py::make_tuple(py::bytes(scan.stamps), scan.writer, scan.newest_mtime_ns);
}

// Raises the OSError that os.open() would raise for `error` on `path`: the
// caller reports its strerror.
[[noreturn]] void raise_os_error(int error, const std::string& path) {
    // The error number is taken as an errno value, hence generic_category. Must run with the GIL
    // held, since it builds a Python object.
    py::object raised = kivrel::python::os_error(std::error_code(error, std::generic_category()), path);
    // Raised under the object's own type, so whatever exception class os_error chose is the one
    // Python code can catch.
    PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(raised.ptr())), raised.ptr());
    // Takes over the error just set and carries it through the C++ frames until pybind11 restores
    // it for the Python caller.
    throw py::error_already_set();
}

// Reads on C++ data alone with the GIL released, then builds the Python result in one go with it
// held. A caller goes on from where it stopped by passing the returned end as the next `offset`.
py::tuple read_metric_samples(const py::handle& path, const py::object& key, std::uint64_t offset,
                              std::uint64_t size, std::optional<std::int64_t> latest_ms, std::size_t limit,
                              std::size_t chunk_size, std::size_t trusted) {
    // Converted before the GIL is released, because fs_path calls the Python API. The std::string
    // is a copy, so the read doesn't depend on the Python object.
    const std::string file = kivrel::python::fs_path(path);
    kivrel::MetricRead read;
    {
        py::gil_scoped_release unlocked;
        // The order here differs from the Python signature: `trusted` comes second. The integer
        // arguments convert to one another silently, so a swapped pair would still compile.
        read = kivrel::read_metric_samples(file, trusted, offset, size, latest_ms, limit, chunk_size);
    }
    // Both failures are only recorded during the read and raised here, after the block has taken
    // the GIL back. A file of the wrong kind is tested first, so it gives ValueError whatever
    // read.error holds.
    if (read.not_regular) throw py::value_error("is not a regular file; passed over");
    if (read.error != 0) raise_os_error(read.error, file);
    // The list is made at its full length with empty slots, and the loop below fills every one
    // before the list reaches Python.
    py::list samples(read.samples.size());
    for (std::size_t i = 0; i < read.samples.size(); ++i) {
        const kivrel::MetricSample& sample = read.samples[i];
        // Each tuple refers to the one `key` object passed in, so a million samples of a metric
        // share a single key string.
        samples[i] = py::make_tuple(key, sample.value, sample.timestamp, sample.step);
    }
    // An end equal to the offset means no line was consumed. From offset 100, an end of 100 gives
    // None, while an end of 140 gives the bytes of the last line read.
    py::object last_line = read.end == offset ? py::object(py::none()) : py::object(py::bytes(read.last_line));
    // Tests whether an offset is present, not its value: an unterminated line at byte 0 gives 0,
    // which the caller must not take for None.
    py::object unterminated = read.unterminated ? py::object(py::int_(*read.unterminated)) : py::object(py::none());
    py::object first_line = read.first_line.empty() ? py::object(py::none()) : py::object(py::bytes(read.first_line));
    return py::make_tuple(samples, read.end, last_line, py::cast(read.malformed), unterminated, first_line);
}

// A name of the store as os.fsdecode() makes it (undecodable bytes as
// surrogates), which the caller tells apart.
py::str file_name(const std::string& name) {
    // The decoder returns a new reference, which reinterpret_steal takes over; borrowing it would
    // leak one string per name.
    return py::reinterpret_steal<py::str>(
        PyUnicode_DecodeFSDefaultAndSize(name.data(), static_cast<Py_ssize_t>(name.size())));
}

// Problems are handed over as data, not raised, so one unreadable file doesn't cost the caller the
// rest of the section. `why` goes out as its bare number, which makes the enumerators' values part
// of the interface with Python: renumbering them changes what the caller sees.
py::list to_python(const std::vector<kivrel::RunProblem>& problems) {
    py::list found;
    for (const kivrel::RunProblem& problem : problems)
        found.append(py::make_tuple(file_name(problem.relative), static_cast<int>(problem.why), problem.error));
    return found;
}

// The key is decoded as a file name, but the value stays bytes: content that isn't valid UTF-8
// gets through, and decoding it is left to the caller.
py::tuple to_python(const kivrel::RunSection<kivrel::ValueFile>& section) {
    py::list files;
    for (const kivrel::ValueFile& file : section.files)
        files.append(py::make_tuple(file_name(file.key), py::bytes(file.value)));
    return py::make_tuple(files, to_python(section.problems));
}

// Serves the sections that list files without their content; the overload above serves those that
// carry values.
py::tuple to_python(const kivrel::RunSection<kivrel::ListedFile>& section) {
    py::list files;
    for (const kivrel::ListedFile& file : section.files)
        files.append(py::make_tuple(file_name(file.name), static_cast<unsigned>(file.mode), file.size, file.mtime_ns));
    return py::make_tuple(files, to_python(section.problems));
}

py::object to_python(const kivrel::RunContents& run) {
    // Decided before any other field is looked at: without meta.yaml the caller gets None and no
    // partial tuple.
    if (run.no_meta) return py::none();
    py::list others;
    for (const kivrel::OtherFolder& other : run.others) {
        py::list files;
        for (const std::string& file : other.files) files.append(file_name(file));
        others.append(py::make_tuple(file_name(other.name), files));
    }
    // An error on meta.yaml is returned as the first item instead of raised, so params, tags and
    // the rest still reach the caller. The order of this tuple is what Python unpacks, and the
    // docstring of read_run_contents spells it out.
    return py::make_tuple(run.meta_error, run.meta_not_regular, py::bytes(run.meta), to_python(run.params),
                          to_python(run.tags), to_python(run.metrics), to_python(run.artifacts), others);
}

py::object read_run_contents(const py::handle& path, std::size_t trusted, std::size_t meta_limit) {
    const std::string folder = kivrel::python::fs_path(path);
    kivrel::RunContents run;
    {
        py::gil_scoped_release unlocked;
        run = kivrel::read_run_contents(folder, trusted, meta_limit);
    }
    return to_python(run);
}

// Every path is converted before any folder is read, so a path of the wrong type raises without
// any reading done. `folders` and `runs` are plain C++ data, which lets the worker threads run
// without the GIL.
py::list read_runs_contents(const py::list& paths, std::size_t trusted, std::size_t meta_limit, unsigned threads) {
    std::vector<std::string> folders;
    folders.reserve(paths.size());
    for (const py::handle& path : paths) folders.push_back(kivrel::python::fs_path(path));
    std::vector<kivrel::RunContents> runs;
    {
        py::gil_scoped_release unlocked;
        runs = kivrel::read_runs_contents(folders, trusted, meta_limit, threads);
    }
    py::list found;
    // The loop variable isn't const because each run is emptied after its conversion. Without
    // that, the C++ and the Python copy of all the runs would be in memory together at the end.
    for (kivrel::RunContents& run : runs) {
        found.append(to_python(run));
        run = {};  // each run's bytes let go once they are Python's
    }
    return found;
}

}  // namespace

PYBIND11_MODULE(_native, module) {
    // Registered for this module's functions alone, so other pybind11 modules in the process keep
    // their own translation. Functions that let a library exception escape, such as
    // copy_file_whole below, count on it.
    py::register_local_exception_translator(kivrel::python::translate_errors);
    kivrel::python::bind_run_life(module);
    module.doc() = "What run folders' files are now, from listings and stat() alone.";
    // Folders are accepted as bytes only, which carries any file name unchanged; a str in the list
    // is refused with a TypeError. The results are in the order the library returns the scans.
    module.def(
        "scan_run_folders",
        [](const std::vector<py::bytes>& folders, unsigned threads, std::size_t trusted) {
            // Copied out of the Python objects while the GIL is still held, as the scan may not
            // touch them.
            std::vector<std::string> paths(folders.begin(), folders.end());
            std::vector<kivrel::RunScan> scans;
            {
                py::gil_scoped_release unlocked;
                scans = kivrel::scan_run_folders(paths, threads, trusted);
            }
            py::list found;
            for (const kivrel::RunScan& scan : scans) found.append(to_python(scan));
            return found;
        },
        py::arg("folders"), py::arg("threads"), py::arg("trusted") = std::string::npos,
        "For each folder (no link followed below its first `trusted` bytes: by default, below the folder itself): "
        "None without meta.yaml; \"unlisted\" where meta.yaml or a folder can't be read; else "
        "(stamps, writer, newest): the stamps (size, time and inode of meta.yaml and of every file below params/, "
        "tags/, metrics/ and artifacts/, by relative name) as bytes, whether a writer's liveness file is there, and "
        "the latest of the files' modification times (ns; -1 for none).");
    // The default chunk is 1 << 20, that is 1,048,576 bytes. `latest_ms` accepts None through the
    // optional caster of pybind11/stl.h, but has no default and must be passed.
    module.def("read_metric_samples", &read_metric_samples, py::arg("path"), py::arg("key"), py::arg("offset"),
               py::arg("size"), py::arg("latest_ms"), py::arg("limit"), py::arg("chunk_size") = std::size_t{1} << 20,
               py::arg("trusted") = std::string::npos,
               "The lines of a metric file from byte `offset` up to `size` (read in one open, with the GIL released, "
               "no link followed below the path's first `trusted` bytes), "
               "up to `limit` samples: (samples as (key, value, timestamp, step), the offset just after the last line "
               "read, that line with its line feed or None, the offsets of malformed lines passed over, the offset "
               "of a last line without its line feed or None, the file's first line where the read began at 0, or "
               "None). Raises OSError when the file can't be read, "
               "ValueError when it isn't a regular file.");
    module.def("read_run_contents", &read_run_contents, py::arg("path"), py::arg("trusted"), py::arg("meta_limit"),
               "A run folder read in one call with the GIL released, no link followed below the path's first "
               "`trusted` bytes: None without meta.yaml; else (meta's errno or 0, whether meta.yaml is no regular "
               "file, its first meta_limit + 1 bytes, params, tags, metrics, artifacts, other folders). params and "
               "tags: ([(key, value bytes)], problems); metrics and artifacts: ([(name, mode, size, mtime_ns)], "
               "problems); a problem (path below the run folder, why, errno), why: 0 an OSError, 1 a link, 2 no "
               "regular file, 3 a file for a folder, 4 a folder that vanished, 5 a folder below itself; other "
               "folders: [(name, [file names below it])]. Names as os.fsdecode() makes them.");
    module.def("read_runs_contents", &read_runs_contents, py::arg("paths"), py::arg("trusted"),
               py::arg("meta_limit"), py::arg("threads"),
               "read_run_contents of each of `paths` (none of them followed through a link below its first "
               "`trusted` bytes), on up to `threads` threads with the GIL released: a list in the order of `paths`.");
    // Shares the ValueFile overload of to_python with the params and tags of a whole run, so both
    // give the same shape.
    module.def(
        "read_value_folder",
        [](const py::handle& path, std::size_t trusted) {
            const std::string folder = kivrel::python::fs_path(path);
            kivrel::RunSection<kivrel::ValueFile> section;
            {
                py::gil_scoped_release unlocked;
                section = kivrel::read_value_folder(folder, trusted);
            }
            return to_python(section);
        },
        py::arg("path"), py::arg("trusted"),
        "The value files of one folder, as read_run_contents reads params: ([(key, value bytes)], problems), the "
        "problems' paths below the folder's parent.");
    // No constructor is bound, so Python gets these objects only from sql_sample_rows, and nothing
    // bound here changes one afterwards; that matters to sqlite_insert_samples, which reads them
    // without the GIL. The index is unsigned, so a negative one is refused instead of counting
    // from the end. One past the end makes row() throw std::out_of_range, which pybind11 maps to
    // IndexError, and that also ends a plain for loop over the rows.
    py::class_<kivrel::python::SampleRows>(module, "SampleRows", py::module_local(),
                                           "A run's sample rows as MLflow's SQL store keeps them, held in C.")
        .def("__len__", [](const kivrel::python::SampleRows& rows) { return rows.rows.size(); })
        .def("__getitem__", &kivrel::python::SampleRows::row,
             "The row at an index: (key, value, timestamp, step, is_nan, run_id).");
    // Holds the GIL throughout, as it reads Python objects. For ("a", 1.0, 10, 0), ("a", nan, 20,
    // 1) and ("a", 5.0, 20, 1), the second row is stored as 0.0 with is_nan set and beats the
    // first by its step; the third ties on step and timestamp and wins as 5.0 > 0.0. The
    // dictionary is then {"a": (1, 20, 5.0, False)}. NaN competes as 0.0, so it would beat a -2.0
    // at the same step and time.
    module.def("sql_sample_rows", &kivrel::python::sql_sample_rows, py::arg("samples"), py::arg("run_id"),
               "For samples [(key, value, timestamp, step)] of a run: its rows as MLflow's SQL store keeps them, "
               "a SampleRows of (key, value, timestamp, step, is_nan, run_id) with NaN as 0.0 and is_nan set and "
               "the infinities as the largest doubles, and {key: (step, timestamp, value, is_nan)} of each key's "
               "latest by (step, timestamp, value) of the stored values, the first of equals kept.");
    module.def("postgres_copy_rows", &kivrel::python::postgres_copy_rows, py::arg("parts"),
               "The rows of SampleRows `parts` as the whole data of a COPY ... FROM STDIN (FORMAT BINARY) of "
               "columns text, float8, int8, int8, bool, text.");
    // Has to return True once before sqlite_insert_samples is called, which otherwise raises
    // ValueError. It returns False on a Python outside 3.10 to 3.13, or where the library found
    // reports another version number.
    module.def("load_sqlite", &kivrel::python::sqlite_api::load, py::arg("module_file"), py::arg("version"),
               py::arg("connection_type"),
               "Finds SQLite's functions through the file of Python's _sqlite3 module (loaded already), whose "
               "library reports `version` and whose connections are `connection_type`; whether "
               "sqlite_insert_samples can be used.");
    // Statement sizes are powers of two, so few distinct statements get prepared. With most_rows
    // 100 and a limit of 250 bound values, the largest is 32 rows (192 values; 64 would need 384),
    // and 77 rows go as 32, 32, 8, 4 and 1. A refusal stops the loop and is returned, not raised,
    // with the transaction still open for the caller to roll back.
    module.def("sqlite_insert_samples", &kivrel::python::sqlite_insert_samples, py::arg("connection"),
               py::arg("head"), py::arg("tail"), py::arg("parts"), py::arg("most_rows"), py::arg("latest") = false,
               "The rows of SampleRows `parts` (with `latest`, each key's latest row alone) inserted through a sqlite3.Connection in its transaction (begun "
               "where none is open), as head + '(?, ?, ?, ?, ?, ?), ...' + tail statements of at most `most_rows` "
               "rows, the GIL released; None, or (result code, extended code, message) of what SQLite refused.");
    module.def(
        "limit_malloc_arenas",
        [](int arenas) {
#if defined(__GLIBC__) && defined(M_ARENA_MAX)
            // mallopt returns 1 on success and 0 on failure, unlike the many C calls where 0 means
            // success.
            return ::mallopt(M_ARENA_MAX, arenas) == 1;
#else
            static_cast<void>(arenas);
            return false;
#endif
        },
        py::arg("arenas"),
        "Caps the number of glibc's malloc arenas (as MALLOC_ARENA_MAX does) for the threads started from now on; "
        "False where the C library has no such setting.");
    module.def(
        "is_temporary_name",
        [](py::handle name) {
            Py_ssize_t size = 0;
            // Anything but a str takes the same path as an undecodable name and gives False, not a
            // TypeError. The UTF-8 text belongs to the str object, so the view made of it below is
            // valid only while `name` lives.
            const char* text = PyUnicode_Check(name.ptr()) ? PyUnicode_AsUTF8AndSize(name.ptr(), &size) : nullptr;
            if (text == nullptr) {  // a name that isn't UTF-8 (surrogate-escaped): never one of ours, all ASCII
                // A failed encoding leaves a Python error set, and returning a normal result with
                // one pending would surface as a SystemError.
                PyErr_Clear();
                return false;
            }
            return kivrel::is_temporary_name(std::string_view(text, static_cast<std::size_t>(size)));
        },
        py::arg("name"),
        "Whether a file name is one of kivrel_cpp's temporary files (what a writer that died leaves): never a param, "
        "tag, metric or artifact.");
    module.def(
        "open_below",
        [](const py::handle& path, std::size_t trusted) {
            const std::string file = kivrel::python::fs_path(path);
            kivrel::FileDescriptor fd;
            int error = 0;
            {
                py::gil_scoped_release unlocked;
                fd = kivrel::open_below(file, trusted, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
                // Read right after the open and before `unlocked` is destroyed, since taking the
                // GIL back may make system calls that overwrite errno.
                error = errno;
            }
            if (!fd) raise_os_error(error, file);
            // Gives up ownership, so the descriptor stays open after `fd` goes out of scope and
            // becomes the caller's to close.
            return fd.release();
        },
        py::arg("path"), py::arg("trusted"),
        "A descriptor of `path` for reading, opened without blocking (a FIFO would hang the open) and following no "
        "symbolic link below its first `trusted` bytes (the caller's folder): OSError with ELOOP for a link, EXDEV "
        "for a path that leaves that folder. The caller closes it.");
    module.def(
        "copy_opened_file",
        [](int from_fd, const py::handle& from_path, const py::handle& to_path, const py::handle& scratch_dir) {
            const std::string from = kivrel::python::fs_path(from_path), to = kivrel::python::fs_path(to_path),
                              scratch = kivrel::python::fs_path(scratch_dir);
            std::uint64_t copied = 0;
            int error = 0;
            std::string failed;
            {
                py::gil_scoped_release unlocked;
                // Caught inside the unlocked block and kept as a plain number and string, because
                // building the OSError needs the GIL. The path comes from the failure itself, as
                // any of the three paths may be the one at fault.
                try {
                    copied = kivrel::copy_file_whole(from_fd, from, to, scratch);
                } catch (const kivrel::FileError& failure) {
                    error = failure.code().value();
                    failed = failure.path();
                }
            }
            if (!failed.empty()) raise_os_error(error, failed);
            return copied;
        },
        py::arg("from_fd"), py::arg("from_path"), py::arg("to_path"), py::arg("scratch_dir"),
        "Copies the file open at from_fd (named from_path) by the kernel under a temporary name in scratch_dir, "
        "then renames it over to_path: whole or not at all. The bytes copied; OSError naming the path that failed.");
    module.def(
        "copy_file_whole",
        [](const std::string& from, const std::string& to, const std::string& scratch_dir) {
            // On an exception, unwinding destroys this guard and takes the GIL back before the
            // module's translator runs. The arguments go through pybind11's string conversion, not
            // fs_path: str as UTF-8 or bytes, but no path objects, so a name that isn't UTF-8 has
            // to come as bytes.
            py::gil_scoped_release unlocked;
            return kivrel::copy_file_whole(from, to, scratch_dir);
        },
        py::arg("from_path"), py::arg("to_path"), py::arg("scratch_dir"),
        "Copies a file by the kernel under a temporary name in scratch_dir, then renames it over to_path: whole or "
        "not at all. The bytes copied.");
}
