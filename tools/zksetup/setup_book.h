#pragma once
// The setup server's answers, over a store: record fetches and stores with their checks,
// the fixed keys and the named values that follow from the records.
#include "tools/zksetup/setup_store.h"

#include <string>

namespace zk {

// A request the setup server refuses (wrong record layout, unknown sensor); the message is
// the answer's error text.
class SetupRequestError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class SetupBook {
public:
    // `serverName`: the server this book answers for; its server record is the one keyed by
    // that name. Empty: the keyless record of a single-server site.
    explicit SetupBook(ISetupStore& store, std::string serverName = {})
        : store_(store), serverName_(std::move(serverName)) {}

    const std::string& ServerName() const { return serverName_; }
    // The own server record. A named server without a record of its own gets the keyless one
    // (a site moving from one server to several), else the null answer.
    SetupArray GetServer();
    // Stores the own server record (keyed by the server name).
    void PutServer(const SetupArray& array);

    // The stored array, or an empty one (the "null" answer) when there is none.
    SetupArray Get(SetupRecordKind kind, const std::string& key1 = {}, const std::string& key2 = {});
    // Up to kSetupRecordsPerPage records of a kind (Station, Sensor or Com: what a server
    // keeps between setup loads) after the keys given, in key order; less when they would
    // make an answer over kMaxListingBytes. Another kind throws SetupRequestError.
    std::vector<StoredRecord> List(SetupRecordKind kind, const std::string& afterKey1, const std::string& afterKey2);
    static constexpr std::size_t kMaxListingBytes = 4u << 20;
    // Up to kSetupRecordsPerPage stored named values (key, value) after the key given, in key
    // order without letter case; less when they would make an answer over kMaxListingBytes.
    std::vector<std::pair<std::string, std::string>> ListValues(const std::string& afterKey);
    // Stores a record after checking its length and element types; throws SetupRequestError.
    void Put(SetupRecordKind kind, const std::string& key1, const std::string& key2, const SetupArray& array);

    // A key that names a field of a stored record ("Station:S,LastPoll", "STATION:S,SITETYPE",
    // "SENSOR:S:X,TAGNAME", "COM1,Baud", see record_field_key.h) reads that field; otherwise
    // a stored named value, then what follows from the records ("SetupLoad",
    // "Station:S,Sensors", "P,Type"); "ERROR" when the key has no value.
    std::string GetValue(const std::string& key);
    // Writes the record's field when the key names one of an existing record (a text that does
    // not fit the field, or a write to the record's own name, throws SetupRequestError and
    // stores nothing); otherwise stores a named value.
    void PutValue(const std::string& key, const std::string& value);
    // "1", "TRUE", "YES", "Y", "ON" and "-1" (any case) are yes; anything else, or no value, no.
    // Reads a record's field the same way GetValue does.
    bool GetFlag(const std::string& key);

    void RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName);

    SetupUser GetUser() { return store_.GetUser(); }
    void PutUser(const SetupUser& user) { store_.PutUser(user); }

private:
    std::optional<std::string> Derived(const std::string& key);
    // The field's answer, or nullopt when the key names no field of a stored record.
    std::optional<std::string> ReadField(const std::string& key);
    // False when the key names no field of a stored record.
    bool WriteField(const std::string& key, const std::string& value);
    ISetupStore& store_;
    std::string serverName_;
};

} // namespace zk
