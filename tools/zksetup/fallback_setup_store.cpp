/*
 * Pairs a shared setup store (the primary) with a local SQLite copy and switches between Reachable
 * and Away. Every ISetupStore call goes through the Read or Write template. While Reachable, these
 * hit the primary, and a failure that Lost judges to be an outage sends the store Away through
 * GoAway. While Away, reads answer from the copy and writes throw. A timer on the executor retries
 * open_ with back-off until TryReconnect succeeds. Refresh, RefreshUser and reconnects bring the
 * copy up to the primary's snapshot, and copyTime_ records when that last happened.
 */
#include "tools/zksetup/fallback_setup_store.h"

#include "tools/zksetup/sqlite_setup_store.h"

#include <QDateTime>
#include <QFileInfo>

#include <iostream>

namespace zk {
namespace {

// Exception texts may span several lines, and only the first goes into status lines. Without a
// newline, find returns npos and the whole text is kept.
std::string FirstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

std::string LocalTime(const QDateTime& t) { return t.toString(QStringLiteral("yyyy-MM-dd HH:mm:ss")).toStdString(); }

std::string LocalTime(std::chrono::system_clock::time_point t) {
    return LocalTime(QDateTime::fromMSecsSinceEpoch(
        std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count()));
}

} // namespace

std::string_view FallbackStateName(FallbackSetupStore::State state) {
    return state == FallbackSetupStore::State::Reachable ? "Reachable" : "Away";
}

// Records are compared in order, so the same records listed in another order count as different.
// An absent user equals a default SetupUser.
bool SameSetupContent(const SetupContent& a, const SetupContent& b) {
    auto sameRecord = [](const StoredRecord& x, const StoredRecord& y) {
        return x.Kind == y.Kind && x.Key1 == y.Key1 && x.Key2 == y.Key2 && x.Data == y.Data;
    };
    auto sameUser = [](const std::optional<SetupUser>& x, const std::optional<SetupUser>& y) {
        const SetupUser ux = x.value_or(SetupUser{});
        const SetupUser uy = y.value_or(SetupUser{});
        return ux.User == uy.User && ux.Access == uy.Access;
    };
    return a.Values == b.Values && sameUser(a.User, b.User) &&
           std::equal(a.Records.begin(), a.Records.end(), b.Records.begin(), b.Records.end(), sameRecord);
}

FallbackSetupStore::FallbackSetupStore(OpenPrimary open, const std::string& copyPath, IExecutor& executor, Hooks hooks)
    : open_(std::move(open)), copyPath_(copyPath), executor_(executor), hooks_(std::move(hooks)) {
    std::string why;
    SetupContent fresh;
    try {
        // Opening and the first snapshot share one try, so either one failing counts as
        // unreachable and leaves primary_ empty.
        primary_ = open_();
        fresh = primary_->Snapshot();
    } catch (const std::exception& e) {
        why = FirstLine(e.what());
        primary_.reset();
    }
    if (primary_) {
        // With the primary up, the copy is created if needed and overwritten with the fresh
        // snapshot, so both start out equal.
        copy_ = std::make_unique<SqliteSetupStore>(copyPath_, SqliteSetupStore::Missing::Create,
                                                   SqliteSetupStore::Sync::Checkpoints);
        copy_->ReplaceAll(fresh);
        copyTime_ = LocalTime(executor_.Clock().WallNow());
        return;
    }
    const QFileInfo file(QString::fromStdString(copyPath_));
    if (!file.exists())
        throw SetupStoreError(kSetupUnreachablePrefix + why + "; and there is no local copy at " + copyPath_ +
                              " to answer from, so zksetup cannot start");
    copy_ = std::make_unique<SqliteSetupStore>(copyPath_, SqliteSetupStore::Missing::Refuse,
                                               SqliteSetupStore::Sync::Checkpoints);
    // The copy file's modification time is shown as the copy's age, since this run took no
    // snapshot. state_ starts Reachable, so GoAway does report.
    GoAway(why, LocalTime(file.lastModified()));
}

// The scheduled lambda captures this, so the pending retry must be cancelled before the store is
// gone.
FallbackSetupStore::~FallbackSetupStore() { reconnect_.Cancel(); }

void FallbackSetupStore::Report(const std::string& line) {
    if (hooks_.report) hooks_.report(line);
    else std::cerr << "zksetup: " << line << "\n";
}

bool FallbackSetupStore::Lost(const std::exception& e) {
    // SetupStoreUnreachable is an outage by itself. Any other failure counts only when a probe
    // hook exists and reports the database gone; without a probe, such failures always pass to the
    // caller.
    const bool lost = dynamic_cast<const SetupStoreUnreachable*>(&e) != nullptr || (hooks_.probe && !hooks_.probe());
    if (lost) GoAway(FirstLine(e.what()), copyTime_);
    return lost;
}

void FallbackSetupStore::GoAway(const std::string& why, const std::string& copyTime) {
    primary_.reset();
    // primary_ has been released even so. While already Away, repeated calls keep the first
    // reason, copy time and timer, and report nothing.
    if (state_ == State::Away) return;
    copyTime_ = copyTime;
    state_ = State::Away;
    why_ = why;
    statusText_ = "Setup database unreachable (" + why + "): answering from the local copy of " + copyTime +
                  "; changes are refused until it is back";
    Report(statusText_);
    if (hooks_.state) hooks_.state(false, statusText_);
    backoff_.Reset();
    ScheduleReconnect();
}

void FallbackSetupStore::ScheduleReconnect() {
    reconnect_ = executor_.Schedule(backoff_.Next(), [this] { TryReconnect(); });
}

void FallbackSetupStore::ReconnectNow() {
    if (state_ == State::Away) TryReconnect();
}

void FallbackSetupStore::CheckReachable(const std::string& why) {
    if (state_ == State::Reachable && hooks_.probe && !hooks_.probe()) GoAway(FirstLine(why), copyTime_);
}

void FallbackSetupStore::TryReconnect() {
    // Cancelling first means a ReconnectNow call while a retry is pending still leaves at most one
    // retry scheduled.
    reconnect_.Cancel();
    std::unique_ptr<ISetupStore> primary;
    SetupContent fresh;
    try {
        primary = open_();
        fresh = primary->Snapshot();
    } catch (const std::exception&) {
        ScheduleReconnect();
        return;
    }
    // If the copy cannot be compared, differs stays true, so contentChanged still fires and
    // clients reread the setup.
    bool differs = true;
    try {
        differs = !SameSetupContent(copy_->Snapshot(), fresh);
        if (differs) copy_->ReplaceAll(fresh);
    } catch (const std::exception& e) {
        Report(std::string("the local copy could not take the setup database's content: ") + e.what());
    }
    // The primary is taken even when the copy failed to update. Reads then come from the primary,
    // and a later Refresh retries the copy.
    primary_ = std::move(primary);
    copyTime_ = LocalTime(executor_.Clock().WallNow());
    state_ = State::Reachable;
    why_.clear();
    statusText_ = "Setup database reachable again";
    backoff_.Reset();
    Report(statusText_);
    if (hooks_.state) hooks_.state(true, statusText_);
    if (differs && hooks_.contentChanged) hooks_.contentChanged();
}

bool FallbackSetupStore::Refresh() {
    if (state_ != State::Reachable) return false;
    try {
        SetupContent fresh = primary_->Snapshot();
        const bool differs = !SameSetupContent(copy_->Snapshot(), fresh);
        // copyTime_ advances even when nothing differs, because the copy was found current at this
        // moment.
        if (differs) copy_->ReplaceAll(fresh);
        copyTime_ = LocalTime(executor_.Clock().WallNow());
        return differs;
    } catch (const std::exception& e) {
        if (!Lost(e)) Report(std::string("the local copy could not follow the setup database: ") + e.what());
    }
    return false;
}

void FallbackSetupStore::RefreshUser() {
    if (state_ != State::Reachable) return;
    try {
        copy_->PutUser(primary_->GetUser());
    } catch (const std::exception& e) {
        if (!Lost(e)) Report(std::string("the local copy could not follow the setup database: ") + e.what());
    }
}

template <class F>
auto FallbackSetupStore::Read(F&& f) -> decltype(f(std::declval<ISetupStore&>())) {
    // A failure judged an outage falls through to the copy, so the caller gets the copy's answer
    // instead of the error. Other failures are rethrown unchanged.
    if (state_ == State::Reachable) {
        try {
            return f(*primary_);
        } catch (const std::exception& e) {
            if (!Lost(e)) throw;
        }
    }
    return f(*copy_);
}

// The primary first: a change it refuses or never sees must not be in the copy. A copy that
// cannot follow is reported, not the caller's failure: the change is stored where it counts,
// and the next snapshot brings the copy up to date.
template <class F>
auto FallbackSetupStore::Write(F&& f) -> decltype(f(std::declval<ISetupStore&>())) {
    if (state_ == State::Away) throw SetupStoreError(kSetupUnreachablePrefix + why_ + "; changes are refused until it is back");
    auto stored = [&] {
        try {
            return f(*primary_);
        } catch (const std::exception& e) {
            if (!Lost(e)) throw;
            // A lost primary becomes a SetupStoreError carrying the refusal prefix. Lost has
            // already switched to Away, so later writes are refused at once.
            throw SetupStoreError(kSetupUnreachablePrefix + why_ + "; the change is not stored");
        }
    };
    auto follow = [&] {
        try {
            f(*copy_);
        } catch (const std::exception& e) {
            Report(std::string("the local copy could not follow a change: ") + e.what());
        }
    };
    // A void result cannot be held in a variable, so it gets its own branch. Either way the copy
    // follows only after the primary stored the change without throwing.
    if constexpr (std::is_void_v<decltype(f(std::declval<ISetupStore&>()))>) {
        stored();
        follow();
    } else {
        auto result = stored();
        follow();
        return result;
    }
}

std::optional<SetupArray> FallbackSetupStore::GetRecord(SetupRecordKind kind, const std::string& key1,
                                                        const std::string& key2) {
    return Read([&](ISetupStore& s) { return s.GetRecord(kind, key1, key2); });
}
void FallbackSetupStore::PutRecord(const StoredRecord& record) {
    Write([&](ISetupStore& s) { s.PutRecord(record); });
}
std::vector<StoredRecord> FallbackSetupStore::ListRecords(SetupRecordKind kind, const std::string* key1) {
    return Read([&](ISetupStore& s) { return s.ListRecords(kind, key1); });
}
std::vector<StoredRecord> FallbackSetupStore::ListRecordsAfter(SetupRecordKind kind,
                                                              const std::pair<std::string, std::string>& after,
                                                              int limit) {
    return Read([&](ISetupStore& s) { return s.ListRecordsAfter(kind, after, limit); });
}
// The caller gets the primary's answer. The copy's own result from the same rename is discarded by
// follow.
bool FallbackSetupStore::RenameSensor(const std::string& station, const std::string& oldName,
                                      const std::string& newName) {
    return Write([&](ISetupStore& s) { return s.RenameSensor(station, oldName, newName); });
}
std::optional<std::string> FallbackSetupStore::GetValue(const std::string& key) {
    return Read([&](ISetupStore& s) { return s.GetValue(key); });
}
void FallbackSetupStore::PutValue(const std::string& key, const std::string& value) {
    Write([&](ISetupStore& s) { s.PutValue(key, value); });
}
std::vector<std::pair<std::string, std::string>> FallbackSetupStore::ListValues() {
    return Read([&](ISetupStore& s) { return s.ListValues(); });
}
std::vector<std::pair<std::string, std::string>> FallbackSetupStore::ListValuesAfter(const std::string& afterKey,
                                                                                    int limit) {
    return Read([&](ISetupStore& s) { return s.ListValuesAfter(afterKey, limit); });
}
SetupUser FallbackSetupStore::GetUser() {
    return Read([&](ISetupStore& s) { return s.GetUser(); });
}
void FallbackSetupStore::PutUser(const SetupUser& user) {
    Write([&](ISetupStore& s) { s.PutUser(user); });
}
void FallbackSetupStore::ReplaceAll(const SetupContent& content) {
    Write([&](ISetupStore& s) { s.ReplaceAll(content); });
}
SetupContent FallbackSetupStore::Snapshot() {
    return Read([&](ISetupStore& s) { return s.Snapshot(); });
}

} // namespace zk
