// Identifiers and timestamps shared by every writer of the tracking store.
#pragma once

#include <cstdint>
#include <string>

namespace kivrel {

// A new random version-4 UUID text: 36 lower-case characters, 8-4-4-4-12.
// The bits come from the kernel's entropy source on every call, so processes
// started in the same second, forked children and hosts that call srand()
// never draw the same id (ids name directories, and a clash merges runs).
std::string uuid_v4();

// Whole seconds since the Unix epoch, held in 64 bits so timestamps stay
// right after 2038.
std::int64_t clock_seconds();

// Longest millisecond timestamp text: 19 digits and a sign plus "000".
inline constexpr std::size_t max_millisecond_text = 24;

// Writes the millisecond timestamp text of `seconds` at `out` (the seconds in
// decimal, then "000": MLflow wants milliseconds, the clock gives seconds) and
// returns the end. `out` needs max_millisecond_text bytes.
char* write_millisecond_text(char* out, std::int64_t seconds);

std::string millisecond_text(std::int64_t seconds);

}  // namespace kivrel
