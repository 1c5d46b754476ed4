#pragma once
// Conversion of received values: the calculator bound to the DATA tag database, the
// conversion of one value text by its sensor's equation, and the working setup records that
// spare a setup server round trip for every further value of the same station or sensor.
//
//   zk::TDataCalculator calc(dataDb, setupServer);   // one per monitor window
//   std::string text = "12.5";
//   zk::ConvertValue(calc, sensor, text);            // "25.00" for X*2, Decimals 2
//
// ConvertValue lets zk::CalcArithmeticError through: the caller decides how to report it.
#include "core/calculator.h"
#include "core/setup_records.h"

#include <string>
#include <string_view>

namespace zk {

class ISetupServer;
class TZKDataBase;

// The calculator of a monitor window: names in equations are items of the DATA database
// (STATION.SENSOR and the like), plus RTU, which is always 1.
class TDataCalculator : public TCalculator {
public:
    // The database is not owned and must outlive the calculator.
    explicit TDataCalculator(TZKDataBase& data, ISetupServer* setup = nullptr, TTables* tables = nullptr);

    // RTU is 1; an item answers when its text reads as a number.
    bool ResolveName(const std::string& name, double& value) override;

    TZKDataBase& Data() const { return data_; }

private:
    TZKDataBase& data_;
};

// Converts one received value text in place: a text that is not a number stays exactly as
// it came; a number is formatted to the sensor's Decimals ("%1.*x") and, when the sensor has
// an equation other than X, replaced by the equation's result in the same format.
void ConvertValue(TCalculator& calculator, const TSensorSetup& sensor, std::string& text);

// Keeps `record` as it is when it already holds `station` (letter case counts); otherwise
// fetches it from the setup server, or fills the defaults for that name when the fetch fails.
void LoadStationSetup(ISetupServer* server, const SetupDefaults& defaults,
                      const std::string& station, TStationSetup& record);
// The same for a sensor record, keyed by its Station and Name.
void LoadSensorSetup(ISetupServer* server, const SetupDefaults& defaults, const std::string& station,
                     const std::string& sensor, TSensorSetup& record);

} // namespace zk
