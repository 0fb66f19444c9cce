/*
 * Checks key validation and the text of one metric line against exact strings, then against the C
 * library. The helper line() turns the formatter's output into a string, while printf_f() and
 * shortest() build the two reference texts for a value. The last test chooses between these
 * references by reading the text back with strtod and comparing bits, so it needs no table of
 * expected strings.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <random>
#include <vector>

#include "logger/keys.hpp"
#include "logger/metric_line.hpp"

namespace {

std::string line(std::int64_t seconds, double value, std::int32_t step) {
    char buffer[kivrel::max_metric_line];
    return std::string(buffer, kivrel::format_metric_line(buffer, seconds, value, step));
}

// The 400 bytes hold the longest finite "%f" text: -DBL_MAX takes a sign, 309 digits, a point and
// 6 decimals, 317 characters plus the NUL.
std::string printf_f(double value) {
    char buffer[400];
    std::snprintf(buffer, sizeof buffer, "%f", value);
    return buffer;
}

class ValidKey : public testing::TestWithParam<std::string> {};
TEST_P(ValidKey, IsAccepted) { EXPECT_NO_THROW(kivrel::require_valid_key(GetParam())); }
// Only a whole ".." component is refused, so "...", "a..b" and "..a" pass, as do the empty key and
// "/abs".
INSTANTIATE_TEST_SUITE_P(Keys, ValidKey,
                         testing::Values("loss", "train/loss", "...", "a..b", "..a", ".hidden", "a/./b", "",
                                         "/abs", "a/"));

class InvalidKey : public testing::TestWithParam<std::string> {};
TEST_P(InvalidKey, RaisesInvalidKey) {
    try {
        kivrel::require_valid_key(GetParam());
        FAIL() << "accepted";
    } catch (const std::runtime_error& error) {
        // what() is a C string: a key with a NUL shows up to that byte.
        EXPECT_STREQ(error.what(), ("Invalid key: " + GetParam()).c_str());
    }
}
// The explicit lengths keep the NUL bytes in the keys; built from a bare literal, the string would
// stop at the first one.
INSTANTIATE_TEST_SUITE_P(Keys, InvalidKey,
                         testing::Values("..", "../meta.yaml", "a/../../b", "a/..", "../../x",
                                         std::string("x\0y", 3), std::string("\0", 1)));

TEST(MetricLine, HasTimestampValueAndStep) {
    EXPECT_EQ(line(1700000000, 0.5, 3), "1700000000000 0.500000 3\n");
    EXPECT_EQ(line(1700000000, 2.5, -1), "1700000000000 2.500000 -1\n");
    // "%f" would give 0.000000 here and lose the value, so the line carries the shortest exact
    // text.
    EXPECT_EQ(line(1700000000, 1e-7, 0), "1700000000000 1e-07 0\n");
    EXPECT_EQ(line(1700000000, 0.1 + 0.2, 0), "1700000000000 0.30000000000000004 0\n");
    EXPECT_EQ(line(1700000000, -0.0, INT32_MIN), "1700000000000 -0.000000 -2147483648\n");
    EXPECT_EQ(line(4102444800, 1e20, INT32_MAX), "4102444800000 100000000000000000000.000000 2147483647\n");
}

TEST(MetricLine, SpellsNonFiniteValuesAsPrintfDoes) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    EXPECT_EQ(line(1, nan, 0), "1000 nan 0\n");
    EXPECT_EQ(line(1, std::copysign(nan, -1.0), 0), "1000 -nan 0\n");
    EXPECT_EQ(line(1, inf, 0), "1000 inf 0\n");
    EXPECT_EQ(line(1, -inf, 0), "1000 -inf 0\n");
}

std::string shortest(double value) {
    char buffer[64];
    return std::string(buffer, std::to_chars(buffer, buffer + sizeof buffer, value).ptr);
}

// Compares bits because == holds 0.0 and -0.0 equal, which would hide a lost sign.
bool same_bits(double a, double b) { return std::memcmp(&a, &b, sizeof a) == 0; }

// The value text reads back as the very double logged, and it is printf's
// "%f" text exactly when that text reads back so (otherwise the shortest
// exact text), over bit patterns spread across the whole range.
TEST(MetricLine, ValueTextReadsBackExactlyAndIsPrintfFWhenThatDoes) {
    std::mt19937_64 bits(7);
    std::vector<double> values = {DBL_MAX, -DBL_MAX, DBL_MIN, DBL_TRUE_MIN, -DBL_TRUE_MIN, 0.0, -0.0, 0.0000005,
                                  0.0000015, 2.5e-6, 123456.7890125, 1.2e-7, 3e-5, 1.0 / 3, 0.1 + 0.2, 1e300,
                                  9007199254740993.0};
    for (int i = 0; i < 20000; ++i) {
        const std::uint64_t pattern = bits();
        double value;
        std::memcpy(&value, &pattern, sizeof value);
        // Infinities and NaNs are left out: a NaN's payload does not survive being printed as
        // text.
        if (std::isfinite(value)) values.push_back(value);
    }
    std::uniform_real_distribution<double> unit(0.0, 1.0);  // the values a loss or an accuracy takes
    for (int i = 0; i < 20000; ++i) values.push_back(unit(bits));
    for (double value : values) {
        const std::string text = line(1, value, 0);
        // The line is "1000 " (5 characters), the value, then " 0\n" (3). For "1000 0.500000 0\n",
        // 16 characters, this takes the 8 from position 5.
        const std::string value_text = text.substr(5, text.size() - 5 - 3);
        ASSERT_TRUE(same_bits(std::strtod(value_text.c_str(), nullptr), value)) << value_text;
        const std::string fixed = printf_f(value);
        const bool fixed_reads_back = same_bits(std::strtod(fixed.c_str(), nullptr), value);
        // 0.5 prints as 0.500000 and reads back, so that text is expected; 1e-7 prints as
        // 0.000000, reads back as zero, and so 1e-07 is expected.
        ASSERT_EQ(value_text, fixed_reads_back ? fixed : shortest(value)) << value;
    }
    // The parts are "1000 ", the sign, 309 digits, ".000000", " 0" and the newline: 325
    // characters.
    EXPECT_EQ(line(1, -DBL_MAX, 0).size(), std::size_t{5 + 1 + 309 + 7 + 2 + 1});
}

}  // namespace
