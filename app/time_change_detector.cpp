/*
 * Detects wall clock jumps by comparing the current wall time with the previous wall time advanced
 * by the ticks elapsed, then storing both as the new reference.
 */
#include "app/time_change_detector.h"

#include <cstdlib>

namespace zk {

namespace {
std::int64_t WallMs(const IClock& clock) {
    return std::chrono::duration_cast<std::chrono::milliseconds>(clock.WallNow().time_since_epoch()).count();
}
} // namespace

TimeChangeDetector::TimeChangeDetector(const IClock& clock, std::chrono::milliseconds tolerance)
    : clock_(clock), toleranceMs_(tolerance.count()) {
    Rebase();
}

void TimeChangeDetector::Rebase() {
    lastTicks_ = clock_.TickCount();
    lastWallMs_ = WallMs(clock_);
}

bool TimeChangeDetector::Check() {
    const std::uint32_t ticks = clock_.TickCount();
    const std::int64_t wall = WallMs(clock_);
    const std::int64_t expected = lastWallMs_ + static_cast<std::int64_t>(TicksSince(lastTicks_, ticks));
    lastTicks_ = ticks;
    lastWallMs_ = wall;
    // With a tolerance of 2000: 1000 ticks while the wall moved 5000 ms gives a difference of
    // 4000, a jump. Jumps in either direction count.
    return std::llabs(wall - expected) > toleranceMs_;
}

} // namespace zk
