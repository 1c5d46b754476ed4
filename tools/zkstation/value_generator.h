#pragma once
// Value generators of simulated sensors. Every generator is a pure function of the station
// time, so a current poll and a history poll over the same instant agree, and a test can
// compute what a station will answer.
#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace zk::sim {

class IValueGenerator {
public:
    virtual ~IValueGenerator() = default;
    // Value at a station time (program seconds in the station's clock).
    virtual double ValueAt(std::int64_t t) const = 0;
};

// Parameters of one [sensor ...] section: key -> text.
using TParams = std::map<std::string, std::string>;

// "constant" (value), "ramp" (start, rate per hour, min, max: wraps to min above max),
// "sine" (mean, amplitude, period s, phase s), "walk" (start, step, min, max, seed,
// interval s). Nothing for an unknown kind; error tells why.
std::unique_ptr<IValueGenerator> MakeGenerator(const std::string& kind, const TParams& params, std::string& error);

} // namespace zk::sim
