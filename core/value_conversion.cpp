/*
 * Gives equations a calculator whose names resolve to DATA database items, and converts received
 * value texts with a sensor's Decimals and Equation. TDataCalculator looks names up in a fixed
 * order: RTU, then the base calculator's own names, then items peeked without being created. The
 * two Load functions refetch a setup record only when the name it holds differs, by exact
 * comparison.
 */
#include "core/value_conversion.h"

#include "core/calc_number.h"
#include "core/setup_server.h"
#include "core/tag_database.h"
#include "core/text_format.h"

#include <cmath>

namespace zk {
namespace {

// Empty, "X" and "x" mean no equation, so the value is only reformatted.
bool IsNoEquation(std::string_view equation) {
    return equation.empty() || equation == "X" || equation == "x";
}

std::string FormatValue(double value, std::uint16_t decimals) {
    // Decimals goes in as the precision argument ahead of the value.
    return FormatList("%1.*x", {static_cast<std::int32_t>(decimals), value});
}

} // namespace

TDataCalculator::TDataCalculator(TZKDataBase& data, ISetupServer* setup, TTables* tables)
    : TCalculator(setup, tables), data_(data) {}

bool TDataCalculator::ResolveName(const std::string& name, double& value) {
    if (name == "RTU") {
        value = 1.0;
        return true;
    }
    // Names the base calculator knows win over database items of the same name.
    if (TCalculator::ResolveName(name, value)) return true;
    std::string text;
    // A name that is not an item must not become one (the database may create on read).
    if (data_.PeekValue(name, text)) return ReadNumberText(text, value);
    return false;
}

void ConvertValue(TCalculator& calculator, const TSensorSetup& sensor, std::string& text) {
    double number = 0.0;
    if (!ReadNumberText(text, number)) return;
    text = FormatValue(number, sensor.Decimals);
    if (IsNoEquation(sensor.Equation)) return;
    const double y = calculator.Evaluate(sensor.Equation, number);
    // A NaN result, or one equal to the input (X*1 on 12.5), keeps the reformatted input text.
    if (std::isnan(y) || y == number) return;
    text = FormatValue(y, sensor.Decimals);
}

void LoadStationSetup(ISetupServer* server, const SetupDefaults& defaults, const std::string& station,
                      TStationSetup& record) {
    // Compared with ==, so "st1" and "ST1" are different stations and cause a fetch.
    if (record.Name == station) return;
    GetStationSetup(server, defaults, station, record);
}

void LoadSensorSetup(ISetupServer* server, const SetupDefaults& defaults, const std::string& station,
                     const std::string& sensor, TSensorSetup& record) {
    if (record.Station == station && record.Name == sensor) return;
    GetSensorSetup(server, defaults, station, sensor, record);
}

} // namespace zk
