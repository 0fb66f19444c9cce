#include "logger/metric_line.hpp"

#include <charconv>
#include <cmath>
#include <cstring>

#include "store/clock.hpp"

namespace kivrel {
namespace {

// to_chars is locale-independent and exact; only NaN needs its sign spelled
// out the way glibc's printf does.
char* write_value(char* out, char* end, double value) {
    if (std::isnan(value)) {
        const char* text = std::signbit(value) ? "-nan" : "nan";
        const std::size_t length = std::strlen(text);
        std::memcpy(out, text, length);
        return out + length;
    }
    return std::to_chars(out, end, value, std::chars_format::fixed, 6).ptr;
}

}  // namespace

std::size_t format_metric_line(char* out, std::int64_t seconds, double value, std::int32_t step) {
    char* const begin = out;
    char* const end = out + max_metric_line;
    out = write_millisecond_text(out, seconds);
    *out++ = ' ';
    out = write_value(out, end, value);
    *out++ = ' ';
    out = std::to_chars(out, end, step).ptr;
    *out++ = '\n';
    return static_cast<std::size_t>(out - begin);
}

}  // namespace kivrel
