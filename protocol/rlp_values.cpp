/*
 * Encodes and decodes the typed values and station times carried in RLP message bodies.
 * ReadTypedValue reads one type byte, then the payload that type requires, and fills Text, Number
 * and Length. The Write* functions emit the same layouts, and WriteTypedValue chooses among them
 * using a TRLPValue's Type. Station times are shifted by an hour offset through OffsetSeconds:
 * added when encoding and subtracted in TStationClock::ToProgramTime, so the two directions
 * cancel. ValueForText turns an operator's value text into a typed value, either by its position
 * for M42x stations or by what the text looks like.
 */
#include "protocol/rlp_values.h"

#include "core/list_helpers.h"
#include "core/program_time.h"

#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace zk {
namespace {

// Appends the letter of each table entry whose mask has any bit set in bits, in table order. A
// mask with two bits (384) matches when either bit is set.
std::string Flags(std::initializer_list<std::pair<unsigned, const char*>> table, unsigned bits) {
    std::string s;
    for (const auto& [mask, letter] : table) {
        if (bits & mask) s += letter;
    }
    return s;
}

std::string UnsignedText(unsigned long v) { return std::to_string(v); }

// Whole-text number check: optional sign, digits with at most one '.', optional exponent.
bool ParseNumberText(std::string_view text, double& out) {
    std::string s(text);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.erase(0, 1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.pop_back();
    if (s.empty()) return false;
    std::size_t i = 0;
    if (s[i] == '+' || s[i] == '-') ++i;
    bool digits = false;
    while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; digits = true; }
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && std::isdigit(static_cast<unsigned char>(s[i]))) { ++i; digits = true; }
    }
    // At least one digit is needed before or after the point, so "5." and ".5" pass but "+" and
    // "." fail.
    if (!digits) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        std::size_t j = i + 1;
        if (j < s.size() && (s[j] == '+' || s[j] == '-')) ++j;
        bool expDigits = false;
        while (j < s.size() && std::isdigit(static_cast<unsigned char>(s[j]))) { ++j; expDigits = true; }
        if (!expDigits) return false;
        i = j;
    }
    if (i != s.size()) return false;
    out = std::strtod(s.c_str(), nullptr);
    return std::isfinite(out);
}

// Text that is not a number gives 0. Values outside the int32 range are clamped, and the rest are
// truncated towards zero, so "3.9" becomes 3 and "1e12" becomes 2147483647.
std::int32_t IntegerOfText(std::string_view text) {
    double d = 0;
    if (!ParseNumberText(text, d)) return 0;
    if (d >= 2147483647.0) return 2147483647;
    if (d <= -2147483648.0) return -2147483647 - 1;
    return static_cast<std::int32_t>(d);
}

// Text that is not a number reads as 0.0, so the result cannot tell "0" from invalid input.
double RealOfText(std::string_view text) {
    double d = 0;
    return ParseNumberText(text, d) ? d : 0.0;
}

// Builds a value that is Ok, with Length left at 0. Only the type, number and optional text are
// set.
TRLPValue Make(TValueType type, double number, std::string text = {}) {
    TRLPValue v;
    v.Type = static_cast<std::uint8_t>(type);
    v.Number = number;
    v.Text = std::move(text);
    return v;
}

} // namespace

ProgramTimeValue EncodeProgramTime(int year, int month, int day, int hour, int minute, int second) {
    return EncodeSeconds(year, month, day, hour, minute, second);
}

void DecodeProgramTime(ProgramTimeValue t, int& year, int& month, int& day, int& hour, int& minute, int& second) {
    DecodeSeconds(t, year, month, day, hour, minute, second);
}

// Converts hours to whole seconds, truncating towards zero: 1.5 gives 5400 and -0.25 gives -900. A
// non-finite offset, or one beyond 366 days in either direction, counts as no offset at all.
std::int32_t OffsetSeconds(double offsetHours) {
    const double s = std::trunc(offsetHours * 3600.0);
    if (!std::isfinite(s) || std::fabs(s) > 86400.0 * 366) return 0;
    return static_cast<std::int32_t>(s);
}

// Shifts t into the station's clock before taking the calendar fields apart. The year is stored as
// year - 1900 in one byte, so 2024 travels as 124.
std::array<std::uint8_t, 6> EncodeStationTime(ProgramTimeValue t, double offsetHours) {
    int y, mo, d, h, mi, s;
    DecodeProgramTime(static_cast<ProgramTimeValue>(static_cast<std::int64_t>(t) + OffsetSeconds(offsetHours)),
                      y, mo, d, h, mi, s);
    return {static_cast<std::uint8_t>(y - 1900), static_cast<std::uint8_t>(mo), static_cast<std::uint8_t>(d),
            static_cast<std::uint8_t>(h),        static_cast<std::uint8_t>(mi), static_cast<std::uint8_t>(s)};
}

void WriteStationTime(TRLPBodyWriter& w, ProgramTimeValue t, double offsetHours) {
    const auto b = EncodeStationTime(t, offsetHours);
    w.WriteBytes(b.data(), b.size());
}

// The inverse of EncodeStationTime: the calendar fields give program time in the station's clock,
// and subtracting the same offset brings it back to server time.
ProgramTimeValue TStationClock::ToProgramTime(double offsetHours) const {
    const ProgramTimeValue s = EncodeProgramTime(Year, Month, Day, Hour, Minute, Second);
    return static_cast<ProgramTimeValue>(static_cast<std::int64_t>(s) - OffsetSeconds(offsetHours));
}

std::optional<TStationClock> ReadStationClock(TRLPDataReader& r) {
    // ReadBytes fails as a whole when fewer than six bytes remain, so a failed read returns
    // nothing.
    const auto b = r.ReadBytes(6);
    if (!b) return std::nullopt;
    const auto& x = *b;
    return TStationClock{1900 + x[0], x[1], x[2], x[3], x[4], x[5]};
}

std::optional<TStationClock> ReadStationClock12(TRLPDataReader& r) {
    // All twelve bytes are checked up front, so each of the six ReadU16 results can be
    // dereferenced without its own check.
    if (r.Remaining() < 12) return std::nullopt;
    int f[6];
    for (int& v : f) v = *r.ReadU16();
    return TStationClock{f[0], f[1], f[2], f[3], f[4], f[5]};
}

std::optional<ProgramTimeValue> ReadStationTime(TRLPDataReader& r, double offsetHours) {
    const auto c = ReadStationClock(r);
    if (!c) return std::nullopt;
    return c->ToProgramTime(offsetHours);
}

std::optional<ProgramTimeValue> ReadStationTime12(TRLPDataReader& r, double offsetHours) {
    const auto c = ReadStationClock12(r);
    if (!c) return std::nullopt;
    return c->ToProgramTime(offsetHours);
}

// Keeps the sign, the exponent and the top 20 mantissa bits of the double and drops the low 32
// bits. For example, 1.0 (0x3FF0000000000000) travels as 0x3FF00000. memcpy copies the bit pattern
// without aliasing the types.
std::uint32_t RealToWire(double value) {
    std::uint64_t bits;
    std::memcpy(&bits, &value, sizeof bits);
    return static_cast<std::uint32_t>(bits >> 32);
}

// The dropped lower half comes back as zeros, so a read value can differ slightly from the value
// originally written.
double RealFromWire(std::uint32_t upper) {
    const std::uint64_t bits = static_cast<std::uint64_t>(upper) << 32;
    double d;
    std::memcpy(&d, &bits, sizeof d);
    return d;
}

// NaN gives an empty text and infinities give "INF" or "-INF". For other values the binary
// exponent selects the number of decimals. For example, 12.5 has e = 3 and gets 6 decimals
// ("12.500000"), while 1000 has e = 9 and gets 4 ("1000.0000").
std::string RealText(double value) {
    if (std::isnan(value)) return {};
    if (std::isinf(value)) return value > 0 ? "INF" : "-INF";
    int exp = 0;
    std::frexp(std::fabs(value), &exp);
    const int e = value == 0.0 ? 0 : exp - 1; // binary exponent: 2^e <= |v| < 2^(e+1)
    int precision;
    if (e < 5) precision = 6;
    else if (e <= 7) precision = 5;
    else if (e <= 9) precision = 4;
    else if (e <= 13) precision = 3;
    else if (e <= 16) precision = 2;
    else if (e <= 21) precision = 1;
    else precision = 0;
    // 512 bytes hold even the largest finite double printed with %f, which is 309 integer digits.
    char buf[512];
    std::snprintf(buf, sizeof buf, "%.*f", precision, value);
    return buf;
}

TRLPValue ReadTypedValue(TRLPDataReader& reader) {
    TRLPValue v;
    // With no type byte left, the value is returned as not Ok and the reader has not moved.
    const auto type = reader.ReadByte();
    if (!type) {
        v.Ok = false;
        return v;
    }
    v.Type = *type;
    // Clears everything except Type and returns a copy, so a short payload never leaves
    // half-filled fields.
    auto fail = [&v]() {
        v.Ok = false;
        v.Text.clear();
        v.Number = 0;
        v.Length = 0;
        return v;
    };
    switch (v.Type) {
    case 0: {
        const auto b = reader.ReadByte();
        if (!b) return fail();
        // Any nonzero byte counts as true.
        v.Number = *b ? 1 : 0;
        v.Text = *b ? "Yes" : "No";
        v.Length = 1;
        break;
    }
    case 1: {
        const auto b = reader.ReadByte();
        if (!b) return fail();
        v.Number = *b;
        v.Text = UnsignedText(*b);
        v.Length = 1;
        break;
    }
    case 2: {
        const auto w = reader.ReadU16();
        if (!w) return fail();
        v.Number = *w;
        v.Text = UnsignedText(*w);
        v.Length = 2;
        break;
    }
    case 3: {
        const auto w = reader.ReadU16();
        if (!w) return fail();
        // The word is reinterpreted as signed, so 0xFFFF reads as -1.
        v.Number = static_cast<std::int16_t>(*w);
        v.Text = std::to_string(static_cast<std::int16_t>(*w));
        v.Length = 2;
        break;
    }
    // Long, Schedule and Time share the signed 32-bit layout, and their text is the plain decimal
    // number.
    case 4:
    case 6:
    case 7: {
        const auto l = reader.ReadI32();
        if (!l) return fail();
        v.Number = *l;
        v.Text = std::to_string(*l);
        v.Length = 4;
        break;
    }
    case 5: {
        const auto b = reader.ReadBytes(4);
        if (!b) return fail();
        // The first little-endian word becomes Number and the second supplies the flag letters. A
        // value with no flags set reads "OK".
        const unsigned flags = (*b)[2] | ((*b)[3] << 8);
        v.Number = (*b)[0] | ((*b)[1] << 8);
        v.Text = Flags({{1, "H"}, {2, "L"}, {4, "R"}, {8, "+"}, {16, "-"}, {384, "A"}}, flags);
        if (v.Text.empty()) v.Text = "OK";
        v.Length = 4;
        break;
    }
    case 8: {
        const auto l = reader.ReadI32();
        if (!l) return fail();
        v.Number = RealFromWire(static_cast<std::uint32_t>(*l));
        v.Text = RealText(v.Number);
        v.Length = 4;
        break;
    }
    case 9:
    case 14: {
        const auto t = reader.ReadZText();
        if (!t) return fail();
        v.Text = *t;
        // Length counts the terminating zero byte as well, so "abc" has Length 4.
        v.Length = static_cast<std::uint16_t>(t->size() + 1);
        break;
    }
    case 10:
    case 13: {
        const auto l = reader.ReadI32();
        if (!l) return fail();
        // The pointer types keep the 32-bit word as unsigned in Number and have no text.
        v.Number = static_cast<std::uint32_t>(*l);
        v.Length = 4;
        break;
    }
    case 11: {
        const auto b = reader.ReadBytes(4);
        if (!b) return fail();
        const unsigned ackCount = (*b)[2] | ((*b)[3] << 8);
        // Number holds only the first byte, which is also the source of the flag letters. "A" is
        // added when the second word, read as an acknowledgement count, is nonzero.
        v.Number = (*b)[0];
        v.Text = Flags({{1, "H"}, {2, "L"}, {4, "h"}, {8, "l"}, {16, "T"}, {32, "F"}, {64, "S"}, {128, "C"}},
                       (*b)[0]);
        if (ackCount != 0) v.Text += "A";
        if (v.Text.empty()) v.Text = "OK";
        v.Length = 4;
        break;
    }
    default:
        // Nil and unknown type bytes consume nothing after the type byte, so Length remains 0 and
        // Ok stays true.
        break; // Nil and unknown types carry nothing
    }
    return v;
}

void WriteBoolean(TRLPBodyWriter& w, bool v) {
    w.WriteByte(0);
    w.WriteByte(v ? 1 : 0);
}

void WriteChar(TRLPBodyWriter& w, std::uint8_t c) {
    w.WriteByte(1);
    w.WriteByte(c);
}

void WriteCardinal(TRLPBodyWriter& w, std::uint16_t v) {
    w.WriteByte(2);
    w.WriteU16(v);
}

void WriteInteger(TRLPBodyWriter& w, std::int16_t v) {
    w.WriteByte(3);
    w.WriteU16(static_cast<std::uint16_t>(v));
}

// The same layout serves Schedule and Time, which differ only by the type byte passed in.
void WriteLong(TRLPBodyWriter& w, std::int32_t v, TValueType type) {
    w.WriteByte(static_cast<std::uint8_t>(type));
    w.WriteI32(v);
}

void WriteReal(TRLPBodyWriter& w, double v) {
    w.WriteByte(8);
    w.WriteI32(static_cast<std::int32_t>(RealToWire(v)));
}

void WriteString(TRLPBodyWriter& w, std::string_view text, TValueType type) {
    w.WriteByte(static_cast<std::uint8_t>(type));
    // A zero byte inside the text would end it early on the far side; cut it there.
    w.WriteZText(text.substr(0, text.find('\0')));
}

// Nil is just its type byte.
void WriteNil(TRLPBodyWriter& w) { w.WriteByte(12); }

void WriteTypedValue(TRLPBodyWriter& w, const TRLPValue& v) {
    // Handles NaN through the self-comparison and maps it to 0, then clamps to the int32 range.
    // The caller's narrowing cast then keeps the low bits: 70000 as a Cardinal becomes 4464.
    const auto clampI32 = [](double d) -> std::int32_t {
        if (!(d == d)) return 0;
        if (d >= 2147483647.0) return 2147483647;
        if (d <= -2147483648.0) return -2147483647 - 1;
        return static_cast<std::int32_t>(d);
    };
    switch (v.Type) {
    case 0: WriteBoolean(w, v.Number != 0); break;
    // A Boolean is written as true for any nonzero Number.
    case 1: WriteChar(w, static_cast<std::uint8_t>(clampI32(v.Number))); break;
    case 2: WriteCardinal(w, static_cast<std::uint16_t>(clampI32(v.Number))); break;
    case 3: WriteInteger(w, static_cast<std::int16_t>(clampI32(v.Number))); break;
    case 4:
    case 6:
    case 7: WriteLong(w, clampI32(v.Number), static_cast<TValueType>(v.Type)); break;
    case 8: WriteReal(w, v.Number); break;
    case 9:
    case 14: WriteString(w, v.Text, static_cast<TValueType>(v.Type)); break;
    case 5:
    case 10:
    case 11:
    case 13:
        w.WriteByte(v.Type);
        // Writes the magnitude of Number modulo 2^32, so a negative Number is written as its
        // absolute value.
        w.WriteI32(static_cast<std::int32_t>(static_cast<std::uint32_t>(std::fmod(std::fabs(v.Number), 4294967296.0))));
        break;
    // Nil and unknown types are written as the type byte alone, matching how ReadTypedValue reads
    // them.
    default: w.WriteByte(v.Type); break;
    }
}

bool TextReadsTrue(std::string_view text) { return LeadingTruthWord(text).value_or(false); }

// Examples of the shape rule: "12" gives a Cardinal, "-5" an Integer, "70000" a Long, "1.0" or
// "3000000" a Real, "\"A" the Char 65, "'abc'" the LongStr "abc", and anything else a Boolean read
// from the truth words.
TRLPValue ValueForText(std::string_view rawText, bool m42x, int index0) {
    std::string text(rawText);
    for (char& c : text) {
        // Tabs are turned into commas before any other test, so numeric parsing also sees the
        // comma.
        if (c == '\t') c = ',';
    }
    const bool quoted = !text.empty() && (text[0] == '"' || text[0] == '\'');
    // For M42x stations, unquoted texts at indexes 0 to 4 ignore the text's shape. Indexes 1 and 4
    // are always Cardinals holding the low 16 bits ("70000" becomes 4464), and the others are
    // always Reals.
    if (m42x && !quoted && index0 >= 0 && index0 < 5) {
        if (index0 == 1 || index0 == 4)
            return Make(TValueType::Cardinal, static_cast<std::uint16_t>(IntegerOfText(text) & 0xFFFF));
        return Make(TValueType::Real, RealOfText(text));
    }
    double number = 0;
    if (ParseNumberText(text, number)) {
        // A decimal point, or a magnitude of 2147484 or more, makes the value a Real even when it
        // has no fraction, so "1.0" does not become a Cardinal.
        if (text.find('.') != std::string::npos || std::fabs(number) >= 2147484.0)
            return Make(TValueType::Real, number);
        const double whole = std::trunc(number);
        if (whole >= 0 && whole <= 65535) return Make(TValueType::Cardinal, whole);
        if (whole >= -32768 && whole <= 32767) return Make(TValueType::Integer, whole);
        return Make(TValueType::Long, whole);
    }
    // A leading double quote sends only the next character, as a Char. A lone double quote has
    // fewer than two characters, so it is not sent as a Char.
    if (text.size() >= 2 && text[0] == '"')
        return Make(TValueType::Char, static_cast<unsigned char>(text[1]));
    if (!text.empty() && text[0] == '\'') {
        std::string s = text.substr(1);
        // The closing quote is optional, and one is removed only when present: "'abc" and "'abc'"
        // both send "abc".
        if (!s.empty() && s.back() == '\'') s.pop_back();
        return Make(TValueType::LongStr, 0, s);
    }
    const bool truth = TextReadsTrue(text);
    return Make(TValueType::Boolean, truth ? 1 : 0);
}

} // namespace zk
