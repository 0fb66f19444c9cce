// Sample rows into a SQLite table through the connection of Python's own
// sqlite3 module, inside the transaction it holds, with the GIL released
// for the whole insert: pysqlite binds each value holding the GIL and takes
// it back after every statement, and a sweep's committer waited for it
// behind the thread that reads the store, a few milliseconds every time.
//
// The SQLite library is the one that module itself calls (its symbols found
// through the module's own file), never a second copy: two SQLite libraries
// in one process each keep their own POSIX locks of a database file, and
// one closing the file drops the other's. Where the library can't be found
// so (a module linked statically, without exported symbols), or the
// interpreter's connection object is not the one this was built against,
// `available` says no and the caller binds the rows through the module.
#pragma once

#include <pybind11/pybind11.h>

#include <dlfcn.h>

#include <cstdint>
#include <string>
#include <vector>

#include "sql_sample_rows.hpp"

namespace kivrel::python {

namespace sqlite_api {

// The few entry points used, as SQLite's stable C interface declares them.
struct sqlite3;
struct sqlite3_stmt;
constexpr int OK = 0, ROW = 100, DONE = 101, LIMIT_VARIABLE_NUMBER = 9;

struct Api {
    int (*prepare_v2)(sqlite3*, const char*, int, sqlite3_stmt**, const char**) = nullptr;
    int (*bind_text)(sqlite3_stmt*, int, const char*, int, void (*)(void*)) = nullptr;
    int (*bind_double)(sqlite3_stmt*, int, double) = nullptr;
    int (*bind_int64)(sqlite3_stmt*, int, long long) = nullptr;
    int (*step)(sqlite3_stmt*) = nullptr;
    int (*reset)(sqlite3_stmt*) = nullptr;
    int (*finalize)(sqlite3_stmt*) = nullptr;
    int (*limit)(sqlite3*, int, int) = nullptr;
    int (*get_autocommit)(sqlite3*) = nullptr;
    int (*exec)(sqlite3*, const char*, int (*)(void*, int, char**, char**), void*, char**) = nullptr;
    int (*errcode)(sqlite3*) = nullptr;
    int (*extended_errcode)(sqlite3*) = nullptr;
    const char* (*errmsg)(sqlite3*) = nullptr;
    int (*libversion_number)() = nullptr;
};

inline Api& api() {
    static Api found;
    return found;
}

// sqlite3.Connection, whose objects' layout handle_of knows.
inline PyObject*& connection_type() {
    static PyObject* type = nullptr;
    return type;
}

template <typename F>
bool find(void* library, const char* name, F& into) {
    into = reinterpret_cast<F>(dlsym(library, name));
    return into != nullptr;
}

// Finds the SQLite functions through `module_file`, the file of Python's
// _sqlite3 (already loaded: nothing new is loaded); `version` is the
// library's version number as that module reports it, `type` its
// Connection. Whether they can be used.
inline bool load(const std::string& module_file, int version, const pybind11::handle& type) {
#if PY_VERSION_HEX >= 0x030A0000 && PY_VERSION_HEX < 0x030E0000
    void* module = dlopen(module_file.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (module == nullptr) return false;
    Api a;
    const bool all =
        find(module, "sqlite3_prepare_v2", a.prepare_v2) && find(module, "sqlite3_bind_text", a.bind_text) &&
        find(module, "sqlite3_bind_double", a.bind_double) && find(module, "sqlite3_bind_int64", a.bind_int64) &&
        find(module, "sqlite3_step", a.step) && find(module, "sqlite3_reset", a.reset) &&
        find(module, "sqlite3_finalize", a.finalize) && find(module, "sqlite3_limit", a.limit) &&
        find(module, "sqlite3_get_autocommit", a.get_autocommit) && find(module, "sqlite3_exec", a.exec) &&
        find(module, "sqlite3_errcode", a.errcode) && find(module, "sqlite3_extended_errcode", a.extended_errcode) &&
        find(module, "sqlite3_errmsg", a.errmsg) && find(module, "sqlite3_libversion_number", a.libversion_number);
    dlclose(module);  // still loaded: the module holds it
    if (!all || a.libversion_number() != version || !PyType_Check(type.ptr())) return false;
    api() = a;
    connection_type() = type.inc_ref().ptr();
    return true;
#else
    static_cast<void>(module_file);
    static_cast<void>(version);
    static_cast<void>(type);
    return false;  // a connection object of a layout not known here
#endif
}

// The database handle of a sqlite3.Connection: CPython 3.10 to 3.13 keep
// it first, after the object's head; None once the connection is closed.
inline sqlite3* handle_of(const pybind11::handle& connection) {
    return *reinterpret_cast<sqlite3**>(reinterpret_cast<char*>(connection.ptr()) + sizeof(PyObject));
}

}  // namespace sqlite_api

// Inserts every row of `parts` (with `latest`, each key's latest row alone)
// into SQLite as `head` + "(?, ?, ?, ?, ?, ?), ..." + `tail`, up to `most_rows` rows a statement (fewer where the connection
// binds fewer values), within the transaction of `connection`, which is
// begun as Python's module begins it where none is open. Returns None, or
// (result code, extended result code, message) of the statement SQLite
// refused, whose transaction the caller rolls back.
inline pybind11::object sqlite_insert_samples(const pybind11::handle& connection, const std::string& head,
                                              const std::string& tail, const std::vector<const SampleRows*>& parts,
                                              std::size_t most_rows, bool latest) {
    namespace py = pybind11;
    const sqlite_api::Api& api = sqlite_api::api();
    if (api.step == nullptr) throw py::value_error("SQLite's functions were not loaded");
    if (!PyObject_TypeCheck(connection.ptr(), reinterpret_cast<PyTypeObject*>(sqlite_api::connection_type())))
        throw py::type_error("not a sqlite3.Connection");
    sqlite_api::sqlite3* db = sqlite_api::handle_of(connection);
    if (db == nullptr) throw py::value_error("the connection is closed");
    struct Failure {
        int code = sqlite_api::OK, extended = 0;
        std::string message;
    } failure;
    {
        py::gil_scoped_release unlocked;
        const auto fail = [&] {
            failure = {api.errcode(db) & 0xff, api.extended_errcode(db), api.errmsg(db)};
        };
        const auto size_of = [latest](const SampleRows& rows) {
            return latest ? rows.latest.size() : rows.rows.size();
        };
        std::size_t total = 0;
        for (const SampleRows* part : parts) total += size_of(*part);
        const int variables = api.limit(db, sqlite_api::LIMIT_VARIABLE_NUMBER, -1);
        std::size_t largest = 1;
        while (largest * 2 <= most_rows && largest * 2 * 6 <= static_cast<std::size_t>(variables)) largest *= 2;
        if (total > 0 && api.get_autocommit(db) && api.exec(db, "BEGIN", nullptr, nullptr, nullptr) != sqlite_api::OK)
            fail();
        std::size_t part = 0, row = 0, left = total;
        sqlite_api::sqlite3_stmt* statement = nullptr;
        std::size_t prepared = 0;  // rows of `statement`
        while (left > 0 && failure.code == sqlite_api::OK) {
            std::size_t count = largest;
            while (count > left) count >>= 1;
            if (count != prepared) {
                if (statement != nullptr) api.finalize(statement);
                statement = nullptr;
                std::string sql = head;
                sql.reserve(head.size() + count * 20 + tail.size());
                for (std::size_t i = 0; i < count; ++i) sql += i == 0 ? "(?, ?, ?, ?, ?, ?)" : ", (?, ?, ?, ?, ?, ?)";
                sql += tail;
                const int size = static_cast<int>(sql.size());
                if (api.prepare_v2(db, sql.c_str(), size, &statement, nullptr) != sqlite_api::OK) {
                    fail();
                    break;
                }
                prepared = count;
            }
            int at = 1;
            for (std::size_t i = 0; i < count; ++i) {
                while (row == size_of(*parts[part])) ++part, row = 0;
                const SampleRows& rows = *parts[part];
                const SampleRows::Row& r = rows.rows[latest ? rows.latest[row] : row];
                ++row;
                const std::string& key = rows.keys[r.key];
                // The text outlives the statement's step (SQLITE_STATIC).
                api.bind_text(statement, at++, key.data(), static_cast<int>(key.size()), nullptr);
                api.bind_double(statement, at++, r.value);
                api.bind_int64(statement, at++, r.timestamp);
                api.bind_int64(statement, at++, r.step);
                api.bind_int64(statement, at++, r.is_nan ? 1 : 0);
                api.bind_text(statement, at++, rows.run_id.data(), static_cast<int>(rows.run_id.size()), nullptr);
            }
            int stepped;
            while ((stepped = api.step(statement)) == sqlite_api::ROW) {
            }
            if (stepped != sqlite_api::DONE) fail();
            api.reset(statement);
            left -= count;
        }
        if (statement != nullptr) api.finalize(statement);
    }
    if (failure.code == sqlite_api::OK) return py::none();
    return py::make_tuple(failure.code, failure.extended, failure.message);
}

}  // namespace kivrel::python
