#pragma once
// The demo site as the programs run it, for tests that put a server together in their own
// process: zkstation playing the demo stations on a pty for COM1, zksetup serving the demo
// setup on the test's private session bus, and a registry file whose home folder and [Ports]
// point into a temporary folder. Qt Core and Qt D-Bus only; the caller runs under
// dbus-run-session (zk_add_qtest ... DBUS) and stops the programs with Stop().
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QString>
#include <QTemporaryDir>

#include <chrono>
#include <csignal>
#include <memory>
#include <thread>

namespace zk::test {

class DemoSite {
public:
    // Starts zkstation and zksetup; false (with `why`) when either did not come up in time.
    bool Start(QString& why) {
        const QString build = QStringLiteral(ZK_BINARY_DIR);
        const QString source = QStringLiteral(ZK_SOURCE_DIR);
        if (!dir_.isValid() || !QDir(dir_.path()).mkpath(QStringLiteral("home/LOG"))) return Fail(why, "no temporary folder");
        station_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        station_.start(build + QStringLiteral("/tools/zkstation/zkstation"),
                       {QStringLiteral("--config"), source + QStringLiteral("/examples/demo-stations.ini"),
                        QStringLiteral("--pty"), Path(QStringLiteral("com1")), QStringLiteral("--quiet")});
        if (!station_.waitForStarted(10000) || !WaitFor([this] { return QFile::exists(Path(QStringLiteral("com1"))); }))
            return Fail(why, "zkstation did not make its pty");

        QFile registry(RegistryPath());
        if (!registry.open(QIODevice::WriteOnly)) return Fail(why, "cannot write the registry file");
        registry.write(QStringLiteral("[Settings]\nHome=%1/\n[Ports]\nCOM1=%2\n")
                           .arg(Path(QStringLiteral("home")), Path(QStringLiteral("com1")))
                           .toLocal8Bit());
        registry.close();
        qputenv("ZKRTU_REGISTRY", RegistryPath().toLocal8Bit());

        const QString zksetup = build + QStringLiteral("/tools/zksetup/zksetup");
        const QString db = Path(QStringLiteral("setup.db"));
        QProcess import;
        import.start(zksetup, {QStringLiteral("--db"), db, QStringLiteral("import"),
                               source + QStringLiteral("/examples/demo-setup.ini")});
        if (!import.waitForFinished(30000) || import.exitCode() != 0) return Fail(why, "zksetup import failed");
        setup_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        setup_.start(zksetup, {QStringLiteral("--db"), db});
        if (!setup_.waitForStarted(10000) || !WaitFor([] {
                auto* bus = QDBusConnection::sessionBus().interface();
                return bus && bus->isServiceRegistered(QStringLiteral("org.zkrtu.Setup")).value();
            }))
            return Fail(why, "zksetup did not take its bus name");
        return true;
    }

    void Stop() {
        StopProcess(setup_);
        StopProcess(station_);
    }

    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    QString RegistryPath() const { return Path(QStringLiteral("registry.ini")); }

private:
    static bool Fail(QString& why, const char* text) {
        why = QString::fromLatin1(text);
        return false;
    }
    template <class F>
    static bool WaitFor(F ready) {
        for (int i = 0; i < 200; ++i) {
            if (ready()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return false;
    }
    static void StopProcess(QProcess& p) {
        if (p.state() == QProcess::NotRunning) return;
        ::kill(static_cast<pid_t>(p.processId()), SIGTERM);
        if (!p.waitForFinished(10000)) {
            p.kill();
            p.waitForFinished(5000);
        }
    }

    QTemporaryDir dir_;
    QProcess station_;
    QProcess setup_;
};

} // namespace zk::test
