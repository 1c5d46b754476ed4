/*
 * Runs the zkcalc tool in-process through RunZkCalc and checks the exit status and the text on
 * both streams after one run per case. The cases cover value formatting, options, equations that
 * fail to compile or fail at a value, setup functions with and without a setup server, and usage
 * errors.
 */
#include "tools/zkcalc/zkcalc_cli.h"

#include "tests/calc/fake_setup_server.h"
#include "tests/calc/temp_folder.h"

#include <gtest/gtest.h>

#include <sstream>

namespace zk {
namespace {

// Exit status plus everything written to standard output and standard error, so one run can be
// checked on all three.
struct ToolRun {
    int status;
    std::string out;
    std::string err;
};

// A null setup runs the tool with no setup server at all, which the offline half of the
// setup-function test needs.
ToolRun ZkCalc(const std::vector<std::string>& args, ISetupServer* setup = nullptr) {
    std::ostringstream out, err;
    const int status = RunZkCalc(args, out, err, setup);
    return {status, out.str(), err.str()};
}

TEST(ZkCalc, PrintsWhatTheServerWouldStore) {
    test::TempFolder folder;
    // A linear table through (0,0) and (10,100), so TABLE(RIVER1,X) at X=5 interpolates to 50.
    folder.Write("RIVER1.TBL", "LINEAR\n0,0\n10,100\n");
    struct Case {
        std::vector<std::string> args;
        std::string out;
    };
    // Values print with two decimals by default, and a non-number like OPEN is echoed unchanged
    // (with --raw, as '-' after a tab). --item names match case-insensitively: 101 - 100.25 =
    // 0.75. After "--", "-X" and "-2" are no longer read as options.
    for (const Case& c : std::vector<Case>{
             {{"X*2", "1.5", "OPEN", " 5"}, "3.00\nOPEN\n10.00\n"},
             {{"--decimals", "3", "--raw", "X/3", "1", "OPEN"}, "0.333\t0.33333333333333331\nOPEN\t-\n"},
             {{"--item", "RIVER1.DATUM=100.25", "X-river1.datum", "101"}, "0.75\n"},
             {{"--tables", folder.Str(), "TABLE(RIVER1,X)", "5"}, "50.00\n"},
             {{"--", "-X", "3", "-2"}, "-3.00\n2.00\n"},
         }) {
        const ToolRun r = ZkCalc(c.args);
        EXPECT_EQ(r.status, kZkCalcOk) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, "") << c.args[0];
    }
}

// X=0 fails in LN and prints no line, while X=1 still prints LN(1) = 0.00.
TEST(ZkCalc, ArithmeticErrorNamesEquationAndX) {
    const ToolRun r = ZkCalc({"LN(X)", "0", "1"});
    EXPECT_EQ(r.status, kZkCalcArithmeticError);
    EXPECT_EQ(r.out, "0.00\n");  // the other values are still converted
    EXPECT_NE(r.err.find("\"LN(X)\""), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("X=0"), std::string::npos) << r.err;
}

// Positions are 1-based: '(' is character 3 of "X*(0.01" and 'c' is character 8 of "X*0.01 cm".
// Where the compiled part still gives a value (250*0.01 = 2.50), no error-state line follows.
TEST(ZkCalc, AnEquationThatDoesNotCompileIsNamedWithItsPositionAndFails) {
    struct Case {
        std::vector<std::string> args;
        std::string out;  // still what the server would store
        std::string err;
    };
    for (const Case& c : std::vector<Case>{
             {{"X*(0.01", "250"}, "0.00\n",
              "zkcalc: equation \"X*(0.01\" does not compile: ')' missing for the bracket at position 3\n"
              "zkcalc: at X=250 the equation ends in the calculator's error state: 0.00 is its error value, not a "
              "result\n"},
             {{"X*0.01 cm", "250"}, "2.50\n",
              "zkcalc: equation \"X*0.01 cm\" does not compile: unexpected text at position 8\n"},
             {{"X/0", "250"}, "0.00\n",
              "zkcalc: equation \"X/0\" does not compile: division by 0 at position 2\n"
              "zkcalc: at X=250 the equation ends in the calculator's error state: 0.00 is its error value, not a "
              "result\n"},
             {{"(X", "3"}, "0.00\n",
              "zkcalc: equation \"(X\" does not compile: ')' missing for the bracket at position 1\n"
              "zkcalc: at X=3 the equation ends in the calculator's error state: 0.00 is its error value, not a "
              "result\n"},
         }) {
        const ToolRun r = ZkCalc(c.args);
        EXPECT_EQ(r.status, kZkCalcBadEquation) << c.args[0];
        EXPECT_EQ(r.out, c.out) << c.args[0];
        EXPECT_EQ(r.err, c.err) << c.args[0];
    }
    // A well-formed equation that divides by a value that is 0 here ends in the error state too.
    const ToolRun r = ZkCalc({"--item", "A.B=0", "X/A.B", "5", "OPEN"});
    EXPECT_EQ(r.status, kZkCalcBadEquation);
    EXPECT_EQ(r.out, "0.00\nOPEN\n");
    EXPECT_EQ(r.err, "zkcalc: at X=5 the equation ends in the calculator's error state: 0.00 is its error value, "
                     "not a result\n");
}

// Offline, SHIFT and OFFSET add nothing, so 1 stays 1.00, and one warning covers the whole run.
// With the fake server's 0.5 shift, 1 becomes 1.50.
TEST(ZkCalc, SetupFunctionsWarnWithoutASetupServer) {
    const ToolRun offline = ZkCalc({"SHIFT(A.B)+X+OFFSET(A.B)", "1", "2"});
    EXPECT_EQ(offline.status, kZkCalcOk);
    EXPECT_EQ(offline.out, "1.00\n2.00\n");
    EXPECT_NE(offline.err.find("warning"), std::string::npos);
    EXPECT_EQ(offline.err.find("warning"), offline.err.rfind("warning"));  // once only

    test::FakeSetupServer setup;
    setup.values = {{"SENSOR:A:B,SHIFT", "0.5"}};
    const ToolRun online = ZkCalc({"SHIFT(A.B)+X", "1"}, &setup);
    EXPECT_EQ(online.out, "1.50\n");
    EXPECT_EQ(online.err, "");
}

// Each of these ends with the usage text: no arguments, an equation without values, a non-numeric
// or too large --decimals, an --item without '=', an unknown option, or --tables without a folder.
TEST(ZkCalc, UsageErrors) {
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {}, {"X*2"}, {"--decimals", "abc", "X", "1"}, {"--decimals", "70000", "X", "1"},
             {"--item", "NOVALUE", "X", "1"}, {"--bogus", "X", "1"}, {"--tables"}}) {
        const ToolRun r = ZkCalc(args);
        EXPECT_EQ(r.status, kZkCalcUsage);
        EXPECT_NE(r.err.find("usage:"), std::string::npos);
    }
    EXPECT_EQ(ZkCalc({"--help"}).status, kZkCalcOk);
}

} // namespace
} // namespace zk
