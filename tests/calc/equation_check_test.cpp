// The check an operator's equation passes before it is stored: every equation the evaluator
// computes as written passes; what it would silently read as 0 or stop short of is refused
// with where it went wrong.
#include <gtest/gtest.h>

#include <string>

#include "core/calculator.h"

namespace zk {
namespace {

TEST(EquationCheck, WellFormedEquationsPass) {
    for (const char* eq : {"", "   ", "X", "x*0.01", "X*0.01+SHIFT(RIVER1.STAGE)", "TABLE(RIVER1,X)",
                           "X-RIVER1.DATUM", "?RIVER1.STAGE", "{raw counts} X*2", "-2^2", "(X+1)*(X-1)",
                           "LN(X-1)", "SQRT(-1)", "X MOD 0", "X>=1", "NOT X", "STN_COEFF(RIVER1,2)*X",
                           "DBTABLE(RIVER1.STAGE,X)", "1E400*0"}) {
        EXPECT_EQ(TCalculator::CheckEquation(eq), std::nullopt) << eq;
    }
}

TEST(EquationCheck, GarbageIsRefusedWithWhereItWentWrong) {
    struct Case {
        const char* equation;
        const char* error;
    };
    const Case cases[] = {
        {"X*", "a value is missing at position 3"},
        {"X**2", "a value is missing at position 3"},
        {"X+-", "a value is missing at position 3"},
        {"2 3", "unexpected text at position 3"},
        {"X*0.01)", "unexpected text at position 7"},
        {"hello world", "unexpected text at position 7"},
        {"1.2.3", "unexpected text at position 4"},
        {"X*(0.01", "malformed: a bracket is not closed, or a function has no argument"},
        {"SIN(X", "malformed: a bracket is not closed, or a function has no argument"},
        {"TABLE(RIVER1", "malformed: a bracket is not closed, or a function has no argument"},
    };
    for (const Case& c : cases) {
        const auto error = TCalculator::CheckEquation(c.equation);
        ASSERT_TRUE(error.has_value()) << c.equation;
        EXPECT_EQ(*error, c.error) << c.equation;
    }
}

TEST(EquationCheck, DeepNestingIsRefusedNotOverflowingTheStack) {
    const std::string deep(100000, '(');
    EXPECT_TRUE(TCalculator::CheckEquation(deep + "X").has_value());
}

} // namespace
} // namespace zk
