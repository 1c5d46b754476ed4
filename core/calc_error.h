#pragma once
// The one exception type of the equation machinery. Malformed equations never throw (they
// end in the calculator's silent error state); this is raised only for arithmetic that has
// no sound value: a logarithm or root of an unsuitable number, MOD by 0, overflow. The
// callers that apply equations to received values decide what to report.
#include <stdexcept>
#include <string>

namespace zk {

class CalcArithmeticError : public std::runtime_error {
public:
    explicit CalcArithmeticError(const std::string& what) : std::runtime_error(what) {}
};

} // namespace zk
