/*
 * Pins down how TCalculator evaluates equation text against an input X: operator and grammar
 * rules, functions, a silent 0 for malformed text versus CalcArithmeticError for arithmetic
 * faults, name lookup through the overridable ResolveName, the nesting cap, setup-request texts,
 * and the functions that ask a setup server or rating tables. Most tests hand ExpectCases a table
 * of text, X and expected result, all run on one calculator. NameCalculator and
 * ThrowingSetupServer replace parts of the calculator's surroundings, so a test can record the
 * names asked for or make every setup call fail.
 */
#include "core/calculator.h"

#include "core/rating_tables.h"
#include "tests/calc/fake_setup_server.h"
#include "tests/calc/temp_folder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <map>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zk {
namespace {

struct Case {
    const char* expression;
    double x;
    double expected;
};

std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << '"' << c.expression << "\" with X=" << c.x;
}

// Evaluates each row on the same calculator. The tolerance is 1e-12 times the larger of 1 and the
// expected value's size, so 50000 may be off by 5e-8 but 0.5 only by 1e-12. ASSERT_NO_THROW
// returns from this helper on a throw, so later rows of that call go unchecked.
void ExpectCases(TCalculator& calc, const std::vector<Case>& cases) {
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::Message() << c);
        double y = 0;
        ASSERT_NO_THROW(y = calc.Evaluate(c.expression, c.x));
        EXPECT_NEAR(y, c.expected, 1e-12 * std::max(1.0, std::fabs(c.expected)));
    }
}

// The rows expect several rules. ^ binds tighter than unary minus (-2^2 is -4) and groups left
// (2^3^2 is 8). Comparisons give 1 or 0, and MOD takes the sign of its left operand. Bitwise words
// truncate their operands (7.9 AND 7.9 is 7), and shifts of 64 or more give 0. (-1) SHR 60 is 15,
// so zeros fill in across 64 bits. Evaluation stops at text it cannot continue (2 3 is 2), and
// empty or comment-only text yields X.
TEST(Calculator, GrammarAndOperators) {
    TCalculator calc;
    ExpectCases(calc, {
        {"", 3.5, 3.5}, {"   ", 3.5, 3.5}, {"{only a comment}", 3.5, 3.5}, {"{unclosed X*2", 4, 4},
        {"7", 3, 7}, {"X", 3, 3}, {"-X", 3, -3}, {"x*2", 3, 6},
        {"2+3*4", 0, 14}, {"-2^2", 0, -4}, {"2^-1", 0, 0.5}, {"2^3^2", 0, 8}, {"2 3", 0, 2},
        {"1E3", 0, 1000}, {".5", 0, 0.5}, {"2.5E-1", 0, 0.25}, {"X*-2", 3, -6},
        {"1<2", 0, 1}, {"1<2<3", 0, 1}, {"3>=3", 0, 1}, {"2<>2", 0, 0}, {"2<=1", 0, 0},
        {"2>1", 0, 1}, {"2=2", 0, 1}, {"1+1=2", 0, 1},
        {"7 MOD 3", 0, 1}, {"-7 MOD 3", 0, -1}, {"5 MOD -3", 0, 2}, {"6 AND 3", 0, 2},
        {"6 OR 3", 0, 7}, {"6 XOR 3", 0, 5}, {"1 SHL 4", 0, 16}, {"256 SHR 4", 0, 16},
        {"1 SHL 64", 0, 0}, {"1 SHL 127", 0, 0}, {"(-1) SHR 60", 0, 15}, {"7.9 AND 7.9", 0, 7},
        {"X/0.0001", 5, 50000},
        // Blanks, comments and the characters that end an expression.
        {"X {gain} *2", 3, 6}, {"X\t*2", 3, 3}, {"X\x80*2", 3, 6}, {"X}", 3, 3}, {"XVAL+1", 3, 3},
        {"X\x01+1", 3, 3},
    });
}

// ROUND goes half to even (2.5 to 2, 3.5 to 4), and INT and TRUNC both cut toward zero. Trig
// functions work in degrees and LOG is base 10. NOT X>1 with X=0 gives 0, i.e. (NOT 0)>1, so NOT
// binds tighter than comparisons.
TEST(Calculator, Functions) {
    TCalculator calc;
    ExpectCases(calc, {
        {"ROUND(2.5)", 0, 2}, {"ROUND(-2.5)", 0, -2}, {"ROUND(3.5)", 0, 4}, {"ROUND(2.6)", 0, 3},
        {"INT(-2.7)", 0, -2}, {"TRUNC(-2.7)", 0, -2}, {"INT(2.5E20)", 0, 2.5e20},
        {"SIN(30)", 0, 0.5}, {"COS(60)", 0, 0.5}, {"TAN(45)", 0, 1}, {"ARCTAN(1)", 0, 45},
        {"ABS(-3)", 0, 3}, {"abs(-2)", 0, 2}, {"EXP(1)", 0, std::exp(1.0)}, {"LOG(1000)", 0, 3},
        {"LN(1)", 0, 0}, {"SQRT(16)", 0, 4}, {"SQRT(0)", 0, 0},
        {"NOT 0", 0, 1}, {"NOT 5", 0, 0}, {"NOT(X)", 0, 1}, {"NOT X>1", 0, 0}, {"NOT NOT 7", 0, 1},
        // Word tokens need a non-letter after them; a digit may follow directly.
        {"ABSOLUTE", 0, 0}, {"6 AND3", 0, 2},
        // A function name without '(' stays consumed and the next alternative is tried.
        {"SIN SQRT(16)", 0, 4},
        {"RND(0)", 0, 0}, {"RND(-5)", 0, 0}, {"RND(1)", 0, 0},
    });
    // RND(n) with n of 1 or less gives 0; with 10, each of 50 draws must be a whole number from 0
    // to 9.
    for (int i = 0; i < 50; ++i) {
        const double r = calc.Evaluate("RND(10)", 0);
        EXPECT_GE(r, 0);
        EXPECT_LT(r, 10);
        EXPECT_EQ(r, std::trunc(r));
    }
}

// X/0 counts as malformed text here, giving 0, rather than as an arithmetic fault.
TEST(Calculator, MalformedTextIsTheSilentErrorState) {
    TCalculator calc;
    ExpectCases(calc, {
        {"(1+2", 0, 0}, {"X/0", 5, 0}, {"X/0+3", 5, 0}, {"(1/0)+5", 0, 0}, {"TABLE(RIVER1)", 7, 0},
        {"ABS(3", 0, 0}, {"SHIFT(A.B", 0, 0}, {"1+(2*(3", 0, 0},
        // Once the text is known to be malformed, arithmetic faults no longer count.
        {"X/0+0^2", 1, 0}, {"(1/0)+LN(0)", 0, 0},
    });
}

// Every text runs with X=10, so X*1E308 overflows. Out-of-domain functions, MOD 0, overflowing
// constants and operands too large for TRUNC or AND must all throw.
TEST(Calculator, ArithmeticFaultsReachTheCaller) {
    TCalculator calc;
    for (const char* text : {"0^2", "(-2)^2", "LOG(0)", "LN(-1)", "SQRT(-1)", "7 MOD 0", "EXP(1000)",
                             "TRUNC(1E30)", "1E999", "1E308*10", "1E30 AND 1", "10^400", "-1E308-1E308",
                             "X*1E308"}) {
        SCOPED_TRACE(text);
        EXPECT_THROW(calc.Evaluate(text, 10), CalcArithmeticError);
    }
}

// Answers names from a map and records what it was asked.
class NameCalculator : public TCalculator {
public:
    std::map<std::string, double> known;
    std::vector<std::string> asked;
    // Records each name before looking it up and hands unknown ones to the base class. A test can
    // therefore check both the values read and the exact names the parser passed.
    bool ResolveName(const std::string& name, double& value) override {
        asked.push_back(name);
        auto it = known.find(name);
        if (it == known.end()) return TCalculator::ResolveName(name, value);
        value = it->second;
        return true;
    }
};

TEST(Calculator, NamesAndQuestionMark) {
    NameCalculator calc;
    calc.known = {{"RIVER1.STAGE", 2.5}, {"RIVER1.STAGE.$CURRENT", 4}, {"ZERO", 0},
                  {"BAD", std::nan("")}};
    // ?name gives 1 when the name resolves, even to 0, and 0 otherwise. A NaN value counts as
    // unresolved and reads as 0, so BAD+1 is 1. Lower-case text still matches the exact-match map,
    // so names arrive upper-cased.
    ExpectCases(calc, {
        {"?RIVER1.STAGE", 0, 1}, {"?OTHER", 0, 0}, {"OTHER", 5, 0}, {"?ZERO", 0, 1},
        {"river1.stage*2", 0, 5}, {"RIVER1.STAGE.$CURRENT+X", 1, 5}, {"X*2+RIVER1.STAGE", 1, 4.5},
        {"?BAD", 0, 0}, {"BAD+1", 0, 1},
    });

    calc.asked.clear();
    calc.Evaluate("2*", 0);
    calc.Evaluate("RIVER1 STAGE", 0);
    calc.Evaluate("A,B{C}+1", 0);
    // A missing operand asks for the empty name, a blank ends a name, and commas and braces stay
    // inside one.
    EXPECT_EQ(calc.asked, (std::vector<std::string>{"", "RIVER1", "A,B{C}"}));
}

TEST(Calculator, NestingIsCappedWithoutExhaustingTheStack) {
    TCalculator calc;
    auto nested = [](int depth) {
        return std::string(static_cast<std::size_t>(depth), '(') + "X+1" +
               std::string(static_cast<std::size_t>(depth), ')');
    };
    EXPECT_EQ(calc.Evaluate(nested(200), 1), 2);
    // Ten levels past kMaxDepth make the text malformed, giving 0. So must 65536 open brackets,
    // 5000 NOTs and 5000 unclosed ABS( calls.
    EXPECT_EQ(calc.Evaluate(nested(TCalculator::kMaxDepth + 10), 1), 0);
    EXPECT_EQ(calc.Evaluate(std::string(65536, '('), 1), 0);
    std::string nots;
    for (int i = 0; i < 5000; ++i) nots += "NOT ";
    EXPECT_EQ(calc.Evaluate(nots + "0", 1), 0);
    std::string calls;
    for (int i = 0; i < 5000; ++i) calls += "ABS(";
    EXPECT_EQ(calc.Evaluate(calls, 1), 0);
    // Long flat texts are fine.
    std::string sum = "X";
    for (int i = 0; i < 20000; ++i) sum += "+1";
    // Chained additions do not nest, so all 20000 evaluate: 1 + 20000 = 20001.
    EXPECT_EQ(calc.Evaluate(sum, 1), 20001);
}

TEST(Calculator, SetupRequests) {
    struct RequestCase {
        SetupKind kind;
        const char* reference;
        double number;
        const char* request;
    };
    for (const RequestCase& c : std::vector<RequestCase>{
             {SetupKind::Shift, "RIVER1.STAGE", 9, "SENSOR:RIVER1:STAGE,SHIFT"},
             {SetupKind::Offset, "RIVER1.STAGE", 0, "SENSOR:RIVER1:STAGE,OFFSET"},
             {SetupKind::Elevation, "RIVER1", 0, "STATION:RIVER1,ELEVATION"},
             {SetupKind::StationCoefficient, "RIVER1", 2.9, "STATION:RIVER1,COEFFICIENT2"},
             {SetupKind::StationCoefficient, "RIVER1", -0.5, "STATION:RIVER1,COEFFICIENT-1"},
             {SetupKind::SensorCoefficient, "RIVER1.STAGE", 0, "SENSOR:RIVER1:STAGE,COEFFICIENT0"},
             {SetupKind::RatingTable, "RIVER1.STAGE", 3, "SENSOR:RIVER1:STAGE,RATINGTABLE"},
             {SetupKind::StationGpNumber, "RIVER1", 3, "STATION:RIVER1,GPNUMBER3"},
             {SetupKind::SensorGpNumber, "R.S.T", 1, "SENSOR:R:S.T,GPNUMBER1"},
         }) {
        // Station coefficient numbers round down (2.9 to 2, -0.5 to -1), and a sensor reference
        // splits at its first point (R.S.T to R and S.T). SHIFT ignores its number. value_or
        // prints an absent request as '-'.
        EXPECT_EQ(TCalculator::SetupRequest(c.kind, c.reference, c.number).value_or("-"), c.request);
    }
    EXPECT_FALSE(TCalculator::SetupRequest(SetupKind::StationCoefficient, "R", 1e12).has_value());
}

TEST(Calculator, SetupFunctionsAskTheSetupServer) {
    test::FakeSetupServer setup;
    setup.values = {{"SENSOR:RIVER1:STAGE,SHIFT", "1.5"},
                    {"STATION:RIVER1,COEFFICIENT2", " 4 "},
                    {"STATION:RIVER1,ELEVATION", "ERROR"},
                    {"SENSOR:RIVER1:STAGE,OFFSET", "abc"},
                    {"SENSOR:RIVER1:STAGE,RATINGTABLE", "C:\\ZK\\TABLES\\RIVER1.TBL"}};
    test::TempFolder folder;
    folder.Write("RIVER1.TBL", "LINEAR\n0,0\n10,100\n");
    TTables tables;
    tables.SetDirectory(folder.Str());
    TCalculator calc(&setup, &tables);
    // Answers are read with blanks trimmed (' 4 ' is 4), while ERROR, abc and a missing key give
    // 0. Names are upper-cased and a second SHIFT argument is ignored. DBTABLE uses only the file
    // name of the answered path, found in the tables folder, so 5 maps to 50. TABLE on a missing
    // table returns X.
    ExpectCases(calc, {
        {"X+SHIFT(RIVER1.STAGE)", 1, 2.5}, {"shift(river1.stage, 99)", 0, 1.5},
        {"STN_COEFF(RIVER1,2.9)", 0, 4}, {"ELEV(RIVER1)+1", 0, 1}, {"OFFSET(RIVER1.STAGE)+1", 0, 1},
        {"SNS_COEFF(RIVER1.STAGE)+1", 0, 1}, {"DBTABLE(RIVER1.STAGE,5)", 0, 50},
        {"TABLE(RIVER1,X)", 2, 20}, {"TABLE(MISSING,X)", 7, 7},
    });
    setup.requests.clear();
    EXPECT_EQ(calc.Evaluate("SNS_COEFF(RIVER1.STAGE)", 0), 0);
    EXPECT_EQ(calc.Evaluate("SHIFT(RIVER1.STAGE", 0), 0);  // malformed: nothing is sent
    EXPECT_EQ(setup.requests, (std::vector<std::string>{"SENSOR:RIVER1:STAGE,COEFFICIENT0"}));

    TCalculator offline;
    // With no setup server, SHIFT reads as 0.
    EXPECT_EQ(offline.Evaluate("SHIFT(RIVER1.STAGE)+1", 0), 1);
}

// A setup server whose calls blow up, as a broken connection might.
class ThrowingSetupServer : public test::FakeSetupServer {
public:
    std::optional<std::string> GetValue(const std::string&) override { throw std::runtime_error("bus gone"); }
};

TEST(Calculator, SetupValueSwallowsEveryFailure) {
    ThrowingSetupServer broken;
    TCalculator calc(&broken);
    // The exception thrown by GetValue becomes 0, leaving X=2.
    EXPECT_EQ(calc.Evaluate("SHIFT(A.B)+X", 2), 2);

    // A rating table that overflows is an arithmetic fault through TABLE, but 0 through DBTABLE.
    test::FakeSetupServer setup;
    setup.values = {{"SENSOR:A:B,RATINGTABLE", "/any/where/HUGE.TBL"}};
    test::TempFolder folder;
    folder.Write("HUGE.TBL", "LINEAR\n0,0\n1,1E300\n");
    TTables tables;
    tables.SetDirectory(folder.Str());
    TCalculator withTables(&setup, &tables);
    // 1E10 along slope 1E300 gives 1E310, past double range.
    EXPECT_THROW(withTables.Evaluate("TABLE(HUGE,1E10)", 0), CalcArithmeticError);
    EXPECT_EQ(withTables.Evaluate("DBTABLE(A.B,1E10)+1", 0), 1);
}

TEST(Calculator, OneInstanceServesManyThreads) {
    NameCalculator calc;  // its ResolveName is read-only once filled
    calc.known = {{"A", 1}};
    std::vector<std::thread> threads;
    std::vector<double> sums(4, 0);
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) sums[static_cast<std::size_t>(t)] += calc.Evaluate("X*2+1", i);
        });
    }
    for (auto& th : threads) th.join();
    // Each thread sums X*2+1 for X from 0 to 499: 2*124750+500 = 250000, which is 500*499+500.
    // Each thread writes only its own element of sums, and known is filled before any thread
    // starts.
    for (double s : sums) EXPECT_EQ(s, 500.0 * 499 + 500);
}

} // namespace
} // namespace zk
