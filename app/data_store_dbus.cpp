/*
 * Implements the data store program and its connection over D-Bus. The program counts as running
 * while its well-known bus name has an owner, and it is started from a command line built by
 * DataStoreCommandLine. The connection resolves that name to its owner's unique name once. It then
 * sends PauseStorage calls asynchronously to that owner and reports each outcome through a
 * callback from the event loop.
 */
#include "app/data_store_dbus.h"

#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusPendingCallWatcher>
#include <QDBusPendingReply>

#include <filesystem>
#include <unistd.h>

#include "app/data_store_names.h"
#include "platform/process.h"
#include "platform/qt/bus_name.h"

namespace zk {

DBusDataStoreProgram::DBusDataStoreProgram(QDBusConnection bus, std::string commandLine)
    : bus_(std::move(bus)), commandLine_(std::move(commandLine)) {}

bool DBusDataStoreProgram::IsRunning() { return BusNameHasOwner(bus_, QString::fromLatin1(kDataStoreBusName)); }

bool DBusDataStoreProgram::Start() { return RunProgram(commandLine_, ShowState::Minimized); }

// ---------------------------------------------------------------------------------------

DBusDataStoreConnection::DBusDataStoreConnection(QDBusConnection bus, QObject* parent)
    : QObject(parent), bus_(std::move(bus)) {}

DBusDataStoreConnection::~DBusDataStoreConnection() = default;

bool DBusDataStoreConnection::ConnectDataStore() {
    // Cleared first, so a failed connect leaves no owner and PauseStorage then reports "not
    // connected".
    owner_.clear();
    if (!bus_.isConnected() || !bus_.interface()) return false;
    // serviceOwner gives the current owner's unique name, which belongs to that process instance
    // even if another instance later takes the well-known name.
    const QDBusReply<QString> owner = bus_.interface()->serviceOwner(QString::fromLatin1(kDataStoreBusName));
    if (!owner.isValid() || owner.value().isEmpty()) return false;
    owner_ = owner.value();
    return true;
}

void DBusDataStoreConnection::Release() { owner_.clear(); }

void DBusDataStoreConnection::PauseStorage(bool pause, std::function<void(std::optional<std::string>)> done) {
    if (owner_.isEmpty()) {
        // Without a connected owner, the callback runs at once, before this returns, with the
        // error text.
        if (done) done(std::string("not connected"));
        return;
    }
    QDBusMessage call = QDBusMessage::createMethodCall(owner_, QString::fromLatin1(kDataStorePath),
                                                       QString::fromLatin1(kDataStoreInterface),
                                                       QStringLiteral("PauseStorage"));
    call << pause;
    // The watcher is a child of this connection: gone with it, so a late answer calls nobody.
    auto* watcher = new QDBusPendingCallWatcher(bus_.asyncCall(call, kCallTimeoutMs), this);
    connect(watcher, &QDBusPendingCallWatcher::finished, this, [done = std::move(done)](QDBusPendingCallWatcher* w) {
        w->deleteLater();
        if (!done) return;
        const QDBusPendingReply<> reply = *w;
        if (reply.isError()) {
            // An error without a message falls back to the error's name.
            const QString text = reply.error().message().isEmpty() ? reply.error().name() : reply.error().message();
            done(text.toStdString());
        } else {
            done(std::nullopt);
        }
    });
}

std::string DataStoreCommandLine(const std::string& programFolder, const std::string& busAddress) {
    namespace fs = std::filesystem;
    std::string program = "zkdatastore";
    if (!programFolder.empty()) {
        const fs::path folder(programFolder);
        // Candidates are tried in order. For programFolder "/opt/zk/bin" they are
        // /opt/zk/bin/zkdatastore, then /opt/zk/tools/zkdatastore/zkdatastore. The error_code
        // overload keeps a missing or unreadable path from throwing.
        for (const fs::path& candidate : {folder / "zkdatastore", folder.parent_path() / "tools" / "zkdatastore" / "zkdatastore"}) {
            std::error_code ec;
            if (fs::is_regular_file(candidate, ec) && ::access(candidate.c_str(), X_OK) == 0) {
                // The first regular, executable file is used, quoted so that a path with spaces
                // stays one argument. With no match, the bare name remains for a PATH search.
                program = "\"" + candidate.string() + "\"";
                break;
            }
        }
    }
    if (!busAddress.empty()) program += " --address \"" + busAddress + "\"";
    return program;
}

} // namespace zk
