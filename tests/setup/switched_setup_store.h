#pragma once
// A shared setup database the test can take away: a real SQLite store behind a switch.
#include "tools/zksetup/fallback_setup_store.h"
#include "tools/zksetup/sqlite_setup_store.h"

#include <cstdint>
#include <string>
#include <vector>

namespace zk::test {

// The shared database as the test wants it: up, gone, or refusing statements while up.
struct Switch {
    enum class Mode { Up, Gone, GoneQuietly, Refusing } mode = Mode::Up;
    int opens = 0;
    std::vector<std::uint32_t> openTicks;
};

// Passes everything to a SQLite store unless the switch says otherwise. "GoneQuietly" fails
// as a lost PostgreSQL connection looks to a store that cannot tell: a plain store error,
// which only the probe shows to be an outage.
class SwitchedStore final : public ISetupStore {
public:
    SwitchedStore(SqliteSetupStore& inner, Switch& sw) : inner_(inner), sw_(sw) {}

    std::optional<SetupArray> GetRecord(SetupRecordKind k, const std::string& a, const std::string& b) override {
        Check();
        return inner_.GetRecord(k, a, b);
    }
    void PutRecord(const StoredRecord& r) override { Check(), inner_.PutRecord(r); }
    std::vector<StoredRecord> ListRecords(SetupRecordKind k, const std::string* a) override {
        Check();
        return inner_.ListRecords(k, a);
    }
    std::vector<StoredRecord> ListRecordsAfter(SetupRecordKind k, const std::pair<std::string, std::string>& a,
                                               int n) override {
        Check();
        return inner_.ListRecordsAfter(k, a, n);
    }
    bool RenameSensor(const std::string& s, const std::string& o, const std::string& n) override {
        Check();
        return inner_.RenameSensor(s, o, n);
    }
    std::optional<std::string> GetValue(const std::string& k) override {
        Check();
        return inner_.GetValue(k);
    }
    void PutValue(const std::string& k, const std::string& v) override { Check(), inner_.PutValue(k, v); }
    std::vector<std::pair<std::string, std::string>> ListValues() override {
        Check();
        return inner_.ListValues();
    }
    std::vector<std::pair<std::string, std::string>> ListValuesAfter(const std::string& k, int n) override {
        Check();
        return inner_.ListValuesAfter(k, n);
    }
    SetupUser GetUser() override {
        Check();
        return inner_.GetUser();
    }
    void PutUser(const SetupUser& u) override { Check(), inner_.PutUser(u); }
    void ReplaceAll(const SetupContent& c) override { Check(), inner_.ReplaceAll(c); }
    SetupContent Snapshot() override {
        Check();
        return inner_.Snapshot();
    }

private:
    void Check() {
        switch (sw_.mode) {
        case Switch::Mode::Up: return;
        case Switch::Mode::Gone: throw SetupStoreUnreachable("could not connect to server: No such file or directory\n\tIs the server running?");
        case Switch::Mode::GoneQuietly: throw SetupStoreError("server closed the connection unexpectedly");
        case Switch::Mode::Refusing: throw SetupStoreError("permission denied for table setup_records");
        }
    }
    SqliteSetupStore& inner_;
    Switch& sw_;
};

inline SetupArray Blank(SetupRecordKind kind) {
    SetupArray a;
    for (const auto& f : SetupFields(kind)) {
        switch (f.Type) {
        case SetupFieldType::Text: a.emplace_back(std::string()); break;
        case SetupFieldType::Bool: a.emplace_back(false); break;
        case SetupFieldType::Byte: a.emplace_back(std::uint8_t{0}); break;
        case SetupFieldType::UInt16: a.emplace_back(std::uint16_t{0}); break;
        case SetupFieldType::Int32: a.emplace_back(std::int32_t{0}); break;
        case SetupFieldType::Single: a.emplace_back(0.0f); break;
        }
    }
    return a;
}

inline StoredRecord Station(const std::string& name, const std::string& mark) {
    StoredRecord r{SetupRecordKind::Station, name, {}, Blank(SetupRecordKind::Station)};
    r.Data[0] = mark;
    return r;
}

} // namespace zk::test
