// The time stamp that every record of the store carries: the wall clock in
// whole seconds, written as MLflow's milliseconds.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace kivrel {

// Whole seconds since the Unix epoch, held in 64 bits so timestamps stay
// right after 2038.
std::int64_t clock_seconds();

// Milliseconds since the Unix epoch, from the real-time clock: the times of a
// run that records when it started and ended.
std::int64_t clock_milliseconds();

// Longest millisecond timestamp text: 19 digits and a sign plus "000".
inline constexpr std::size_t max_millisecond_text = 24;

// Writes the millisecond timestamp text of `seconds` at `out` (the seconds in
// decimal, then "000": MLflow wants milliseconds, the clock gives seconds) and
// returns the end. `out` needs max_millisecond_text bytes.
char* write_millisecond_text(char* out, std::int64_t seconds);

std::string millisecond_text(std::int64_t seconds);

}  // namespace kivrel
