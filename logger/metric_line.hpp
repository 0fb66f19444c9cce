// One sample of a metric file: "<ms timestamp> <value> <step>\n", the line
// MLflow's file store reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivrel {

// Room for the longest line: a 24-byte timestamp, the largest finite double
// in fixed notation (317 characters), an 11-character step and the separators.
inline constexpr std::size_t max_metric_line = 384;

// Writes the line at `out` and returns its length. The value is printed as
// "%f" prints it (six decimals, every integral digit, nan/-nan/inf/-inf) but
// always with "." as the decimal point: MLflow parses it with Python's
// float(), which rejects the "0,5" of a decimal-comma locale.
std::size_t format_metric_line(char* out, std::int64_t seconds, double value, std::int32_t step);

}  // namespace kivrel
