#pragma once
// zkcalc: try an equation on sample raw values the way the server would convert them.
//
//   zkcalc [--tables DIR] [--decimals N] [--item NAME=VALUE ...] [--raw] [--] EQUATION X...
//
// The work is done here, apart from main(), so that tests drive it with their own streams
// and setup server.
#include <iosfwd>
#include <string>
#include <vector>

namespace zk {

class ISetupServer;

inline constexpr int kZkCalcOk = 0;
inline constexpr int kZkCalcArithmeticError = 1;
inline constexpr int kZkCalcUsage = 2;
// The equation does not compile, or a value came out as the calculator's error value (0).
inline constexpr int kZkCalcBadEquation = 3;

// `setup` answers the setup-referencing functions; null (or a server that does not answer)
// makes them 0, with one warning on `err`.
int RunZkCalc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              ISetupServer* setup);

std::string ZkCalcUsage();

} // namespace zk
