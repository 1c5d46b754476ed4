/*
 * Evaluates an equation text for a value X by recursive descent. Comparison combines two Sums, Sum
 * combines Terms, Term combines Powers, and Primary reads brackets, numbers, X, functions and
 * names, recursing back into Comparison for brackets and arguments. Each call builds an Evaluation
 * that holds all state of the walk, while TCalculator answers names through ResolveName, setup
 * values through the setup server and rating tables through TTables. Malformed text puts the walk
 * into an error state whose result is 0; arithmetic with no sound value throws CalcArithmeticError
 * unless the walk is already in error or only checking. InspectEquation repeats the walk in
 * checking mode, which asks for no values and throws nothing, and collects the references and the
 * first problem instead.
 */
#include "core/calculator.h"

#include "core/calc_number.h"
#include "core/list_helpers.h"
#include "core/rating_tables.h"
#include "core/setup_server.h"
#include "core/text_format.h"

#include <chrono>
#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <random>
#include <span>
#include <utility>
#include <vector>
#include <thread>

namespace zk {
namespace {

constexpr double kDegreesToRadians = 0.017453292519943295;
constexpr double kRadiansToDegrees = 57.29577951308232;
// 2^63: the first double beyond the range of a signed 64-bit integer.
constexpr double kInt64Limit = 9223372036854775808.0;

// Only upper-case letters count; every caller passes the character through UpperChar first, so
// words match in any case.
bool IsLetter(char c) { return c >= 'A' && c <= 'Z'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// A name runs over printable ASCII up to the first operator character, blank or control character,
// so '.', ',', '?' and digits stay inside it: ST1.STAGE reads as one name.
bool IsNameChar(char ch) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 33 || c > 126) return false;
    switch (c) {
    case '(': case ')': case '*': case '+': case '-': case '/': case '<': case '=': case '>': case '^':
        return false;
    default:
        return true;
    }
}

// One seed per process, taken from the clock at first use; each thread draws from its own
// generator so that RND needs no lock.
std::uint64_t ProcessSeed() {
    // A function-local static, so it is set once, on the first call from any thread, and every
    // later call returns the same seed.
    static const std::uint64_t seed = static_cast<std::uint64_t>(
        std::chrono::system_clock::now().time_since_epoch().count());
    return seed;
}

// Mixing in the hash of the thread id gives threads that start together different streams from the
// one process seed.
std::mt19937_64& RandomEngine() {
    thread_local std::mt19937_64 engine(ProcessSeed() ^
                                        std::hash<std::thread::id>{}(std::this_thread::get_id()));
    return engine;
}

enum class Fn {
    ArcTan, Abs, Cos, DbTable, Exp, Elev, Int, Log, Ln, Not, Offset, Rnd, Round, Sin, Sqrt,
    Shift, StnCoeff, SnsCoeff, StnGpn, SnsGpn, Table, Tan, Trunc,
};

// Single takes one bracketed expression, Reference raw reference text and an optional number,
// Table a name and a value, and Not a primary without brackets.
enum class FnShape { Single, Reference, Table, Not };

struct FnEntry {
    std::string_view name;
    Fn fn;
    FnShape shape;
    SetupKind kind = SetupKind::Shift;  // Reference shape only
};

// Per first letter, in the order the names are tried.
constexpr FnEntry kFnA[] = {{"ARCTAN", Fn::ArcTan, FnShape::Single}, {"ABS", Fn::Abs, FnShape::Single}};
constexpr FnEntry kFnC[] = {{"COS", Fn::Cos, FnShape::Single}};
constexpr FnEntry kFnD[] = {{"DBTABLE", Fn::DbTable, FnShape::Reference, SetupKind::RatingTable}};
constexpr FnEntry kFnE[] = {{"EXP", Fn::Exp, FnShape::Single},
                            {"ELEV", Fn::Elev, FnShape::Reference, SetupKind::Elevation}};
constexpr FnEntry kFnI[] = {{"INT", Fn::Int, FnShape::Single}};
constexpr FnEntry kFnL[] = {{"LOG", Fn::Log, FnShape::Single}, {"LN", Fn::Ln, FnShape::Single}};
constexpr FnEntry kFnN[] = {{"NOT", Fn::Not, FnShape::Not}};
constexpr FnEntry kFnO[] = {{"OFFSET", Fn::Offset, FnShape::Reference, SetupKind::Offset}};
constexpr FnEntry kFnR[] = {{"RND", Fn::Rnd, FnShape::Single}, {"ROUND", Fn::Round, FnShape::Single}};
constexpr FnEntry kFnS[] = {
    {"SIN", Fn::Sin, FnShape::Single},
    {"SQRT", Fn::Sqrt, FnShape::Single},
    {"SHIFT", Fn::Shift, FnShape::Reference, SetupKind::Shift},
    {"STN_COEFF", Fn::StnCoeff, FnShape::Reference, SetupKind::StationCoefficient},
    {"SNS_COEFF", Fn::SnsCoeff, FnShape::Reference, SetupKind::SensorCoefficient},
    {"STN_GPN", Fn::StnGpn, FnShape::Reference, SetupKind::StationGpNumber},
    {"SNS_GPN", Fn::SnsGpn, FnShape::Reference, SetupKind::SensorGpNumber},
};
constexpr FnEntry kFnT[] = {{"TABLE", Fn::Table, FnShape::Table},
                            {"TAN", Fn::Tan, FnShape::Single},
                            {"TRUNC", Fn::Trunc, FnShape::Single}};

// Letters with no function give an empty span, so Primary goes on to X or to a plain name.
std::span<const FnEntry> FunctionsOf(char letter) {
    switch (letter) {
    case 'A': return kFnA;
    case 'C': return kFnC;
    case 'D': return kFnD;
    case 'E': return kFnE;
    case 'I': return kFnI;
    case 'L': return kFnL;
    case 'N': return kFnN;
    case 'O': return kFnO;
    case 'R': return kFnR;
    case 'S': return kFnS;
    case 'T': return kFnT;
    default: return {};
    }
}

// One run of the evaluator over one text. All state lives here, so concurrent evaluations
// share nothing. Positions are 0-based internally.
class Evaluation {
public:
    Evaluation(TCalculator& calc, std::string_view text, double x, bool checking = false)
        : calc_(calc), text_(text), x_(x), checking_(checking) {}

    // Blank or empty text yields X itself, so an empty equation with X = 5 gives 5. Text left
    // after the expression is not looked at here: "2 3" gives 2.
    double Run() {
        SkipBlanks();
        if (AtEnd()) return x_;
        const double v = Comparison();
        return error_ ? 0.0 : v;
    }

    bool Failed() const { return error_; }

    // The same walk as Run without asking anybody for a value (names, setup values and
    // tables count as 0) and without arithmetic faults, which depend on X; on top of the
    // evaluator's own error state it refuses what the evaluator passes over silently: a
    // value left out ("X*", "X**2") and text after the expression ("2 3", "X*0.01)").
    TEquationCheck Check() {
        // Position stays unset and Problem empty when the text is blank, which counts as a sound
        // equation.
        TEquationCheck result;
        SkipBlanks();
        if (AtEnd()) return result;
        Comparison();
        // The references are handed over whatever problem is found, so the caller gets them for a
        // faulty text as well.
        result.References = std::move(references_);
        // Positions are 0-based inside the walk and reported 1-based, both in Position and in the
        // text of Problem.
        auto refuse = [&](std::size_t at, std::string what) {
            result.Position = at + 1;
            result.Problem = std::move(what) + " at position " + std::to_string(at + 1);
        };
        // A value left out explains the error state that often follows it (X*(0.01+).
        if (missing_) {
            refuse(*missing_, "a value is missing");
        } else if (errorAt_) {
            refuse(errorAt_->first, errorAt_->second);
        } else {
            SkipBlanks();
            // Only a walk with no other problem gets to the trailing-text test; "1<2<3" stops
            // after the first comparison and is refused here.
            if (!AtEnd()) refuse(pos_, "unexpected text");
        }
        return result;
    }

private:
    // Counts nesting through every primary, where all recursion passes.
    class DepthGuard {
    public:
        explicit DepthGuard(int& depth) : depth_(depth) { ++depth_; }
        ~DepthGuard() { --depth_; }
        DepthGuard(const DepthGuard&) = delete;
        DepthGuard& operator=(const DepthGuard&) = delete;

    private:
        int& depth_;
    };

    bool AtEnd() const { return pos_ >= text_.size(); }

    // Enters the error state; the first cause is kept for the check's answer.
    void SetError(std::size_t at, const char* why) {
        // Later causes never replace the first one, so the check reports where the text first went
        // wrong.
        error_ = true;
        if (!errorAt_) errorAt_.emplace(at, why);
    }
    // The ')' closing the bracket opened at `open` (0-based).
    void CloseBracket(std::size_t open) {
        // The error is placed at the opening bracket, not at the point where ')' was expected.
        if (!MatchChar(')')) SetError(open, "')' missing for the bracket");
    }
    // '\0' stands for the end, so callers that compare against it also test AtEnd, or a NUL byte
    // in the text would pass for it.
    char Cur() const { return AtEnd() ? '\0' : UpperChar(text_[pos_]); }
    char Next() const { return pos_ + 1 < text_.size() ? UpperChar(text_[pos_ + 1]) : '\0'; }

    // Blanks: the space, every byte of 128 or more and brace comments. Tabs and other
    // control characters are not blanks; they end the expression.
    void SkipBlanks() {
        // A '{' with no closing '}' swallows the rest of the text as a comment.
        while (!AtEnd()) {
            const auto c = static_cast<unsigned char>(text_[pos_]);
            if (c == ' ' || c >= 128) {
                ++pos_;
            } else if (c == '{') {
                const std::size_t close = text_.find('}', pos_ + 1);
                pos_ = close == std::string_view::npos ? text_.size() : close + 1;
            } else {
                break;
            }
        }
    }

    // A word token at the current position, followed by something other than a letter.
    bool MatchWord(std::string_view word) {
        // The word must not be followed by a letter, so "ORX" is no OR, while "OR2" is OR followed
        // by 2.
        if (text_.size() - pos_ < word.size()) return false;
        for (std::size_t i = 0; i < word.size(); ++i) {
            if (UpperChar(text_[pos_ + i]) != word[i]) return false;
        }
        const std::size_t after = pos_ + word.size();
        if (after < text_.size() && IsLetter(UpperChar(text_[after]))) return false;
        pos_ = after;
        return true;
    }

    // Blanks are skipped first, so the position moves past them even when the character does not
    // match.
    bool MatchChar(char c) {
        SkipBlanks();
        if (Cur() != c || AtEnd()) return false;
        ++pos_;
        return true;
    }

    // An arithmetic fault. Once the text is known to be malformed its value is 0 whatever
    // happens, so a fault no longer counts.
    double Fault(const char* what) {
        // In checking mode a fault returns 0 quietly, because it depends on the X of a real
        // evaluation.
        if (!error_ && !checking_) throw CalcArithmeticError(what);
        return 0.0;
    }

    double Checked(double v, const char* what) { return std::isfinite(v) ? v : Fault(what); }

    // NaN fails both comparisons and so faults too; the accepted range is from -2^63 up to, but
    // not including, 2^63.
    std::int64_t ToInt64(double v) {
        if (v >= -kInt64Limit && v < kInt64Limit) return static_cast<std::int64_t>(v);
        Fault("integer overflow");
        return 0;
    }

    // At most one comparison operator is taken, and its result is 1 or 0: "2<3" gives 1, "2>=3"
    // gives 0.
    double Comparison() {
        double left = Sum();
        SkipBlanks();
        switch (Cur()) {
        case '=': {
            ++pos_;
            const double right = Sum();
            left = left == right ? 1.0 : 0.0;
            break;
        }
        case '<': {
            if (Next() == '=') {
                pos_ += 2;
                const double right = Sum();
                left = left <= right ? 1.0 : 0.0;
            } else if (Next() == '>') {
                pos_ += 2;
                const double right = Sum();
                left = left != right ? 1.0 : 0.0;
            } else {
                ++pos_;
                const double right = Sum();
                left = left < right ? 1.0 : 0.0;
            }
            break;
        }
        case '>': {
            if (Next() == '=') {
                pos_ += 2;
                const double right = Sum();
                left = left >= right ? 1.0 : 0.0;
            } else {
                ++pos_;
                const double right = Sum();
                left = left > right ? 1.0 : 0.0;
            }
            break;
        }
        default:
            break;
        }
        return error_ ? 0.0 : left;
    }

    double Sum() {
        // The sign is looked for at the very first character, before any blank, so that
        // -2^2 is -(2^2).
        bool negate = false;
        // The sign is taken only when '-' is the very next character. After a blank, the '-'
        // reaches Number as the sign of the literal and binds tighter than '^', so "( -2^2)"
        // raises -2 to a power and faults.
        if (!AtEnd() && text_[pos_] == '-') {
            ++pos_;
            negate = true;
        }
        double v = Term();
        if (negate) v = -v;
        for (;;) {
            SkipBlanks();
            const char c = Cur();
            if (AtEnd()) break;
            if (c == '+') {
                ++pos_;
                const double r = Term();
                v = Checked(v + r, "overflow");
            } else if (c == '-') {
                ++pos_;
                const double r = Term();
                v = Checked(v - r, "overflow");
            } else if (c == 'O' && MatchWord("OR")) {
                const double r = Term();
                // Both sides are truncated to 64-bit integers first: 5.7 OR 2 is 5 | 2 = 7.
                v = static_cast<double>(ToInt64(v) | ToInt64(r));
            } else if (c == 'X' && MatchWord("XOR")) {
                const double r = Term();
                v = static_cast<double>(ToInt64(v) ^ ToInt64(r));
            } else {
                break;
            }
        }
        return v;
    }

    double Term() {
        double v = Power();
        for (;;) {
            SkipBlanks();
            const char c = Cur();
            if (AtEnd()) break;
            if (c == '*') {
                ++pos_;
                const double r = Power();
                v = Checked(v * r, "overflow");
            } else if (c == '/') {
                ++pos_;
                const std::size_t slash = pos_ - 1;
                const double r = Power();
                if (r == 0.0) {
                    // Division by 0 is an error state, not a throw; the rest of the text is left
                    // unread and Run returns 0 for "1/0".
                    SetError(slash, "division by 0");
                    return v;
                }
                v = Checked(v / r, "overflow");
            } else if (c == 'A' && MatchWord("AND")) {
                const double r = Power();
                v = static_cast<double>(ToInt64(v) & ToInt64(r));
            } else if (c == 'M' && MatchWord("MOD")) {
                const double r = Power();
                const std::int64_t a = ToInt64(v);
                const std::int64_t b = ToInt64(r);
                if (b == 0) {
                    // Unlike division, MOD by 0 raises the arithmetic error. With b other than 0
                    // the sign follows the dividend, as C++ % does: -7 MOD 3 is -1.
                    v = Fault("MOD by 0");
                } else {
                    // INT64_MIN MOD -1 is 0; computing it would trap.
                    v = b == -1 ? 0.0 : static_cast<double>(a % b);
                }
            } else if (c == 'S' && (MatchWord("SHR") || MatchWord("SHL"))) {
                // The last letter of the matched word tells SHR from SHL.
                const bool right = UpperChar(text_[pos_ - 1]) == 'R';
                const double r = Power();
                const auto a = static_cast<std::uint64_t>(ToInt64(v));
                const std::int64_t count = ToInt64(r);
                // Counts outside 0..63 give 0 rather than an undefined shift.
                if (count < 0 || count > 63) {
                    v = 0.0;
                } else {
                    const std::uint64_t shifted = right ? a >> count : a << count;
                    // The result is read back as signed, so 1 SHL 63 gives -9223372036854775808.
                    v = static_cast<double>(static_cast<std::int64_t>(shifted));
                }
            } else {
                break;
            }
        }
        return v;
    }

    double Power() {
        const double base = Primary();
        SkipBlanks();
        // Only one '^' is taken and its exponent is a Primary, so "2^3^2" stops at the second '^';
        // Run yields 8 and Check reports the rest as unexpected text.
        if (Cur() != '^' || AtEnd()) return base;
        ++pos_;
        const double exponent = Primary();
        // The power is computed as exp(e*ln b), which needs b above 0: 0^2 and (-2)^2 fault, and
        // 2^3 may differ from 8 by rounding.
        if (!(base > 0.0)) return Fault("power of a number not above 0");
        return Checked(std::exp(exponent * std::log(base)), "overflow in power");
    }

    double Primary() {
        // The guard counts before the depth test, so the depth falls back even when this level
        // refuses to go on.
        DepthGuard guard(depth_);
        if (depth_ > TCalculator::kMaxDepth) {
            SetError(pos_, "nested too deep");
            return 0.0;
        }
        SkipBlanks();
        const char c = Cur();
        if (!AtEnd()) {
            if (c == '(') {
                const std::size_t open = pos_++;
                const double v = Comparison();
                CloseBracket(open);
                return v;
            }
            // A sign or point goes to ScanDecimal together with the digits, so ".5" and "+3" are
            // numbers here.
            if (IsDigit(c) || c == '+' || c == '-' || c == '.') return Number();
            if (IsLetter(c)) {
                double v = 0.0;
                // A function name without '(' stays consumed; a name follows it.
                if (TryFunctions(FunctionsOf(c), v)) return v;
                // No function begins with X, so nothing was consumed.
                if (c == 'X') {
                    ++pos_;
                    return x_;
                }
            }
        }
        // Reached for anything that is neither bracket, number, function nor X, including '?' and
        // a letter with no function of that name.
        return NamedValue();
    }

    double Number() {
        const TNumberScan scan = ScanDecimal(text_.substr(pos_));
        // In checking mode "X*" ends here or in NamedValue with nothing read, and that position is
        // remembered as the value left out.
        if (checking_ && !scan.valid && !missing_) missing_ = pos_;
        pos_ += scan.length;
        // A literal too large for a double faults instead of becoming infinity.
        if (scan.overflow) return Fault("number out of range");
        return scan.valid ? scan.value : 0.0;
    }

    double NamedValue() {
        SkipBlanks();
        bool query = false;
        // ?NAME asks only whether the name is known: 1 if known, 0 if not, whatever its value.
        if (Cur() == '?' && !AtEnd()) {
            query = true;
            ++pos_;
            SkipBlanks();
        }
        std::string name;
        const std::size_t start = pos_;
        while (!AtEnd() && IsNameChar(text_[pos_])) name.push_back(UpperChar(text_[pos_++]));
        if (checking_) {
            if (name.empty() && !missing_) missing_ = start;
            if (!name.empty()) references_.push_back({TEquationReference::Kind::Name, name, start + 1});
            // Any value but 0, so that dividing by a name is not taken for a division by 0.
            return 1.0;
        }
        double value = 0.0;
        // The base calculator knows no names, so in it every name reads 0 and every ?NAME reads 0.
        bool known = calc_.ResolveName(name, value);
        // A value that is no finite number cannot enter arithmetic; count it as unknown.
        if (known && !std::isfinite(value)) known = false;
        if (query) return known ? 1.0 : 0.0;
        return known ? value : 0.0;
    }

    bool TryFunctions(std::span<const FnEntry> candidates, double& value) {
        for (const FnEntry& f : candidates) {
            // In the error state the Single and Table functions are not tried, so their words are
            // read as plain names instead.
            if (error_ && (f.shape == FnShape::Single || f.shape == FnShape::Table)) continue;
            SkipBlanks();
            if (!MatchWord(f.name)) continue;
            if (f.shape == FnShape::Not) {
                // NOT takes the next primary without a bracket: NOT 0 gives 1, and NOT X with X =
                // 3 gives 0.
                value = Primary() == 0.0 ? 1.0 : 0.0;
                return true;
            }
            SkipBlanks();
            // A function word with no '(' after it stays consumed, and the next candidate is tried
            // from the new position.
            if (AtEnd() || text_[pos_] != '(') continue;
            const std::size_t open = pos_++;
            switch (f.shape) {
            case FnShape::Single: value = SingleArgument(f.fn, open); break;
            case FnShape::Reference: value = ReferenceFunction(f.kind, open); break;
            default: value = TableFunction(open); break;
            }
            return true;
        }
        return false;
    }

    double SingleArgument(Fn fn, std::size_t open) {
        // The argument is a full comparison, so ABS(X<2) is accepted and gives 1 or 0.
        const double a = Comparison();
        CloseBracket(open);
        switch (fn) {
        // The trigonometric functions work in degrees: ARCTAN returns degrees, and SIN, COS and
        // TAN take them.
        case Fn::ArcTan: return std::atan(a) * kRadiansToDegrees;
        case Fn::Abs: return std::fabs(a);
        case Fn::Cos: return std::cos(a * kDegreesToRadians);
        case Fn::Exp: return Checked(std::exp(a), "overflow in EXP");
        // INT truncates toward zero as a double with no range limit (INT(-2.7) is -2), while TRUNC
        // goes through a 64-bit integer and faults beyond its range.
        case Fn::Int: return std::trunc(a);
        case Fn::Log:
            if (!(a > 0.0)) return Fault("LOG of a number not above 0");
            return std::log(a) / std::log(10.0);
        case Fn::Ln:
            if (!(a > 0.0)) return Fault("LN of a number not above 0");
            return std::log(a);
        case Fn::Rnd: {
            const std::int64_t n = ToInt64(a);
            // RND(n) draws evenly from 0..n-1 after truncation: RND(6.9) gives 0 to 5, and RND(0)
            // gives 0.
            if (n <= 0) return 0.0;
            std::uniform_int_distribution<std::int64_t> pick(0, n - 1);
            return static_cast<double>(pick(RandomEngine()));
        }
        case Fn::Round: {
            // Ties to even, independent of the floating-point rounding mode.
            const double lower = std::floor(a);
            const double fraction = a - lower;
            if (fraction > 0.5) return lower + 1.0;
            if (fraction < 0.5) return lower;
            // A tie goes to the even neighbour: 2.5 gives 2 and 3.5 gives 4, and -2.5 has floor
            // -3, whose fmod by 2 is -1, so it gives -2.
            return std::fmod(lower, 2.0) == 0.0 ? lower : lower + 1.0;
        }
        case Fn::Sin: return std::sin(a * kDegreesToRadians);
        case Fn::Sqrt:
            if (a < 0.0) return Fault("SQRT of a negative number");
            return std::sqrt(a);
        case Fn::Tan: {
            const double r = a * kDegreesToRadians;
            // TAN is sin/cos, so only an infinite or NaN quotient faults; near 90 degrees it
            // returns a large finite number.
            return Checked(std::sin(r) / std::cos(r), "overflow in TAN");
        }
        case Fn::Trunc: return static_cast<double>(ToInt64(a));
        default: return 0.0;
        }
    }

    // The reference is the raw text up to the next ',' or ')', blanks included.
    double ReferenceFunction(SetupKind kind, std::size_t open) {
        SkipBlanks();
        const std::size_t start = pos_;
        while (!AtEnd() && text_[pos_] != ',' && text_[pos_] != ')') ++pos_;
        std::string reference;
        reference.reserve(pos_ - start);
        // The reference keeps its inner blanks but is upper-cased before it is split into station
        // and sensor.
        for (std::size_t i = start; i < pos_; ++i) reference.push_back(UpperChar(text_[i]));
        double number = 0.0;
        const std::size_t referenceAt = start;
        if (!AtEnd() && text_[pos_] == ',') {
            ++pos_;
            // The number after the comma defaults to 0; it selects the coefficient or GP number,
            // or is the input of a rating table.
            number = Comparison();
        }
        CloseBracket(open);
        if (checking_) {
            references_.push_back({TEquationReference::KindOf(kind), std::move(reference), referenceAt + 1});
            return 1.0;
        }
        // Once the text is malformed the setup server is not asked, since the result will be 0
        // anyway.
        if (error_) return 0.0;
        return calc_.SetupValue(kind, reference, number);
    }

    // TABLE(name, a): the name runs up to the next ',' only; ',' and ')' are both required.
    double TableFunction(std::size_t open) {
        SkipBlanks();
        // The first ',' anywhere after the bracket ends the name, even beyond a ')'.
        const std::size_t comma = text_.find(',', pos_);
        if (comma == std::string_view::npos) {
            SetError(open, "TABLE needs a name, ',' and a value in the bracket");
            // Without a comma the walk gives up on the whole remaining text, which also keeps
            // Check from reporting it a second time as unexpected text.
            pos_ = text_.size();
            return 0.0;
        }
        const std::size_t nameAt = pos_;
        std::string name;
        name.reserve(comma - pos_);
        for (std::size_t i = pos_; i < comma; ++i) name.push_back(UpperChar(text_[i]));
        pos_ = comma + 1;
        const double a = Comparison();
        CloseBracket(open);
        if (checking_) {
            references_.push_back({TEquationReference::Kind::Table, std::move(name), nameAt + 1});
            return 1.0;
        }
        if (error_) return 0.0;
        return calc_.Tables().Lookup(name, a);
    }

    TCalculator& calc_;
    std::string_view text_;
    double x_;
    // 0-based index into text_; errors and references add 1 when they report it.
    std::size_t pos_ = 0;
    bool error_ = false;
    // Raised and lowered only by DepthGuard in Primary, and compared with TCalculator::kMaxDepth.
    int depth_ = 0;
    bool checking_ = false;
    std::optional<std::size_t> missing_;  // where a value was looked for and none was written
    std::optional<std::pair<std::size_t, const char*>> errorAt_;  // the first cause of the error state
    std::vector<TEquationReference> references_;                  // checking only
};

} // namespace

TCalculator::TCalculator(ISetupServer* setup, TTables* tables) : setup_(setup), tables_(tables) {
    // Fixing the seed here means it comes from the time the first calculator was built, not from
    // the first RND.
    ProcessSeed();
}

// Without tables of its own the calculator uses the shared TableCache.
TTables& TCalculator::Tables() const { return tables_ ? *tables_ : TableCache(); }

// No names are known here, so equations in the base calculator read every name as 0.
bool TCalculator::ResolveName(const std::string&, double& value) {
    value = 0.0;
    return false;
}

double TCalculator::Evaluate(std::string_view expression, double x) {
    bool errorState = false;
    return EvaluateWithState(expression, x, errorState);
}

double TCalculator::EvaluateWithState(std::string_view expression, double x, bool& errorState) {
    Evaluation evaluation(*this, expression, x);
    const double value = evaluation.Run();
    errorState = evaluation.Failed();
    return value;
}

// nullopt means the check found nothing to report.
std::optional<std::string> TCalculator::CheckEquation(std::string_view expression) {
    return InspectEquation(expression).Problem;
}

// A calculator with no setup server and no tables is enough, since checking mode asks for no
// values; X is 1 so that nothing depends on it.
TEquationCheck TCalculator::InspectEquation(std::string_view expression) {
    TCalculator quiet;
    return Evaluation(quiet, expression, 1.0, true).Check();
}

// Strips any directory, given by '\', '/' or a drive ':', and the last extension:
// "C:\TAB\RIVER.TBL" gives "RIVER", and "A.B.C" gives "A.B".
std::string TCalculator::TableNameOfFile(std::string_view file) {
    const std::size_t slash = file.find_last_of("\\/:");
    if (slash != std::string_view::npos) file.remove_prefix(slash + 1);
    const std::size_t point = file.rfind('.');
    if (point != std::string_view::npos) file = file.substr(0, point);
    return std::string(file);
}

// Elevation, coefficients and GP numbers of a station refer to a station, the rating table to its
// own kind, and every other kind to a sensor.
TEquationReference::Kind TEquationReference::KindOf(SetupKind kind) {
    switch (kind) {
    case SetupKind::Elevation:
    case SetupKind::StationCoefficient:
    case SetupKind::StationGpNumber: return Kind::Station;
    case SetupKind::RatingTable: return Kind::RatingTable;
    default: return Kind::Sensor;
    }
}

std::optional<std::string> TCalculator::SetupRequest(SetupKind kind, std::string_view reference,
                                                     double number) {
    // The reference splits at its first '.': "ST1.STAGE" gives station ST1 and sensor STAGE, and a
    // reference with no '.' gives an empty sensor.
    const std::size_t point = reference.find('.');
    const std::string station(reference.substr(0, point));
    const std::string sensor(point == std::string_view::npos ? std::string_view()
                                                             : reference.substr(point + 1));
    // Numbered kinds use the floor of the number, so 2.7 selects 2 and -0.5 selects -1; NaN and
    // values outside 32 bits fail the range test and yield no request.
    const double whole = std::floor(number);
    const bool numbered = kind == SetupKind::StationCoefficient || kind == SetupKind::SensorCoefficient ||
                          kind == SetupKind::StationGpNumber || kind == SetupKind::SensorGpNumber;
    if (numbered && !(whole >= std::numeric_limits<std::int32_t>::min() &&
                      whole <= std::numeric_limits<std::int32_t>::max())) {
        return std::nullopt;
    }
    const auto n = numbered ? static_cast<std::int32_t>(whole) : 0;
    switch (kind) {
    case SetupKind::Shift: return FormatList("SENSOR:%p:%p,SHIFT", {station, sensor});
    case SetupKind::Offset: return FormatList("SENSOR:%p:%p,OFFSET", {station, sensor});
    case SetupKind::Elevation: return FormatList("STATION:%p,ELEVATION", {station});
    case SetupKind::StationCoefficient: return FormatList("STATION:%p,COEFFICIENT%i", {station, n});
    case SetupKind::SensorCoefficient:
        return FormatList("SENSOR:%p:%p,COEFFICIENT%i", {station, sensor, n});
    case SetupKind::RatingTable: return FormatList("SENSOR:%p:%p,RATINGTABLE", {station, sensor});
    case SetupKind::StationGpNumber: return FormatList("STATION:%p,GPNUMBER%i", {station, n});
    case SetupKind::SensorGpNumber: return FormatList("SENSOR:%p:%p,GPNUMBER%i", {station, sensor, n});
    }
    // Reached only for a kind outside the listed enumerators.
    return std::nullopt;
}

// Every failure (no server, no request, no reply, an error reply, a reply that is not a number, an
// exception) yields 0.
double TCalculator::SetupValue(SetupKind kind, std::string_view reference, double number) {
    try {
        if (setup_ == nullptr) return 0.0;
        const std::optional<std::string> request = SetupRequest(kind, reference, number);
        if (!request) return 0.0;
        const std::optional<std::string> reply = setup_->GetValue(*request);
        if (!reply || IsSetupError(*reply)) return 0.0;
        // For a rating table the reply is a file name; its bare name is looked up with the number
        // as the table's input.
        if (kind == SetupKind::RatingTable) return Tables().Lookup(TableNameOfFile(*reply), number);
        std::string_view text = *reply;
        // Trailing spaces and line ends are cut off because ReadNumberText refuses any character
        // after the number.
        while (!text.empty() && (text.back() == ' ' || text.back() == '\r' || text.back() == '\n')) {
            text.remove_suffix(1);
        }
        double value = 0.0;
        return ReadNumberText(text, value) ? value : 0.0;
    } catch (...) {
        // The setup server's answers must never break an equation.
        return 0.0;
    }
}

} // namespace zk
