#pragma once
// Where zksetup keeps the setup: records, named values and the suite's current user,
// behind a small interface so the service and the import/export code do not care about
// the database underneath.
#include "core/setup_records.h"
#include "core/setup_server.h"

#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace zk {

// Storage failures (cannot open, disk full, corrupt body) are thrown as this and become
// error answers or messages at the edge of the tool.
class SetupStoreError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// A store asked to open an existing setup found none (no file, no tables).
class SetupStoreMissing : public SetupStoreError {
public:
    using SetupStoreError::SetupStoreError;
};

// Record keys: general, server and data store records have none; a station or port its
// name; a poll group its number as text; a sensor the station (Key1) and sensor (Key2).
// Keys compare case-insensitively.
struct StoredRecord {
    SetupRecordKind Kind = SetupRecordKind::General;
    std::string Key1;
    std::string Key2;
    SetupArray Data;
};

// A whole setup, as imported from or exported to a setup file.
struct SetupContent {
    std::vector<StoredRecord> Records;
    std::vector<std::pair<std::string, std::string>> Values;
    std::optional<SetupUser> User;
};

// The whole setup replaced in one transaction, written record by record as they come, so
// that a large setup need not be held in memory whole. Nothing changes unless Commit runs;
// dropping it uncommitted leaves the store as it was.
class ISetupReplacement {
public:
    virtual ~ISetupReplacement() = default;
    virtual void Put(const StoredRecord& record) = 0;
    // Adds the records, named values and the user of `rest` (records Put already are not
    // repeated there) and commits.
    virtual void Commit(const SetupContent& rest) = 0;
};

class ISetupStore {
public:
    virtual ~ISetupStore() = default;
    virtual std::optional<SetupArray> GetRecord(SetupRecordKind kind, const std::string& key1,
                                                const std::string& key2 = {}) = 0;
    // Inserts or replaces one record atomically.
    virtual void PutRecord(const StoredRecord& record) = 0;
    // Records of a kind in the order they were first stored; with key1 given, only those
    // with that Key1 (a station's sensors).
    virtual std::vector<StoredRecord> ListRecords(SetupRecordKind kind, const std::string* key1 = nullptr) = 0;
    // At most `limit` records of a kind in the order of their keys (letter case ignored),
    // those after `after` (Key1, Key2; both empty: from the first). A reader pages through a
    // kind by passing the last record's keys back.
    virtual std::vector<StoredRecord> ListRecordsAfter(SetupRecordKind kind, const std::pair<std::string, std::string>& after,
                                                       int limit) = 0;
    // False when the sensor does not exist or the new name is taken.
    virtual bool RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) = 0;

    virtual std::optional<std::string> GetValue(const std::string& key) = 0;
    virtual void PutValue(const std::string& key, const std::string& value) = 0;
    virtual std::vector<std::pair<std::string, std::string>> ListValues() = 0;
    // Up to `limit` named values after the key given (empty: from the first), in the order of
    // their keys with letter case ignored, so that a listing pages through the index.
    virtual std::vector<std::pair<std::string, std::string>> ListValuesAfter(const std::string& afterKey,
                                                                             int limit) = 0;

    virtual SetupUser GetUser() = 0;
    virtual void PutUser(const SetupUser& user) = 0;

    // Replaces records and named values (and the user when given) in one transaction:
    // afterwards the store holds exactly `content`, or, on failure, what it held before.
    virtual void ReplaceAll(const SetupContent& content) = 0;
    virtual SetupContent Snapshot() = 0;

    // A streaming replacement. Stores that cannot stream collect the records and replace
    // everything at Commit, which is still one transaction.
    virtual std::unique_ptr<ISetupReplacement> BeginReplacement();
};

// Compact binary form of a record array for storage: per element a type byte and the value
// (texts with a 32-bit length). Decoding refuses anything malformed.
std::string EncodeSetupArray(const SetupArray& array);
std::optional<SetupArray> DecodeSetupArray(std::string_view bytes);

} // namespace zk
