#pragma once
// The value file between orderly shutdowns. Saving only at shutdown lost every value since
// the start when the process was killed or crashed; a checkpoint writes the same atomic pair
// (temporary file, then rename) every interval when something was written since the last
// save, and sooner after a large change, so a crash loses at most one interval.
#include <QString>

#include <chrono>
#include <cstdint>
#include <string>

namespace zk {

class IStatusSink;
class TZKDataBase;

struct ValueCheckpointSettings {
    // Zero switches the checkpoint off (the value file is then written at shutdown only).
    std::chrono::seconds interval{60};
    // This many writes since the last save make the next look save at once, no sooner than
    // kLargeChangeGap after the previous save, so a flood of values costs one save every few
    // seconds, not one a second.
    std::uint64_t largeChange = 10'000;
    static constexpr std::chrono::seconds kLargeChangeGap{5};
};

// [Values] CheckpointSeconds and CheckpointChanges of the registry file; defaults otherwise.
ValueCheckpointSettings LoadValueCheckpointSettings(const QString& registryPath);

class ValueCheckpoint {
public:
    explicit ValueCheckpoint(ValueCheckpointSettings settings = {}) : settings_(settings) {}

    // The file holds what the database holds now (it was just loaded or saved).
    void MarkSaved(const TZKDataBase& db, std::uint32_t nowTicks);
    // Called about once a second: saves `db` to `file` when it is due. A failed save is
    // reported once until a save succeeds again. Returns whether it saved.
    bool Look(const TZKDataBase& db, const std::string& file, std::uint32_t nowTicks, IStatusSink& status);

    const ValueCheckpointSettings& Settings() const { return settings_; }
    int Saves() const { return saves_; }

private:
    ValueCheckpointSettings settings_;
    std::uint64_t savedWrites_ = 0;
    std::uint32_t savedAt_ = 0;
    bool failing_ = false;
    int saves_ = 0;
};

} // namespace zk
