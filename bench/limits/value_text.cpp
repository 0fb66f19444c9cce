// What writing a metric value so that it reads back exactly costs, against
// six decimals alone (what a "%f" logger writes), per line formatted: the
// module's own format_metric_line, built from its source, beside the same
// line made with to_chars(fixed, 6) and with snprintf("%f").
//   value_text COUNT          prints one JSON object of nanoseconds per line
//   value_text COUNT SET WAY  formats COUNT lines of one value set ("exact"
//                             or "more") one way ("kivrel_cpp", "to_chars",
//                             "printf"), for counting instructions (callgrind)
#include <charconv>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "logger/metric_line.hpp"
#include "store/clock.hpp"

namespace {

std::size_t six_decimals_line(char* out, std::int64_t seconds, double value, std::int32_t step) {
    char* const begin = out;
    char* const end = out + kivrel::max_metric_line;
    out = kivrel::write_millisecond_text(out, seconds);
    *out++ = ' ';
    out = std::to_chars(out, end, value, std::chars_format::fixed, 6).ptr;
    *out++ = ' ';
    out = std::to_chars(out, end, step).ptr;
    *out++ = '\n';
    return static_cast<std::size_t>(out - begin);
}

std::size_t printf_line(char* out, std::int64_t seconds, double value, std::int32_t step) {
    return static_cast<std::size_t>(
        std::snprintf(out, kivrel::max_metric_line, "%lld000 %f %d\n", static_cast<long long>(seconds), value, step));
}

template <class Format>
double ns_per_line(Format format, const std::vector<double>& values, long count) {
    char line[kivrel::max_metric_line];
    std::size_t total = 0;  // used, so that the compiler keeps the work
    const auto start = std::chrono::steady_clock::now();
    for (long i = 0; i < count; ++i) {
        total += format(line, 1700000000, values[static_cast<std::size_t>(i) % values.size()], static_cast<std::int32_t>(i));
        total += static_cast<unsigned char>(line[total % 16]);
    }
    const auto elapsed = std::chrono::steady_clock::now() - start;
    if (total == 0) std::puts("");
    return std::chrono::duration<double, std::nano>(elapsed).count() / static_cast<double>(count);
}

}  // namespace

int main(int argc, char** argv) {
    const long count = argc > 1 ? std::atol(argv[1]) : 10'000'000;
    // Values whose six decimals read back exactly (0.5 * i: the common
    // "whole or halves" case), and values that need more (a loss 1 / (i + 1),
    // a decaying learning rate).
    std::vector<double> exact_in_six, need_more;
    for (int i = 0; i < 4096; ++i) {
        exact_in_six.push_back(0.5 * i);
        need_more.push_back(i % 2 ? 1.0 / (i + 1) : 1e-3 * std::pow(0.97, i % 300));
    }
    if (argc == 4) {
        const std::vector<double>& values = std::strcmp(argv[2], "exact") == 0 ? exact_in_six : need_more;
        auto format = std::strcmp(argv[3], "kivrel_cpp") == 0 ? kivrel::format_metric_line
                      : std::strcmp(argv[3], "to_chars") == 0 ? six_decimals_line : printf_line;
        std::printf("%.1f\n", ns_per_line(format, values, count));
        return 0;
    }
    std::printf("{");
    const char* separator = "";
    for (const auto& [name, values] : {std::pair{"six decimals exact", &exact_in_six}, std::pair{"more digits", &need_more}}) {
        std::printf("%s\"%s\": {\"kivrel_cpp\": %.1f, \"six decimals (to_chars)\": %.1f, \"printf %%f\": %.1f}", separator,
                    name, ns_per_line(kivrel::format_metric_line, *values, count),
                    ns_per_line(six_decimals_line, *values, count), ns_per_line(printf_line, *values, count));
        separator = ", ";
    }
    std::printf("}\n");
}
