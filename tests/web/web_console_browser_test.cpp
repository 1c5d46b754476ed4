// The web console in a real browser. The site of the end-to-end tests on a private bus:
// zkstation playing the demo stations on a pty, zksetup serving the demo setup, zkrtu headless
// with [Web] switched on at a free loopback port, two users made with zkusers (one full, one
// read-only) and zkdatastore on an archive that already holds the last hour of ST1.STAGE.
// tests/web/browser/console_check.py then drives headless Chromium through the pages.
//
// ZK_WEB_SCREENSHOTS=<folder> also writes the pictures of docs/web.md into that folder.
#include <QDateTime>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QtTest>

#include <cmath>
#include <vector>

#include "tests/support/demo_site.h"
#include "tests/support/free_tcp_port.h"
#include "tools/zkdatastore/sqlite_archive.h"

namespace {

constexpr int kArchivedPoints = 50;
const QString kPython = QStringLiteral("/usr/bin/python3");

// What the browser check needs, or why it cannot run here.
QString MissingBrowser() {
    for (const char* program : {"/usr/bin/chromium", "/usr/bin/chromedriver"})
        if (!QFileInfo(QString::fromLatin1(program)).isExecutable())
            return QStringLiteral("%1 is not installed (scripts/setup installs chromium and chromium-driver)").arg(QLatin1String(program));
    QProcess python;
    python.start(kPython, {QStringLiteral("-c"), QStringLiteral("import selenium")});
    if (!python.waitForFinished(30000) || python.exitStatus() != QProcess::NormalExit || python.exitCode() != 0)
        return QStringLiteral("python3-selenium is not installed (scripts/setup installs it)");
    return {};
}

} // namespace

class WebConsoleBrowserTest : public QObject {
    Q_OBJECT

    zk::test::DemoSite site_;
    QProcess station_, setup_, server_, datastore_;
    QByteArray serverOutput_;
    int port_ = 0;

    bool ServerSaid(const QByteArray& text) {
        serverOutput_ += server_.readAll();
        return serverOutput_.contains(text);
    }
    // ST1.STAGE once a minute over the last hour but the newest minutes, as a history poll
    // would have archived it.
    bool SeedArchive(const QString& path) {
        const qint64 now = QDateTime::currentMSecsSinceEpoch();
        std::vector<zk::ArchiveRow> rows;
        for (int i = 0; i < kArchivedPoints; ++i) {
            const qint64 at = now - (58 - i) * 60'000;
            rows.push_back({"ST1.STAGE", QString::number(2.1 + 0.3 * std::sin(i / 8.0), 'f', 2).toStdString(), at, 192, at});
        }
        try {
            zk::SqliteArchive archive(path.toStdString());
            archive.Append(rows);
        } catch (const zk::ArchiveError& e) {
            qWarning("%s", e.what());
            return false;
        }
        return true;
    }

private slots:
    void initTestCase() {
        if (const QString missing = MissingBrowser(); !missing.isEmpty()) QSKIP(qPrintable(missing));
        QVERIFY(site_.Valid());
        port_ = zk::test::FreeLoopbackPort();
        const QString archive = site_.Path(QStringLiteral("archive.db"));
        QVERIFY(SeedArchive(archive));
        QVERIFY(site_.StartDemoWithUsers(station_, setup_, server_, "[Web]\nEnabled=1\nPort=" + QByteArray::number(port_) + "\n"));
        const QByteArray listening = "Web console listening on http://127.0.0.1:" + QByteArray::number(port_) + "/";
        QTRY_VERIFY_WITH_TIMEOUT(ServerSaid(listening), 30000);
        QVERIFY(site_.Start(datastore_, zk::test::BuiltProgram(QStringLiteral("tools/zkdatastore/zkdatastore")),
                            {QStringLiteral("--db"), archive}));
        QVERIFY(zk::test::WaitOnSessionBus(QStringLiteral("org.zkrtu.DataStore")));
        // Any client may write a DATA value; the pages must show markup in one as text.
        QVERIFY(zk::test::WaitOnSessionBus(QStringLiteral("org.zkrtu.ZKRtu.DDE")));
        site_.Dde({QStringLiteral("poke"), QStringLiteral("DATA"), QStringLiteral("ST2.NOTE"),
                   QStringLiteral("<img src=x onerror=\"window.zkInjected=1\"><b id=\"zkInjected\">bold</b>")});
        QCOMPARE(site_.Request(QStringLiteral("DATA"), QStringLiteral("ST2.NOTE")).left(4), QStringLiteral("<img"));
    }

    void pagesInARealBrowser() {
        const QString screenshots = qEnvironmentVariable("ZK_WEB_SCREENSHOTS");
        QStringList args{zk::test::SourceFile(QStringLiteral("tests/web/browser/console_check.py")),
                         QStringLiteral("http://127.0.0.1:%1/").arg(port_), QStringLiteral("anna"), QStringLiteral("bob"),
                         QStringLiteral("secret"), QString::number(kArchivedPoints)};
        if (!screenshots.isEmpty()) args << screenshots;
        QProcess check;
        check.setProcessChannelMode(QProcess::MergedChannels);
        check.start(kPython, args);
        QVERIFY(check.waitForStarted(10000));
        const bool finished = check.waitForFinished(400000);
        const QByteArray said = check.readAll();
        qInfo("%s", said.constData());
        if (!finished) qInfo("zkrtu said:\n%s", (serverOutput_ + server_.readAll()).constData());
        QVERIFY2(finished, "the browser check did not finish");
        if (check.exitCode() != 0) qInfo("zkrtu said:\n%s", (serverOutput_ + server_.readAll()).constData());
        QVERIFY2(server_.state() == QProcess::Running,
                 qPrintable(QStringLiteral("zkrtu ended during the check (%1, exit code %2)")
                                .arg(server_.exitStatus() == QProcess::CrashExit ? QStringLiteral("crashed") : QStringLiteral("exited"))
                                .arg(server_.exitCode())));
        QCOMPARE(check.exitCode(), 0);
        QVERIFY(said.contains("ok all"));
    }

    void cleanupTestCase() {
        zk::test::StopProcess(datastore_);
        zk::test::StopProcess(server_);
        zk::test::StopProcess(setup_);
        zk::test::StopProcess(station_);
    }
};

QTEST_GUILESS_MAIN(WebConsoleBrowserTest)
#include "web_console_browser_test.moc"
