/*
 * Parses zkcalc's arguments into Options, then runs each sample X through the same conversion the
 * server applies to a sensor's raw value and prints the resulting text, optionally followed by the
 * unformatted double. RunZkCalc builds a data database seeded from the --item pairs, a
 * rating-table directory and a warning wrapper around the setup server, and hands all three to one
 * calculator that every X shares. The equation is checked for compile problems first, but the
 * values are still printed. The exit status keeps the first bad-equation finding unless an
 * arithmetic error later replaces it.
 */
#include "tools/zkcalc/zkcalc_cli.h"

#include "core/calc_number.h"
#include "core/rating_tables.h"
#include "core/setup_check.h"
#include "core/setup_server.h"
#include "core/tag_database.h"
#include "core/value_conversion.h"

#include <charconv>
#include <cstdio>
#include <memory>
#include <optional>
#include <ostream>

namespace zk {
namespace {

// items keeps the --item pairs in the order given, repeats included.
struct Options {
    std::string tables = ".";
    std::uint16_t decimals = 2;
    std::vector<std::pair<std::string, std::string>> items;
    bool raw = false;
    std::string equation;
    std::vector<std::string> values;
};

// Stands between the calculator and the real setup server: the first query that finds no
// server warns once, so the engineer knows why SHIFT() and friends gave 0.
class WarningSetupServer final : public TUnreachableSetupServer {
public:
    // inner may be null, as main passes when no server connected; every query then counts as
    // unanswered.
    WarningSetupServer(ISetupServer* inner, std::ostream& err) : inner_(inner), err_(err) {}

    // Warns on the first missing reply only; warned_ stays set, so later failures with other keys
    // are silent, and the reply is returned unchanged.
    std::optional<std::string> GetValue(const std::string& key) override {
        std::optional<std::string> reply = inner_ ? inner_->GetValue(key) : std::nullopt;
        if (!reply && !warned_) {
            warned_ = true;
            err_ << "zkcalc: warning: the setup server does not answer (" << key
                 << "); setup-referencing functions give 0\n";
        }
        return reply;
    }

private:
    ISetupServer* inner_;
    std::ostream& err_;
    bool warned_ = false;
};

bool ParseDecimals(const std::string& text, std::uint16_t& decimals) {
    unsigned value = 0;
    auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    // from_chars into an unsigned rejects an empty text or a leading '-', the end check makes "3x"
    // fail, and values above 65535 are refused; decimals stays untouched on failure.
    if (ec != std::errc() || ptr != text.data() + text.size() || value > 65535) return false;
    decimals = static_cast<std::uint16_t>(value);
    return true;
}

// Returns an error text, empty on success.
std::string ParseArgs(const std::vector<std::string>& args, Options& o) {
    std::size_t i = 0;
    // Moves i onto the option's value so that the loop's ++i then skips it; gives nothing when the
    // option is the last argument.
    auto needValue = [&](const std::string& option) -> std::optional<std::string> {
        if (i + 1 >= args.size()) return std::nullopt;
        (void)option;
        return args[++i];
    };
    for (; i < args.size(); ++i) {
        const std::string& a = args[i];
        // "--" is consumed, so the next argument is the equation even if it starts with '-'.
        if (a == "--") {
            ++i;
            break;
        }
        if (a.size() < 2 || a[0] != '-' || a[1] != '-') break;  // "-X" is an equation
        if (a == "--raw") {
            o.raw = true;
        } else if (a == "--tables") {
            auto v = needValue(a);
            if (!v) return "--tables needs a folder";
            o.tables = *v;
        } else if (a == "--decimals") {
            auto v = needValue(a);
            if (!v || !ParseDecimals(*v, o.decimals)) return "--decimals needs a number from 0 to 65535";
        } else if (a == "--item") {
            auto v = needValue(a);
            // Splits at the first '=', so in A=B=C the value is "B=C"; an empty name is refused,
            // while an empty value is accepted.
            const std::size_t eq = v ? v->find('=') : std::string::npos;
            if (!v || eq == std::string::npos || eq == 0) return "--item needs NAME=VALUE";
            o.items.emplace_back(v->substr(0, eq), v->substr(eq + 1));
        } else {
            return "unknown option " + a;
        }
    }
    if (i >= args.size()) return "no equation given";
    o.equation = args[i++];
    if (i >= args.size()) return "no value of X given";
    o.values.assign(args.begin() + static_cast<std::ptrdiff_t>(i), args.end());
    return {};
}

// %.17g gives enough digits to read back the same double, e.g. 0.1 prints as 0.10000000000000001.
std::string RawText(double y) {
    char buf[64];
    std::snprintf(buf, sizeof buf, "%.17g", y);
    return buf;
}

} // namespace

std::string ZkCalcUsage() {
    return "usage: zkcalc [--tables DIR] [--decimals N] [--item NAME=VALUE ...] [--raw] [--] EQUATION X...\n"
           "  Prints, for each X, the text the server would store for a sensor with this\n"
           "  equation (and with --raw, separated by a tab, the unformatted result).\n"
           "  --tables DIR        folder of the rating tables (.TBL), default the current one\n"
           "  --decimals N        the sensor's decimals, default 2\n"
           "  --item NAME=VALUE   a DATA item the equation may name, e.g. RIVER1.DATUM=100.5\n"
           "  --version           the version\n"
           "  An equation that begins with '-' follows '--'.\n"
           "  Exit status: 0 done, 1 an arithmetic error, 2 a usage error, 3 an equation that\n"
           "  does not compile (reported with its position) or a value that came out as the\n"
           "  calculator's error value.\n";
}

int RunZkCalc(const std::vector<std::string>& args, std::ostream& out, std::ostream& err,
              ISetupServer* setup) {
    // Any argument equal to -h or --help, even one standing where an equation or X would, prints
    // usage and exits 0 before parsing.
    for (const std::string& a : args) {
        if (a == "--help" || a == "-h") {
            out << ZkCalcUsage();
            return kZkCalcOk;
        }
    }
    Options o;
    const std::string problem = ParseArgs(args, o);
    if (!problem.empty()) {
        err << "zkcalc: " << problem << "\n" << ZkCalcUsage();
        return kZkCalcUsage;
    }

    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data(nullptr, catalogue);
    for (const auto& [name, value] : o.items) {
        data.AddItem(name);
        data.WriteValue(name, value);
    }
    TTables tables;
    tables.SetDirectory(o.tables);
    WarningSetupServer warningSetup(setup, err);
    TDataCalculator calculator(data, &warningSetup, &tables);
    TSensorSetup sensor;
    sensor.Equation = o.equation;
    sensor.Decimals = o.decimals;

    int status = kZkCalcOk;
    // The values are still worked out as the server would, so that the engineer sees what a
    // sensor with this equation would store.
    if (auto wrong = SensorEquationProblem(o.equation)) {
        err << "zkcalc: " << *wrong << "\n";
        status = kZkCalcBadEquation;
    }
    for (const std::string& x : o.values) {
        try {
            std::string text = x;
            // ConvertValue rewrites text in place into what the server would store; the raw column
            // is a separate evaluation of X read as a number.
            ConvertValue(calculator, sensor, text);
            out << text;
            double number = 0.0;
            // An X that does not read as a number gets "-" in the raw column and is never
            // evaluated directly, so it cannot set errorState.
            const bool numeric = ReadNumberText(x, number);
            bool errorState = false;
            const double raw = numeric ? calculator.EvaluateWithState(o.equation, number, errorState) : 0.0;
            if (o.raw) out << '\t' << (numeric ? RawText(raw) : "-");
            out << '\n';
            if (errorState) {
                err << "zkcalc: at X=" << x << " the equation ends in the calculator's error state: "
                    << text << " is its error value, not a result\n";
                // A bad-equation status never replaces an arithmetic error: with an arithmetic
                // error at X=1 and an error state at X=2, the exit status stays 1.
                if (status == kZkCalcOk) status = kZkCalcBadEquation;
            }
        } catch (const CalcArithmeticError& e) {
            err << "zkcalc: arithmetic error in equation \"" << o.equation << "\" at X=" << x << ": "
                << e.what() << "\n";
            // An arithmetic error always sets 1, even over an earlier 3, and the remaining X
            // values are still processed.
            status = kZkCalcArithmeticError;
        }
    }
    return status;
}

} // namespace zk
