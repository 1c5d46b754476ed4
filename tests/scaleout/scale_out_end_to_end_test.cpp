// Three servers, one site: one PostgreSQL (the shared setup and the archive) and one mosquitto
// broker started by the test, and three servers ZK1, ZK2 and ZK3, each on a private bus of its
// own with its zksetup on the shared setup, zkrtu headless under its name, zkstation playing
// its two stations over TCP and zkdatastore archiving into the shared archive.
//
// The site's setup is imported once; each server record lists its own TCP port and every poll
// group, and each poll group names the server that runs it. What is shown, in order:
//  - each server polls only its own stations: its values reach the broker under its prefix and
//    no server tries a station of another (a group it ran by mistake would say "cannot poll");
//  - a change saved through ZK1's setup server reinitializes ZK2 and ZK3 once, ZK1 not, and
//    the changed record is what ZK2 polls with afterwards;
//  - the archive holds the values of all three, each row with its server's name;
//  - PostgreSQL stopped for 30 s: polls go on, a sensor write is refused with its reason, every
//    server says the setup database is away and back, a later change propagates as before,
//    and every value published meanwhile is in the archive once the data stores catch up.
#include <QDBusMessage>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QtTest>

#include <array>
#include <memory>
#include <optional>
#include <set>

#include "app/setup_client.h"
#include "app/setup_dbus.h"
#include "core/setup_server.h"
#include "core/setup_records.h"
#include "tests/support/demo_site.h"
#include "tests/support/mosquitto_broker.h"
#include "tests/support/postgres_server.h"
#include "tests/support/site_server.h"

namespace {

using zk::test::SiteServer;

// One server of the site: its name, its TCP port's name and its two stations.
struct ServerPlan {
    QString name;
    QString port;
    QString stations[2];
};
const std::array<ServerPlan, 3> kPlan{{
    {QStringLiteral("ZK1"), QStringLiteral("NET1"), {QStringLiteral("A1"), QStringLiteral("A2")}},
    {QStringLiteral("ZK2"), QStringLiteral("NET2"), {QStringLiteral("B1"), QStringLiteral("B2")}},
    {QStringLiteral("ZK3"), QStringLiteral("NET3"), {QStringLiteral("C1"), QStringLiteral("C2")}},
}};

constexpr int kOutageSeconds = 30;
const QString kReinitLine = QStringLiteral("ReInitialize command received");
const QString kLoadLine = QStringLiteral("Retrieving setup parameters from ZK Setup");
const QString kUnreachable = QStringLiteral("The setup database is unreachable:");

// The shared setup: every station, each server's record with its port and every group, each
// group owned by one server. `tcpPorts[i]` is the loopback port of server i.
QString SiteSetup(const std::array<int, 3>& tcpPorts, const std::array<int, 3>& remotePorts) {
    QString all;
    for (const auto& s : kPlan) all += s.stations[0] + QLatin1Char(',') + s.stations[1] + QLatin1Char(',');
    all.chop(1);
    QString text = QStringLiteral("[General]\nStations = %1\n\n[DataServer]\nDataStore =\n\n").arg(all);
    for (std::size_t i = 0; i < kPlan.size(); ++i) {
        const ServerPlan& s = kPlan[i];
        text += QStringLiteral("[Server %1]\nMasterID = ZKRTU\nPorts = %2\nPollGroups = 1,2,3\n\n").arg(s.name, s.port);
        text += QStringLiteral("[Port %1]\nPortType = 4\nProtocol = TCP\nLocalPort = %2\nRemotePort = %3\nComProtocol = RLP\n\n")
                    .arg(s.port)
                    .arg(tcpPorts[i])
                    .arg(remotePorts[i]);
        for (const QString& st : s.stations)
            text += QStringLiteral("[Station %1]\nRtuName = %1\nAddresses = %1\nPorts = %2\nIpAddress = 127.0.0.1\nPollType = 3\n\n"
                                   "[Sensor %1.LEVEL]\nEquation = X\nDecimals = 0\n\n")
                        .arg(st, s.port);
        text += QStringLiteral("[PollGroup %1]\nName = %2POLL\nServer = %2\nStations = %3,%4\nInterval = 2\nOffset = 0\n"
                               "PollTypeOverride = 3\n\n")
                    .arg(i + 1)
                    .arg(s.name, s.stations[0], s.stations[1]);
    }
    return text;
}

// zkstation's view of one server's stations: a level rising by one a second (the ramp's rate
// is per hour), so that every poll brings a value not seen before.
QString StationConfig(const ServerPlan& s) {
    QString text = QStringLiteral("[simulator]\nmaster = ZKRTU\nack_timeout_ms = 3000\nretries = 2\n\n");
    for (const QString& st : s.stations)
        text += QStringLiteral("[station %1]\naddress = %1\nsite_type = M520\nlog_interval = 900\nhistory_days = 1\nstatus = 1\n\n"
                               "[sensor %1.LEVEL]\ngenerator = ramp\nstart = 500\nrate = 3600\nmin = 0\nmax = 100000\n\n")
                    .arg(st);
    return text;
}

bool WriteText(const QString& file, const QString& text) {
    QFile f(file);
    return f.open(QIODevice::WriteOnly) && f.write(text.toUtf8()) == text.toUtf8().size();
}

// mosquitto_sub on every topic of the site, each message kept in arrival order.
class SiteSubscriber {
public:
    bool Start(int port) {
        p_.setProcessChannelMode(QProcess::SeparateChannels);
        p_.start(QStringLiteral("mosquitto_sub"),
                 {QStringLiteral("-h"), QStringLiteral("127.0.0.1"), QStringLiteral("-p"), QString::number(port),
                  QStringLiteral("-q"), QStringLiteral("1"), QStringLiteral("-v"), QStringLiteral("-t"), QStringLiteral("zkrtu/#")});
        return p_.waitForStarted(10000);
    }
    ~SiteSubscriber() {
        p_.kill();
        p_.waitForFinished(5000);
    }
    std::size_t Count() {
        Take();
        return messages_.size();
    }
    // The payloads of `topic` that are not empty (an item without a value yet), from message
    // `from` up to (not including) message `to`.
    QStringList Payloads(const QString& topic, std::size_t from = 0, std::size_t to = SIZE_MAX) {
        Take();
        QStringList out;
        for (std::size_t i = from; i < messages_.size() && i < to; ++i)
            if (messages_[i].first == topic && !messages_[i].second.isEmpty()) out << messages_[i].second;
        return out;
    }
    QStringList Topics() {
        Take();
        QStringList out;
        for (const auto& m : messages_) out << m.first;
        return out;
    }

private:
    void Take() {
        pending_ += p_.readAllStandardOutput();
        for (qsizetype nl; (nl = pending_.indexOf('\n')) >= 0; pending_.remove(0, nl + 1)) {
            const QString line = QString::fromUtf8(pending_.left(nl));
            const qsizetype space = line.indexOf(QLatin1Char(' '));
            messages_.emplace_back(space < 0 ? line : line.left(space), space < 0 ? QString() : line.mid(space + 1));
        }
    }
    QProcess p_;
    QByteArray pending_;
    std::vector<std::pair<QString, QString>> messages_;
};

// A value written with one decimal, as a sensor with Decimals = 1 gives it.
bool OneDecimal(const QString& value) {
    static const QRegularExpression oneDecimal(QStringLiteral("^-?[0-9]+\\.[0-9]$"));
    return oneDecimal.match(value).hasMatch();
}

QString ValueTopic(const QString& server, const QString& item) {
    return QStringLiteral("zkrtu/%1/DATA/%2/value").arg(server, item);
}

} // namespace

class ScaleOutEndToEndTest : public QObject {
    Q_OBJECT

    QTemporaryDir dir_;
    std::unique_ptr<zk::test::TempPostgres> pg_;
    std::unique_ptr<zk::test::TempMosquitto> broker_;
    std::vector<std::unique_ptr<SiteServer>> servers_;
    SiteSubscriber sub_;
    QString setupDb_, archiveDb_;

    QString Path(const QString& name) const { return dir_.path() + QLatin1Char('/') + name; }
    SiteServer& Server(int i) { return *servers_[static_cast<std::size_t>(i)]; }

    // psql's answer to one statement (unaligned, one row a line); nullopt when it fails.
    std::optional<QStringList> Sql(const QString& db, const QString& statement) {
        QProcess psql;
        psql.start(QStringLiteral("psql"), {QStringLiteral("-X"), QStringLiteral("-A"), QStringLiteral("-t"), QStringLiteral("-d"), db,
                                            QStringLiteral("-c"), statement});
        if (!psql.waitForFinished(15000) || psql.exitCode() != 0) {
            lastSqlError_ = QString::fromLocal8Bit(psql.readAllStandardError());
            return std::nullopt;
        }
        return QString::fromLocal8Bit(psql.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
    }
    QString lastSqlError_;

    // What the archive holds of `item` archived by `server`.
    std::set<QString> Archived(const QString& server, const QString& item) {
        const auto rows = Sql(archiveDb_, QStringLiteral("SELECT value FROM archive WHERE server = '%1' AND item = '%2'").arg(server, item));
        return rows ? std::set<QString>(rows->begin(), rows->end()) : std::set<QString>{};
    }

    // The sensor record as a server's zksetup answers it.
    std::optional<zk::TSensorSetup> GetSensor(SiteServer& via, const QString& station) {
        const QDBusMessage reply = via.CallSetup(QStringLiteral("GetSensor"), {station, QStringLiteral("LEVEL")});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().size() != 1) return std::nullopt;
        const auto array = zk::FromDBusArray(reply.arguments().at(0));
        zk::TSensorSetup sensor;
        if (!array || !zk::FromArray(*array, sensor)) return std::nullopt;
        return sensor;
    }
    // Saves a sensor record as the setup editor of `via` does; the reply or the error.
    QDBusMessage PutSensor(SiteServer& via, const QString& station, const zk::TSensorSetup& sensor) {
        return via.CallSetup(QStringLiteral("PutSensor"),
                             {station, QStringLiteral("LEVEL"), QVariant::fromValue(zk::ToDBusArray(zk::ToArray(sensor)))});
    }
    // A server's editor saves `station`.LEVEL with `decimals` and says the setup changed.
    void SaveDecimals(SiteServer& via, const QString& station, int decimals) {
        auto sensor = GetSensor(via, station);
        QVERIFY2(sensor, qPrintable(via.Name() + QStringLiteral(" cannot read ") + station + QStringLiteral(".LEVEL")));
        sensor->Decimals = static_cast<std::uint16_t>(decimals);
        const QDBusMessage put = PutSensor(via, station, *sensor);
        QVERIFY2(put.type() == QDBusMessage::ReplyMessage, qPrintable(put.errorMessage()));
        const QDBusMessage changed = via.CallSetup(QStringLiteral("SetupChanged"), {via.Identity()});
        QVERIFY2(changed.type() == QDBusMessage::ReplyMessage, qPrintable(changed.errorMessage()));
    }

    // StoreStatus of a server's zksetup: reachable or not, nullopt when it does not answer.
    std::optional<bool> Reachable(SiteServer& s) {
        const QDBusMessage reply = s.CallSetup(QStringLiteral("StoreStatus"), {});
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty()) return std::nullopt;
        return reply.arguments().at(0).toBool();
    }

    // Waits until each server's counts of reinitializations (lines "ReInitialize command
    // received" and "Retrieving setup parameters") are `expected`.
    void ExpectReinitializations(const std::array<int, 3>& expected) {
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(QTest::qWaitFor([&] { return Server(i).ServerLines(kReinitLine) >= expected[i] &&
                                                  Server(i).ServerLines(kLoadLine) >= expected[i] + 1; },
                                     30000),
                     qPrintable(Server(i).Name() + QStringLiteral(" did not reinitialize:\n") + Server(i).Output(QStringLiteral("zkrtu"))));
        }
        for (int i = 0; i < 3; ++i) {
            QCOMPARE(Server(i).ServerLines(kReinitLine), expected[i]);
            QCOMPARE(Server(i).ServerLines(kLoadLine), expected[i] + 1);
        }
    }

    // Waits until `server` publishes a value of `item` that `accept` takes, seen after message `from`.
    bool WaitValue(const QString& server, const QString& item, std::size_t from, const std::function<bool(const QString&)>& accept,
                   int boundMs = 30000) {
        return QTest::qWaitFor([&] {
            for (const QString& v : sub_.Payloads(ValueTopic(server, item), from))
                if (accept(v)) return true;
            return false;
        }, boundMs);
    }

private slots:
    void initTestCase() {
        QVERIFY(dir_.isValid());
        pg_ = std::make_unique<zk::test::TempPostgres>();
        if (!pg_->Available()) QSKIP(pg_->Why().c_str());
        broker_ = std::make_unique<zk::test::TempMosquitto>();
        if (!broker_->Available()) QSKIP(broker_->Why().c_str());
        setupDb_ = QString::fromStdString(pg_->Uri());
        // The archive is a database of its own on the same server.
        archiveDb_ = QString(setupDb_).replace(QStringLiteral("/postgres?"), QStringLiteral("/archive?"));
        QVERIFY(archiveDb_ != setupDb_);
        QVERIFY2(Sql(setupDb_, QStringLiteral("CREATE DATABASE archive")), qPrintable(lastSqlError_));

        std::array<int, 3> tcpPorts{}, remotePorts{};
        for (int i = 0; i < 3; ++i) {
            tcpPorts[i] = zk::test::FreeTcpPort();
            remotePorts[i] = zk::test::FreeTcpPort();
        }
        QVERIFY(WriteText(Path(QStringLiteral("site.ini")), SiteSetup(tcpPorts, remotePorts)));
        QProcess import;
        import.setProcessChannelMode(QProcess::MergedChannels);
        import.start(zk::test::BuiltProgram(QStringLiteral("tools/zksetup/zksetup")),
                     {QStringLiteral("--pg"), setupDb_, QStringLiteral("import"), Path(QStringLiteral("site.ini"))});
        QVERIFY(import.waitForFinished(60000));
        QVERIFY2(import.exitCode() == 0, import.readAll().constData());

        QVERIFY(sub_.Start(broker_->Port()));
        const QByteArray mqtt = QStringLiteral("[MQTT]\nEnabled=1\nHost=127.0.0.1\nPort=%1\n").arg(broker_->Port()).toUtf8();
        for (int i = 0; i < 3; ++i) {
            const ServerPlan& plan = kPlan[static_cast<std::size_t>(i)];
            const QString folder = Path(plan.name);
            QVERIFY(QDir().mkpath(folder));
            servers_.push_back(std::make_unique<SiteServer>(plan.name, folder));
            SiteServer& s = Server(i);
            QVERIFY(s.Prepare(mqtt));
            QVERIFY2(s.StartSetup(setupDb_), qPrintable(s.Output(QStringLiteral("zksetup"))));
            QVERIFY(s.StartServer());
            QVERIFY(WriteText(s.Path(QStringLiteral("stations.ini")), StationConfig(plan)));
            QVERIFY(s.StartStations(s.Path(QStringLiteral("stations.ini")), tcpPorts[static_cast<std::size_t>(i)]));
            QVERIFY2(s.StartDataStore(archiveDb_), qPrintable(s.Output(QStringLiteral("zkdatastore"))));
        }
    }

    void eachServerPollsOnlyItsOwnStations() {
        // Polls run: several values of each station under its own server's prefix.
        for (const auto& plan : kPlan)
            for (const QString& st : plan.stations)
                QVERIFY2(QTest::qWaitFor([&] { return sub_.Payloads(ValueTopic(plan.name, st + QStringLiteral(".LEVEL"))).size() >= 3; }, 60000),
                         qPrintable(plan.name + QStringLiteral(" published no polls of ") + st + QStringLiteral(":\n") +
                                    Server(static_cast<int>(&plan - kPlan.data())).Output(QStringLiteral("zkrtu"))));
        // No server publishes a value of another server's station, nor tries to poll one.
        for (std::size_t i = 0; i < kPlan.size(); ++i) {
            for (const auto& other : kPlan) {
                if (other.name == kPlan[i].name) continue;
                for (const QString& st : other.stations) {
                    const QStringList foreign = sub_.Payloads(ValueTopic(kPlan[i].name, st + QStringLiteral(".LEVEL")));
                    QVERIFY2(foreign.isEmpty(), qPrintable(kPlan[i].name + QStringLiteral(" has values of ") + st + QStringLiteral(": ") +
                                                           foreign.join(QLatin1Char(' '))));
                }
            }
            QCOMPARE(Server(static_cast<int>(i)).ServerLines(QStringLiteral("cannot poll")), 0);
        }
        // Each server loaded its setup once, and reinitialized never.
        ExpectReinitializations({0, 0, 0});
    }

    void aChangeThroughOneServerReinitializesTheOthersOnce() {
        const std::size_t from = sub_.Count();
        SaveDecimals(Server(0), QStringLiteral("B1"), 1);
        ExpectReinitializations({0, 1, 1});
        // ZK2 polls with the record ZK1 saved: one decimal.
        QVERIFY2(WaitValue(QStringLiteral("ZK2"), QStringLiteral("B1.LEVEL"), from, OneDecimal),
                 qPrintable(sub_.Payloads(ValueTopic(QStringLiteral("ZK2"), QStringLiteral("B1.LEVEL")), from).join(QLatin1Char(' '))));
    }

    void theArchiveHoldsAllThreeServers() {
        for (const auto& plan : kPlan) {
            const QString item = plan.stations[0] + QStringLiteral(".LEVEL");
            const QStringList published = sub_.Payloads(ValueTopic(plan.name, item));
            QVERIFY(!published.isEmpty());
            QVERIFY2(QTest::qWaitFor([&] { return Archived(plan.name, item).count(published.first()) == 1; }, 30000),
                     qPrintable(plan.name + QStringLiteral(" archived no ") + item + QStringLiteral(" ") + lastSqlError_));
        }
        // No value of one server's station carries another server's name.
        const auto mixed = Sql(archiveDb_, QStringLiteral("SELECT count(*) FROM archive WHERE item LIKE '%.LEVEL' AND value <> '' AND server <> "
                                                          "CASE left(item, 1) WHEN 'A' THEN 'ZK1' WHEN 'B' THEN 'ZK2' ELSE 'ZK3' END"));
        QVERIFY2(mixed, qPrintable(lastSqlError_));
        QCOMPARE(mixed->value(0), QStringLiteral("0"));
    }

    void pollsGoOnWhileTheSetupDatabaseIsAway() {
        const std::size_t before = sub_.Count();
        QElapsedTimer outage;
        QVERIFY(pg_->Stop());
        outage.start();

        // A sensor write through a server's setup path is refused with the reason, and stored nowhere.
        auto sensor = GetSensor(Server(2), QStringLiteral("A2"));
        QVERIFY2(sensor, "the local copy does not answer reads");
        sensor->Decimals = 3;
        const QDBusMessage refused = PutSensor(Server(2), QStringLiteral("A2"), *sensor);
        QCOMPARE(refused.type(), QDBusMessage::ErrorMessage);
        QVERIFY2(refused.errorMessage().startsWith(kUnreachable), qPrintable(refused.errorMessage()));
        // The same save through the server's own setup client, as its sensor window saves: it
        // fails, which the window shows as "Error 715: Unable to save sensor parameters".
        zk::SetupClient::Options options;
        options.BusAddress = Server(2).BusAddress();
        options.Identity = Server(2).Identity();
        zk::SetupClient client(options);
        QVERIFY(client.Connect());
        QVERIFY(!zk::PutSensorSetup(&client, *sensor));

        // Every zksetup and every server says so.
        for (int i = 0; i < 3; ++i) {
            QVERIFY2(QTest::qWaitFor([&] { return Reachable(Server(i)) == false; }, 30000), qPrintable(Server(i).Name()));
            QVERIFY2(QTest::qWaitFor([&] { return Server(i).ServerLines(QStringLiteral("Setup database unreachable")) > 0; }, 30000),
                     qPrintable(Server(i).Output(QStringLiteral("zkrtu"))));
        }

        // Polls go on: each server brings new values of its stations.
        for (const auto& plan : kPlan)
            for (const QString& st : plan.stations)
                QVERIFY2(QTest::qWaitFor([&] { return sub_.Payloads(ValueTopic(plan.name, st + QStringLiteral(".LEVEL")), before).size() >= 3; }, 30000),
                         qPrintable(plan.name + QStringLiteral(" stopped polling ") + st));

        // The outage lasts its full length: what is tested here is that a long one costs nothing.
        const qint64 left = kOutageSeconds * 1000 - outage.elapsed();
        if (left > 0) QTest::qWait(static_cast<int>(left));
        const std::size_t during = sub_.Count();
        QVERIFY(pg_->Start());

        for (int i = 0; i < 3; ++i) {
            // The back-off has doubled to 32 s by now: it takes up to that long to notice.
            QVERIFY2(QTest::qWaitFor([&] { return Reachable(Server(i)) == true; }, 90000), qPrintable(Server(i).Name()));
            QVERIFY2(QTest::qWaitFor([&] { return Server(i).ServerLines(QStringLiteral("Setup database reachable again")) > 0; }, 30000),
                     qPrintable(Server(i).Output(QStringLiteral("zkrtu"))));
        }
        // One line each way from every zksetup and every server, however many retries it took.
        for (int i = 0; i < 3; ++i) {
            for (const QString& program : {QStringLiteral("zksetup"), QStringLiteral("zkrtu")}) {
                QCOMPARE(Server(i).Lines(program, QStringLiteral("Setup database unreachable")), 1);
                QCOMPARE(Server(i).Lines(program, QStringLiteral("Setup database reachable again")), 1);
            }
        }
        // The refused write was stored nowhere.
        const auto a2 = GetSensor(Server(0), QStringLiteral("A2"));
        QVERIFY(a2);
        QCOMPARE(a2->Decimals, std::uint16_t{0});

        // A later change propagates as before; the reconnection itself reinitialized nobody,
        // since the setup did not change while the database was away.
        const std::size_t after = sub_.Count();
        SaveDecimals(Server(1), QStringLiteral("C1"), 1);
        ExpectReinitializations({1, 1, 2});
        QVERIFY(WaitValue(QStringLiteral("ZK3"), QStringLiteral("C1.LEVEL"), after, OneDecimal));

        // Nothing lost: every value published while the database was away reaches the archive.
        for (const auto& plan : kPlan) {
            for (const QString& st : plan.stations) {
                const QString item = st + QStringLiteral(".LEVEL");
                const QStringList published = sub_.Payloads(ValueTopic(plan.name, item), before, during);
                QVERIFY(!published.isEmpty());
                QStringList missing;
                const bool complete = QTest::qWaitFor([&] {
                    const std::set<QString> archived = Archived(plan.name, item);
                    missing.clear();
                    for (const QString& v : published)
                        if (!archived.count(v)) missing << v;
                    return missing.isEmpty();
                }, 60000);
                QVERIFY2(complete, qPrintable(plan.name + QStringLiteral(" lost ") + item + QStringLiteral(" ") + missing.join(QLatin1Char(' ')) +
                                              QStringLiteral("\n") + Server(static_cast<int>(&plan - kPlan.data())).Output(QStringLiteral("zkdatastore"))));
            }
        }
    }

    void cleanupTestCase() {
        servers_.clear();
        broker_.reset();
        pg_.reset();
    }
};

QTEST_GUILESS_MAIN(ScaleOutEndToEndTest)
#include "scale_out_end_to_end_test.moc"
