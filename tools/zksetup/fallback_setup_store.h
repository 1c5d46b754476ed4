#pragma once
// A shared setup database that may go away, with a local copy of what was last read from
// it: while the database answers, reads come from it and writes go to it and then to the
// copy; while it is away, reads come from the copy and writes are refused, so nothing is
// stored anywhere that the database would not hold once it is back.
#include "platform/executor.h"
#include "tools/zksetup/setup_events.h"
#include "tools/zksetup/setup_store.h"

#include <functional>
#include <memory>
#include <string>

namespace zk {

// A store that cannot reach its database (as opposed to one that refused a statement).
class SetupStoreUnreachable : public SetupStoreError {
public:
    using SetupStoreError::SetupStoreError;
};

// The text every refused write starts with.
inline constexpr const char* kSetupUnreachablePrefix = "The setup database is unreachable: ";

class FallbackSetupStore final : public ISetupStore {
public:
    enum class State { Reachable, Away };

    // Opens the primary store; throws when it cannot be reached.
    using OpenPrimary = std::function<std::unique_ptr<ISetupStore>()>;
    struct Hooks {
        // After a failure that is not SetupStoreUnreachable: is the database still there?
        // (A refused statement is passed on to the caller; a lost database is an outage.)
        std::function<bool()> probe;
        std::function<void(bool reachable, const std::string& text)> state;
        // The copy was refreshed on reconnect and differs from what it held.
        std::function<void()> contentChanged;
        std::function<void(const std::string&)> report;  // a line for stderr
    };

    // Opens the primary and snapshots it into the copy at `copyPath`. When the primary cannot
    // be reached, serves from an existing copy (Away); without one throws SetupStoreError.
    FallbackSetupStore(OpenPrimary open, const std::string& copyPath, IExecutor& executor, Hooks hooks);
    ~FallbackSetupStore() override;

    State CurrentState() const { return state_; }
    // The operator's line for the current state ("" while reachable and never away).
    const std::string& StatusText() const { return statusText_; }
    // Snapshots the primary into the copy (another server changed the setup), so that the
    // copy is recent when the database goes away. True when the copy held something else.
    bool Refresh();
    // Copies the primary's user into the copy (another server's login).
    void RefreshUser();
    // Tries to reconnect now instead of at the next back-off step.
    void ReconnectNow();
    // Something else lost its connection to the database: goes Away now, rather than at the
    // next read, when the probe says it is gone.
    void CheckReachable(const std::string& why);

    std::optional<SetupArray> GetRecord(SetupRecordKind kind, const std::string& key1,
                                        const std::string& key2 = {}) override;
    void PutRecord(const StoredRecord& record) override;
    std::vector<StoredRecord> ListRecords(SetupRecordKind kind, const std::string* key1 = nullptr) override;
    std::vector<StoredRecord> ListRecordsAfter(SetupRecordKind kind, const std::pair<std::string, std::string>& after,
                                                int limit) override;
    bool RenameSensor(const std::string& station, const std::string& oldName, const std::string& newName) override;
    std::optional<std::string> GetValue(const std::string& key) override;
    void PutValue(const std::string& key, const std::string& value) override;
    std::vector<std::pair<std::string, std::string>> ListValues() override;
    std::vector<std::pair<std::string, std::string>> ListValuesAfter(const std::string& afterKey, int limit) override;
    SetupUser GetUser() override;
    void PutUser(const SetupUser& user) override;
    void ReplaceAll(const SetupContent& content) override;
    SetupContent Snapshot() override;

private:
    template <class F>
    auto Read(F&& f) -> decltype(f(std::declval<ISetupStore&>()));
    template <class F>
    auto Write(F&& f) -> decltype(f(std::declval<ISetupStore&>()));
    // True (and Away) when the failure means the database is gone.
    bool Lost(const std::exception& e);
    void GoAway(const std::string& why, const std::string& copyTime);
    void ScheduleReconnect();
    void TryReconnect();
    void Report(const std::string& line);

    OpenPrimary open_;
    std::string copyPath_;
    IExecutor& executor_;
    Hooks hooks_;
    std::unique_ptr<ISetupStore> primary_;
    std::unique_ptr<ISetupStore> copy_;
    State state_ = State::Reachable;
    std::string why_;
    std::string statusText_;
    std::string copyTime_;  // local time of the copy's last snapshot
    ReconnectBackoff backoff_;
    Timer reconnect_;
};

std::string_view FallbackStateName(FallbackSetupStore::State state);
// Whether two setups hold the same records, named values and user.
bool SameSetupContent(const SetupContent& a, const SetupContent& b);

} // namespace zk
