/*
 * Formats values into comma-separated list text and parses such text back, both driven by
 * %-specifier patterns. Formatter walks a format string, copies literal characters and converts
 * each specifier by taking the next FmtArg in order. Scanner does the reverse: it matches literals
 * and parses fields from a text position into ScanDest slots, also in order. Upper-case specifiers
 * mark list fields: when formatting they write a comma first, and when scanning they skip past the
 * next comma afterwards. Date and time specifiers in both directions use the host separators,
 * which are read lazily from the locale and cached in one atomic word unless set explicitly.
 */
#include "core/text_format.h"

#include <langinfo.h>

#include <algorithm>
#include <atomic>
#include <cctype>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <optional>

#include "core/list_helpers.h"
#include "core/program_time.h"

namespace zk {

// ====================================================================== separators

namespace {

// Returns the first printable, non-alphanumeric character outside any % conversion in a
// strftime-style pattern, or the fallback. For example, "%m/%d/%y" gives '/' and "%H.%M" gives
// '.'; a null pattern or one with no such character gives the fallback.
char SeparatorIn(const char* pattern, char fallback) {
    if (!pattern) return fallback;
    for (const char* p = pattern; *p; ++p) {
        if (*p == '%') {
            // Moves onto the character after '%'. The while loop skips flags and modifiers, and
            // the for loop's own increment then steps over the conversion letter.
            ++p;
            // Skip the E and O modifiers and the conversion letter itself.
            while (*p == 'E' || *p == 'O' || *p == '-' || *p == '_' || *p == '0' || *p == '^' || *p == '#') ++p;
            // A pattern that ends inside a conversion must stop here, or the for loop's increment
            // would step past the terminating NUL.
            if (!*p) break;
            continue;
        }
        const auto c = static_cast<unsigned char>(*p);
        // Only characters strictly between space and DEL that are not letters or digits qualify,
        // so a space between fields never becomes the separator.
        if (c > ' ' && c < 127 && !std::isalnum(c)) return *p;
    }
    return fallback;
}

// This bit is set in every packed value, so a word of zero always means "not loaded yet", even if
// both separator bytes are zero.
constexpr std::uint32_t kSepValid = 0x10000;
// Packed cache: bit 16 is the valid flag, bits 8-15 hold the date separator and bits 0-7 the time
// separator.
std::atomic<std::uint32_t> g_separators{0};

// Example: date '/' (0x2F) and time ':' (0x3A) pack to 0x10000 | 0x2F00 | 0x3A = 0x12F3A. The
// casts through unsigned char stop a negative char from sign-extending into the upper bits.
std::uint32_t Pack(DateTimeSeparators s) {
    return kSepValid | (static_cast<std::uint32_t>(static_cast<unsigned char>(s.date)) << 8) |
           static_cast<unsigned char>(s.time);
}

} // namespace

// Reads the date and time formats of the current LC_TIME locale through nl_langinfo, falling back
// to '/' and ':' when a format has no separator.
DateTimeSeparators DateTimeSeparators::FromLocale() {
    DateTimeSeparators s;
    s.date = SeparatorIn(nl_langinfo(D_FMT), '/');
    s.time = SeparatorIn(nl_langinfo(T_FMT), ':');
    return s;
}

// The locale is read only while the cache is empty. After that, every caller decodes the same
// packed word.
DateTimeSeparators HostDateTimeSeparators() {
    std::uint32_t v = g_separators.load(std::memory_order_acquire);
    if (!(v & kSepValid)) {
        std::uint32_t fresh = Pack(DateTimeSeparators::FromLocale());
        // On failure, compare_exchange_strong loads the word already stored into v: another
        // thread's locale read or a value from SetHostDateTimeSeparators. That value then wins
        // over this call's fresh read.
        if (!g_separators.compare_exchange_strong(v, fresh)) return {static_cast<char>(v >> 8), static_cast<char>(v)};
        v = fresh;
    }
    return {static_cast<char>((v >> 8) & 0xFF), static_cast<char>(v & 0xFF)};
}

// Because Pack sets the valid bit, later HostDateTimeSeparators calls use these separators and
// never consult the locale.
void SetHostDateTimeSeparators(DateTimeSeparators separators) {
    g_separators.store(Pack(separators), std::memory_order_release);
}

// ====================================================================== formatter

namespace {

// Shared by Formatter and Scanner: an upper-case specifier is the list-field variant of its
// lower-case twin.
bool IsUpperSpecifier(char c) { return c >= 'A' && c <= 'Z'; }

// Appends to the caller's string and consumes arguments strictly in order through argIndex_,
// including those taken by '*' widths and precisions.
class Formatter {
public:
    Formatter(std::string& out, FmtArgs args) : out_(out), args_(args) {}

    // Grammar of an item: "%%" for a literal percent, else an optional '0', a width (digits or
    // '*'), an optional ".precision", then one specifier character. A format ending right after
    // '%' yields specifier '\0', which writes nothing.
    void Run(std::string_view format) {
        std::size_t i = 0;
        const std::size_t n = format.size();
        while (i < n) {
            const char c = format[i++];
            if (c != '%') {
                out_.push_back(c);
                continue;
            }
            if (i < n && format[i] == '%') {
                out_.push_back('%');
                ++i;
                continue;
            }
            bool zero = false;
            std::size_t fieldStart = out_.size();
            if (i < n && format[i] == '0') {
                zero = true;
                ++i;
            }
            int width = ReadNumber(format, i, 0);
            // Precision defaults to 6 when there is no '.', and also when '.' is followed by
            // neither digits nor '*'.
            int precision = 6;
            if (i < n && format[i] == '.') {
                ++i;
                precision = ReadNumber(format, i, 6);
            }
            bool trim = false;
            // Precision above 9 is capped at 9 and turns on trimming of trailing zeros in Real.
            // With precision 12, the value 2.5 becomes "2.500000000", which is trimmed to "2.5";
            // 2.0 keeps "2.0".
            if (precision > 9) {
                precision = 9;
                trim = true;
            }
            if (precision < 0) precision = 0;
            const char specifier = i < n ? format[i++] : '\0';
            // Writes a comma before an upper-case field unless nothing is in the output yet. So
            // "%I%I" with 1 and 2 gives "1,2". If the caller passed a non-empty string to
            // AppendFormatList, even the first field gets a comma.
            if (IsUpperSpecifier(specifier) && !out_.empty()) out_.push_back(',');
            Convert(specifier, width, precision, trim);
            // The zero flag is applied afterwards to everything this item wrote, starting at
            // fieldStart.
            if (zero) ZeroFill(fieldStart);
        }
    }

private:
    // Returns null once the arguments run out. Converters treat null as "write nothing".
    const FmtArg* NextArg() { return argIndex_ < args_.size() ? &args_[argIndex_++] : nullptr; }

    // Any kind other than Real and String counts as an integer. A missing argument or one of those
    // two kinds yields ok = false and 0.
    static std::int64_t IntOf(const FmtArg* a, bool& ok) {
        ok = a && a->kind() != FmtArg::Kind::Real && a->kind() != FmtArg::Kind::String;
        return ok ? a->intValue() : 0;
    }

    // Width and precision: digits, or '*' for the next argument's integer value.
    int ReadNumber(std::string_view format, std::size_t& i, int def) {
        // A '*' always consumes an argument, even one that is not an integer, in which case its
        // value counts as 0. The value is clamped to 0..4096, so a negative '*' width gives 0.
        if (i < format.size() && format[i] == '*') {
            ++i;
            bool ok = false;
            std::int64_t v = IntOf(NextArg(), ok);
            return static_cast<int>(std::clamp<std::int64_t>(v, 0, 4096));
        }
        // No digits means the default: "%.r" keeps precision 6.
        if (i >= format.size() || format[i] < '0' || format[i] > '9') return def;
        std::int64_t v = 0;
        while (i < format.size() && format[i] >= '0' && format[i] <= '9') {
            v = std::min<std::int64_t>(v * 10 + (format[i] - '0'), 4096);  // a width is a column count
            ++i;
        }
        return static_cast<int>(v);
    }

    // Right-justifies: shorter text gets leading blanks, and longer text is never cut.
    void PadLeft(std::string_view text, int width) {
        if (static_cast<int>(text.size()) < width) out_.append(static_cast<std::size_t>(width) - text.size(), ' ');
        out_.append(text);
    }

    // 24 bytes hold any int64 in decimal; the longest, INT64_MIN, is 20 characters.
    void Integer(std::int64_t v, int width) {
        char buf[24];
        auto r = std::to_chars(buf, buf + sizeof buf, v);
        PadLeft(std::string_view(buf, static_cast<std::size_t>(r.ptr - buf)), width);
    }

    // "%02w" as the date and time patterns use it.
    void TwoDigits(std::int64_t v, int width) {
        // Pads with blanks, then turns them into zeros: month 3 at width 2 becomes " 3" and then
        // "03". Wider values such as year 12345 are not cut.
        std::size_t start = out_.size();
        Integer(v, width);
        ZeroFill(start);
    }

    void Real(double v, int width, int precision, bool trim) {
        // NaN writes nothing, not even the padding for the width.
        if (std::isnan(v)) return;
        if (std::isinf(v)) {
            PadLeft(v < 0 ? "-INF" : "INF", width);
            return;
        }
        // Big enough for fixed notation of the largest double (309 integer digits) plus sign,
        // point and at most 9 decimals, since Run caps precision at 9.
        char buf[400];
        auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed, precision);
        if (r.ec != std::errc()) return;
        std::size_t len = static_cast<std::size_t>(r.ptr - buf);
        if (trim)
            while (len > 1 && buf[len - 1] == '0' && buf[len - 2] != '.') --len;
        PadLeft(std::string_view(buf, len), width);
    }

    // The order is always month, day, year; only the separator comes from the host. Only the low
    // 16 bits of the argument are passed to DecodeDayNumber.
    void Date(std::int64_t dayNumber) {
        const DateTimeSeparators sep = HostDateTimeSeparators();
        DateTimeFields f = DecodeDayNumber(static_cast<DayNumber>(dayNumber & 0xFFFF));
        TwoDigits(f.month, 2);
        out_.push_back(sep.date);
        TwoDigits(f.day, 2);
        out_.push_back(sep.date);
        TwoDigits(f.year, 4);
    }

    // Hours are not wrapped at 24, so a duration of 100 hours prints "100".
    void Time(std::int64_t hours, int minutes, int seconds) {
        const char sep = HostDateTimeSeparators().time;
        TwoDigits(hours, 2);
        out_.push_back(sep);
        TwoDigits(minutes, 2);
        out_.push_back(sep);
        TwoDigits(seconds, 2);
    }

    // Picks the quote so that the text reads back as one field: text with a comma is wrapped in
    // '"', or in '\'' if it already holds '"'. Text starting with one quote kind is wrapped in the
    // other. So a,b becomes "a,b", and "hi" (with quotes) becomes '"hi"'.
    void Quoted(std::string_view s) {
        char quote = 0;
        if (s.empty()) {
        } else if (s.find(',') != std::string_view::npos) {
            quote = s.find('"') != std::string_view::npos ? '\'' : '"';
        } else if (s.front() == '"') {
            quote = '\'';
        } else if (s.front() == '\'') {
            quote = '"';
        }
        if (quote) out_.push_back(quote);
        out_.append(s);
        if (quote) out_.push_back(quote);
    }

    // Each case consumes exactly one argument, except n/N, ' ' and unknown specifiers, which
    // consume none. Letter case matters only for the comma written in Run.
    void Convert(char specifier, int width, int precision, bool trim) {
        bool ok = false;
        switch (specifier) {
        // Text is left-justified: padded on the right and never truncated. A non-string argument
        // writes just the padding.
        case 'p': case 'P': case 's': case 'S': {
            std::string_view s = TextOf(NextArg());
            out_.append(s);
            if (static_cast<int>(s.size()) < width) out_.append(static_cast<std::size_t>(width) - s.size(), ' ');
            break;
        }
        case 'i': case 'I': case 'l': case 'L': case 'w': case 'W': {
            std::int64_t v = IntOf(NextArg(), ok);
            if (ok) Integer(v, width);
            break;
        }
        case 'c': case 'C': {
            std::int64_t v = IntOf(NextArg(), ok);
            // Writes only the low byte of the integer.
            if (ok) out_.push_back(static_cast<char>(v));
            break;
        }
        case 'b': case 'B': {
            std::int64_t v = IntOf(NextArg(), ok);
            if (ok) out_.append(v ? "Yes" : "No");
            break;
        }
        // Takes a Real argument as is and converts an Int argument; a string or missing argument
        // writes nothing.
        case 'r': case 'R': case 'x': case 'X': {
            const FmtArg* a = NextArg();
            if (a && a->kind() == FmtArg::Kind::Real)
                Real(a->realValue(), width, precision, trim);
            else if (a && a->kind() == FmtArg::Kind::Int)
                Real(static_cast<double>(a->intValue()), width, precision, trim);
            break;
        }
        case 'm': case 'M': {
            std::int64_t v = IntOf(NextArg(), ok);
            // The integer is in thousandths: 1500 with "%.3m" prints "1.500", and with the default
            // precision "1.500000".
            if (ok) Real(static_cast<double>(v) / 1000.0, width, precision, trim);
            break;
        }
        case 'd': case 'D': {
            std::int64_t v = IntOf(NextArg(), ok);
            if (ok) Date(v);
            break;
        }
        case 'j': case 'J': {
            std::int64_t v = IntOf(NextArg(), ok);
            if (!ok) break;
            const auto t = static_cast<ProgramTime>(v);
            DateTimeFields f = DecodeSeconds(t);
            // Floor division: t / kSecondsPerDay truncates toward zero, so a negative t off a day
            // boundary must step back one day. For t = -1 the quotient is 0 and the remainder -1,
            // giving day -1.
            std::int64_t days = t / kSecondsPerDay - (t % kSecondsPerDay < 0 ? 1 : 0);
            Date(days);
            out_.push_back(' ');
            Time(f.hour, f.minute, f.second);
            break;
        }
        case 't': case 'T': {
            std::int64_t v = IntOf(NextArg(), ok);
            if (!ok) break;
            // The sign is written once and the magnitude is split; the unsigned negation gives
            // INT64_MIN a magnitude too. For example, 3725 is 1 h, 2 min, 5 s, so "01:02:05" with
            // ':', and -90 gives "-00:01:30".
            if (v < 0) out_.push_back('-');
            const std::uint64_t a = v < 0 ? 0 - static_cast<std::uint64_t>(v) : static_cast<std::uint64_t>(v);
            Time(static_cast<std::int64_t>(a / 3600), static_cast<int>(a / 60 % 60), static_cast<int>(a % 60));
            break;
        }
        case '"':
            Quoted(TextOf(NextArg()));
            break;
        case 'f': case 'F': {
            std::string_view s = TextOf(NextArg());
            // Unlike 's', this cuts the text to the width. With no width, w is 0 and nothing is
            // written.
            const auto w = static_cast<std::size_t>(width);
            out_.append(s.substr(0, w));
            // A fixed field keeps its width even when the text is shorter.
            if (s.size() < w) out_.append(w - s.size(), ' ');
            break;
        }
        case 'n': case 'N':
            // Writes CR LF, the exact pair the scanner's 'n' requires.
            out_.append("\r\n");
            break;
        case ' ':
            out_.push_back(static_cast<char>(160));
            break;
        default:
            break;
        }
    }

    // A missing or non-string argument reads as empty text.
    static std::string_view TextOf(const FmtArg* a) {
        return a && a->kind() == FmtArg::Kind::String ? a->textValue() : std::string_view();
    }

    // The zero flag: blanks of the field become '0' and a sign moves to the field start.
    void ZeroFill(std::size_t start) {
        // Example "%05i" with -42: Integer writes "  -42", the blanks become "00-42", then the '-'
        // moves to the start, giving "-0042". Without padding, out_[start] is the sign, so nothing
        // moves. Text fields are filled too: "%05s" with "ab" gives "ab000".
        for (std::size_t j = start; j < out_.size(); ++j) {
            char& c = out_[j];
            if (c == ' ') {
                c = '0';
            } else if ((c == '+' || c == '-') && out_[start] == '0') {
                out_[start] = c;
                c = '0';
            }
        }
    }

    // Refers to the caller's string, so a Formatter must not outlive it.
    std::string& out_;
    FmtArgs args_;
    std::size_t argIndex_ = 0;
};

} // namespace

// Appends without clearing. Returns the same string that was passed in.
const std::string& AppendFormatList(std::string& output, std::string_view format, FmtArgs args) {
    Formatter(output, args).Run(format);
    return output;
}

std::string FormatList(std::string_view format, FmtArgs args) {
    std::string out;
    AppendFormatList(out, format, args);
    return out;
}

// ====================================================================== scanner

namespace {

// At() reads past the end of the text as '\0', so the end of the text ends a field just like CR or
// LF.
bool IsTerminator(char c) { return c == '\0' || c == '\r' || c == '\n'; }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// Reads text_ from the 0-based pos_ and fills dests_ in order. A failed item does not stop the
// scan: later items still run, and only the overall result turns false.
class Scanner {
public:
    // pos is a 0-based index into text. ScanListAt converts its 1-based position before calling
    // this.
    Scanner(std::string_view text, std::size_t pos, ScanDests dests) : text_(text), pos_(pos), dests_(dests) {}

    bool Run(std::string_view format) {
        bool result = true;
        std::size_t i = 0;
        const std::size_t n = format.size();
        while (i < n) {
            bool itemOk = true;
            const char c = format[i++];
            // A plain character or "%%" is matched as a literal.
            if (c != '%' || (i < n && format[i] == '%')) {
                if (c == '%') ++i;
                // The comparison ignores case through UpperChar, and a mismatch still consumes one
                // text character.
                itemOk = Literal(c);
            } else {
                // The precision is read only to skip it. A '*' in either place uses up one
                // destination slot.
                std::size_t width = ReadNumber(format, i);
                if (i < n && format[i] == '.') {
                    ++i;
                    ReadNumber(format, i);
                }
                const char specifier = i < n ? format[i++] : '\0';
                // "%[" and "%]" nest. While the depth is above zero, failing items do not fail the
                // scan. An unmatched "%]" is ignored.
                if (specifier == '[') {
                    ++optional_;
                    continue;
                }
                if (specifier == ']') {
                    if (optional_ > 0) --optional_;
                    continue;
                }
                char delimiter = '\0';
                bool hasDelimiter = false;
                // For these specifiers, the character right after the specifier is the delimiter,
                // not a literal. "%s;" reads up to ';' and consumes it.
                if (specifier == '"' || specifier == '?' || specifier == 's' || specifier == 'S' || specifier == 'v' || specifier == 'V') {
                    if (i < n) {
                        delimiter = format[i++];
                        hasDelimiter = true;
                    }
                }
                itemOk = Convert(specifier, width, delimiter, hasDelimiter);
                // For an upper-case specifier, the rest of the field and its comma are skipped:
                // "%I" on "12abc,34" stores 12 and stops at '3'.
                if (IsUpperSpecifier(specifier)) SkipField();
            }
            if (!itemOk && optional_ == 0) result = false;
        }
        return result;
    }

    // A 0-based index just past the last consumed character.
    std::size_t Position() const { return pos_; }

private:
    char At(std::size_t p) const { return p < text_.size() ? text_[p] : '\0'; }
    char Cur() const { return At(pos_); }
    bool AtEnd() const { return pos_ >= text_.size(); }

    const ScanDest* NextDest(bool& missing) {
        // The index advances only while slots remain.
        missing = destIndex_ >= dests_.size();
        return missing ? nullptr : &dests_[destIndex_++];
    }

    std::size_t ReadNumber(std::string_view format, std::size_t& i) {
        if (i < format.size() && format[i] == '*') {
            ++i;
            bool missing = false;
            NextDest(missing);  // a '*' only takes a slot in the scanner
            return 0;
        }
        std::size_t v = 0;
        while (i < format.size() && IsDigit(format[i])) {
            // The cap at kMaxScanText + 1 keeps an over-long width larger than any text ScanListAt
            // accepts.
            v = std::min<std::size_t>(v * 10 + static_cast<std::size_t>(format[i] - '0'), kMaxScanText + 1);
            ++i;
        }
        return v;
    }

    bool Literal(char c) {
        // Returns false on a mismatch but still consumes one character.
        if (!AtEnd() && UpperChar(Cur()) == UpperChar(c)) {
            ++pos_;
            return true;
        }
        if (!AtEnd()) ++pos_;
        return false;
    }

    void SkipField() {
        while (!IsTerminator(Cur()) && Cur() != ',') ++pos_;
        if (Cur() == ',') ++pos_;
    }

    // A width of 0 means unlimited. Otherwise at most width characters are taken: with start 10
    // and width 3, positions 10-12 are read and 13 stops.
    bool Room(std::size_t start, std::size_t width) const { return width == 0 || pos_ - start < width; }

    // ------------------------------------------------------------ stores

    enum class Family { String, Integer, Real, Bool, Char };

    // A None slot accepts any family. The store helpers then write nothing to it because they
    // check the kind, so the slot skips a value.
    static bool Accepts(const ScanDest& d, Family f) {
        using K = ScanDest::Kind;
        switch (d.kind()) {
        case K::None: return true;
        case K::String: return f == Family::String;
        case K::U16: case K::I32: case K::I64: return f == Family::Integer;
        case K::Float: case K::Double: return f == Family::Real;
        case K::Bool: return f == Family::Bool;
        case K::Char: return f == Family::Char;
        }
        return false;
    }

    // Takes the next destination for a value of the given family; false when it is
    // missing or of another kind, in which case the item fails and nothing is stored.
    const ScanDest* Dest(Family f) {
        bool missing = false;
        const ScanDest* d = NextDest(missing);
        if (missing || !Accepts(*d, f)) return nullptr;
        return d;
    }

    static void StoreString(const ScanDest* d, std::string_view v) {
        if (d->kind() == ScanDest::Kind::String) static_cast<std::string*>(d->pointer())->assign(v);
    }

    // U16 keeps the low 16 bits and I32 the low 32 bits of the value.
    static void StoreInt(const ScanDest* d, std::int64_t v) {
        switch (d->kind()) {
        case ScanDest::Kind::U16: *static_cast<std::uint16_t*>(d->pointer()) = static_cast<std::uint16_t>(v); break;
        case ScanDest::Kind::I32:
            *static_cast<std::int32_t*>(d->pointer()) = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
            break;
        case ScanDest::Kind::I64: *static_cast<std::int64_t*>(d->pointer()) = v; break;
        default: break;
        }
    }

    // Used only by 'q', which takes the destination's current value as its base.
    static std::int64_t LoadInt(const ScanDest* d) {
        switch (d->kind()) {
        case ScanDest::Kind::U16: return *static_cast<std::uint16_t*>(d->pointer());
        case ScanDest::Kind::I32: return *static_cast<std::int32_t*>(d->pointer());
        case ScanDest::Kind::I64: return *static_cast<std::int64_t*>(d->pointer());
        default: return 0;
        }
    }

    static void StoreReal(const ScanDest* d, double v) {
        if (d->kind() == ScanDest::Kind::Float) *static_cast<float*>(d->pointer()) = static_cast<float>(v);
        if (d->kind() == ScanDest::Kind::Double) *static_cast<double*>(d->pointer()) = v;
    }

    // Sets every byte of a float or double destination to 0xFF.
    static void StoreAllOnes(const ScanDest* d) {
        if (d->kind() == ScanDest::Kind::Float) std::memset(d->pointer(), 0xFF, sizeof(float));
        if (d->kind() == ScanDest::Kind::Double) std::memset(d->pointer(), 0xFF, sizeof(double));
    }

    // ------------------------------------------------------------ fields

    std::string_view ListField(std::size_t width) {
        // Stops at a comma, a terminator or the width. The comma itself is not consumed; SkipField
        // of an upper-case specifier does that.
        const std::size_t start = pos_;
        while (!IsTerminator(Cur()) && Cur() != ',' && Room(start, width)) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Consumes the delimiter only when it actually ended the field. If the width stopped the read
    // first, the delimiter stays.
    std::string_view UpTo(char delimiter, bool hasDelimiter, std::size_t width) {
        const std::size_t start = pos_;
        while (!IsTerminator(Cur()) && !(hasDelimiter && Cur() == delimiter) && Room(start, width)) ++pos_;
        std::string_view v = text_.substr(start, pos_ - start);
        if (hasDelimiter && !AtEnd() && Cur() == delimiter) ++pos_;
        return v;
    }

    // A leading quote starts a quoted value that runs to the matching quote, which is dropped. Any
    // text after it up to the delimiter is skipped. For example, "%\"," on "\"a,b\" x,c" stores
    // a,b and stops at 'c'.
    std::string_view QuotedField(char delimiter, bool hasDelimiter, std::size_t width) {
        const char q = Cur();
        std::string_view v;
        if (q != '"' && q != '\'') {
            const std::size_t start = pos_;
            while (!IsTerminator(Cur()) && !(hasDelimiter && Cur() == delimiter) && Room(start, width)) ++pos_;
            v = text_.substr(start, pos_ - start);
        } else {
            ++pos_;
            const std::size_t start = pos_;
            while (!IsTerminator(Cur()) && Cur() != q && Room(start, width)) ++pos_;
            v = text_.substr(start, pos_ - start);
            if (Cur() == q) ++pos_;
        }
        while (!IsTerminator(Cur()) && !(hasDelimiter && Cur() == delimiter)) ++pos_;
        // A control-character delimiter such as '\r' is left unconsumed for later items such as
        // "%n".
        const bool control = static_cast<unsigned char>(delimiter) < 32;
        if (hasDelimiter && !control && !AtEnd() && Cur() == delimiter) ++pos_;
        return v;
    }

    // Commas between two pair characters do not end the field, and the pair characters stay in the
    // value. "%v\"" on "\"a,b\",c" stores "\"a,b\"" with its quotes.
    std::string_view PairedField(char pair, std::size_t width) {
        const std::size_t start = pos_;
        bool inside = false;
        while (!IsTerminator(Cur()) && (inside || Cur() != ',') && Room(start, width)) {
            if (Cur() == pair) inside = !inside;
            ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // Decimal digits; false when there are none.
    bool Digits(std::size_t width, std::uint64_t& v) { return DigitsFrom(pos_, width, v); }

    // Digits of a field that began at `fieldStart` (a sign counts towards the width).
    bool DigitsFrom(std::size_t fieldStart, std::size_t width, std::uint64_t& v) {
        // Capping at 2^40 keeps v * 10 from overflowing while staying above every range the
        // callers accept (65535 and int32).
        const std::size_t start = pos_;
        v = 0;
        while (IsDigit(Cur()) && Room(fieldStart, width)) {
            v = std::min<std::uint64_t>(v * 10 + static_cast<std::uint64_t>(Cur() - '0'), 1ull << 40);
            ++pos_;
        }
        return pos_ > start;
    }

    bool Word(std::size_t width, std::int64_t& out) {
        std::uint64_t v = 0;
        // Unsigned and without a sign. Digits are consumed even when the value is over 65535 and
        // the item fails.
        if (!Digits(width, v) || v > 65535) return false;
        out = static_cast<std::int64_t>(v);
        return true;
    }

    bool SignedInt(std::size_t width, std::int64_t& out) {
        // The sign counts towards the width because DigitsFrom measures from start. A lone sign is
        // consumed and then fails.
        const std::size_t start = pos_;
        bool negative = false;
        if (Cur() == '+' || Cur() == '-') {
            negative = Cur() == '-';
            ++pos_;
        }
        std::uint64_t v = 0;
        if (!DigitsFrom(start, width, v)) return false;
        // v is at most 2^40, so the negation cannot overflow before the int32 range check.
        std::int64_t s = negative ? -static_cast<std::int64_t>(v) : static_cast<std::int64_t>(v);
        if (s < std::numeric_limits<std::int32_t>::min() || s > std::numeric_limits<std::int32_t>::max()) return false;
        out = s;
        return true;
    }

    // Sign, digits, '.', digits, exponent: the characters a number may take.
    bool Number(std::size_t width, double& out) {
        // Takes the longest prefix fitting the number grammar within the width, then requires
        // std::from_chars to parse all of it. "1.5e3x" gives 1500, but "1e" fails because the 'e'
        // is taken yet unparsed.
        const std::size_t start = pos_;
        auto take = [&](auto pred) {
            if (Room(start, width) && pred(Cur())) {
                ++pos_;
                return true;
            }
            return false;
        };
        auto sign = [](char c) { return c == '+' || c == '-'; };
        take(sign);
        while (take(IsDigit)) {}
        if (take([](char c) { return c == '.'; }))
            while (take(IsDigit)) {}
        if (take([](char c) { return c == 'E' || c == 'e'; })) {
            take(sign);
            while (take(IsDigit)) {}
        }
        std::string_view s = text_.substr(start, pos_ - start);
        bool negative = false;
        // The sign is stripped here because std::from_chars does not accept a leading '+'.
        if (!s.empty() && sign(s.front())) {
            negative = s.front() == '-';
            s.remove_prefix(1);
        }
        // Rejects a sign alone and a token with an exponent but no mantissa, such as "e5".
        if (s.empty() || s.front() == 'e' || s.front() == 'E') return false;
        double v = 0;
        auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
        if (r.ec != std::errc() || r.ptr != s.data() + s.size() || !std::isfinite(v)) return false;
        out = negative ? -v : v;
        return true;
    }

    // Runs a sub-scan over the same text from the current position with its own destinations. Its
    // end position is kept even when it fails.
    bool Nested(std::string_view format, std::initializer_list<ScanDest> dests) {
        Scanner inner(text_, pos_, ScanDests(dests.begin(), dests.size()));
        bool ok = inner.Run(format);
        pos_ = inner.Position();
        return ok;
    }

    // The destination is taken before the field is read, and the field is consumed even when the
    // destination is missing or of another kind. That keeps later items aligned with the text.
    bool Convert(char specifier, std::size_t width, char delimiter, bool hasDelimiter) {
        // Only date and time specifiers consult the separators, so other items never trigger the
        // locale read.
        const DateTimeSeparators sep = (specifier == 'd' || specifier == 'D' || specifier == 'j' || specifier == 'J' || specifier == 't' ||
                                        specifier == 'T')
                                           ? HostDateTimeSeparators()
                                           : DateTimeSeparators{};
        switch (specifier) {
        case 'p': case 'P': {
            const ScanDest* d = Dest(Family::String);
            std::string_view v = ListField(width);
            if (!d) return false;
            StoreString(d, v);
            return true;
        }
        case 's': case 'S': {
            const ScanDest* d = Dest(Family::String);
            std::string_view v = UpTo(delimiter, hasDelimiter, width);
            if (!d) return false;
            StoreString(d, v);
            return true;
        }
        case '"': {
            const ScanDest* d = Dest(Family::String);
            std::string_view v = QuotedField(delimiter, hasDelimiter, width);
            if (!d) return false;
            StoreString(d, v);
            return true;
        }
        case 'v': case 'V': {
            const ScanDest* d = Dest(Family::String);
            std::string_view v = hasDelimiter ? PairedField(delimiter, width) : ListField(width);
            if (!d) return false;
            StoreString(d, v);
            return true;
        }
        case 'w': case 'W': {
            const ScanDest* d = Dest(Family::Integer);
            std::int64_t v = 0;
            if (!Word(width, v) || !d) return false;
            StoreInt(d, v);
            return true;
        }
        case 'i': case 'I': case 'l': case 'L': {
            const ScanDest* d = Dest(Family::Integer);
            std::int64_t v = 0;
            if (!SignedInt(width, v) || !d) return false;
            StoreInt(d, v);
            return true;
        }
        // Decimal seconds become integer thousandths, truncated toward zero: "2.5" stores 2500 and
        // "-0.0015" stores -1. Results outside int32 fail.
        case 'm': case 'M': {
            const ScanDest* d = Dest(Family::Integer);
            double v = 0;
            if (!Number(width, v) || !d) return false;
            const double ms = std::trunc(v * 1000.0);
            if (ms < -2147483648.0 || ms > 2147483647.0) return false;
            StoreInt(d, static_cast<std::int64_t>(ms));
            return true;
        }
        case 'r': case 'R': case 'x': case 'X': {
            const ScanDest* d = Dest(Family::Real);
            double v = 0;
            if (!Number(width, v) || !d) return false;
            StoreReal(d, v);
            return true;
        }
        // The whole list field goes to FloatDef with NaN as its default. A NaN result sets all
        // bytes of the destination and fails the item.
        case 'e': case 'E': {
            const ScanDest* d = Dest(Family::Real);
            std::string_view field = ListField(width);
            if (!d) return false;
            double v = FloatDef(field, std::numeric_limits<double>::quiet_NaN());
            if (std::isnan(v)) {
                StoreAllOnes(d);
                return false;
            }
            StoreReal(d, v);
            return true;
        }
        // When no truth word leads the text, nothing is consumed, the destination gets false and
        // the item fails.
        case 'b': case 'B': {
            const ScanDest* d = Dest(Family::Bool);
            std::size_t length = 0;
            const std::optional<bool> value =
                LeadingTruthWord(text_.substr(std::min(pos_, text_.size())), &length);
            if (value) pos_ += length;
            if (d && d->kind() == ScanDest::Kind::Bool) *static_cast<bool*>(d->pointer()) = value.value_or(false);
            return d && value.has_value();
        }
        case 'c': case 'C': {
            const ScanDest* d = Dest(Family::Char);
            // Takes any single character, CR or LF included. At the end of the text it stores '\0'
            // and still succeeds.
            const char c = Cur();
            if (!AtEnd()) ++pos_;
            if (!d) return false;
            if (d->kind() == ScanDest::Kind::Char) *static_cast<char*>(d->pointer()) = c;
            return true;
        }
        case 'd': case 'D': {
            const ScanDest* d = Dest(Family::Integer);
            std::int32_t m = 0, day = 0, y = 0;
            // Month, day, year in the order the formatter's 'd' writes them. "03/15/2024" with '/'
            // gives DayNumberOf(2024, 3, 15). The width is ignored.
            const char f[] = {'%', 'w', sep.date, '%', 'w', sep.date, '%', 'w'};
            if (!Nested(std::string_view(f, sizeof f), {&m, &day, &y}) || !d) return false;
            StoreInt(d, DayNumberOf(y, m, day));
            return true;
        }
        case 'j': case 'J': {
            const ScanDest* d = Dest(Family::Integer);
            std::int32_t mo = 0, day = 0, y = 0, h = 0, mi = 0, s = 0;
            // Date, one space, then time, matching the formatter's 'j' output.
            const char f[] = {'%', 'w', sep.date, '%', 'w', sep.date, '%', 'w', ' ',
                              '%', 'w', sep.time, '%', 'w', sep.time, '%', 'w'};
            if (!Nested(std::string_view(f, sizeof f), {&mo, &day, &y, &h, &mi, &s}) || !d) return false;
            StoreInt(d, EncodeSeconds(y, mo, day, h, mi, s));
            return true;
        }
        case 't': case 'T': {
            const ScanDest* d = Dest(Family::Integer);
            bool negative = false;
            // An optional sign before the hours, as the formatter writes durations. "-01:30:00"
            // stores -5400.
            if (Cur() == '-' || Cur() == '+') {
                negative = Cur() == '-';
                ++pos_;
            }
            std::int32_t h = 0, mi = 0, s = 0;
            const char f[] = {'%', 'w', sep.time, '%', 'w', sep.time, '%', 'w'};
            if (!Nested(std::string_view(f, sizeof f), {&h, &mi, &s}) || !d) return false;
            // Each field is at most 65535, so mi * 60 fits in int32 before the sum is taken in
            // int64.
            std::int64_t v = static_cast<std::int64_t>(h) * 3600 + mi * 60 + s;
            StoreInt(d, negative ? -v : v);
            return true;
        }
        case 'q': case 'Q': {
            const ScanDest* d = Dest(Family::Integer);
            std::string_view field = ListField(width);
            if (!d) return false;
            // The destination's existing value is the base the expression is evaluated against, so
            // the caller's initial value matters.
            const auto base = static_cast<ProgramTime>(LoadInt(d));
            StoreInt(d, ParseTimeExpression(field, base));
            return true;
        }
        case '?': {
            if (!hasDelimiter) return false;
            // Jumps just past the next delimiter. When none is found, the position stays and the
            // item fails.
            const std::size_t limit = width == 0 ? text_.size() : std::min(text_.size(), width);
            for (std::size_t p = pos_; p < limit; ++p) {
                if (text_[p] == delimiter) {
                    pos_ = p + 1;
                    return true;
                }
            }
            return false;
        }
        case 'n': case 'N':
            // Only the exact pair CR LF matches. A lone LF fails and consumes nothing.
            if (Cur() == '\r' && At(pos_ + 1) == '\n') {
                pos_ += 2;
                return true;
            }
            return false;
        case '_':
            // Skips anything that is not printable ASCII (controls, space, bytes above '~'). It
            // always succeeds.
            while (!AtEnd() && (static_cast<unsigned char>(Cur()) < '!' || static_cast<unsigned char>(Cur()) > '~'))
                ++pos_;
            return true;
        default:
            // Unknown specifiers, including '\0' at the end of the format, fail without consuming
            // text.
            return false;
        }
    }

    std::string_view text_;
    std::size_t pos_;
    ScanDests dests_;
    std::size_t destIndex_ = 0;
    // Depth of open "%[" sections. Failures are ignored while it is above zero.
    int optional_ = 0;
};

} // namespace

// position is 1-based in and out; 0 or less starts at the first character, and a value past the
// end starts at the end. Example: position 1 and a scan consuming "12," leaves position 4. Text
// longer than kMaxScanText fails without touching position.
bool ScanListAt(std::string_view text, int& position, std::string_view format, ScanDests dests) {
    if (text.size() > kMaxScanText) return false;
    std::size_t start = position <= 0 ? 0 : static_cast<std::size_t>(position) - 1;
    start = std::min(start, text.size());
    Scanner scanner(text, start, dests);
    const bool ok = scanner.Run(format);
    position = static_cast<int>(scanner.Position()) + 1;
    return ok;
}

// Scans from the first character and discards the end position.
bool ScanList(std::string_view text, std::string_view format, ScanDests dests) {
    int pos = 1;
    return ScanListAt(text, pos, format, dests);
}

} // namespace zk
