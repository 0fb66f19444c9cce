#include <gtest/gtest.h>

#include <cstdint>
#include <ctime>

#include "store/clock.hpp"

namespace {

TEST(MillisecondText, IsTheSecondsFollowedByThreeZeros) {
    EXPECT_EQ(kivrel::millisecond_text(1700000000), "1700000000000");
    EXPECT_EQ(kivrel::millisecond_text(0), "0000");
    // Past 2038 the seconds no longer fit in 32 bits.
    EXPECT_EQ(kivrel::millisecond_text(4102444800), "4102444800000");
    EXPECT_EQ(kivrel::millisecond_text(INT64_MAX), "9223372036854775807000");
}

std::int64_t realtime_seconds() {
    timespec now{};
    clock_gettime(CLOCK_REALTIME, &now);
    return now.tv_sec;
}

// Whole seconds of the wall clock, not milliseconds, not a monotonic clock.
// The coarse clock behind time() may trail the precise one by a tick.
TEST(ClockSeconds, ReadsTheWallClockInWholeSeconds) {
    const std::int64_t before = realtime_seconds();
    const std::int64_t now = kivrel::clock_seconds();
    const std::int64_t after = realtime_seconds();
    EXPECT_GE(now, before - 1);
    EXPECT_LE(now, after);
}

}  // namespace
