#include "logger/metric_line.hpp"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "store/clock.hpp"

namespace kivrel {
namespace {

char* write_word(char* out, const char* word) {
    const std::size_t length = std::strlen(word);
    std::memcpy(out, word, length);
    return out + length;
}

constexpr int six = 6;

// Digits after the decimal point that `text` (to_chars' shortest text: fixed
// or scientific) has once written in fixed notation.
int fractional_digits(const char* begin, const char* end) {
    const char* const e = static_cast<const char*>(std::memchr(begin, 'e', static_cast<std::size_t>(end - begin)));
    const char* const mantissa_end = e ? e : end;
    const char* const point = static_cast<const char*>(std::memchr(begin, '.', static_cast<std::size_t>(mantissa_end - begin)));
    const int digits = point ? static_cast<int>(mantissa_end - point - 1) : 0;
    if (!e) return digits;
    int exponent = 0;
    std::from_chars(e + 1 + (e[1] == '+'), end, exponent);
    return digits - exponent > 0 ? digits - exponent : 0;
}

// The value text reads back as the very double logged. It is "%f"'s text,
// six decimals, whenever that text reads back exactly (every whole number,
// 0.5, 0.25, 1e300: files stay as they always were for those); otherwise six
// decimals would lose the value (1e-7 would read back as 0), and the text is
// the shortest one that reads back exactly, as Python's repr() and MLflow's
// own writer give it: 1.2e-07, 0.30000000000000004.
//
// Six decimals read back exactly exactly when the shortest exact text has at
// most six digits after the point (a shorter exact text with at most six
// would be the shortest), so one shortest conversion decides. Below 2^31 a
// double's spacing is under 2.4e-7, so the shortest text padded with zeros
// then is the correctly rounded six-decimal text itself; above, "%f"'s digits
// are made by to_chars, which rounds as printf does. to_chars never reads the
// locale: the decimal point is always ".".
char* write_value(char* out, char* end, double value) {
    if (std::isnan(value)) return write_word(out, std::signbit(value) ? "-nan" : "nan");  // glibc's spelling
    if (std::isinf(value)) return write_word(out, value < 0 ? "-inf" : "inf");
    char* const shortest_end = std::to_chars(out, end, value).ptr;
    const int digits = fractional_digits(out, shortest_end);
    if (digits > six) return shortest_end;
    if (std::fabs(value) >= 2147483648.0 || std::memchr(out, 'e', static_cast<std::size_t>(shortest_end - out))) {
        return std::to_chars(out, end, value, std::chars_format::fixed, six).ptr;
    }
    char* padded = shortest_end;
    if (digits == 0) *padded++ = '.';
    std::memset(padded, '0', static_cast<std::size_t>(six - digits));
    return padded + (six - digits);
}

// "<value> <step>\n" after the timestamp that `out` already ends with.
template <class Step>
std::size_t finish_line(char* begin, char* out, double value, Step step) {
    char* const end = begin + max_metric_line;
    *out++ = ' ';
    out = write_value(out, end, value);
    *out++ = ' ';
    out = std::to_chars(out, end, step).ptr;
    *out++ = '\n';
    return static_cast<std::size_t>(out - begin);
}

}  // namespace

std::size_t format_metric_line(char* out, std::int64_t seconds, double value, std::int32_t step) {
    return finish_line(out, write_millisecond_text(out, seconds), value, step);
}

std::size_t format_metric_line_ms(char* out, std::int64_t milliseconds, double value, std::int64_t step) {
    return finish_line(out, std::to_chars(out, out + max_millisecond_text, milliseconds).ptr, value, step);
}

}  // namespace kivrel
