/*
 * Folds ASCII letters to upper case for case-insensitive comparison, splits comma lists into
 * fields, looks words up in such lists, and converts whole texts to 32-bit integers and doubles.
 * Lists are read by handing the scanner a window of at most kMaxScanText characters per field.
 * NextListField is the single step that ReadListFields, ListIndexOf and PopListItem build on,
 * directly or through WalkListFields. It advances a 0-based offset and flags a field too long for
 * one window. The conversions try the whole text first and then retry up to its first carriage
 * return.
 */
#include "core/list_helpers.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <optional>
#include <cmath>

#include "core/text_format.h"

namespace zk {

// Only 'a' to 'z' change; every other byte, including those above 127, is returned as it is.
char UpperChar(char c) { return (c >= 'a' && c <= 'z') ? static_cast<char>(c - ('a' - 'A')) : c; }

std::string UpperCase(std::string_view text) {
    std::string s(text);
    for (auto& c : s) c = UpperChar(c);
    return s;
}

namespace {
// Table form of UpperChar indexed by byte value, built at compile time, so CompareText folds each
// byte with one lookup.
constexpr std::array<unsigned char, 256> MakeFoldTable() {
    std::array<unsigned char, 256> t{};
    for (int i = 0; i < 256; ++i) t[static_cast<std::size_t>(i)] = static_cast<unsigned char>(i >= 'a' && i <= 'z' ? i - 32 : i);
    return t;
}
constexpr auto kFold = MakeFoldTable();
} // namespace

int CompareText(std::string_view a, std::string_view b) {
    const std::size_t n = std::min(a.size(), b.size());
    // Bytes are read as unsigned so characters above 127 index kFold within its 256 entries and
    // sort after ASCII.
    const auto* x = reinterpret_cast<const unsigned char*>(a.data());
    const auto* y = reinterpret_cast<const unsigned char*>(b.data());
    for (std::size_t i = 0; i < n; ++i) {
        const unsigned char cx = kFold[x[i]], cy = kFold[y[i]];
        // The first differing folded byte decides: "abc" against "ABD" folds to C versus D and
        // gives -1.
        if (cx != cy) return cx < cy ? -1 : 1;
    }
    // Equal over the shorter length: the shorter text sorts first, so "AB" against "abc" gives -1.
    return a.size() == b.size() ? 0 : (a.size() < b.size() ? -1 : 1);
}

bool SameText(std::string_view a, std::string_view b) {
    // Comparing sizes first skips the byte loop for texts of different length.
    return a.size() == b.size() && CompareText(a, b) == 0;
}

std::optional<bool> LeadingTruthWord(std::string_view text, std::size_t* length) {
    static constexpr std::string_view kTrue[] = {"YES", "Y", "TRUE", "OK", "ON", "1"};
    static constexpr std::string_view kFalse[] = {"NO", "N", "FALSE", "BAD", "OFF", "0"};
    auto begins = [&](std::string_view w) { return text.size() >= w.size() && SameText(text.substr(0, w.size()), w); };
    // Lists and words are tried in order, a longer word before its prefix: "YES" before "Y" so
    // "yes" reports length 3, "NO" before "N"; a text such as "ONE" still matches "ON".
    for (const auto* words : {&kTrue, &kFalse})
        for (std::string_view w : *words)
            if (begins(w)) {
                if (length) *length = w.size();
                // True exactly when the match came from the kTrue list.
                return words == &kTrue;
            }
    return std::nullopt;
}

namespace {

// Reads the next "%P" field of `list` from the 0-based `offset`, moving `offset` past it and
// its comma. The scanner sees at most kMaxScanText characters from the field's start, so a
// list of any length reads field by field. Returns false when nothing could be read (the end,
// a terminator) or the field is longer than the scanner takes (`tooLong` set).
bool NextListField(std::string_view list, std::size_t& offset, std::string& field, bool& tooLong) {
    if (offset >= list.size()) return false;
    const std::string_view window = list.substr(offset, kMaxScanText);
    // The scanner's position is 1-based, so the characters it consumed are position - 1; max keeps
    // a position below 1 from giving a negative count.
    int position = 1;
    field.clear();
    ScanListAt(window, position, "%P", {ScanDest(&field)});
    const auto used = static_cast<std::size_t>(std::max(position, 1) - 1);
    if (used == 0) return false;
    // A window filled to its end with more text beyond it may hold only the head of a longer
    // field.
    if (used == window.size() && offset + used < list.size() && field.size() == window.size()) {
        // The field filled the whole window: it is whole only when a comma or a terminator
        // follows it right there.
        const char next = list[offset + used];
        if (next != ',' && next != '\r' && next != '\n' && next != '\0') {
            tooLong = true;
            field.clear();
            return false;
        }
        // The comma right after the window is stepped over here, outside what the scanner
        // consumed.
        offset += used + (next == ',' ? 1 : 0);
        return true;
    }
    offset += used;
    return true;
}

// Calls `take(field)` for each field until it returns false; whether the list was read to
// its end (or to where `take` stopped) rather than cut by an over-long field.
template <class Take>
bool WalkListFields(std::string_view list, bool stopAtControl, Take take) {
    std::size_t offset = 0;
    std::string field;
    bool tooLong = false;
    while (offset < list.size()) {
        // Only the first character of each field is tested.
        if (stopAtControl && static_cast<unsigned char>(list[offset]) < 0x20) break;
        if (!NextListField(list, offset, field, tooLong)) break;
        if (!take(field)) break;
    }
    // A stop for any other reason, such as the end of the list or a field that read nothing, still
    // counts as complete.
    return !tooLong;
}

} // namespace

ListReading ReadListFields(std::string_view list, bool stopAtControl) {
    ListReading reading;
    // Fields are moved out of the walker's reused buffer; NextListField clears it before each
    // read.
    reading.complete = WalkListFields(list, stopAtControl, [&](std::string& field) {
        reading.fields.push_back(std::move(field));
        return true;
    });
    return reading;
}

std::vector<std::string> ListFields(std::string_view list, bool stopAtControl) {
    return ReadListFields(list, stopAtControl).fields;
}

std::string ListReadProblem(std::string_view listName, std::string_view list) {
    const ListReading reading = ReadListFields(list);
    if (reading.complete) return {};
    // Example: two fields read before an over-long third gives the sentence naming field 3 and
    // using the 2 fields before it.
    const std::size_t before = reading.fields.size();
    return "The list " + std::string(listName) + ": its field " + std::to_string(before + 1) + " is longer than " +
           std::to_string(kMaxScanText) + " characters; only the " + std::to_string(before) +
           " fields before it are used";
}

int ListIndexOf(std::string_view word, std::string_view list) {
    int index = 0;
    int found = 0;
    // Returning found == 0 stops the walk at the first match, so with duplicates the earliest
    // position wins: "b" in "a,B,b" gives 2.
    WalkListFields(list, false, [&](const std::string& field) {
        ++index;
        if (SameText(field, word)) found = index;
        return found == 0;
    });
    return found;
}

int ScanKeyword(std::string_view text, int& position, std::string_view keywords) {
    // Only the whole text "N/A" counts; position is then left unchanged.
    if (text == NotAvailable) return 0;
    std::string field;
    ScanListAt(text, position, "%P", {&field});
    // The lookup ignores case, so "on" finds ON in "OFF,ON" at 2.
    return ListIndexOf(field, keywords);
}

std::string PopListItem(std::string& list) {
    if (list == NotAvailable) return std::string(NotAvailable);
    std::size_t offset = 0;
    std::string field;
    bool tooLong = false;
    // When nothing can be read, or the first field is too long, offset stays 0: the list is left
    // whole and an empty text is returned.
    NextListField(list, offset, field, tooLong);
    list.erase(0, offset);
    return field;
}

namespace {

// Only leading spaces are skipped; anything after the digits, trailing spaces included, makes the
// parse fail.
std::optional<std::int32_t> ParseInt(std::string_view s) {
    std::size_t i = 0;
    while (i < s.size() && s[i] == ' ') ++i;
    bool negative = false;
    // The sign comes before a '$' or '0x' prefix; from_chars on an unsigned value then rejects a
    // second sign.
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    int base = 10;
    if (i < s.size() && s[i] == '$') {
        base = 16;
        ++i;
    } else if (i + 1 < s.size() && s[i] == '0' && (s[i + 1] == 'x' || s[i + 1] == 'X')) {
        base = 16;
        i += 2;
    }
    // A sign or prefix with no digits after it fails here.
    if (i >= s.size()) return std::nullopt;
    std::uint64_t v = 0;
    auto [end, ec] = std::from_chars(s.data() + i, s.data() + s.size(), v, base);
    if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
    if (base == 16) {
        // Hexadecimal texts name a 32-bit pattern, so $FFFFFFFF is -1.
        if (v > 0xFFFFFFFFull) return std::nullopt;
        auto r = static_cast<std::int32_t>(static_cast<std::uint32_t>(v));
        // Negation works on the unsigned pattern: "-$1" gives 0xFFFFFFFF, that is -1, and
        // "-$FFFFFFFF" gives 1.
        return negative ? static_cast<std::int32_t>(0u - static_cast<std::uint32_t>(r)) : r;
    }
    if (negative) {
        // 2147483648 is accepted only with a minus, so "-2147483648" gives INT32_MIN.
        if (v > 2147483648ull) return std::nullopt;
        return static_cast<std::int32_t>(-static_cast<std::int64_t>(v));
    }
    if (v > 2147483647ull) return std::nullopt;
    return static_cast<std::int32_t>(v);
}

// Unlike ParseInt, spaces are trimmed on both sides.
std::optional<double> ParseReal(std::string_view s) {
    while (!s.empty() && s.front() == ' ') s.remove_prefix(1);
    while (!s.empty() && s.back() == ' ') s.remove_suffix(1);
    bool negative = false;
    if (!s.empty() && (s.front() == '+' || s.front() == '-')) {
        negative = s.front() == '-';
        s.remove_prefix(1);
    }
    // Requiring a digit or point first keeps from_chars from accepting "inf", "nan" or a second
    // sign.
    if (s.empty() || !((s.front() >= '0' && s.front() <= '9') || s.front() == '.')) return std::nullopt;
    double v = 0;
    auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
    if (ec != std::errc() || end != s.data() + s.size() || !std::isfinite(v)) return std::nullopt;
    return negative ? -v : v;
}

template <typename T, typename Parse>
T ConvertDef(std::string_view text, T def, Parse parse) {
    if (auto v = parse(text)) return *v;
    // A value read from a line may still carry its line end.
    if (auto cr = text.find('\r'); cr != std::string_view::npos)
        if (auto v = parse(text.substr(0, cr))) return *v;
    return def;
}

} // namespace

std::optional<std::int32_t> IntValue(std::string_view text) {
    if (auto v = ParseInt(text)) return v;
    // A value read from a line may still carry its line end.
    if (auto cr = text.find('\r'); cr != std::string_view::npos) return ParseInt(text.substr(0, cr));
    return std::nullopt;
}

// Any failure, overflow included, gives def.
std::int32_t IntDef(std::string_view text, std::int32_t def) { return IntValue(text).value_or(def); }

double FloatDef(std::string_view text, double def) { return ConvertDef(text, def, ParseReal); }

std::pair<std::string, std::string> SplitAt(std::string_view text, char c) {
    auto at = text.find(c);
    if (at == std::string_view::npos) return {std::string(text), {}};
    // Only the first c splits: "a=b=c" on '=' gives "a" and "b=c".
    return {std::string(text.substr(0, at)), std::string(text.substr(at + 1))};
}

std::string ReplaceChar(std::string_view text, char from, char to) {
    std::string s(text);
    for (auto& c : s)
        if (c == from) c = to;
    return s;
}

} // namespace zk
