// The check an operator's equation passes before it is stored: every equation the evaluator
// computes as written passes; what it would silently read as 0 or stop short of is refused
// with where it went wrong.
#include <gtest/gtest.h>

#include <string>

#include "core/calculator.h"

namespace zk {
namespace {

// Texts that only fail when evaluated, such as SQRT(-1), X MOD 0 and 1E400*0, still pass, as do
// divisions by a name or function.
TEST(EquationCheck, WellFormedEquationsPass) {
    for (const char* eq : {"", "   ", "X", "x*0.01", "X*0.01+SHIFT(RIVER1.STAGE)", "TABLE(RIVER1,X)",
                           "X-RIVER1.DATUM", "?RIVER1.STAGE", "{raw counts} X*2", "-2^2", "(X+1)*(X-1)",
                           "LN(X-1)", "SQRT(-1)", "X MOD 0", "X>=1", "NOT X", "STN_COEFF(RIVER1,2)*X",
                           "DBTABLE(RIVER1.STAGE,X)", "1E400*0", "X/RIVER1.DATUM",
                           "X/SHIFT(RIVER1.STAGE)", "X/TABLE(RIVER1,X)"}) {
        EXPECT_EQ(TCalculator::CheckEquation(eq), std::nullopt) << eq;
    }
}

TEST(EquationCheck, GarbageIsRefusedWithWhereItWentWrong) {
    struct Case {
        const char* equation;
        const char* error;
    };
    // Positions count from 1. A missing value is placed one past the end (X* at 3), unexpected
    // text at its first character, and an unclosed bracket at its '('. Stray text inside a
    // bracket, as in X*(2 3, is reported as that bracket's missing ')'.
    const Case cases[] = {
        {"X*", "a value is missing at position 3"},
        {"X**2", "a value is missing at position 3"},
        {"X+-", "a value is missing at position 3"},
        {"2 3", "unexpected text at position 3"},
        {"X*0.01)", "unexpected text at position 7"},
        {"hello world", "unexpected text at position 7"},
        {"1.2.3", "unexpected text at position 4"},
        {"X*(0.01", "')' missing for the bracket at position 3"},
        {"X*(0.2", "')' missing for the bracket at position 3"},
        {"SIN(X", "')' missing for the bracket at position 4"},
        {"(X+(1)", "')' missing for the bracket at position 1"},
        {"SHIFT(RIVER1.STAGE", "')' missing for the bracket at position 6"},
        {"TABLE(RIVER1", "TABLE needs a name, ',' and a value in the bracket at position 6"},
        {"X/0", "division by 0 at position 2"},
        {"X*(2 3", "')' missing for the bracket at position 3"},
        {"X* (0.01 cm", "')' missing for the bracket at position 4"},
        {"X*0.01 cm", "unexpected text at position 8"},
    };
    for (const Case& c : cases) {
        const auto error = TCalculator::CheckEquation(c.equation);
        ASSERT_TRUE(error.has_value()) << c.equation;
        EXPECT_EQ(*error, c.error) << c.equation;
    }
}

TEST(EquationCheck, ListsTheNamesReferencesAndTablesItUses) {
    // References come back in text order and upper-cased, each at the 1-based position of its
    // first character. river1.stage starts at 14, and RIVER2.DATUM at 29, just after the '?'. X
    // itself is not listed.
    const TEquationCheck check =
        TCalculator::InspectEquation("x*0.01+SHIFT(river1.stage)-?RIVER2.DATUM+TABLE(Q1,X)+ELEV(R3)+DBTABLE(R4.S,X)");
    ASSERT_FALSE(check.Problem) << *check.Problem;
    struct Want {
        TEquationReference::Kind kind;
        const char* text;
        std::size_t position;
    };
    const Want want[] = {{TEquationReference::Kind::Sensor, "RIVER1.STAGE", 14},
                         {TEquationReference::Kind::Name, "RIVER2.DATUM", 29},
                         {TEquationReference::Kind::Table, "Q1", 48},
                         {TEquationReference::Kind::Station, "R3", 59},
                         {TEquationReference::Kind::RatingTable, "R4.S", 71}};
    // Each function gives one kind: SHIFT gives Sensor, ? gives Name, TABLE gives Table, ELEV
    // gives Station and DBTABLE gives RatingTable.
    ASSERT_EQ(check.References.size(), std::size(want));
    for (std::size_t i = 0; i < std::size(want); ++i) {
        EXPECT_EQ(check.References[i].What, want[i].kind) << i;
        EXPECT_EQ(check.References[i].Text, want[i].text) << i;
        EXPECT_EQ(check.References[i].Position, want[i].position) << i;
    }
}

TEST(EquationCheck, DeepNestingIsRefusedNotOverflowingTheStack) {
    const std::string deep(100000, '(');
    // 100000 open brackets must yield a reported problem instead of deep recursion.
    EXPECT_TRUE(TCalculator::CheckEquation(deep + "X").has_value());
}

} // namespace
} // namespace zk
