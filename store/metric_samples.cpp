/*
 * Parses metric lines into samples and reads them from a byte range of a metric file.
 * read_metric_samples fetches the range in chunks, cuts it at newlines and passes each line to
 * parse_metric_sample, which splits it at single spaces and checks each field's spelling before
 * any conversion. A line that fails to parse is noted by its file offset and reading goes on.
 * Bytes after the last newline are not parsed, only reported as unterminated. The returned end is
 * the starting offset or the byte just past the last line taken, so a later call can start there.
 */
#include "kivrel/metric_samples.hpp"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>

#include "kivrel/file_descriptor.hpp"
#include "kivrel/open_beneath.hpp"

namespace kivrel {
namespace {

bool is_digit(char c) { return c >= '0' && c <= '9'; }

// [-+]?[0-9]+ within int64, as Python's int() reads it (leading zeros and all).
std::optional<std::int64_t> parse_integer(std::string_view field) {
    std::size_t at = 0;
    const bool negative = !field.empty() && field[0] == '-';
    if (!field.empty() && (field[0] == '-' || field[0] == '+')) at = 1;
    // An empty field and a lone sign both end here, as neither has a digit.
    if (at == field.size()) return std::nullopt;
    constexpr std::uint64_t most = std::uint64_t{1} << 63;  // int64's magnitude at most, negative
    std::uint64_t magnitude = 0;
    for (; at < field.size(); ++at) {
        if (!is_digit(field[at])) return std::nullopt;
        const auto digit = static_cast<std::uint64_t>(field[at] - '0');
        // Tests before multiplying, so the sum can't wrap. With magnitude 922337203685477580, a
        // digit 8 passes and gives exactly 2^63, while for a digit 9 the bound drops to
        // 922337203685477579 and the field is refused.
        if (magnitude > (most - digit) / 10) return std::nullopt;
        magnitude = magnitude * 10 + digit;
    }
    // The magnitude 2^63 exists in int64 only as a negative number, so it is returned as the
    // minimum directly: cast first and then negated, it would overflow.
    if (negative) return magnitude == most ? std::numeric_limits<std::int64_t>::min() : -static_cast<std::int64_t>(magnitude);
    if (magnitude == most) return std::nullopt;
    return static_cast<std::int64_t>(magnitude);
}

std::size_t skip_digits(std::string_view text, std::size_t at) {
    while (at < text.size() && is_digit(text[at])) ++at;
    return at;
}

// [-+]?([0-9]+(\.[0-9]*)?|\.[0-9]+)([eE][-+]?[0-9]+)?
bool is_decimal(std::string_view field) {
    std::size_t at = (!field.empty() && (field[0] == '-' || field[0] == '+')) ? 1 : 0;
    const std::size_t integral = skip_digits(field, at);
    std::size_t fraction = integral;
    if (integral < field.size() && field[integral] == '.') fraction = skip_digits(field, integral + 1);
    // Digits must stand on at least one side of the point. "5." passes by its integral part, ".5"
    // by its fraction (2 > 0 + 1), and "." fails both tests.
    const bool has_digits = integral > at || fraction > integral + 1;
    if (!has_digits) return false;
    at = fraction;
    if (at < field.size() && (field[at] == 'e' || field[at] == 'E')) {
        std::size_t digits = at + 1;
        if (digits < field.size() && (field[digits] == '-' || field[digits] == '+')) ++digits;
        at = skip_digits(field, digits);
        // An exponent mark needs digits: strtod would read "1e+" as 1 and leave the rest
        // unnoticed.
        if (at == digits) return false;
    }
    return at == field.size();
}

// The words Python's float() reads as nan and the infinities, in any case.
std::optional<double> non_finite(std::string_view field) {
    // The longest accepted word is a sign plus "infinity", 9 characters, so this test also keeps
    // the copy within lower.
    if (field.size() > 9) return std::nullopt;
    char lower[9];
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    std::string_view word(lower, field.size());
    const bool signed_word = !word.empty() && (word[0] == '-' || word[0] == '+');
    const bool negative = !word.empty() && word[0] == '-';
    if (signed_word) word.remove_prefix(1);
    if (word == "nan") return std::numeric_limits<double>::quiet_NaN();  // "-nan" too: Python's float() gives nan
    if (word == "inf" || word == "infinity") return negative ? -HUGE_VAL : HUGE_VAL;
    return std::nullopt;
}

// strtod in the C locale: correctly rounded, as Python's float() rounds,
// and with "." as the decimal point whatever locale the process set.
double decimal_value(std::string_view field) {
    // Made once, on first use, and kept for the life of the process.
    static const locale_t c_locale = newlocale(LC_ALL_MASK, "C", static_cast<locale_t>(nullptr));
    std::array<char, 64> small;
    std::string large;
    char* text = small.data();
    // The field is a view into a longer line with no NUL after it, so strtod_l needs a terminated
    // copy. Up to 63 characters fit on the stack with their NUL; longer ones go to a string.
    if (field.size() >= small.size()) {
        large.assign(field);
        text = large.data();
    } else {
        std::memcpy(text, field.data(), field.size());
        text[field.size()] = '\0';
    }
    return strtod_l(text, nullptr, c_locale);  // underflow gives 0 or a subnormal, as float() does
}

std::optional<double> parse_value(std::string_view field) {
    if (const auto word = non_finite(field)) return word;
    // strtod alone would also take hexadecimal and leading blanks, so the spelling is checked
    // first.
    if (!is_decimal(field)) return std::nullopt;
    const double value = decimal_value(field);
    if (std::isinf(value)) return std::nullopt;  // "1e999": no double holds it
    return value;
}

}  // namespace

std::optional<MetricSample> parse_metric_sample(std::string_view line, std::optional<std::int64_t> latest_ms) {
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    std::array<std::string_view, 5> fields;
    std::size_t count = 0;
    for (std::size_t start = 0;;) {
        const std::size_t space = line.find(' ', start);
        // Tested before the store, so a sixth field never writes past the array. Two spaces in a
        // row make an empty field, which counts like any other.
        if (count == fields.size()) return std::nullopt;  // six or more
        fields[count++] = line.substr(start, space == std::string_view::npos ? std::string_view::npos : space - start);
        if (space == std::string_view::npos) break;
        start = space + 1;
    }
    // Two fields are a timestamp and a value, a third is the step. Five are accepted if the last
    // two are not empty, though their content is otherwise not looked at; four are refused.
    const bool with_step = count == 3 || (count == 5 && !fields[3].empty() && !fields[4].empty());
    if (count != 2 && !with_step) return std::nullopt;
    MetricSample sample;
    const auto timestamp = parse_integer(fields[0]);
    const auto value = timestamp ? parse_value(fields[1]) : std::nullopt;
    if (!value) return std::nullopt;
    sample.timestamp = *timestamp;
    sample.value = *value;
    if (with_step) {
        const auto step = parse_integer(fields[2]);
        if (!step) return std::nullopt;
        sample.step = *step;
    }
    // A sample later than the caller's bound is refused like a badly spelt one, so
    // read_metric_samples lists its offset under malformed.
    if (latest_ms && sample.timestamp > *latest_ms) return std::nullopt;
    return sample;
}

MetricRead read_metric_samples(const std::string& path, std::size_t trusted, std::uint64_t offset,
                               std::uint64_t size, std::optional<std::int64_t> latest_ms, std::size_t limit,
                               std::size_t chunk_size) {
    MetricRead read;
    read.end = offset;
    // Without O_NONBLOCK a FIFO at this path would hang the open before the S_ISREG test could
    // refuse it.
    const FileDescriptor file = open_below(path, trusted, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    struct stat status {};
    if (!file || ::fstat(file.get(), &status) != 0) {
        read.error = errno;
        return read;
    }
    if (!S_ISREG(status.st_mode)) {
        read.not_regular = true;
        return read;
    }
    std::string pending;              // bytes read from `position` on, not yet taken as lines
    std::uint64_t position = offset;  // the file offset of pending's first byte
    // A chunk of 0 would ask pread for nothing, and its 0 would pass for the end of the file.
    const std::uint64_t chunk = chunk_size == 0 ? 1 : chunk_size;
    while (position + pending.size() < size) {
        // Read straight onto what is pending, no more than the range holds:
        // most metric files of a sweep are a few hundred bytes.
        const std::size_t kept = pending.size();
        // With size 1000, position 600, 50 bytes pending and a chunk of 4096, this asks for 350.
        // Bytes appended beyond size stay unread.
        const auto wanted = static_cast<std::size_t>(std::min<std::uint64_t>(chunk, size - position - kept));
        pending.resize(kept + wanted);
        const ssize_t got = ::pread(file.get(), pending.data() + kept, wanted, static_cast<off_t>(position + kept));
        const int failure = got < 0 ? errno : 0;
        // Drops the part of the buffer that pread did not fill. errno was copied first, since
        // later calls may change it.
        pending.resize(kept + static_cast<std::size_t>(std::max<ssize_t>(got, 0)));
        if (failure == EINTR) continue;
        if (failure != 0) {
            read.error = failure;
            return read;
        }
        if (got == 0) break;  // shorter than it was: read to its end
        std::size_t start = 0, last_start = 0;
        bool took = false;
        for (std::size_t feed; (feed = pending.find('\n', start)) != std::string::npos; start = feed + 1) {
            // position stays 0 until a line is taken, so this holds for the file's own first line
            // even when it spans several chunks, and never for a read that starts further in.
            if (position == 0 && start == 0) read.first_line.assign(pending, 0, feed + 1);
            if (const auto sample = parse_metric_sample(std::string_view(pending).substr(start, feed - start),
                                                        latest_ms)) {
                read.samples.push_back(*sample);
            } else {
                read.malformed.push_back(position + start);
            }
            last_start = start, took = true;
            // Only parsed samples count towards the limit. start moves past this newline, so end
            // points to the next line, not yet looked at.
            if (read.samples.size() == limit) {
                start = feed + 1;
                break;
            }
        }
        if (took) {
            // Must come before the erase below: last_start and start are indexes into pending as
            // it is now.
            read.end = position + start;
            read.last_line.assign(pending, last_start, start - last_start);
        }
        if (read.samples.size() == limit) return read;
        // A line cut by the chunk's end moves to the front and is completed by the next read. The
        // offset moves by the same amount: "a\nb" at 100 becomes "b" at 102.
        pending.erase(0, start);
        position += start;
    }
    if (!pending.empty()) read.unterminated = position;
    return read;
}

}  // namespace kivrel
