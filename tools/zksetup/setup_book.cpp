/*
 * Answers setup requests over an ISetupStore: record fetches, paged listings capped by count and
 * bytes, checked record writes, and named values. GetValue tries three sources in turn: a field of
 * a stored record (through ParseRecordFieldKey), then a stored named value, then a value derived
 * from the records. PutValue writes a record field when the key names one of an existing record,
 * and otherwise stores a named value. Requests the caller should answer with an error text throw
 * SetupRequestError.
 */
#include "tools/zksetup/setup_book.h"

#include "core/record_field_key.h"

#include <algorithm>
#include <cctype>

namespace zk {
namespace {

// Converts each byte through unsigned char, so bytes above 127 never reach toupper as negative
// values.
std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

// Keeps empty parts: "A::B" on ':' gives "A", "", "B", and an empty string gives one empty part,
// so parts[0] always exists for Derived.
std::vector<std::string> SplitAt(const std::string& s, char sep) {
    std::vector<std::string> parts;
    std::size_t start = 0;
    while (true) {
        auto p = s.find(sep, start);
        parts.push_back(s.substr(start, p == std::string::npos ? std::string::npos : p - start));
        if (p == std::string::npos) break;
        start = p + 1;
    }
    return parts;
}

// Null when the kind has no field of that name, the array is too short for its position, or the
// element holds another type.
template <class T>
const T* Field(const SetupArray& a, SetupRecordKind kind, std::string_view name) {
    int pos = SetupFieldIndex(kind, name);
    if (pos < 0 || static_cast<std::size_t>(pos) >= a.size()) return nullptr;
    return std::get_if<T>(&a[static_cast<std::size_t>(pos)]);
}

} // namespace

SetupArray SetupBook::Get(SetupRecordKind kind, const std::string& key1, const std::string& key2) {
    auto record = store_.GetRecord(kind, key1, key2);
    // A missing record becomes the empty array, the null answer.
    return record ? *record : SetupArray{};
}

std::vector<StoredRecord> SetupBook::List(SetupRecordKind kind, const std::string& afterKey1,
                                          const std::string& afterKey2) {
    if (kind != SetupRecordKind::Station && kind != SetupRecordKind::Sensor && kind != SetupRecordKind::Com)
        throw SetupRequestError("records of kind " + std::string(SetupRecordKindName(kind)) + " are not listed");
    std::vector<StoredRecord> page = store_.ListRecordsAfter(kind, {afterKey1, afterKey2}, kSetupRecordsPerPage);
    // A page of very long records is cut short, never emptied: the reader goes on after
    // the last record it got.
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        // Example with the 4 MiB cap: records of 3 MiB and 2 MiB give 3 MiB after the first (kept,
        // since i is 0) and 5 MiB after the second, so the page is resized to one record.
        bytes += page[i].Key1.size() + page[i].Key2.size() + EncodeSetupArray(page[i].Data).size();
        if (i > 0 && bytes > kMaxListingBytes) {
            page.resize(i);
            break;
        }
    }
    return page;
}

std::vector<std::pair<std::string, std::string>> SetupBook::ListValues(const std::string& afterKey) {
    // Same cap as List: the first pair is always kept, even when it alone is over the limit.
    auto page = store_.ListValuesAfter(afterKey, kSetupRecordsPerPage);
    std::size_t bytes = 0;
    for (std::size_t i = 0; i < page.size(); ++i) {
        bytes += page[i].first.size() + page[i].second.size();
        if (i > 0 && bytes > kMaxListingBytes) {
            page.resize(i);
            break;
        }
    }
    return page;
}

void SetupBook::Put(SetupRecordKind kind, const std::string& key1, const std::string& key2,
                    const SetupArray& array) {
    // The check runs before the store is touched, so a refused array stores nothing.
    if (!IsValidSetupArray(kind, array))
        throw SetupRequestError(std::string("not a ") + std::string(SetupRecordKindName(kind)) +
                                " record: wrong length or element type");
    store_.PutRecord({kind, key1, key2, array});
}

SetupArray SetupBook::GetServer() {
    // With an empty server name this lookup already was the keyless record, so the fallback below
    // would only repeat it.
    if (auto own = store_.GetRecord(SetupRecordKind::Server, serverName_)) return *own;
    if (serverName_.empty()) return {};
    return Get(SetupRecordKind::Server);
}

// Goes through Put, so the server record gets the same length and type check.
void SetupBook::PutServer(const SetupArray& array) { Put(SetupRecordKind::Server, serverName_, {}, array); }

std::optional<std::string> SetupBook::Derived(const std::string& key) {
    // A server that has listed the stored values answers every other key itself.
    if (!IsDerivedValueKey(key)) return std::nullopt;
    // Compared in upper case, so "SetupLoad" and "SETUPLOAD" both answer "OK".
    if (Upper(key) == "SETUPLOAD") return "OK";
    // The last comma splits off the value name: "Station:S,Sensors" gives name "SENSORS" and parts
    // {"Station", "S"}; the station name keeps its case.
    auto comma = key.rfind(',');
    if (comma == std::string::npos) return std::nullopt;
    const std::string name = Upper(key.substr(comma + 1));
    const auto parts = SplitAt(key.substr(0, comma), ':');
    const std::string head = Upper(parts[0]);

    if (parts.size() == 2 && head == "STATION") {
        const std::string& station = parts[1];
        if (name == "SENSORS") {
            auto record = store_.GetRecord(SetupRecordKind::Station, station);
            auto sensors = store_.ListRecords(SetupRecordKind::Sensor, &station);
            // No station record and no sensors is no value; a station without sensors answers an
            // empty list.
            if (!record && sensors.empty()) return std::nullopt;
            std::string list;
            // Sensor names joined by commas in the order ListRecords returns them.
            for (const auto& s : sensors) list += (list.empty() ? "" : ",") + s.Key2;
            return list;
        }
        return std::nullopt;
    }
    // One part before the comma names a Com record: "COM1,Type" looks up key1 "COM1".
    if (parts.size() == 1 && name == "TYPE") {
        auto record = store_.GetRecord(SetupRecordKind::Com, parts[0]);
        if (!record) return std::nullopt;
        if (auto p = Field<std::uint8_t>(*record, SetupRecordKind::Com, "PortType")) {
            auto text = PortTypeDisplayName(*p);
            if (!text.empty()) return text;
        }
        return std::nullopt;
    }
    return std::nullopt;
}

std::optional<std::string> SetupBook::ReadField(const std::string& key) {
    auto at = ParseRecordFieldKey(key);
    if (!at) return std::nullopt;
    auto record = store_.GetRecord(at->Kind, at->Key1, at->Key2);
    const auto pos = static_cast<std::size_t>(at->Field.Pos);
    // A record whose element at that position has another type answers nullopt, so GetValue falls
    // through to stored values.
    if (!record || pos >= record->size() || TypeOf((*record)[pos]) != at->Field.Type) return std::nullopt;
    return RecordFieldText(*at, (*record)[pos]);
}

bool SetupBook::WriteField(const std::string& key, const std::string& value) {
    auto at = ParseRecordFieldKey(key);
    if (!at) return false;
    auto record = store_.GetRecord(at->Kind, at->Key1, at->Key2);
    const auto pos = static_cast<std::size_t>(at->Field.Pos);
    // A missing record returns false rather than throwing, so PutValue stores the key as a named
    // value instead.
    if (!record || pos >= record->size() || TypeOf((*record)[pos]) != at->Field.Type) return false;
    if (IsRecordKeyField(*at))
        throw SetupRequestError(key + ": the record's name cannot be changed through a value" +
                                (at->Kind == SetupRecordKind::Sensor ? " (use RenameSensor)" : ""));
    std::string error;
    auto field = RecordFieldFromText(*at, value, error);
    if (!field) throw SetupRequestError(key + ": " + error);
    (*record)[pos] = *field;
    store_.PutRecord({at->Kind, at->Key1, at->Key2, *record});
    return true;
}

std::string SetupBook::GetValue(const std::string& key) {
    // A record field wins over a stored named value with the same key.
    if (auto field = ReadField(key)) return *field;
    if (auto stored = store_.GetValue(key)) return *stored;
    if (auto derived = Derived(key)) return *derived;
    return "ERROR";
}

void SetupBook::PutValue(const std::string& key, const std::string& value) {
    if (key.empty()) throw SetupRequestError("empty key");
    if (WriteField(key, value)) return;
    store_.PutValue(key, value);
}

bool SetupBook::GetFlag(const std::string& key) {
    auto stored = ReadField(key);
    // Unlike GetValue, values derived from the records are not consulted.
    if (!stored) stored = store_.GetValue(key);
    return stored && SetupFlagFromText(*stored);
}

void SetupBook::RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) {
    if (!store_.RenameSensor(station, oldName, newName))
        throw SetupRequestError("cannot rename sensor " + station + "." + oldName + " to " + newName);
}

} // namespace zk
