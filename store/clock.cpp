/*
 * Reads the system's real-time clock as whole seconds or milliseconds, and turns seconds into
 * millisecond text by appending three zeros: 1700000000 becomes "1700000000000".
 */
#include "store/clock.hpp"

#include <charconv>
#include <cstring>
#include <ctime>

#include <time.h>

namespace kivrel {

std::int64_t clock_seconds() {
    return static_cast<std::int64_t>(std::time(nullptr));
}

std::int64_t clock_milliseconds() {
    struct timespec now;
    ::clock_gettime(CLOCK_REALTIME, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

char* write_millisecond_text(char* out, std::int64_t seconds) {
    // Twenty characters hold any 64-bit value, a sign and 19 digits, so to_chars can't run out of
    // room.
    out = std::to_chars(out, out + 20, seconds).ptr;
    std::memcpy(out, "000", 3);
    return out + 3;
}

std::string millisecond_text(std::int64_t seconds) {
    char buffer[max_millisecond_text];
    return std::string(buffer, write_millisecond_text(buffer, seconds));
}

}  // namespace kivrel
