// Reading a metric file back: its lines as the samples MLflow's file store
// reads, from a byte offset, as kivrel-sync sends them on.
//
// A line is what MLflow's file store reads: "<timestamp> <value> <step>" as
// kivrel_cpp and MLflow write it; "<timestamp> <value>" as older MLflow wrote
// it (step 0); "<timestamp> <value> <step> <dataset name> <dataset digest>"
// as MLflow 3 writes a metric logged with a dataset; each with a line feed, a
// carriage return before it allowed (a store copied from Windows). The
// fields are those Python's int() and float() read, narrowed to what MLflow's
// columns hold: an integer is [-+]?[0-9]+ within int64; a value is a decimal
// ([-+]?(digits[.digits]|.digits)([eE][-+]?digits)?) that is no infinity once
// rounded, or nan, inf, infinity with a sign or none, in any case. Anything
// else is malformed: a torn line joined to the next, "1_000", "0,5", or a
// timestamp after `latest_ms` (a fragment a crash left at the end of a line,
// joined to the next line's timestamp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace kivrel {

struct MetricSample {
    std::int64_t timestamp = 0;
    double value = 0;
    std::int64_t step = 0;
};

// One line without its line feed, or nothing when it is malformed.
std::optional<MetricSample> parse_metric_sample(std::string_view line, std::optional<std::int64_t> latest_ms);

struct MetricRead {
    std::vector<MetricSample> samples;
    std::vector<std::uint64_t> malformed;  // the offsets of lines passed over
    std::uint64_t end = 0;                 // just after the last line read, good or not (the start when none)
    std::string last_line;                 // that line, with its line feed
    std::string first_line;                // the file's first line, with its line feed, where the read began at 0
    // The offset of a last line without its line feed, once the read got to
    // it: it may be in the middle of being written, and is not read.
    std::optional<std::uint64_t> unterminated;
    int error = 0;             // errno of an open or read that failed
    bool not_regular = false;  // the path is no regular file (a FIFO's open would have hung: never waited on)
};

// The lines of the file at `path` from byte `offset` up to `size`, read in
// one open, in reads of `chunk_size` bytes (memory does not grow with the
// file), stopping once `limit` samples are read: the next read starts at
// `end`. A file shorter than `size` is read to its end. No symbolic link
// below the first `trusted` bytes of the path is followed (ELOOP).
MetricRead read_metric_samples(const std::string& path, std::size_t trusted, std::uint64_t offset,
                               std::uint64_t size, std::optional<std::int64_t> latest_ms, std::size_t limit,
                               std::size_t chunk_size = std::size_t{1} << 20);

}  // namespace kivrel
