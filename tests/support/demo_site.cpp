/*
 * Starts and drives a site's programs as child processes for end-to-end tests. Free functions find
 * the build and source trees, wait on session-bus names, stop processes and write registry files.
 * DemoSite runs every program with one environment, whose ZKRTU_REGISTRY points at registry.ini in
 * its temporary folder. StartDemoWithUsers sets the order a demo needs. The station's pty link
 * comes first, then the registry that names it, the extra section, the users and the served setup,
 * and zkrtu last. Client helpers run zkdde and zkopc to completion and return what they printed.
 */
#include "tests/support/demo_site.h"
#include "tests/support/free_tcp_port.h"

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QtTest>

#include <csignal>

namespace zk::test {

// Both roots are fixed when the build is configured, through ZK_BINARY_DIR and ZK_SOURCE_DIR.
QString BuiltProgram(const QString& relative) { return QStringLiteral(ZK_BINARY_DIR "/") + relative; }
QString SourceFile(const QString& relative) { return QStringLiteral(ZK_SOURCE_DIR "/") + relative; }

// Gives false when the session connection offers no bus interface.
bool OnSessionBus(const QString& name) {
    auto* bus = QDBusConnection::sessionBus().interface();
    return bus && bus->isServiceRegistered(name).value();
}

// qWaitFor keeps processing events between checks and gives false once boundMs has passed.
bool WaitOnSessionBus(const QString& name, int boundMs) {
    return QTest::qWaitFor([&] { return OnSessionBus(name); }, boundMs);
}

bool WaitOffSessionBus(const QString& name, int boundMs) {
    return QTest::qWaitFor([&] { return !OnSessionBus(name); }, boundMs);
}

// Returns at once for a process that is not running. SIGTERM lets the program shut down. After 10
// seconds without an exit, kill forces it and waits up to 5 more seconds.
void StopProcess(QProcess& p) {
    if (p.state() == QProcess::NotRunning) return;
    ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
    if (!p.waitForFinished(10000)) {
        p.kill();
        p.waitForFinished(5000);
    }
}

int FreeTcpPort() { return FreeLoopbackPort(); }

bool ImportSetup(const QString& db, const QString& ini, const QProcessEnvironment& env) {
    QProcess import;
    import.setProcessEnvironment(env);
    import.start(BuiltProgram(QStringLiteral("tools/zksetup/zksetup")), {QStringLiteral("--db"), db, QStringLiteral("import"), ini});
    if (!import.waitForFinished(30000)) {
        qWarning() << "zksetup import did not finish:" << ini;
        return false;
    }
    // The program's output goes into the warning only on a nonzero exit.
    if (import.exitCode() != 0) qWarning().noquote() << "zksetup import failed:" << import.readAll();
    return import.exitCode() == 0;
}

bool StartSetupServer(QProcess& p, const QString& db) {
    p.start(BuiltProgram(QStringLiteral("tools/zksetup/zksetup")), {QStringLiteral("--db"), db});
    if (!p.waitForStarted(10000)) return false;
    // Starting is not enough: org.zkrtu.Setup having an owner shows the server can answer.
    return WaitOnSessionBus(QStringLiteral("org.zkrtu.Setup"));
}

bool WriteRegistry(const QString& file, const QString& home, const std::vector<std::pair<QString, QString>>& ports) {
    // For example, ports {("COM1", "/d/com1")} with home "/d/home" give
    // "[Settings]\nHome=/d/home/\n[Ports]\nCOM1=/d/com1\n".
    QString text = QStringLiteral("[Settings]\nHome=%1/\n").arg(home);
    if (!ports.empty()) {
        text += QStringLiteral("[Ports]\n");
        for (const auto& [name, device] : ports) text += name + QLatin1Char('=') + device + QLatin1Char('\n');
    }
    QFile registry(file);
    if (!registry.open(QIODevice::WriteOnly)) return false;
    return registry.write(text.toLocal8Bit()) == text.toLocal8Bit().size();
}

// ------------------------------------------------------------------------------------ DemoSite

DemoSite::DemoSite() {
    // Every program started through env_ inherits this registry. The home folder exists before any
    // program runs.
    env_.insert(QStringLiteral("ZKRTU_REGISTRY"), Path(QStringLiteral("registry.ini")));
    QDir().mkpath(Path(QStringLiteral("home")));
}

bool DemoSite::Start(QProcess& p, const QString& program, const QStringList& args) {
    p.setProcessEnvironment(env_);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(program, args);
    if (p.waitForStarted(10000)) return true;
    qWarning() << "did not start:" << program;
    return false;
}

bool DemoSite::StartStation(QProcess& p, const QString& config, const QString& link, const QStringList& extra) {
    const QStringList args = QStringList{QStringLiteral("--config"), SourceFile(QStringLiteral("examples/") + config),
                                         QStringLiteral("--pty"), Path(link), QStringLiteral("--quiet")} +
                             extra;
    if (!Start(p, BuiltProgram(QStringLiteral("tools/zkstation/zkstation")), args)) return false;
    // Waits up to 10 seconds for the pty link, because the process having started does not mean
    // the link exists yet.
    return QTest::qWaitFor([&] { return QFile::exists(Path(link)); }, 10000);
}

bool DemoSite::WriteRegistry(const QStringList& ports) {
    std::vector<std::pair<QString, QString>> devices;
    // The device comes from the lowercased port name, so "COM1" gives Path("com1"), the link
    // StartDemoWithUsers hands to StartStation.
    for (const QString& port : ports) devices.emplace_back(port, Path(port.toLower()));
    return test::WriteRegistry(Path(QStringLiteral("registry.ini")), Path(QStringLiteral("home")), devices);
}

bool DemoSite::AppendToRegistry(const QByteArray& text) const {
    QFile registry(Path(QStringLiteral("registry.ini")));
    if (!registry.open(QIODevice::Append)) return false;
    // The leading newline starts the text on its own line even when the file has no final newline.
    // It is also why one is added to the expected byte count.
    return registry.write("\n" + text) == text.size() + 1;
}

bool DemoSite::AddUser(const QString& name, const QString& access, const QByteArray& password) {
    QProcess p;
    // Started through Start, so zkusers writes to the site's registry.
    if (!Start(p, BuiltProgram(QStringLiteral("tools/zkusers/zkusers")), {QStringLiteral("add"), name, QStringLiteral("--access"), access}))
        return false;
    p.write(password + "\n");
    // Closing standard input gives zkusers end of file after the single password line.
    p.closeWriteChannel();
    return p.waitForFinished(15000) && p.exitCode() == 0;
}

bool DemoSite::StartDemoWithUsers(QProcess& station, QProcess& setup, QProcess& server, const QByteArray& section) {
    // The || chain stops at the first failing step and leaves the later programs unstarted.
    if (!StartStation(station, QStringLiteral("demo-stations.ini"), QStringLiteral("com1")) ||
        !WriteRegistry({QStringLiteral("COM1")}) || !AppendToRegistry(section) ||
        !AddUser(QStringLiteral("anna"), QStringLiteral("full")) || !AddUser(QStringLiteral("bob"), QStringLiteral("read-only")) ||
        !ServeSetup(setup, SourceFile(QStringLiteral("examples/demo-setup.ini"))))
        return false;
    QProcessEnvironment headless;
    headless.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
    return StartServer(server, headless);
}

bool DemoSite::WriteFile(const QString& name, const QString& text) const {
    QFile file(Path(name));
    if (!file.open(QIODevice::WriteOnly)) return false;
    return file.write(text.toLocal8Bit()) == text.toLocal8Bit().size();
}

bool DemoSite::ServeSetup(QProcess& p, const QString& ini) {
    const QString db = Path(QStringLiteral("setup.db"));
    if (!ImportSetup(db, ini, env_)) return false;
    p.setProcessEnvironment(env_);
    p.setProcessChannelMode(QProcess::MergedChannels);
    return StartSetupServer(p, db);
}

bool DemoSite::StartServer(QProcess& p, const QProcessEnvironment& extra) {
    QProcessEnvironment env = env_;
    // Values in extra override the site's values with the same name.
    env.insert(extra);
    p.setProcessEnvironment(env);
    p.setProcessChannelMode(QProcess::MergedChannels);
    p.start(BuiltProgram(QStringLiteral("ui/zkrtu")), {QStringLiteral("--headless")});
    return p.waitForStarted(10000);
}

bool DemoSite::StartAdvise(QProcess& p, const QString& command) {
    if (!Start(p, BuiltProgram(QStringLiteral("tools/zkdde/zkdde")), {QStringLiteral("advise"), QStringLiteral("CONTROL"), command}))
        return false;
    // A fixed half-second wait rather than a signal that the link is up.
    QTest::qWait(500);   // the advise link is up before the command goes
    return true;
}

bool DemoSite::ReadAdvisedStates(QProcess& advise, QStringList& states) {
    for (const QString& line : QString::fromLocal8Bit(advise.readAll()).split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        states << line.trimmed().section(QLatin1Char(' '), -1);
    return !states.isEmpty() && states.last() == QStringLiteral("1");
}

QString DemoSite::Dde(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(BuiltProgram(QStringLiteral("tools/zkdde/zkdde")), args);
    if (!p.waitForFinished(15000)) return QStringLiteral("<no answer>");
    // Only standard output is read. Standard error stays on its own channel.
    return QString::fromLocal8Bit(p.readAllStandardOutput()).trimmed();
}

QString DemoSite::Request(const QString& topic, const QString& item) const {
    return Dde({QStringLiteral("request"), topic, item});
}

std::pair<int, QString> DemoSite::Opc(const QStringList& args) const {
    QProcess p;
    p.setProcessEnvironment(env_);
    p.start(BuiltProgram(QStringLiteral("tools/zkopc/zkopc")), args);
    if (!p.waitForFinished(15000)) return {-1, QStringLiteral("<no answer>")};
    // Standard output is followed by standard error in one text. -1 stands for no answer within 15
    // seconds.
    return {p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()).trimmed()};
}

} // namespace zk::test
