#pragma once
// Typed values and station times inside message bodies.
//
// A typed value is a type byte (TValueType) followed by 0, 1, 2 or 4 bytes, or by a
// zero-terminated text for String and LongStr. Reals travel as the upper 32 bits of their
// IEEE double. Times travel as six bytes in the station's own clock, which runs at the
// station setup's offset (hours) from the server's local time.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/rlp_body.h"
#include "protocol/rlp_opcodes.h"

namespace zk {

using ProgramTimeValue = std::int32_t; // seconds since 1984-12-31 00:00:00 local time

struct TRLPValue {
    std::uint8_t Type = static_cast<std::uint8_t>(TValueType::Nil);
    // The value as the system shows and stores it ("Yes", "12.500000", "H+", ...).
    std::string Text;
    // Numeric content for the number types (Boolean 0/1, Char code, Real, ...), else 0.
    double Number = 0.0;
    // Bytes after the type byte, as the reader consumed them; 0 when unreadable.
    std::uint16_t Length = 0;
    // False when the data ended inside the value; Text is then empty.
    bool Ok = true;

    // Types without a value: 12 Nil and everything above 14.
    bool IsNil() const { return Type == 12 || Type > 14; }
    bool IsText() const { return Type == 9 || Type == 14; }
};

// Reads one typed value at the reader's position. An unreadable value (no type byte, or
// fewer bytes than its type needs) comes back with Ok false; the reader then stands after
// the type byte (or where it was, when there was none), so walks must stop there.
TRLPValue ReadTypedValue(TRLPDataReader& reader);

// Text of a Real as the system shows it: the precision shrinks as the binary exponent
// grows, so that about seven significant digits remain.
std::string RealText(double value);
// Upper half of the IEEE double; the lower half is dropped on the wire.
std::uint32_t RealToWire(double value);
double RealFromWire(std::uint32_t upper);

void WriteBoolean(TRLPBodyWriter& w, bool v);
void WriteChar(TRLPBodyWriter& w, std::uint8_t c);
void WriteCardinal(TRLPBodyWriter& w, std::uint16_t v);
void WriteInteger(TRLPBodyWriter& w, std::int16_t v);
void WriteLong(TRLPBodyWriter& w, std::int32_t v, TValueType type = TValueType::Long);
void WriteReal(TRLPBodyWriter& w, double v);
void WriteString(TRLPBodyWriter& w, std::string_view text, TValueType type = TValueType::String);
void WriteNil(TRLPBodyWriter& w);
// Writes what ReadTypedValue produced (using Number for the numeric types and Text for
// the text types); Address, Alarm and the pointer types are written from Number's bits.
void WriteTypedValue(TRLPBodyWriter& w, const TRLPValue& v);

// The typed value that carries a value text to a station (Send Tag, Select Control).
// A tab in the text stands for a comma. M420/M421 stations (m42x) get indexes 0..4 by
// position; everything else by the shape of the text.
TRLPValue ValueForText(std::string_view text, bool m42x, int index0);

// "%b" scanning of a text: a prefix of YES, Y, TRUE, OK, ON, 1 is true; anything else false.
bool TextReadsTrue(std::string_view text);

// Whole seconds of a station time offset in hours (truncated towards zero).
std::int32_t OffsetSeconds(double offsetHours);

// Six bytes: year - 1900, month, day, hour, minute, second of program time t shifted into
// the station's clock.
std::array<std::uint8_t, 6> EncodeStationTime(ProgramTimeValue t, double offsetHours);
void WriteStationTime(TRLPBodyWriter& w, ProgramTimeValue t, double offsetHours);
// A station time as it travels, before any offset is applied. Year with its century.
struct TStationClock {
    int Year = 0, Month = 0, Day = 0, Hour = 0, Minute = 0, Second = 0;
    // Program time of this station clock reading, the station's offset taken off.
    ProgramTimeValue ToProgramTime(double offsetHours) const;
};
// The six-byte form; nothing when fewer than six bytes remain.
std::optional<TStationClock> ReadStationClock(TRLPDataReader& r);
// The 12-byte form; nothing when fewer than twelve bytes remain.
std::optional<TStationClock> ReadStationClock12(TRLPDataReader& r);

// The reverse; nothing when fewer than six bytes remain.
std::optional<ProgramTimeValue> ReadStationTime(TRLPDataReader& r, double offsetHours);
// The 12-byte form: six unsigned 16-bit words, the year with its century.
std::optional<ProgramTimeValue> ReadStationTime12(TRLPDataReader& r, double offsetHours);

// Calendar conversion of program time (EncodeSeconds / DecodeSeconds of core/program_time.h),
// under the names the wire code uses.
ProgramTimeValue EncodeProgramTime(int year, int month, int day, int hour, int minute, int second);
void DecodeProgramTime(ProgramTimeValue t, int& year, int& month, int& day, int& hour,
                       int& minute, int& second);

} // namespace zk
