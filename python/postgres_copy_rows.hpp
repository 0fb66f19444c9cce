// Sample rows as the data of PostgreSQL's binary COPY, made in C: psycopg's
// write_row() takes the GIL for each of a sweep's million rows, and the
// committers waited their turn for it.
#pragma once

#include <pybind11/pybind11.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "sql_sample_rows.hpp"

namespace kivrel::python {

namespace detail {

inline void put_big_endian(std::string& out, std::uint64_t value, int bytes) {
    for (int shift = (bytes - 1) * 8; shift >= 0; shift -= 8) out.push_back(static_cast<char>((value >> shift) & 0xff));
}

inline void put_text(std::string& out, const std::string& text) {
    put_big_endian(out, static_cast<std::uint32_t>(text.size()), 4);
    out.append(text);
}

inline void put_int8(std::string& out, std::int64_t value) {
    put_big_endian(out, 8, 4);
    put_big_endian(out, static_cast<std::uint64_t>(value), 8);
}

}  // namespace detail

// The rows of `parts` (each a run's SampleRows) as a whole COPY ... FROM
// STDIN (FORMAT BINARY) stream of columns key text, value float8, timestamp
// int8, step int8, is_nan bool, run_uuid text: its header, a tuple a row,
// its trailer.
inline std::string postgres_copy_stream(const std::vector<const SampleRows*>& parts) {
    std::string out("PGCOPY\n\377\r\n\0", 11);
    detail::put_big_endian(out, 0, 4);  // flags
    detail::put_big_endian(out, 0, 4);  // no header extension
    std::size_t count = 0;
    for (const SampleRows* part : parts) count += part->rows.size();
    out.reserve(out.size() + count * 96);
    for (const SampleRows* part : parts) {
        for (const SampleRows::Row& row : part->rows) {
            detail::put_big_endian(out, 6, 2);
            detail::put_text(out, part->keys[row.key]);
            std::uint64_t bits;
            std::memcpy(&bits, &row.value, sizeof bits);
            detail::put_big_endian(out, 8, 4);
            detail::put_big_endian(out, bits, 8);
            detail::put_int8(out, row.timestamp);
            detail::put_int8(out, row.step);
            detail::put_big_endian(out, 1, 4);
            out.push_back(row.is_nan ? 1 : 0);
            detail::put_text(out, part->run_id);
        }
    }
    detail::put_big_endian(out, 0xffff, 2);  // the trailer: -1 fields
    return out;
}

inline pybind11::bytes postgres_copy_rows(const std::vector<const SampleRows*>& parts) {
    std::string stream;
    {
        pybind11::gil_scoped_release unlocked;  // the rows are C++'s: the other committers go on meanwhile
        stream = postgres_copy_stream(parts);
    }
    return pybind11::bytes(stream);
}

}  // namespace kivrel::python
