/*
 * Turns station health item names, a station name followed by one of six fixed suffixes such as
 * ".$HEALTH", into a station and a StationField, and builds those names back. Both directions read
 * the same kFields table, so adding a suffix there serves both.
 */
#include "core/station_fields.h"

namespace zk {

namespace {

struct FieldName {
    StationField field;
    std::string_view suffix;
};
constexpr FieldName kFields[] = {
    {StationField::Health, ".$HEALTH"},         {StationField::LastGood, ".$LASTGOOD"},
    {StationField::LastFailure, ".$LASTFAILURE"}, {StationField::FailReason, ".$FAILREASON"},
    {StationField::Failures, ".$FAILURES"},       {StationField::NextPoll, ".$NEXTPOLL"},
};

// Only `text` is folded to upper case, and only ASCII a-z, so every suffix in kFields must already
// be upper case; "north.$health" matches ".$HEALTH".
bool EndsWithNoCase(std::string_view text, std::string_view suffix) {
    if (text.size() < suffix.size()) return false;
    text.remove_prefix(text.size() - suffix.size());
    for (std::size_t i = 0; i < suffix.size(); ++i) {
        const char a = text[i] >= 'a' && text[i] <= 'z' ? static_cast<char>(text[i] - 'a' + 'A') : text[i];
        if (a != suffix[i]) return false;
    }
    return true;
}

} // namespace

std::optional<std::pair<std::string_view, StationField>> StationHealthItem(std::string_view name) {
    // A name must be longer than its suffix so the station part is not empty; a bare ".$HEALTH"
    // matches nothing.
    for (const FieldName& f : kFields)
        if (name.size() > f.suffix.size() && EndsWithNoCase(name, f.suffix)) {
            const std::string_view station = name.substr(0, name.size() - f.suffix.size());
            // "A.B.$HEALTH" is a sensor's item of station A, not the health of "A.B".
            if (station.find('.') != std::string_view::npos) return std::nullopt;
            // The station view points into `name`, so the caller must keep that text alive while
            // the view is used.
            return std::pair{station, f.field};
        }
    return std::nullopt;
}

std::string StationHealthItemName(const std::string& station, StationField field) {
    for (const FieldName& f : kFields)
        if (f.field == field) return station + std::string(f.suffix);
    // A field with no table entry gives back the bare station name.
    return station;
}

} // namespace zk
