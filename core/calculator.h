#pragma once
// The equation evaluator: turns a raw value X from a station into an engineering value with
// a short text such as X*0.01+SHIFT(RIVER1.STAGE).
//
//   zk::TCalculator calc(setupServer);        // setup server optional
//   double y = calc.Evaluate("x*2+1", 3.0);   // 7
//
// A malformed equation never throws: it puts the evaluation into its silent error state and
// the result is 0. Arithmetic with no sound value (logarithm or root of an unsuitable
// number, a power of a base <= 0, MOD by 0, overflow) raises zk::CalcArithmeticError for the
// caller to report. Evaluations keep their state on the stack, so one calculator serves any
// number of threads as far as its ResolveName allows.
#include "core/calc_error.h"

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class ISetupServer;
class TTables;

// The setup values an equation can refer to, numbered as the setup server's requests are.
enum class SetupKind : int {
    Shift = 0,               // SHIFT(station.sensor)
    Offset = 1,              // OFFSET(station.sensor)
    Elevation = 2,           // ELEV(station)
    StationCoefficient = 3,  // STN_COEFF(station, n)
    SensorCoefficient = 4,   // SNS_COEFF(station.sensor, n)
    RatingTable = 5,         // DBTABLE(station.sensor, a)
    StationGpNumber = 6,     // STN_GPN(station, n)
    SensorGpNumber = 7,      // SNS_GPN(station.sensor, n)
};

// A name, setup reference or table an equation uses, as written (upper-cased), with its
// 1-based position; what a setup check needs to tell whether the equation can find it.
struct TEquationReference {
    enum class Kind {
        Name,         // a tag item: STATION.SENSOR and the like
        Station,      // ELEV, STN_COEFF, STN_GPN
        Sensor,       // SHIFT, OFFSET, SNS_COEFF, SNS_GPN
        RatingTable,  // DBTABLE: the sensor's rating table
        Table,        // TABLE: a table file by name
    };
    Kind What = Kind::Name;
    std::string Text;
    std::size_t Position = 0;

    static Kind KindOf(SetupKind kind);
};

// The outcome of checking an equation: Problem is empty for a well-formed one, else the
// sentence that says what is wrong and where (Position, 1-based).
struct TEquationCheck {
    std::optional<std::string> Problem;
    std::size_t Position = 0;
    std::vector<TEquationReference> References;
};

class TCalculator {
public:
    // Equations nest no deeper than this; deeper text is treated as malformed so that no
    // input can exhaust the stack.
    static constexpr int kMaxDepth = 256;

    // `setup` answers the setup-referencing functions (0 for all of them when null);
    // `tables` is the table cache for TABLE and DBTABLE (the process-wide one when null).
    explicit TCalculator(ISetupServer* setup = nullptr, TTables* tables = nullptr);
    virtual ~TCalculator() = default;
    TCalculator(const TCalculator&) = delete;
    TCalculator& operator=(const TCalculator&) = delete;

    // The value of a name used in an equation; the name arrives upper-cased, without a
    // leading '?'. Unknown names answer false (and enter the equation as 0).
    virtual bool ResolveName(const std::string& name, double& value);

    // The value of `expression` for input `x`; x itself for a text of nothing but blanks,
    // 0 in the error state. Throws CalcArithmeticError (only).
    virtual double Evaluate(std::string_view expression, double x);
    // Evaluate, telling besides whether the evaluation ended in the error state (a missing
    // ')', division by exactly 0), whose result 0 is no value of the equation.
    double EvaluateWithState(std::string_view expression, double x, bool& errorState);

    // Whether an operator's equation is well formed, before it is stored: nullopt when it
    // is, else what is wrong, as a sentence. Stricter than Evaluate, which reads a value that
    // is left out as 0 and stops at text it cannot use; asks nobody for any value.
    static std::optional<std::string> CheckEquation(std::string_view expression);
    // The same check, with the names, references and tables the equation uses.
    static TEquationCheck InspectEquation(std::string_view expression);

    // Answers one setup-referencing function. Never throws: a failed query, an answer that
    // is not a number or any error while answering gives 0.
    double SetupValue(SetupKind kind, std::string_view reference, double number);

    // The setup server request a function sends, e.g. "STATION:RIVER1,COEFFICIENT2";
    // nullopt when no request can be made (the coefficient number out of range).
    static std::optional<std::string> SetupRequest(SetupKind kind, std::string_view reference,
                                                   double number);

    // A rating table file name as the setup server stores it ("C:\\T\\RIVER1.TBL"), reduced to
    // the table's name ("RIVER1").
    static std::string TableNameOfFile(std::string_view file);

    void SetSetupServer(ISetupServer* setup) { setup_ = setup; }
    ISetupServer* SetupServer() const { return setup_; }
    TTables& Tables() const;

private:
    ISetupServer* setup_;
    TTables* tables_;
};

} // namespace zk
