/*
 * Reads checkpoint settings from the registry's [Values] group and decides on each look whether to
 * save the value database. A save needs the write count to have moved since the last save, and
 * either the interval to have passed or a large change to have met the short gap. A failed save
 * restarts the timer and is reported once.
 */
#include "app/value_checkpoint.h"

#include <QSettings>

#include "core/status_sink.h"
#include "core/tag_database.h"

namespace zk {

ValueCheckpointSettings LoadValueCheckpointSettings(const QString& registryPath) {
    ValueCheckpointSettings settings;
    QSettings ini(registryPath, QSettings::IniFormat);
    ini.beginGroup(QStringLiteral("Values"));
    bool ok = false;
    const long long seconds = ini.value(QStringLiteral("CheckpointSeconds")).toLongLong(&ok);
    // Unreadable or out-of-range seconds keep the default of 60; zero is accepted and switches
    // saving off.
    if (ok && seconds >= 0 && seconds <= 24 * 3600) settings.interval = std::chrono::seconds{seconds};
    const long long changes = ini.value(QStringLiteral("CheckpointChanges")).toLongLong(&ok);
    if (ok && changes > 0) settings.largeChange = static_cast<std::uint64_t>(changes);
    return settings;
}

void ValueCheckpoint::MarkSaved(const TZKDataBase& db, std::uint32_t nowTicks) {
    savedWrites_ = db.WriteCount();
    savedAt_ = nowTicks;
}

bool ValueCheckpoint::Look(const TZKDataBase& db, const std::string& file, std::uint32_t nowTicks,
                           IStatusSink& status) {
    if (settings_.interval.count() == 0 || file.empty()) return false;
    const std::uint64_t writes = db.WriteCount();
    if (writes == savedWrites_) return false;
    // Unsigned subtraction keeps the elapsed ticks right across a wrap of the tick counter.
    const std::uint32_t since = nowTicks - savedAt_;
    const auto ms = [](std::chrono::seconds s) { return static_cast<std::uint32_t>(s.count() * 1000); };
    const bool due = since >= ms(settings_.interval);
    // With the defaults, 10,000 writes at least 5 s after the last save trigger a save at once
    // instead of waiting the full 60 s.
    const bool large = writes - savedWrites_ >= settings_.largeChange && since >= ms(ValueCheckpointSettings::kLargeChangeGap);
    if (!due && !large) return false;
    // Counted before the save: writes made while it runs are saved by the next one.
    const std::uint64_t before = db.WriteCount();
    if (!db.SaveDatabaseFile(file)) {
        // Tried again next interval, not every second.
        savedAt_ = nowTicks;
        if (!failing_) status.PostStatus("Could not write the value checkpoint " + file + "; the last saved values stay");
        failing_ = true;
        return false;
    }
    if (failing_) status.PostStatus("Value checkpoint " + file + " written again");
    failing_ = false;
    savedWrites_ = before;
    savedAt_ = nowTicks;
    ++saves_;
    return true;
}

} // namespace zk
