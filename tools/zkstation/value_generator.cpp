/*
 * Turns a generator kind and a map of string parameters into an object that maps a time in seconds
 * to a value. Parameters that are missing or don't parse fall back to defaults. Ramp and sine are
 * pure functions of t. The walk is also determined by seed and time, but it keeps a mutex-guarded
 * cache of its last step, so repeated or slowly advancing queries replay only a few steps.
 */
#include "tools/zkstation/value_generator.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <mutex>

namespace zk::sim {
namespace {

// The whole string must parse and be finite. For example, "12.5" gives 12.5, while "12x", "nan" or
// "inf" give def.
double Num(const TParams& p, const char* key, double def) {
    const auto it = p.find(key);
    if (it == p.end() || it->second.empty()) return def;
    char* end = nullptr;
    const double v = std::strtod(it->second.c_str(), &end);
    return end && *end == '\0' && std::isfinite(v) ? v : def;
}

class Constant final : public IValueGenerator {
public:
    explicit Constant(double v) : v_(v) {}
    double ValueAt(std::int64_t) const override { return v_; }

private:
    double v_;
};

class Ramp final : public IValueGenerator {
public:
    Ramp(double start, double ratePerHour, double lo, double hi) : start_(start), rate_(ratePerHour), lo_(lo), hi_(hi) {}
    double ValueAt(std::int64_t t) const override {
        double v = start_ + rate_ * static_cast<double>(t) / 3600.0;
        const double span = hi_ - lo_;
        // Wrapping applies only when span is positive and v lies outside the range. For example,
        // start 0, rate 10 per hour and range 0..25 give 30 at t=10800, which wraps to 5. The
        // outer fmod maps a negative offset such as -5 to 20.
        if (span > 0 && (v > hi_ || v < lo_)) v = lo_ + std::fmod(std::fmod(v - lo_, span) + span, span);
        return v;
    }

private:
    double start_, rate_, lo_, hi_;
};

class Sine final : public IValueGenerator {
public:
    Sine(double mean, double amplitude, double period, double phase)
        : mean_(mean), amp_(amplitude), period_(period > 0 ? period : 86400), phase_(phase) {}
    double ValueAt(std::int64_t t) const override {
        constexpr double kTwoPi = 6.283185307179586;
        // Phase is in seconds and is added to t. For example, mean 10, amplitude 2, period 100 and
        // t=25 give x=0.25 and a value of 12.
        const double x = std::fmod(static_cast<double>(t) + phase_, period_) / period_;
        return mean_ + amp_ * std::sin(kTwoPi * x);
    }

private:
    double mean_, amp_, period_, phase_;
};

// A bounded random walk on a fixed grid of steps. Step k's direction comes from a hash of
// (seed, k), so the walk can be evaluated at any time; it is replayed from a cached point
// and, going back in time, from an anchor one history depth before.
class Walk final : public IValueGenerator {
public:
    // std::clamp needs lo ≤ hi, which MakeGenerator checks. An interval of zero or less becomes
    // 900.
    Walk(double start, double step, double lo, double hi, std::uint64_t seed, std::int64_t interval)
        : start_(std::clamp(start, lo, hi)), step_(step), lo_(lo), hi_(hi), seed_(seed),
          interval_(interval > 0 ? interval : 900) {}

    double ValueAt(std::int64_t t) const override {
        // Floor division keeps negative times on earlier steps. With interval 900, t=-1 gives
        // k=-1, not 0.
        const std::int64_t k = FloorDiv(t, interval_);
        std::lock_guard lock(mutex_);
        // The cache restarts from start_ when it is empty, when asked for an earlier step, or when
        // asked for a step more than kMaxReplay ahead. So one call never replays more than about
        // kMaxReplay steps.
        if (!cached_ || k < cachedK_ || k - cachedK_ > kMaxReplay) {
            cachedK_ = k - kAnchorSteps;
            cachedV_ = start_;
            cached_ = true;
        }
        while (cachedK_ < k) {
            ++cachedK_;
            // Each step's direction depends only on seed_ and the step index, and the result is
            // clamped into [lo_, hi_].
            const double r = static_cast<double>(Hash(static_cast<std::uint64_t>(cachedK_)) >> 11) / 9007199254740992.0;
            cachedV_ = std::clamp(cachedV_ + step_ * (2.0 * r - 1.0), lo_, hi_);
        }
        return cachedV_;
    }

private:
    static constexpr std::int64_t kAnchorSteps = 3000;
    static constexpr std::int64_t kMaxReplay = 20000;
    // For example, -7 divided by 2 truncates to -3 and is then corrected to -4.
    static std::int64_t FloorDiv(std::int64_t a, std::int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }
    std::uint64_t Hash(std::uint64_t k) const {
        std::uint64_t z = k + seed_ * 0x9E3779B97F4A7C15ull;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        return z ^ (z >> 31);
    }
    double start_, step_, lo_, hi_;
    std::uint64_t seed_;
    std::int64_t interval_;
    mutable std::mutex mutex_;
    mutable bool cached_ = false;
    mutable std::int64_t cachedK_ = 0;
    mutable double cachedV_ = 0;
};

} // namespace

// error is written only when nullptr is returned. A ramp's default min and max are both 0, so by
// default it never wraps.
std::unique_ptr<IValueGenerator> MakeGenerator(const std::string& kind, const TParams& p, std::string& error) {
    if (kind == "constant") return std::make_unique<Constant>(Num(p, "value", 0));
    if (kind == "ramp")
        return std::make_unique<Ramp>(Num(p, "start", 0), Num(p, "rate", 1), Num(p, "min", 0), Num(p, "max", 0));
    if (kind == "sine")
        return std::make_unique<Sine>(Num(p, "mean", 0), Num(p, "amplitude", 1), Num(p, "period", 86400),
                                      Num(p, "phase", 0));
    if (kind == "walk") {
        const double lo = Num(p, "min", -1e9), hi = Num(p, "max", 1e9);
        if (lo > hi) {
            error = "walk: min above max";
            return nullptr;
        }
        // Seed and interval are parsed as doubles and then truncated to integers.
        return std::make_unique<Walk>(Num(p, "start", 0), Num(p, "step", 1), lo, hi,
                                      static_cast<std::uint64_t>(Num(p, "seed", 1)),
                                      static_cast<std::int64_t>(Num(p, "interval", 900)));
    }
    error = "unknown generator \"" + kind + "\" (constant, ramp, sine, walk)";
    return nullptr;
}

} // namespace zk::sim
