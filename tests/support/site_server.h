#pragma once
// One server of a site that several servers share: its own private session bus, registry
// file and home folder, and the programs that run beside it there: zksetup on the shared
// PostgreSQL setup (with its local copy), zkrtu headless under the server's name, zkstation
// playing the server's stations over TCP, and zkdatastore archiving into a shared archive.
// Everything each program prints is kept, so that a test can count its status lines.
#include "tests/support/private_bus_daemon.h"

#include <QByteArray>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>

#include <map>
#include <memory>

namespace zk::test {

class SiteServer {
public:
    // `name`: the server's name (ZK1); `folder`: an existing folder of its own.
    SiteServer(QString name, QString folder);
    ~SiteServer();
    SiteServer(const SiteServer&) = delete;
    SiteServer& operator=(const SiteServer&) = delete;

    const QString& Name() const { return name_; }
    QString Path(const QString& file) const { return folder_ + QLatin1Char('/') + file; }
    // The identity this server's changes carry on the setup bus.
    QString Identity() const;

    // Starts the bus and writes the registry: home folder, plus `sections` (an [MQTT] section, ...).
    bool Prepare(const QByteArray& sections);
    QProcessEnvironment Environment() const;
    QString BusAddress() const { return bus_.Address(); }
    // A connection of the caller's to this server's bus.
    QDBusConnection Bus() const;
    bool OnBus(const QString& service) const;

    // zksetup --pg CONNINFO --server NAME --cache FILE, once it owns its name on the bus.
    bool StartSetup(const QString& conninfo);
    // zkrtu --headless --server NAME.
    bool StartServer();
    // zkstation with `config`, every station connecting to the server's TCP port `port`.
    bool StartStations(const QString& config, int port);
    // zkdatastore --server NAME --db ARCHIVE, once it owns its name on the bus.
    bool StartDataStore(const QString& archive);

    // A call to zksetup on this server's bus; the reply or the error.
    QDBusMessage CallSetup(const QString& method, const QList<QVariant>& args) const;

    // What a program printed so far ("zkrtu", "zksetup", "zkstation", "zkdatastore").
    QString Output(const QString& program) const;
    // How many lines of a program's output contain `text`; ServerLines: of zkrtu's.
    int Lines(const QString& program, const QString& text) const;
    int ServerLines(const QString& text) const { return Lines(QStringLiteral("zkrtu"), text); }

    void StopAll();

private:
    bool Launch(const QString& key, const QString& program, const QStringList& args);

    QString name_;
    QString folder_;
    PrivateBusDaemon bus_;
    QString connectionName_;
    std::map<QString, std::unique_ptr<QProcess>> programs_;
    mutable std::map<QString, QByteArray> output_;
};

} // namespace zk::test
