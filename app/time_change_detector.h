#pragma once
// Linux tells a program nothing when the system time is set. The server compares how far the
// wall clock moved with how far the monotonic tick count moved; a difference beyond the
// tolerance means someone (the operator, NTP stepping, a station's clock message) set the
// clock, and the scheduler has to recompute its due times.
#include <chrono>
#include <cstdint>

#include "platform/clock.h"

namespace zk {

class TimeChangeDetector {
public:
    explicit TimeChangeDetector(const IClock& clock,
                                std::chrono::milliseconds tolerance = std::chrono::milliseconds{2000});

    // Call about once a second; true when the wall clock jumped since the previous call.
    bool Check();
    // Forgets the past: the next Check compares against now.
    void Rebase();

private:
    const IClock& clock_;
    std::int64_t toleranceMs_;
    std::uint32_t lastTicks_ = 0;
    std::int64_t lastWallMs_ = 0;
};

} // namespace zk
