// A program the server starts (RunPrograms) must hold none of the server's descriptors: with
// the listening socket of a virtual TCP port inherited, the port could not be opened again
// after a reinitialization and every network station would be lost.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QtTest>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/demo_site.h"

using zk::test::BuiltProgram;
using zk::test::SourceFile;

namespace {

// A TCP port nobody listens on now.

// The descriptors a process holds, by number, each with what it points to.
QStringList DescriptorsOf(qint64 pid) {
    QStringList held;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString& fd : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries, QDir::Name))
        held << fd + QStringLiteral(" -> ") + QFile::symLinkTarget(fds.filePath(fd));
    return held;
}

} // namespace

class InheritedDescriptorsTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    QProcess setup_, server_;
    QByteArray serverOutput_;

private slots:
    void startedProgramHoldsNoServerDescriptorsAndThePortReopens() {
        QVERIFY(site_.Valid());
        QVERIFY(site_.WriteRegistry({}));
        const int port = zk::test::FreeTcpPort();
        QVERIFY(port > 0);

        // The child records its pid and then stays, as zkdatastore would.
        const QString pidFile = site_.Path(QStringLiteral("child.pid"));
        const QString script = site_.Path(QStringLiteral("child.sh"));
        QVERIFY(site_.WriteFile(QStringLiteral("child.sh"),
                                QStringLiteral("#!/bin/sh\necho $$ > '%1'\nexec sleep 120\n").arg(pidFile)));
        QVERIFY(QFile::setPermissions(script, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner));

        QFile demo(SourceFile(QStringLiteral("examples/demo-setup.ini")));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QString text = QString::fromLocal8Bit(demo.readAll());
        QVERIFY(text.contains(QStringLiteral("LocalPort = 5600")));
        text.replace(QStringLiteral("LocalPort = 5600"), QStringLiteral("LocalPort = %1").arg(port));
        text.replace(QStringLiteral("[Server]\n"), QStringLiteral("[Server]\nRunPrograms = %1\n").arg(script));
        QVERIFY(site_.WriteFile(QStringLiteral("site.ini"), text));
        QVERIFY(site_.ServeSetup(setup_, site_.Path(QStringLiteral("site.ini"))));
        QVERIFY(site_.StartServer(server_));

        QTRY_VERIFY_WITH_TIMEOUT(QFile::exists(pidFile) && QFile(pidFile).size() > 0, 20000);
        QFile pf(pidFile);
        QVERIFY(pf.open(QIODevice::ReadOnly));
        const qint64 child = pf.readAll().trimmed().toLongLong();
        QVERIFY(child > 0);
        // The child sees its standard streams and nothing else of the server.
        QTRY_COMPARE_WITH_TIMEOUT(DescriptorsOf(child).size(), 3, 5000);
        const QStringList held = DescriptorsOf(child);
        QVERIFY2(held.size() == 3 && held[0].startsWith(QStringLiteral("0 ")) && held[2].startsWith(QStringLiteral("2 ")),
                 qPrintable(held.join(QLatin1Char('\n'))));

        // A reinitialization opens the port again; the started program does not block it.
        QTRY_VERIFY_WITH_TIMEOUT((serverOutput_ += server_.readAll()).count("Setup loaded") == 1, 20000);
        QProcess notify;
        notify.setProcessEnvironment(site_.Env());
        notify.start(BuiltProgram(QStringLiteral("tools/zksetup/zksetup")),
                     {QStringLiteral("--db"), site_.Path(QStringLiteral("setup.db")), QStringLiteral("--notify"),
                      QStringLiteral("import"), site_.Path(QStringLiteral("site.ini"))});
        QVERIFY(notify.waitForFinished(30000));
        QCOMPARE(notify.exitCode(), 0);
        QTRY_VERIFY_WITH_TIMEOUT((serverOutput_ += server_.readAll()).count("Setup loaded") == 2, 30000);
        // Without the child, only the server itself can be listening on the port now.
        ::kill(static_cast<pid_t>(child), SIGKILL);
        auto accepts = [port] {
            const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in a{};
            a.sin_family = AF_INET;
            a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
            a.sin_port = htons(static_cast<uint16_t>(port));
            const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
            ::close(fd);
            return ok;
        };
        QTRY_VERIFY_WITH_TIMEOUT(accepts(), 15000);
        serverOutput_ += server_.readAll();
        QVERIFY2(!serverOutput_.contains("Address already in use"), serverOutput_.constData());
    }

    void cleanupTestCase() {
        QFile pf(site_.Path(QStringLiteral("child.pid")));
        if (pf.open(QIODevice::ReadOnly))
            if (const qint64 pid = pf.readAll().trimmed().toLongLong(); pid > 0) ::kill(static_cast<pid_t>(pid), SIGKILL);
        zk::test::StopProcess(server_);
        zk::test::StopProcess(setup_);
    }
};

QTEST_GUILESS_MAIN(InheritedDescriptorsTest)
#include "inherited_descriptors_test.moc"
