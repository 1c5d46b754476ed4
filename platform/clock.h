#pragma once
// The one seam for time. Every time-out, retry and schedule reads time through an IClock so
// tests drive it with FakeClock instead of sleeping.
#include <atomic>
#include <chrono>
#include <cstdint>

namespace zk {

class IClock {
public:
    virtual ~IClock() = default;
    // Milliseconds since an arbitrary start, wrapping at 2^32 like the system tick count.
    // Compare with TicksSince(), never with '<', so the wrap after 49.7 days is harmless.
    virtual std::uint32_t TickCount() const = 0;
    // Wall-clock time (may jump when the operator or a station sets the clock).
    virtual std::chrono::system_clock::time_point WallNow() const = 0;
};

inline std::uint32_t TicksSince(std::uint32_t start, std::uint32_t now) { return now - start; }

class SystemClock final : public IClock {
public:
    std::uint32_t TickCount() const override {
        using namespace std::chrono;
        return static_cast<std::uint32_t>(
            duration_cast<milliseconds>(steady_clock::now().time_since_epoch()).count());
    }
    std::chrono::system_clock::time_point WallNow() const override {
        return std::chrono::system_clock::now();
    }
    // The process-wide real clock; it holds no state, so sharing it is safe.
    static SystemClock& Instance() {
        static SystemClock clock;
        return clock;
    }
};

// Test clock: time moves only when the test says so. Thread-safe.
class FakeClock final : public IClock {
public:
    explicit FakeClock(std::uint32_t startTicks = 1000,
                       std::chrono::system_clock::time_point wall = std::chrono::system_clock::time_point{
                           std::chrono::seconds{1'700'000'000}})
        : ticks_(startTicks), wallMs_(std::chrono::duration_cast<std::chrono::milliseconds>(
                                          wall.time_since_epoch()).count()) {}

    std::uint32_t TickCount() const override { return ticks_.load(); }
    std::chrono::system_clock::time_point WallNow() const override {
        return std::chrono::system_clock::time_point{std::chrono::milliseconds{wallMs_.load()}};
    }
    // Moves both clocks forward together.
    void Advance(std::chrono::milliseconds d) {
        ticks_ += static_cast<std::uint32_t>(d.count());
        wallMs_ += d.count();
    }
    // Sets only the wall clock, as an operator changing the system time would.
    void SetWall(std::chrono::system_clock::time_point t) {
        wallMs_ = std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
    }

private:
    std::atomic<std::uint32_t> ticks_;
    std::atomic<std::int64_t> wallMs_;
};

} // namespace zk
