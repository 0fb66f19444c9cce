// One sample of a metric file: "<ms timestamp> <value> <step>\n", the line
// MLflow's file store reads.
#pragma once

#include <cstddef>
#include <cstdint>

namespace kivrel {

// Room for the longest line: a 24-byte timestamp, the largest finite double
// in fixed notation (317 characters), an 11-character step and the separators.
inline constexpr std::size_t max_metric_line = 384;

// Writes the line at `out` and returns its length. The value reads back as
// exactly the double that was logged: it is printed as "%f" prints it (six
// decimals, every integral digit) when that text reads back exactly, and
// otherwise as the shortest text that does (1.2e-07, 0.30000000000000004);
// nan, -nan, inf and -inf as glibc's printf spells them. The decimal point is
// always ".": MLflow parses the value with Python's float(), which rejects
// the "0,5" of a decimal-comma locale.
std::size_t format_metric_line(char* out, std::int64_t seconds, double value, std::int32_t step);

// The same line with a timestamp in real milliseconds and a 64-bit step, as
// MLflow's own writer has them: for runs that tell the time exactly.
std::size_t format_metric_line_ms(char* out, std::int64_t milliseconds, double value, std::int64_t step);

}  // namespace kivrel
