// Any file content must give a well-formed table (sorted points, no duplicate X) or none,
// and interpolating it must answer a finite number or raise CalcArithmeticError.
#include "core/rating_tables.h"

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
    auto table = zk::rating::ParseTable("FUZZ", in);
    if (!table) return 0;
    const auto& points = table->Points;
    for (std::size_t i = 1; i < points.Count(); ++i) {
        if (!(points[i - 1].X < points[i].X)) __builtin_trap();
    }
    for (double x : {-1e6, -1.0, 0.0, 0.5, 1.0, 7.25, 1e6}) {
        try {
            const double y = zk::rating::Interpolate(*table, x);
            if (!std::isfinite(y)) __builtin_trap();
        } catch (const zk::CalcArithmeticError&) {
        }
    }
    if (points.Count() > 0) {
        // At every tabulated point and halfway to the next.
        for (std::size_t i = 0; i < points.Count() && i < 64; ++i) {
            for (double x : {points[i].X, i + 1 < points.Count() ? (points[i].X + points[i + 1].X) / 2 : points[i].X + 1}) {
                try {
                    const double y = zk::rating::Interpolate(*table, x);
                    if (!std::isfinite(y)) __builtin_trap();
                } catch (const zk::CalcArithmeticError&) {
                }
            }
        }
    }
    return 0;
}
