// Any text is a valid equation to Evaluate: it must answer a finite number or raise
// CalcArithmeticError, never crash, hang or exhaust the stack.
#include "core/calculator.h"
#include "core/rating_tables.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string_view>

namespace {

// Knows every name of even length, so both answers of ResolveName are exercised.
class FuzzCalculator : public zk::TCalculator {
public:
    using zk::TCalculator::TCalculator;
    bool ResolveName(const std::string& name, double& value) override {
        value = static_cast<double>(name.size()) * 0.5;
        return name.size() % 2 == 0;
    }
};

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    static zk::TTables tables;  // a folder that does not exist: every table is missing
    static bool init = (tables.SetDirectory("/nonexistent-zk-tables"), true);
    (void)init;
    FuzzCalculator calc(nullptr, &tables);
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    for (double x : {0.0, 1.5, -1e300}) {
        try {
            const double y = calc.Evaluate(text, x);
            if (!std::isfinite(y)) __builtin_trap();
        } catch (const zk::CalcArithmeticError&) {
        }
    }
    return 0;
}
