/*
 * Checks that drawn run ids are unique, dashless version 7 UUIDs stamped with their draw time, and
 * that an id of digits alone gets a letter in front.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <set>
#include <string>

#include "kivrel/run_id.hpp"

namespace {

// Digit 13 is the version, digit 17 the variant.
const std::regex version_7("[0-9a-f]{12}7[0-9a-f]{3}[89ab][0-9a-f]{15}");

long long now_ms() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::system_clock::now().time_since_epoch()).count();
}

TEST(DrawRunId, ThirtyTwoHexDigitsOfVersion7StampedWithTheirMillisecond) {
    std::set<std::string> seen;
    const long long before = now_ms();
    for (int i = 0; i < 2000; ++i) {
        const std::string id = kivrel::draw_run_id();
        ASSERT_TRUE(std::regex_match(id, version_7)) << id;
        seen.insert(id);
    }
    const long long after = now_ms();
    EXPECT_EQ(seen.size(), 2000u);
    // Lowercase hex of one length sorts by value, so the set's two ends hold the earliest and
    // latest stamps and bound all the others.
    for (const std::string& id : {*seen.begin(), *seen.rbegin()}) {
        const long long stamp = std::stoll(id.substr(0, 12), nullptr, 16);
        EXPECT_GE(stamp, before);
        EXPECT_LE(stamp, after);
    }
}

TEST(AsTextRunId, OnlyAnIdOfDigitsAloneChanges) {
    // A YAML reader takes an unquoted run_id of digits alone for a number.
    EXPECT_EQ(kivrel::as_text_run_id("01234567890123456789012345678901"), "a1234567890123456789012345678901");
    // Only the first digit changes, and to a hex letter: 0 gives a, 9 gives d.
    EXPECT_EQ(kivrel::as_text_run_id("91234567890123456789012345678901"), "d1234567890123456789012345678901");
    EXPECT_EQ(kivrel::as_text_run_id("0123456789abcdef0123456789abcdef"), "0123456789abcdef0123456789abcdef");
}

}  // namespace
