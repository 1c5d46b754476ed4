/*
 * Tests ConvertValue, which rewrites a sensor's text value in place: it applies the sensor's
 * equation to X, resolves names through TDataCalculator from a tag database, and formats the
 * result with the sensor's decimals. It also tests that LoadSensorSetup and LoadStationSetup fetch
 * a record only when the requested names change.
 */
#include "core/value_conversion.h"

#include "core/tag_database.h"
#include "tests/calc/fake_setup_server.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace zk {
namespace {

class ValueConversion : public ::testing::Test {
protected:
    // Members are built in declaration order, so data is built on catalogue and calc on data;
    // swapping them would hand each a member not yet constructed.
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue};
    TDataCalculator calc{data};

    void Put(const std::string& name, const std::string& value) {
        data.AddItem(name);
        data.WriteValue(name, value);
    }

    // Builds the sensor ST1.LEVEL and returns the text as ConvertValue left it.
    std::string Convert(std::string text, std::uint16_t decimals, const std::string& equation) {
        TSensorSetup sensor;
        sensor.Station = "ST1";
        sensor.Name = "LEVEL";
        sensor.Decimals = decimals;
        sensor.Equation = equation;
        ConvertValue(calc, sensor, text);
        return text;
    }
};

TEST_F(ValueConversion, FormatsAndConverts) {
    Put("ST1.HALF", "0.5");
    Put("ST1.WORD", "OFF");
    Put("ST1.SPACED", "0.5 ");
    struct Case {
        const char* text;
        std::uint16_t decimals;
        const char* equation;
        const char* expected;
    };
    // A leading blank is dropped, but a trailing one leaves the text untouched. Non-numeric, empty
    // and out-of-range texts pass through unchanged, and RTU is expected to resolve to 1. A stored
    // value that is not a plain number, like OFF or '0.5 ', resolves to nothing and reads as 0, so
    // ?ST1.WORD adds 0. Malformed text gives 0.
    for (const Case& c : std::vector<Case>{
             {"12.5", 2, "", "12.50"},
             {"7", 0, "", "7"},
             {" 5", 1, "", "5.0"},
             {"5 ", 1, "", "5 "},
             {"OPEN", 2, "X*2", "OPEN"},
             {"", 2, "X*2", ""},
             {"1e2", 1, "", "100.0"},
             {"1E999", 2, "X*2", "1E999"},
             {"2.5", 12, "", "2.5"},
             {"3", 12, "", "3.0"},
             {"1.5", 2, "x", "1.50"},
             {"1.5", 3, "X*2", "3.000"},
             {"1.5", 3, "X*1", "1.500"},
             {"2", 1, "X+RTU", "3.0"},
             {"2", 1, "x+rtu", "3.0"},
             {"7", 2, "?RTU", "1.00"},
             {"2", 1, "X+ST1.HALF", "2.5"},
             {"2", 1, "X+st1.half", "2.5"},
             {"2", 1, "X+ST1.WORD", "2.0"},
             {"2", 1, "X+ST1.SPACED", "2.0"},
             {"2", 1, "X+ST1.NONE", "2.0"},
             {"2", 0, "?ST1.WORD+?ST1.HALF*10", "10"},
             {"3", 2, "(X", "0.00"},
             {"0", 2, "(X", "0.00"},
         }) {
        EXPECT_EQ(Convert(c.text, c.decimals, c.equation), c.expected)
            << '"' << c.text << "\" decimals " << c.decimals << " equation " << c.equation;
    }
    // Resolving names never creates items.
    EXPECT_FALSE(data.ItemExists("ST1.NONE"));
}

TEST_F(ValueConversion, OtherSensorsEnterEquations) {
    Put("RIVER1.DATUM", "100.25");
    EXPECT_EQ(Convert("101", 2, "X-RIVER1.DATUM"), "0.75");
}

TEST_F(ValueConversion, ArithmeticFaultsReachTheCaller) {
    EXPECT_THROW(Convert("0", 2, "LN(X)"), CalcArithmeticError);
    EXPECT_THROW(Convert("-4", 2, "SQRT(X)"), CalcArithmeticError);
}

// Names compare case-sensitively, so ST1 followed by st1 fetches again. The fake returns no
// record, so the defaults fill the setup, carrying the requested names.
TEST(WorkingSetupRecords, FetchOnlyWhenTheNamesChange) {
    test::FakeSetupServer server;
    SetupDefaults defaults;
    TSensorSetup sensor;
    LoadSensorSetup(&server, defaults, "ST1", "LEVEL", sensor);
    LoadSensorSetup(&server, defaults, "ST1", "LEVEL", sensor);
    EXPECT_EQ(server.sensorFetches, 1);
    EXPECT_EQ(sensor.Station, "ST1");  // the defaults carry the requested names
    EXPECT_EQ(sensor.Name, "LEVEL");
    LoadSensorSetup(&server, defaults, "st1", "LEVEL", sensor);
    EXPECT_EQ(server.sensorFetches, 2);
    LoadSensorSetup(&server, defaults, "st1", "FLOW", sensor);
    EXPECT_EQ(server.sensorFetches, 3);

    TStationSetup station;
    LoadStationSetup(&server, defaults, "ST1", station);
    LoadStationSetup(&server, defaults, "ST1", station);
    EXPECT_EQ(server.stationFetches, 1);
    EXPECT_EQ(station.Name, "ST1");
    LoadStationSetup(&server, defaults, "st1", station);
    EXPECT_EQ(server.stationFetches, 2);
}

} // namespace
} // namespace zk
