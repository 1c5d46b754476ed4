/*
 * Turns keyed-text names into a record kind, its key parts and a field descriptor, and converts
 * field values between their stored variant and text. ParseRecordFieldKey splits the key and looks
 * the field up through FieldNamed, while IsDerivedValueKey and IsPlainValueKey classify keys
 * without touching any record. RecordFieldText and RecordFieldFromText choose a form by field
 * type, and stamps and a station's SiteType get their own text forms. The number readers share one
 * pattern: trim, drop a leading plus, parse with std::from_chars and reject unless every character
 * was consumed.
 */
#include "core/record_field_key.h"

#include "core/list_helpers.h"
#include "core/text_format.h"

#include <cctype>
#include <charconv>
#include <limits>
#include <system_error>

namespace zk {
namespace {

// Leading space and tab are removed; at the end carriage return and line feed are removed too, so
// "12\r\n" reads as "12".
std::string_view Trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
        s.remove_suffix(1);
    return s;
}

// Only a whole signed decimal in int64 range passes: " 42 " gives 42, while "4x", "1.5" and an
// empty text give nullopt because the parse must end exactly at the text's end, and a value beyond
// int64 fails with a non-zero error code.
std::optional<std::int64_t> WholeNumber(std::string_view text) {
    text = Trim(text);
    // std::from_chars rejects a leading '+', so one is dropped here to accept "+5".
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    std::int64_t v = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), v);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

template <class T>
std::optional<SetupVariant> InRange(std::optional<std::int64_t> v) {
    // Narrows to T only when the value fits: "300" read for a Byte field gives nullopt because 300
    // exceeds 255, and "-1" for a UInt16 fails the lower bound.
    if (!v || *v < std::numeric_limits<T>::min() || *v > std::numeric_limits<T>::max()) return std::nullopt;
    return SetupVariant{static_cast<T>(*v)};
}

// Stamps are program times, written by ZKRtu as "%j" date-time texts.
bool IsStamp(const RecordFieldKey& key) {
    // Only Int32 fields count, so a field named Stamp of another type is converted as a plain
    // value.
    return key.Field.Type == SetupFieldType::Int32 && (SameText(key.Field.Name, "LastPoll") || SameText(key.Field.Name, "Stamp"));
}

bool IsSiteType(const RecordFieldKey& key) {
    // SiteType gets its name form only in station records; a field of the same name elsewhere
    // takes the numeric path.
    return key.Kind == SetupRecordKind::Station && SameText(key.Field.Name, "SiteType");
}

std::optional<std::int32_t> DateTime(std::string_view text) {
    const std::string s(Trim(text));
    std::int32_t t = 0;
    int position = 1;
    // Position is 1-based and the scan must move it past the last character, so a "%j" text
    // followed by anything else is rejected rather than partly read.
    if (!ScanListAt(s, position, "%j", {&t}) || position <= static_cast<int>(s.size())) return std::nullopt;
    return t;
}

std::string SingleText(float f) {
    char buffer[32];
    // Without a format, to_chars writes the shortest text that reads back to the same float, so
    // 0.1f prints as "0.1".
    auto [end, ec] = std::to_chars(buffer, buffer + sizeof buffer, f);
    return ec == std::errc() ? std::string(buffer, end) : std::string("0");
}

// Same checks as WholeNumber, but any text that std::from_chars reads as a float, such as "2.5" or
// "1e3", is accepted.
std::optional<float> SingleValue(std::string_view text) {
    text = Trim(text);
    if (!text.empty() && text.front() == '+') text.remove_prefix(1);
    float f = 0;
    auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), f);
    if (ec != std::errc() || end != text.data() + text.size() || text.empty()) return std::nullopt;
    return f;
}

std::optional<bool> BoolValue(std::string_view text) {
    // Unlike SetupFlagFromText, an unrecognised word gives nullopt rather than false, so a
    // mistyped value becomes an error instead of a silent no.
    const std::string word = UpperCase(Trim(text));
    for (const char* yes : {"1", "-1", "TRUE", "YES", "Y", "ON"})
        if (word == yes) return true;
    for (const char* no : {"0", "FALSE", "NO", "N", "OFF"})
        if (word == no) return false;
    return std::nullopt;
}

std::optional<SetupFieldInfo> FieldNamed(SetupRecordKind kind, std::string_view name) {
    // A negative index means the record kind has no field by that name; the returned info is a
    // copy of the table entry.
    const int pos = SetupFieldIndex(kind, Trim(name));
    if (pos < 0) return std::nullopt;
    return SetupFields(kind)[static_cast<std::size_t>(pos)];
}

} // namespace

std::optional<RecordFieldKey> ParseRecordFieldKey(std::string_view key) {
    // The last comma separates the field name, so any earlier comma stays inside the head.
    const auto comma = key.rfind(',');
    if (comma == std::string_view::npos) return std::nullopt;
    const std::string_view name = key.substr(comma + 1);
    const std::string_view head = key.substr(0, comma);

    std::vector<std::string_view> parts;
    // Splits the head at every colon and keeps empty pieces: "SENSOR:ST1:Q" gives three parts,
    // "COM1" one, and "Station:" two with an empty station.
    for (std::size_t start = 0;;) {
        const auto colon = head.find(':', start);
        parts.push_back(head.substr(start, colon == std::string_view::npos ? std::string_view::npos : colon - start));
        if (colon == std::string_view::npos) break;
        start = colon + 1;
    }
    RecordFieldKey out;
    // "station:ST1,LastPoll" becomes a Station key with Key1 "ST1"; a two-part head with any other
    // first word, or a three-part head not starting with SENSOR, yields nullopt. Key parts keep
    // their spelling and spaces, and only the field name is trimmed, by FieldNamed.
    if (parts.size() == 2 && SameText(parts[0], "STATION")) {
        out.Kind = SetupRecordKind::Station;
        out.Key1 = parts[1];
    } else if (parts.size() == 3 && SameText(parts[0], "SENSOR")) {
        out.Kind = SetupRecordKind::Sensor;
        out.Key1 = parts[1];
        out.Key2 = parts[2];
    } else if (parts.size() == 1 && !parts[0].empty()) {
        out.Kind = SetupRecordKind::Com;
        out.Key1 = parts[0];
    } else {
        return std::nullopt;
    }
    auto field = FieldNamed(out.Kind, name);
    if (!field) return std::nullopt;
    out.Field = *field;
    return out;
}

bool IsDerivedValueKey(std::string_view key) {
    if (SameText(key, "SetupLoad")) return true;
    const auto comma = key.rfind(',');
    if (comma == std::string_view::npos) return false;
    const std::string_view name = key.substr(comma + 1);
    const std::string_view head = key.substr(0, comma);
    const auto colon = head.find(':');
    // With no colon in the head, any "X,Type" counts as a port's derived type; with colons, only a
    // two-part STATION head naming Sensors counts, so "SENSOR:S:X,Sensors" is not derived.
    if (colon == std::string_view::npos) return SameText(name, "Type");
    return head.find(':', colon + 1) == std::string_view::npos && SameText(head.substr(0, colon), "STATION") &&
           SameText(name, "Sensors");
}

bool IsPlainValueKey(std::string_view key) { return !IsDerivedValueKey(key) && !ParseRecordFieldKey(key); }

bool SetupFlagFromText(std::string_view text) {
    std::string v;
    for (const char c : text)
        if (!std::isspace(static_cast<unsigned char>(c))) v.push_back(c);
    for (const char* yes : {"1", "TRUE", "YES", "Y", "ON", "-1"})
        if (SameText(v, yes)) return true;
    return false;
}

bool IsRecordKeyField(const RecordFieldKey& key) {
    if (key.Kind == SetupRecordKind::Sensor) return SameText(key.Field.Name, "Station") || SameText(key.Field.Name, "Name");
    return SameText(key.Field.Name, "Name");
}

std::string RecordFieldText(const RecordFieldKey& key, const SetupVariant& value) {
    // A value that is not a uint8, or a number with no name in kSiteTypes, answers "ERROR".
    if (IsSiteType(key)) {
        const auto* type = std::get_if<std::uint8_t>(&value);
        std::string name = type ? EnumName(kSiteTypes, *type) : std::string();
        return name.empty() ? "ERROR" : name;
    }
    if (key.Kind == SetupRecordKind::Sensor && SameText(key.Field.Name, "TagName")) {
        const auto* tag = std::get_if<std::string>(&value);
        return tag && !tag->empty() ? *tag : "ERROR";
    }
    if (IsStamp(key)) return FormatList("%j", {std::get<std::int32_t>(value)});
    return std::visit(
        [](const auto& v) -> std::string {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, std::string>) return v;
            else if constexpr (std::is_same_v<T, bool>) return v ? "1" : "0";
            else if constexpr (std::is_same_v<T, float>) return SingleText(v);
            else return std::to_string(static_cast<std::int64_t>(v));
        },
        value);
}

std::optional<SetupVariant> RecordFieldFromText(const RecordFieldKey& key, std::string_view text, std::string& error) {
    std::optional<SetupVariant> v;
    switch (key.Field.Type) {
    // Text fields take the text unchanged, with no trimming and no failure case.
    case SetupFieldType::Text: return SetupVariant{std::string(text)};
    case SetupFieldType::Bool:
        if (auto b = BoolValue(text)) v = SetupVariant{*b};
        break;
    case SetupFieldType::Byte:
        if (IsSiteType(key)) {
            // A site-type name is tried first and only a positive index is taken; otherwise the
            // text must be a number from 0 to 255.
            if (int index = EnumIndex(kSiteTypes, text); index > 0) return SetupVariant{static_cast<std::uint8_t>(index)};
        }
        v = InRange<std::uint8_t>(WholeNumber(text));
        break;
    case SetupFieldType::UInt16: v = InRange<std::uint16_t>(WholeNumber(text)); break;
    case SetupFieldType::Int32:
        v = InRange<std::int32_t>(WholeNumber(text));
        // A plain number wins for stamps: "3600" is read as seconds, and only a text that is no
        // whole number is tried as a "%j" date-time.
        if (!v && IsStamp(key))
            if (auto t = DateTime(text)) v = SetupVariant{*t};
        break;
    case SetupFieldType::Single:
        if (auto f = SingleValue(text)) v = SetupVariant{*f};
        break;
    }
    if (!v) {
        // A LastPoll of "soon" yields "LastPoll: 'soon' is not a date and time"; fields that are
        // neither stamps nor SiteType end with their type's name from SetupFieldTypeName.
        error = std::string(key.Field.Name) + ": '" + std::string(text) + "' is not a";
        if (IsStamp(key)) error += " date and time";
        else if (IsSiteType(key)) error += " site type";
        else error += " " + std::string(SetupFieldTypeName(key.Field.Type));
    }
    return v;
}

} // namespace zk
