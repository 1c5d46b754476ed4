#pragma once
// The programs of a site as the tests start them on their private session bus: zkstation on
// ptys, zksetup serving a setup database, zkrtu headless, and zkdde / zkopc as clients. A
// DemoSite keeps them in a temporary folder with its own registry and home folder.
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <utility>
#include <vector>

namespace zk::test {

// A program of the build tree ("tools/zksetup/zksetup") and a file of the source tree
// ("examples/demo-setup.ini").
QString BuiltProgram(const QString& relative);
QString SourceFile(const QString& relative);

// A loopback TCP port nobody listens on at the moment (for a site's virtual TCP port).
int FreeTcpPort();

// Whether `name` has an owner on the session bus.
bool OnSessionBus(const QString& name);
// Waits (with a generous bound) until `name` has an owner, or has none.
bool WaitOnSessionBus(const QString& name, int boundMs = 10000);
bool WaitOffSessionBus(const QString& name, int boundMs = 5000);

// Ends a program as the system would: SIGTERM, then SIGKILL when it does not go.
void StopProcess(QProcess& p);

// zksetup imports `ini` into the database `db`; false when it fails or does not finish.
bool ImportSetup(const QString& db, const QString& ini,
                 const QProcessEnvironment& env = QProcessEnvironment::systemEnvironment());
// Starts zksetup serving `db` (with the environment and channels `p` was given) and waits
// for its bus name.
bool StartSetupServer(QProcess& p, const QString& db);

// A registry file: the home folder and the devices of the named ports ("COM1" -> a pty link).
bool WriteRegistry(const QString& file, const QString& home,
                   const std::vector<std::pair<QString, QString>>& ports = {});

class DemoSite {
public:
    DemoSite();
    DemoSite(const DemoSite&) = delete;
    DemoSite& operator=(const DemoSite&) = delete;

    bool Valid() const { return dir_.isValid(); }
    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    // What every program of the site runs with: ZKRTU_REGISTRY names the site's registry.
    QProcessEnvironment& Env() { return env_; }

    // Starts a program of the site, its output merged; false when it does not start.
    bool Start(QProcess& p, const QString& program, const QStringList& args);
    // zkstation with examples/`config` on a pty linked at Path(`link`), once the link exists.
    bool StartStation(QProcess& p, const QString& config, const QString& link, const QStringList& extra = {});
    // The registry with the site's home folder and ports ("COM1" -> Path("com1")).
    bool WriteRegistry(const QStringList& ports);
    // Adds a section (or any lines) at the end of the site's registry.
    bool AppendToRegistry(const QByteArray& text) const;
    // zkusers makes a user with the access ("full", "read-only", ...) and the password.
    bool AddUser(const QString& name, const QString& access, const QByteArray& password = "secret");
    // The demo as the front ends' end-to-end tests run it: zkstation with the demo stations on
    // COM1, the registry with `section` added, the users anna (full) and bob (read-only) with
    // the password "secret", zksetup serving the demo setup and zkrtu headless.
    bool StartDemoWithUsers(QProcess& station, QProcess& setup, QProcess& server, const QByteArray& section);
    // Writes a file of the site.
    bool WriteFile(const QString& name, const QString& text) const;
    // zksetup imports `ini` into the site's database and serves it on the bus.
    bool ServeSetup(QProcess& p, const QString& ini);
    // zkrtu --headless with the site's environment plus `extra`.
    bool StartServer(QProcess& p, const QProcessEnvironment& extra = {});

    // `zkdde advise CONTROL <command>`, given time to set up its link before the command goes.
    bool StartAdvise(QProcess& p, const QString& command);
    // The states an advising zkdde printed (the last word of each line) added to `states`;
    // true once the last of them is the final "1".
    static bool ReadAdvisedStates(QProcess& advise, QStringList& states);

    // zkdde's answer (stdout, trimmed), "<no answer>" when it does not finish.
    QString Dde(const QStringList& args) const;
    QString Request(const QString& topic, const QString& item) const;
    // zkopc's exit code and what it printed.
    std::pair<int, QString> Opc(const QStringList& args) const;

private:
    QTemporaryDir dir_;
    QProcessEnvironment env_ = QProcessEnvironment::systemEnvironment();
};

} // namespace zk::test
