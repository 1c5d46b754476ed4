#pragma once
// Text keys that name a field of a stored record. ZKRtu writes a station's LastPoll, its RDI
// parameters and the like through the keyed-text calls ("Station:ST1,LastPoll"); those must
// land in the record it later fetches, or the next date poll asks for the same window again.
//
//   "Station:S,FIELD"     a field of station S
//   "SENSOR:S:X,FIELD"    a field of sensor X of station S
//   "P,FIELD"             a field of port P
//
// Words and field names compare without case. A key of another shape, or whose last part
// names no field of that record kind, is no field key and stays a plain named value.
#include "core/setup_records.h"

#include <optional>
#include <string>
#include <string_view>

namespace zk {

struct RecordFieldKey {
    SetupRecordKind Kind = SetupRecordKind::Station;
    std::string Key1;  // station or port
    std::string Key2;  // sensor
    SetupFieldInfo Field{};
};

std::optional<RecordFieldKey> ParseRecordFieldKey(std::string_view key);

// Whether the field is the record's own key (a station's or port's Name, a sensor's Station
// and Name), which a keyed write must not change behind the record's back.
bool IsRecordKeyField(const RecordFieldKey& key);

// The answer for a field value: texts as stored, bools "1"/"0", stamps (LastPoll, Stamp) as
// a "%j" date-time so that what ZKRtu wrote reads back the same, a station's SiteType as its
// name, other numbers in decimal. "ERROR" where the field holds no usable answer (an empty
// TagName, a site type without a name), so the caller's default applies.
std::string RecordFieldText(const RecordFieldKey& key, const SetupVariant& value);

// Keys whose answer the setup server derives from the records rather than stores:
// "SetupLoad", "Station:S,Sensors" (the station's sensor names) and "P,Type" (port P's type
// by name). Words compare without case.
bool IsDerivedValueKey(std::string_view key);

// Whether the setup server answers `key` from its stored named values alone, with the
// stored text or "ERROR": neither a field key (whether or not that record exists) nor a
// derived one. A server that has listed every stored value answers such keys itself.
bool IsPlainValueKey(std::string_view key);

// The yes/no reading of a stored text: "1", "TRUE", "YES", "Y", "ON" and "-1" in any case,
// spaces ignored, are yes; anything else is no.
bool SetupFlagFromText(std::string_view text);

// Reads a text for the field's type; nullopt with `error` set when the text does not fit.
// Stamps take a "%j" date-time or a number of seconds, SiteType a name or a number.
std::optional<SetupVariant> RecordFieldFromText(const RecordFieldKey& key, std::string_view text,
                                                std::string& error);

} // namespace zk
