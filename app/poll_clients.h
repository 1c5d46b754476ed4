#pragma once
// Whether a program that a poll group needs (its Clients list) is running. Such a list names
// program window titles or module names; on this platform a program counts as running when a
// process of that name exists, or when a D-Bus name of that text has an owner.
#include <QDBusConnection>

#include <filesystem>
#include <string>
#include <string_view>

#include "platform/qt/bus_choice.h"

namespace zk {

// Compares a listed program with a process name: letter case ignored, a folder in front and
// an ".exe" ending on either side ignored ("ZKDataStore.EXE" matches "zkdatastore").
bool ProgramNameMatches(std::string_view listed, std::string_view processName);

class TClientProbe {
public:
    // `procRoot` is the process table (/proc; tests pass a folder of their own).
    explicit TClientProbe(QDBusConnection bus = EnvironmentBus(),
                          std::filesystem::path procRoot = "/proc");

    bool IsRunning(const std::string& program) const;
    bool ProcessRunning(const std::string& program) const;
    bool BusNameOwned(const std::string& program) const;

private:
    QDBusConnection bus_;
    std::filesystem::path procRoot_;
};

} // namespace zk
