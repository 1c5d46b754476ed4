/*
 * Checks that FakeClock's tick differences survive the counter wrapping and that moving its wall
 * time leaves ticks alone.
 */
#include "platform/clock.h"

#include <gtest/gtest.h>

using namespace std::chrono_literals;

TEST(FakeClock, TickDifferenceSurvivesWrap) {
    // Starts 256 ticks short of 2^32, so the 512 ms advance carries the count through zero.
    zk::FakeClock clock(0xFFFFFF00u);
    const auto start = clock.TickCount();
    clock.Advance(512ms);
    EXPECT_EQ(zk::TicksSince(start, clock.TickCount()), 512u);
}

TEST(FakeClock, WallCanJumpWithoutTicks) {
    zk::FakeClock clock;
    const auto ticks = clock.TickCount();
    clock.SetWall(clock.WallNow() + 3h);
    EXPECT_EQ(clock.TickCount(), ticks);
}
