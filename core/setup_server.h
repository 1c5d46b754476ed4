#pragma once
// What ZKRtu asks of the setup server, in plain C++ types, and the fetch-with-fallback
// helpers every layer uses to read its setup.
//
// The implementation over D-Bus is app/setup_client.h (SetupClient); tests and tools can
// put any other ISetupServer behind the helpers. Every operation may fail (no server,
// time-out, error answer); a failed call is reported as nullopt/false and never throws.
#include "core/setup_records.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace zk {

// The suite's current user as the setup server knows it.
struct SetupUser {
    std::string User;
    std::string Access;  // enciphered access text
};

// One record of a listing, with the keys it is stored under.
struct SetupRecordEntry {
    std::string Key1;  // station or port
    std::string Key2;  // sensor
    SetupArray Record;
};

// Records a setup server lists in one answer at most; a listing pages through a kind.
inline constexpr int kSetupRecordsPerPage = 1000;

class ISetupServer {
public:
    virtual ~ISetupServer() = default;

    // Record fetches: nullopt when the call failed, an empty array when the server holds no
    // such record.
    virtual std::optional<SetupArray> GetGeneral() = 0;
    virtual std::optional<SetupArray> GetServer() = 0;
    virtual std::optional<SetupArray> GetDataServer() = 0;
    virtual std::optional<SetupArray> GetStation(const std::string& station) = 0;
    virtual std::optional<SetupArray> GetSensor(const std::string& station, const std::string& sensor) = 0;
    virtual std::optional<SetupArray> GetCom(const std::string& port) = 0;
    virtual std::optional<SetupArray> GetPollGroup(const std::string& number) = 0;

    // Record stores: whether the server accepted the record.
    virtual bool PutGeneral(const SetupArray& record) = 0;
    virtual bool PutServer(const SetupArray& record) = 0;
    virtual bool PutStation(const std::string& station, const SetupArray& record) = 0;
    virtual bool PutSensor(const std::string& station, const std::string& sensor, const SetupArray& record) = 0;

    // Keyed texts: the value, "ERROR" when the key has none, nullopt when the call failed.
    virtual std::optional<std::string> GetValue(const std::string& key) = 0;
    virtual bool PutValue(const std::string& key, const std::string& value) = 0;
    // The key's yes/no value; nullopt when the call failed.
    virtual std::optional<bool> GetFlag(const std::string& key) = 0;

    virtual bool RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) = 0;

    // Announcements: every other client receives the matching event with `identity`.
    virtual bool SetupChanged(const std::string& identity) = 0;
    virtual bool UserLogin(const std::string& identity, const std::string& user, const std::string& access) = 0;
    virtual std::optional<SetupUser> GetUser() = 0;
    // Up to a page of the records of a kind (Station, Sensor or Com) in the order of their
    // keys (letter case ignored), those after the keys given (both empty: from the first);
    // an empty page at the end. Nothing when the call failed or the server does not list
    // records (it is then asked record by record).
    virtual std::optional<std::vector<SetupRecordEntry>> ListRecords(SetupRecordKind kind, const std::string& afterKey1,
                                                                     const std::string& afterKey2) {
        (void)kind, (void)afterKey1, (void)afterKey2;
        return std::nullopt;
    }
    // Up to a page of the stored named values (key and value) in the order of their keys
    // (letter case ignored), those after the key given (empty: from the first); an empty page
    // at the end. Only what was stored by name: no record fields, nothing derived. Nothing
    // when the call failed or the server does not list values (each is then asked alone).
    virtual std::optional<std::vector<std::pair<std::string, std::string>>> ListValues(const std::string& afterKey) {
        (void)afterKey;
        return std::nullopt;
    }
};

// A setup server that is not there: every call fails, as when no server answers. Tools and
// tests derive from it and answer only the calls they serve.
class TUnreachableSetupServer : public ISetupServer {
public:
    std::optional<SetupArray> GetGeneral() override { return std::nullopt; }
    std::optional<SetupArray> GetServer() override { return std::nullopt; }
    std::optional<SetupArray> GetDataServer() override { return std::nullopt; }
    std::optional<SetupArray> GetStation(const std::string&) override { return std::nullopt; }
    std::optional<SetupArray> GetSensor(const std::string&, const std::string&) override { return std::nullopt; }
    std::optional<SetupArray> GetCom(const std::string&) override { return std::nullopt; }
    std::optional<SetupArray> GetPollGroup(const std::string&) override { return std::nullopt; }
    bool PutGeneral(const SetupArray&) override { return false; }
    bool PutServer(const SetupArray&) override { return false; }
    bool PutStation(const std::string&, const SetupArray&) override { return false; }
    bool PutSensor(const std::string&, const std::string&, const SetupArray&) override { return false; }
    std::optional<std::string> GetValue(const std::string&) override { return std::nullopt; }
    bool PutValue(const std::string&, const std::string&) override { return false; }
    std::optional<bool> GetFlag(const std::string&) override { return std::nullopt; }
    bool RenameSensor(const std::string&, const std::string&, const std::string&) override { return false; }
    bool SetupChanged(const std::string&) override { return false; }
    bool UserLogin(const std::string&, const std::string&, const std::string&) override { return false; }
    std::optional<SetupUser> GetUser() override { return std::nullopt; }
};

// Fetch with fallback: `out` always ends up filled; true only when the record came from the
// server whole (call went through, answer not empty, right length and element types).
// A null server counts as a failed call.
bool GetGeneralSetup(ISetupServer* server, const SetupDefaults& d, TGeneralSetup& out);
bool GetServerSetup(ISetupServer* server, const SetupDefaults& d, TVUVAzevarSetup& out);
bool GetDataServerSetup(ISetupServer* server, const SetupDefaults& d, TDataServerSetup& out);
bool GetStationSetup(ISetupServer* server, const SetupDefaults& d, const std::string& station, TStationSetup& out);
bool GetSensorSetup(ISetupServer* server, const SetupDefaults& d, const std::string& station,
                    const std::string& sensor, TSensorSetup& out);
bool GetComSetup(ISetupServer* server, const SetupDefaults& d, const std::string& port, TComSetup& out);
bool GetPollGroupSetup(ISetupServer* server, const SetupDefaults& d, std::uint16_t number, TPollGroupSetup& out);

// Stores: whether the call went through.
bool PutGeneralSetup(ISetupServer* server, const TGeneralSetup& r);
bool PutServerSetup(ISetupServer* server, const TVUVAzevarSetup& r);
bool PutStationSetup(ISetupServer* server, const TStationSetup& r);
bool PutSensorSetup(ISetupServer* server, const TSensorSetup& r);

// Key of a named value: part1, then ":" part2 and ":" part3 when present, then "," name
// when a name is given and something precedes it.
std::string BuildSetupKey(const std::string& part1, const std::string& part2 = {},
                          const std::string& part3 = {}, const std::string& name = {});
// True when an answer means "no value": "ERROR" in any case.
bool IsSetupError(const std::string& answer);

// The value of a key, or `fallback` when the call fails or the answer is "ERROR".
std::string GetSetupValue(ISetupServer* server, const std::string& part1, const std::string& part2,
                          const std::string& part3, const std::string& name, const std::string& fallback);
// Stores an already formatted value (callers format times with "%j" and durations with "%t").
bool PutSetupValue(ISetupServer* server, const std::string& part1, const std::string& part2,
                   const std::string& part3, const std::string& name, const std::string& value);

// Stores a time as "%j" text and a duration (seconds) as "%t" text.
bool PutSetupTime(ISetupServer* server, const std::string& part1, const std::string& part2,
                  const std::string& part3, const std::string& name, std::int32_t programTime);
bool PutSetupDuration(ISetupServer* server, const std::string& part1, const std::string& part2,
                      const std::string& part3, const std::string& name, std::int32_t seconds);

// The named lookups of the setup server, each with its default.
std::string GetSensorTagName(ISetupServer* server, const std::string& station, const std::string& sensor);
std::string GetTagInfo(ISetupServer* server, const std::string& station, const std::string& tag);
std::string GetUnits(ISetupServer* server, const std::string& value);
struct LogInfo {
    std::string Value;  // empty by default
    bool Flag = false;  // the boolean query of the same key
};
LogInfo GetLogInfo(ISetupServer* server, const std::string& station, const std::string& name);
// 1-based index in kPortTypes of the port's "Type" value (default "Not Used", index 0).
int GetPortTypeIndex(ISetupServer* server, const std::string& port);
// 1-based index in kPortProtocols of the port's "ComProtocol" value (default "RLP", 1).
int GetPortProtocolIndex(ISetupServer* server, const std::string& port);
// The ALERT id's mapping text, default "ALERT." + id + ",,"; three fields: station, sensor,
// third field.
std::string GetAlertIdText(ISetupServer* server, std::uint16_t id);

// Fixed keys.
// The station's sensors ("Station:S,Sensors"); empty on failure, "" or "ERROR".
std::vector<std::string> GetStationSensors(ISetupServer* server, const std::string& station);
// "Station:S,Logfile"; "[default]" on failure, "" or "ERROR".
std::string GetStationLogFile(ISetupServer* server, const std::string& station);
// "STATION:S,SITETYPE"; "" on failure or "ERROR".
std::string GetStationSiteType(ISetupServer* server, const std::string& station);
// "SetupLoad" answered "OK".
bool IsSetupLoaded(ISetupServer* server);

// Splits a comma list into trimmed fields; a field in double quotes keeps its commas.
std::vector<std::string> SplitSetupList(const std::string& list);

} // namespace zk
