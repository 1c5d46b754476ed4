#include "tools/zksetup/setup_book.h"

#include <algorithm>
#include <cctype>

namespace zk {
namespace {

std::string Upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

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

template <class T>
const T* Field(const SetupArray& a, SetupRecordKind kind, std::string_view name) {
    int pos = SetupFieldIndex(kind, name);
    if (pos < 0 || static_cast<std::size_t>(pos) >= a.size()) return nullptr;
    return std::get_if<T>(&a[static_cast<std::size_t>(pos)]);
}

} // namespace

SetupArray SetupBook::Get(SetupRecordKind kind, const std::string& key1, const std::string& key2) {
    auto record = store_.GetRecord(kind, key1, key2);
    return record ? *record : SetupArray{};
}

void SetupBook::Put(SetupRecordKind kind, const std::string& key1, const std::string& key2,
                    const SetupArray& array) {
    if (!IsValidSetupArray(kind, array))
        throw SetupRequestError(std::string("not a ") + std::string(SetupRecordKindName(kind)) +
                                " record: wrong length or element type");
    store_.PutRecord({kind, key1, key2, array});
}

std::optional<std::string> SetupBook::Derived(const std::string& key) {
    if (Upper(key) == "SETUPLOAD") return "OK";
    auto comma = key.rfind(',');
    if (comma == std::string::npos) return std::nullopt;
    const std::string name = Upper(key.substr(comma + 1));
    const auto parts = SplitAt(key.substr(0, comma), ':');
    const std::string head = Upper(parts[0]);

    if (parts.size() == 2 && head == "STATION") {
        const std::string& station = parts[1];
        auto record = store_.GetRecord(SetupRecordKind::Station, station);
        if (name == "SENSORS") {
            auto sensors = store_.ListRecords(SetupRecordKind::Sensor, &station);
            if (!record && sensors.empty()) return std::nullopt;
            std::string list;
            for (const auto& s : sensors) list += (list.empty() ? "" : ",") + s.Key2;
            return list;
        }
        if (!record) return std::nullopt;
        if (name == "LOGFILE") {
            if (auto p = Field<std::string>(*record, SetupRecordKind::Station, "LogFile")) return *p;
        } else if (name == "SITETYPE") {
            if (auto p = Field<std::uint8_t>(*record, SetupRecordKind::Station, "SiteType")) {
                auto text = EnumName(kSiteTypes, *p);
                if (!text.empty()) return text;
            }
        }
        return std::nullopt;
    }
    if (parts.size() == 3 && head == "SENSOR" && name == "TAGNAME") {
        auto record = store_.GetRecord(SetupRecordKind::Sensor, parts[1], parts[2]);
        if (!record) return std::nullopt;
        if (auto p = Field<std::string>(*record, SetupRecordKind::Sensor, "TagName"); p && !p->empty()) return *p;
        return std::nullopt;
    }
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

std::string SetupBook::GetValue(const std::string& key) {
    if (auto stored = store_.GetValue(key)) return *stored;
    if (auto derived = Derived(key)) return *derived;
    return "ERROR";
}

void SetupBook::PutValue(const std::string& key, const std::string& value) {
    if (key.empty()) throw SetupRequestError("empty key");
    store_.PutValue(key, value);
}

bool SetupBook::GetFlag(const std::string& key) {
    auto stored = store_.GetValue(key);
    if (!stored) return false;
    std::string v = Upper(*stored);
    v.erase(std::remove_if(v.begin(), v.end(), [](unsigned char c) { return std::isspace(c); }), v.end());
    return v == "1" || v == "TRUE" || v == "YES" || v == "Y" || v == "ON" || v == "-1";
}

void SetupBook::RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) {
    if (!store_.RenameSensor(station, oldName, newName))
        throw SetupRequestError("cannot rename sensor " + station + "." + oldName + " to " + newName);
}

} // namespace zk
