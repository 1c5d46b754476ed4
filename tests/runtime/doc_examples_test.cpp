// The commands the README and docs/*.md show in their examples, run as they are written
// against the demo site (zkstation on a pty, zksetup serving the demo setup, zkrtu headless)
// on a private bus: a documented command that no longer runs fails here.
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QtTest>

#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include "tests/support/demo_site.h"

using zk::test::BuiltProgram;
using zk::test::SourceFile;

namespace {

struct Example {
    QString where;   // FILE:LINE
    QString command;
    bool refused = false;      // its comment says the server refuses it
    bool untilCtrlC = false;   // it runs until interrupted
    bool unquotedDollar = false;   // a shell would expand "$CURRENT" to nothing
};

// Whether a '$' stands outside single quotes without a backslash: typed as shown, the shell
// replaces it (ST1.$CURRENT becomes ST1.) and the command asks for something else.
bool UnquotedDollar(const QString& line) {
    bool quoted = false;
    for (int i = 0; i < line.size(); ++i) {
        if (line[i] == QLatin1Char('\'')) quoted = !quoted;
        else if (!quoted && line[i] == QLatin1Char('\\')) ++i;
        else if (!quoted && line[i] == QLatin1Char('#') && i > 0 && line[i - 1] == QLatin1Char(' ')) return false;
        else if (!quoted && line[i] == QLatin1Char('$') && i + 1 < line.size() && line[i + 1].isLetter()) return true;
    }
    return false;
}

// The tools whose documented commands act on a running server (zksetup's belong to the setup
// database, zkusers' to the registry: they have their own tests).
const QRegularExpression kRunnable(QStringLiteral(
    "^(build/tools/\\w+/)?(zkdde|zkopc|zkdatastore (query|export)|gdbus (call|monitor)|dbus-send)\\b"));

std::vector<Example> DocumentedExamples() {
    QStringList files{SourceFile(QStringLiteral("README.md"))};
    QDirIterator it(SourceFile(QStringLiteral("docs")), {QStringLiteral("*.md")}, QDir::Files);
    while (it.hasNext()) files << it.next();
    files.sort();
    std::vector<Example> found;
    for (const QString& path : files) {
        QFile file(path);
        if (!file.open(QIODevice::ReadOnly)) continue;
        const QStringList lines = QString::fromUtf8(file.readAll()).split(QLatin1Char('\n'));
        bool fenced = false;
        for (int i = 0; i < lines.size(); ++i) {
            QString line = lines[i].trimmed();
            if (line.startsWith(QStringLiteral("```"))) {
                fenced = !fenced;
                continue;
            }
            if (!fenced) continue;
            const int first = i;
            while (line.endsWith(QLatin1Char('\\')) && i + 1 < lines.size()) line = line.chopped(1) + lines[++i].trimmed();
            if (line.startsWith(QStringLiteral("$ "))) line = line.mid(2);
            if (!kRunnable.match(line).hasMatch()) continue;
            // Another bus or database than the demo's: shown for other set-ups.
            if (line.contains(QStringLiteral("--system")) || line.contains(QStringLiteral("--address")) ||
                line.contains(QStringLiteral("postgresql://")))
                continue;
            Example e;
            e.unquotedDollar = UnquotedDollar(line);
            e.where = QDir(SourceFile(QString())).relativeFilePath(path) + QLatin1Char(':') + QString::number(first + 1);
            const int hash = line.indexOf(QStringLiteral("  #"));
            const QString comment = hash < 0 ? QString() : line.mid(hash);
            e.command = hash < 0 ? line : line.left(hash).trimmed();
            e.refused = comment.contains(QStringLiteral("refused"));
            // advise, subscribe and monitor follow changes until interrupted, said or not.
            e.untilCtrlC = comment.contains(QStringLiteral("until Ctrl-C")) ||
                           QRegularExpression(QStringLiteral("\\b(advise|subscribe|monitor)\\b")).match(e.command).hasMatch();
            found.push_back(e);
        }
    }
    return found;
}


} // namespace

class DocExamplesTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    QProcess station_, setup_, server_, datastore_;

    QString Request(const QString& topic, const QString& item) { return site_.Request(topic, item); }

private slots:
    void initTestCase() {
        QVERIFY(site_.Valid());
        QVERIFY(site_.StartStation(station_, QStringLiteral("demo-stations.ini"), QStringLiteral("com1")));
        QVERIFY(site_.WriteRegistry({QStringLiteral("COM1")}));
        QFile demo(SourceFile(QStringLiteral("examples/demo-setup.ini")));
        QVERIFY(demo.open(QIODevice::ReadOnly));
        QString text = QString::fromLocal8Bit(demo.readAll());
        // Port 5600 may be someone else's on this machine.
        text.replace(QStringLiteral("LocalPort = 5600"), QStringLiteral("LocalPort = %1").arg(zk::test::FreeTcpPort()));
        QVERIFY(site_.WriteFile(QStringLiteral("site.ini"), text));
        QVERIFY(site_.ServeSetup(setup_, site_.Path(QStringLiteral("site.ini"))));
        QProcessEnvironment noWindows;
        noWindows.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("no-such-platform"));
        QVERIFY(site_.StartServer(server_, noWindows));
        // A start-up poll that finds the station not yet listening (a loaded machine) leaves ST1
        // to the demo's poll group, which polls on the next minute: wait past that one.
        QTRY_VERIFY_WITH_TIMEOUT(!Request(QStringLiteral("COMMAND"), QStringLiteral("COMINFO,COM1,RXCOUNT")).isEmpty() &&
                                     !Request(QStringLiteral("DATA"), QStringLiteral("ST1.STAGE")).isEmpty(),
                                 90000);
        // The demo's data store, which its watchdog would start within a minute.
        QVERIFY(site_.Start(datastore_, BuiltProgram(QStringLiteral("tools/zkdatastore/zkdatastore")), {}));
        QVERIFY(zk::test::WaitOnSessionBus(QStringLiteral("org.zkrtu.DataStore")));
        // The examples run where the README is read: build/ and examples/ beside them.
        QVERIFY(QFile::link(QStringLiteral(ZK_BINARY_DIR), site_.Path(QStringLiteral("build"))));
        QVERIFY(QFile::link(SourceFile(QStringLiteral("examples")), site_.Path(QStringLiteral("examples"))));
    }

    void everyDocumentedCommandRuns() {
        const std::vector<Example> examples = DocumentedExamples();
        QVERIFY(examples.size() >= 20);
        // The bare names of the docs, as the README's PATH line makes them.
        QStringList path;
        for (const QString& folder : QDir(QStringLiteral(ZK_BINARY_DIR "/tools")).entryList(QDir::Dirs | QDir::NoDotAndDotDot))
            path << QStringLiteral(ZK_BINARY_DIR "/tools/") + folder;
        path << QStringLiteral(ZK_BINARY_DIR "/ui") << qEnvironmentVariable("PATH");
        QProcessEnvironment env = site_.Env();
        env.insert(QStringLiteral("PATH"), path.join(QLatin1Char(':')));

        QStringList failures;
        for (const Example& e : examples) {
            if (e.unquotedDollar) {
                failures << e.where + QStringLiteral(" has a $ the shell would expand: ") + e.command;
                continue;
            }
            QProcess p;
            p.setProcessEnvironment(env);
            p.setWorkingDirectory(site_.Path(QString()));
            p.setProcessChannelMode(QProcess::MergedChannels);
            // exec: the signal reaches the tool itself, not a shell waiting for it.
            p.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QStringLiteral("exec ") + e.command});
            if (!p.waitForStarted(5000)) {
                failures << e.where + QStringLiteral(" did not start: ") + e.command;
                continue;
            }
            if (e.untilCtrlC) {
                // Runs until interrupted: it must still be running, and leave cleanly on SIGINT.
                if (p.waitForFinished(1500)) {
                    failures << e.where + QStringLiteral(" ended by itself: ") + e.command + QStringLiteral("\n") +
                                    QString::fromLocal8Bit(p.readAll());
                    continue;
                }
                ::kill(static_cast<pid_t>(p.processId()), SIGINT);
                if (!p.waitForFinished(10000)) {
                    p.kill();
                    p.waitForFinished(5000);
                    failures << e.where + QStringLiteral(" did not end on Ctrl-C: ") + e.command;
                }
                continue;
            }
            if (!p.waitForFinished(30000)) {
                p.kill();
                p.waitForFinished(5000);
                failures << e.where + QStringLiteral(" did not finish: ") + e.command;
                continue;
            }
            const bool ok = p.exitStatus() == QProcess::NormalExit && (e.refused ? p.exitCode() != 0 : p.exitCode() == 0);
            if (!ok)
                failures << e.where + QStringLiteral(" exit %1: ").arg(p.exitCode()) + e.command + QStringLiteral("\n") +
                                QString::fromLocal8Bit(p.readAll());
        }
        QVERIFY2(failures.isEmpty(), qPrintable(failures.join(QStringLiteral("\n"))));
    }

    void cleanupTestCase() {
        zk::test::StopProcess(datastore_);
        zk::test::StopProcess(server_);
        zk::test::StopProcess(setup_);
        zk::test::StopProcess(station_);
    }
};

QTEST_GUILESS_MAIN(DocExamplesTest)
#include "doc_examples_test.moc"
