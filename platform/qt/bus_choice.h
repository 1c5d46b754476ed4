#pragma once
// Which D-Bus bus a program serves and calls on. The session bus is the default (a desktop
// user, the demo, the tests); an unattended site runs the programs as a service user on the
// system bus, chosen with --system or ZKRTU_BUS=system. Every program asks here so that one
// option means the same thing everywhere.
#include <QDBusConnection>
#include <QStringList>

#include <optional>

namespace zk {

enum class BusKind { Session, System };

// "session" / "system": for messages.
const char* BusKindName(BusKind kind);

// --system among `args` wins, then --session; otherwise ZKRTU_BUS ("system" or "session",
// any case); otherwise the session bus. An unknown ZKRTU_BUS value counts as unset.
BusKind ChooseBus(const QStringList& args);
BusKind ChooseBus(int argc, char** argv);
// For a program that parses its own options: the command line's choice when it made one,
// else ZKRTU_BUS, else the session bus.
BusKind ChooseBus(std::optional<BusKind> commandLine);

// The shared connection to that bus.
QDBusConnection BusConnection(BusKind kind);

// The bus ZKRTU_BUS names (the session bus when unset): for parts that are made without the
// command line. The programs set ZKRTU_BUS=system for --system, so their children agree.
QDBusConnection EnvironmentBus();

} // namespace zk
