#pragma once
// The data store on this host: the program zkdatastore, which runs when it owns the bus name
// org.zkrtu.DataStore, and its PauseStorage call on D-Bus.
#include <QDBusConnection>
#include <QObject>
#include <QString>

#include <string>

#include "app/data_store_link.h"

namespace zk {

class DBusDataStoreProgram final : public IDataStoreProgram {
public:
    // `commandLine` starts the program (DataStoreCommandLine).
    DBusDataStoreProgram(QDBusConnection bus, std::string commandLine);
    bool IsRunning() override;
    bool Start() override;

private:
    QDBusConnection bus_;
    std::string commandLine_;
};

class DBusDataStoreConnection final : public QObject, public IDataStoreConnection {
    Q_OBJECT
public:
    static constexpr int kCallTimeoutMs = 10000;

    explicit DBusDataStoreConnection(QDBusConnection bus, QObject* parent = nullptr);
    ~DBusDataStoreConnection() override;

    // Keeps the unique name of the name's owner: calls go to the instance that was connected,
    // so a data store that was replaced in between fails the call instead of a stranger
    // answering it.
    bool ConnectDataStore() override;
    void Release() override;
    // Asynchronous: the answer comes back through the event loop.
    void PauseStorage(bool pause, std::function<void(std::optional<std::string> error)> done) override;
    bool Connected() const { return !owner_.isEmpty(); }

private:
    QDBusConnection bus_;
    QString owner_;
};

// The command line that starts zkdatastore: beside the running program, in a build tree the
// sibling tools/zkdatastore folder, else the bare name for a PATH search. The bus address is
// passed on when the server uses another bus than the session bus.
std::string DataStoreCommandLine(const std::string& programFolder, const std::string& busAddress = {});

} // namespace zk
