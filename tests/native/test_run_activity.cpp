// A run's rhythm as its logging and its pauses give it.
#include <gtest/gtest.h>

#include "logger/life/activity.hpp"

namespace kivrel {
namespace {

TEST(RunActivity, PausesNestAndTheGapAfterThemStartsAtTheLastEnd) {
    RunActivity activity(1000);
    activity.logged(1500);
    activity.pause();
    activity.pause();
    activity.logged(9000);  // inside a pause: no gap of the rhythm
    activity.resume(20000);
    EXPECT_TRUE(activity.paused());
    activity.resume(30000);
    EXPECT_FALSE(activity.paused());
    EXPECT_EQ(activity.last_logged_ms(), 30000);
    activity.logged(30100);
    EXPECT_EQ(activity.longest_gap_ms(), 500);
}

TEST(RunActivity, AResumeWithoutItsPauseChangesNothing) {
    RunActivity activity(1000);
    activity.resume(2000);
    activity.resume(3000);
    EXPECT_FALSE(activity.paused());
    EXPECT_EQ(activity.last_logged_ms(), 1000);
    activity.pause();
    EXPECT_TRUE(activity.paused());
    activity.resume(4000);
    EXPECT_FALSE(activity.paused());
}

}  // namespace
}  // namespace kivrel
