#pragma once
// The comma-list format and scan language in which every command, item name and status
// text of the server is built and read.
//
//   std::string cmd = zk::FormatList("POLL,%p,CURRENT", {station});
//   std::string name; int pos = 1;
//   zk::ScanListAt(list, pos, "%P", {zk::ScanDest(&name)});
//
// An upper-case specifier is a list field: the formatter puts a comma in front of it when
// the output is not empty, and the scanner consumes the rest of the field and its comma.
// Texts are 8-bit strings. Neither side throws: an argument of the wrong kind formats as
// nothing, a destination of the wrong kind makes its item fail.
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>

namespace zk {

// One formatter argument. Integers carry day numbers, program time and milliseconds too.
// A string argument only refers to the caller's text, which outlives the call.
class FmtArg {
public:
    enum class Kind : std::uint8_t { Int, Bool, Char, Real, String };

    FmtArg(bool v) : kind_(Kind::Bool), int_(v ? 1 : 0) {}
    FmtArg(char v) : kind_(Kind::Char), int_(static_cast<unsigned char>(v)) {}
    template <typename T>
        requires(std::is_integral_v<T> && !std::is_same_v<T, bool> && !std::is_same_v<T, char>)
    FmtArg(T v) : kind_(Kind::Int), int_(static_cast<std::int64_t>(v)) {}
    FmtArg(float v) : kind_(Kind::Real), real_(v) {}
    FmtArg(double v) : kind_(Kind::Real), real_(v) {}
    FmtArg(long double v) : kind_(Kind::Real), real_(static_cast<double>(v)) {}
    FmtArg(const char* v) : kind_(Kind::String), text_(v ? std::string_view(v) : std::string_view()) {}
    FmtArg(std::string_view v) : kind_(Kind::String), text_(v) {}
    FmtArg(const std::string& v) : kind_(Kind::String), text_(v) {}

    Kind kind() const { return kind_; }
    std::int64_t intValue() const { return int_; }
    double realValue() const { return real_; }
    std::string_view textValue() const { return text_; }

private:
    Kind kind_;
    std::int64_t int_ = 0;
    double real_ = 0.0;
    std::string_view text_;
};

// One scan destination: a pointer to the caller's variable. Integer specifiers store into
// any of the integer kinds and real specifiers into either real kind; a string specifier
// with a number destination (or the reverse) fails its item and stores nothing.
// ScanDest(nullptr) reads the field and discards it.
class ScanDest {
public:
    enum class Kind : std::uint8_t { None, String, U16, I32, I64, Float, Double, Bool, Char };

    ScanDest(std::nullptr_t) {}
    ScanDest(std::string* p) : kind_(Kind::String), ptr_(p) {}
    ScanDest(std::uint16_t* p) : kind_(Kind::U16), ptr_(p) {}
    ScanDest(std::int32_t* p) : kind_(Kind::I32), ptr_(p) {}
    ScanDest(std::int64_t* p) : kind_(Kind::I64), ptr_(p) {}
    ScanDest(float* p) : kind_(Kind::Float), ptr_(p) {}
    ScanDest(double* p) : kind_(Kind::Double), ptr_(p) {}
    ScanDest(bool* p) : kind_(Kind::Bool), ptr_(p) {}
    ScanDest(char* p) : kind_(Kind::Char), ptr_(p) {}

    Kind kind() const { return ptr_ ? kind_ : Kind::None; }
    void* pointer() const { return ptr_; }

private:
    Kind kind_ = Kind::None;
    void* ptr_ = nullptr;
};

using FmtArgs = std::span<const FmtArg>;
using ScanDests = std::span<const ScanDest>;

// Formats into a new text.
std::string FormatList(std::string_view format, FmtArgs args);
inline std::string FormatList(std::string_view format, std::initializer_list<FmtArg> args = {}) {
    return FormatList(format, FmtArgs(args.begin(), args.size()));
}

// Appends to `output` in place and returns the whole text. The comma rule sees the existing
// text, so a list is built by appending "%P" once per element.
const std::string& AppendFormatList(std::string& output, std::string_view format, FmtArgs args);
inline const std::string& AppendFormatList(std::string& output, std::string_view format,
                                           std::initializer_list<FmtArg> args = {}) {
    return AppendFormatList(output, format, FmtArgs(args.begin(), args.size()));
}

// Longest text the scanner accepts; field positions are 16-bit.
inline constexpr std::size_t kMaxScanText = 65535;

// Scans from the 1-based `position` (0 or less counts as 1) and leaves `position` on the
// first unread character. Returns false when a specifier or literal outside an optional
// section %[ ... %] failed; scanning always runs to the end of the format. A text longer
// than kMaxScanText fails at once and leaves everything untouched.
bool ScanListAt(std::string_view text, int& position, std::string_view format, ScanDests dests);
inline bool ScanListAt(std::string_view text, int& position, std::string_view format,
                       std::initializer_list<ScanDest> dests) {
    return ScanListAt(text, position, format, ScanDests(dests.begin(), dests.size()));
}

// ScanListAt from the start, the end position discarded.
bool ScanList(std::string_view text, std::string_view format, ScanDests dests);
inline bool ScanList(std::string_view text, std::string_view format,
                     std::initializer_list<ScanDest> dests) {
    return ScanList(text, format, ScanDests(dests.begin(), dests.size()));
}

// The host's date and time separators, used by the date and time specifiers. Read once
// from the locale (LC_TIME) on first use; '/' and ':' when the locale names none.
struct DateTimeSeparators {
    char date = '/';
    char time = ':';
    static DateTimeSeparators FromLocale();
};
DateTimeSeparators HostDateTimeSeparators();
// Start-up (after setlocale) or a test may fix the separators explicitly.
void SetHostDateTimeSeparators(DateTimeSeparators separators);

} // namespace zk
