/*
 * Picks the D-Bus bus from --system or --session, then ZKRTU_BUS, then the session bus, and
 * returns Qt's shared connection to it. The argv and list forms both end in the optional form,
 * which reads the environment only when no flag chose.
 */
#include "platform/qt/bus_choice.h"

#include <QByteArray>
#include <QtGlobal>

namespace zk {

const char* BusKindName(BusKind kind) { return kind == BusKind::System ? "system" : "session"; }

BusKind ChooseBus(const QStringList& args) {
    if (args.contains(QStringLiteral("--system"))) return BusKind::System;
    if (args.contains(QStringLiteral("--session"))) return BusKind::Session;
    return ChooseBus(std::nullopt);
}

BusKind ChooseBus(std::optional<BusKind> commandLine) {
    if (commandLine) return *commandLine;
    const QByteArray env = qgetenv("ZKRTU_BUS").trimmed().toLower();
    // " System " matches after trimming and lowering. Any other value gives the session bus.
    return env == "system" ? BusKind::System : BusKind::Session;
}

BusKind ChooseBus(int argc, char** argv) {
    QStringList args;
    // Starts at 1 to skip the program name.
    for (int i = 1; i < argc; ++i) args << QString::fromLocal8Bit(argv[i]);
    return ChooseBus(args);
}

QDBusConnection BusConnection(BusKind kind) {
    return kind == BusKind::System ? QDBusConnection::systemBus() : QDBusConnection::sessionBus();
}

QDBusConnection EnvironmentBus() { return BusConnection(ChooseBus(QStringList())); }

} // namespace zk
