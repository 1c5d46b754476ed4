// The setup server and its client together: a real zksetup process on a private bus with a
// temporary SQLite file, SetupClient and the fetch-with-fallback helpers on top.
#include "app/setup_client.h"
#include "core/setup_cache.h"
#include "core/setup_server.h"
#include "core/text_format.h"
#include "platform/executor.h"
#include "platform/qt/bus_name.h"
#include "tests/support/distinct_setup_array.h"
#include "tests/support/postgres_server.h"
#include "tests/support/private_bus_daemon.h"
#include "tests/support/bus_test.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusContext>
#include <QDBusMessage>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QThread>

#include <atomic>
#include <optional>
#include <cstring>
#include <csignal>
#include <thread>

namespace zk {
namespace {

// Both paths come from build-time macros: the zksetup binary in the build tree and the demo site
// file in the source tree.
const QString kZkSetup = QStringLiteral(ZK_BINARY_DIR "/tools/zksetup/zksetup");
const QString kDemo = QStringLiteral(ZK_SOURCE_DIR "/examples/demo-setup.ini");
// The defaults every fetch-with-fallback helper receives; a missing or failed record is filled
// from them.
const SetupDefaults kDefaults{"/tmp/zk-home/", 77, ""};

// Every test that waits on bus signals or pumps events calls this first, so the Qt application
// object exists before any QDBusConnection or QProcess is used.
QCoreApplication& App() { return test::CoreApp("setup_bus_tests"); }

// Polls for a process to come up; not a time-out under test.
bool WaitFor(const std::function<bool()>& condition, int ms = 10000) {
    // Checks the condition before the deadline, so a condition that is already true returns at
    // once; after ms milliseconds it gives up and returns false.
    QElapsedTimer timer;
    timer.start();
    while (!condition()) {
        if (timer.elapsed() > ms) return false;
        // Pumping events is what lets queued bus traffic and QSignalSpy deliveries arrive while
        // the test waits; sleeping alone would never see them.
        QCoreApplication::processEvents(QEventLoop::AllEvents, 10);
        QThread::msleep(5);
    }
    return true;
}

using test::DistinctSetupArray;

// Each test runs with its own temporary folder and its own SQLite file; the zksetup it starts is
// stopped in TearDown.
class SetupBus : public ::testing::Test {
protected:
    void SetUp() override {
        App();
        ASSERT_TRUE(dir_.isValid());
        // zksetup and anything it starts keep their home and registry in the temporary folder.
        qputenv("XDG_DATA_HOME", dir_.filePath("data").toUtf8());
        // A child QProcess inherits this environment, so zksetup and anything it starts use these
        // folders instead of the user's.
        qputenv("XDG_CONFIG_HOME", dir_.filePath("config").toUtf8());
        qunsetenv("ZKRTU_REGISTRY");
        // Only a path: the file is made by zksetup on import or start, and one test checks that a
        // plain check never creates it.
        db_ = dir_.filePath("setup.db");
        ASSERT_TRUE(QDBusConnection::sessionBus().isConnected()) << "needs a session bus (dbus-run-session)";
    }

    // Stops the server this fixture started, then sends SIGTERM to any zksetup started some other
    // way. It then waits up to five seconds for the service name to be released, so the next
    // test's StartServer does not take the old owner for its own server.
    void TearDown() override {
        if (server_) {
            server_->terminate();
            server_->waitForFinished(5000);
        }
        // started_ holds the bus-reported pids of zksetup processes not launched through server_,
        // which TearDown would otherwise leave running.
        for (qint64 pid : started_) ::kill(static_cast<pid_t>(pid), SIGTERM);
        WaitFor([] { return !BusNameHasOwner(QDBusConnection::sessionBus(), kSetupServiceName); }, 5000);
    }

    // With no arguments zksetup serves db_; any arguments given replace that default entirely (the
    // PostgreSQL test passes --pg instead of --db).
    void StartServer(const QStringList& args = {}) {
        server_ = std::make_unique<QProcess>();
        // Forwarding zksetup's standard error to the test's own keeps its messages visible in the
        // test log.
        server_->setProcessChannelMode(QProcess::ForwardedErrorChannel);
        server_->start(kZkSetup, args.isEmpty() ? QStringList{"--db", db_} : args);
        ASSERT_TRUE(server_->waitForStarted(5000));
        // The process having started is not enough: clients can only reach it once it owns the
        // service name on the bus.
        ASSERT_TRUE(WaitFor([] { return BusNameHasOwner(QDBusConnection::sessionBus(), kSetupServiceName); }))
            << "zksetup did not take its name";
    }

    // Runs zksetup to completion; its standard error goes to `err`.
    int RunTool(const QStringList& args, QString* err = nullptr, QString* out = nullptr) {
        QProcess p;
        p.start(kZkSetup, args);
        // On a time-out the process is still running; the QProcess destructor kills it when p goes
        // out of scope.
        if (!p.waitForFinished(20000)) return -1;
        if (err) *err = QString::fromUtf8(p.readAllStandardError());
        if (out) *out = QString::fromUtf8(p.readAllStandardOutput());
        return p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }

    // "export -" writes the whole stored setup to standard output; tests compare two such exports
    // to prove that a refused command changed nothing.
    QString Export() {
        QString out;
        EXPECT_EQ(RunTool({"--db", db_, "export", "-"}, nullptr, &out), 0);
        return out;
    }

    // The QFile is closed when f goes out of scope on return, so the text is flushed before the
    // path is passed to zksetup.
    QString WriteFile(const QString& name, const QByteArray& text) {
        QFile f(dir_.filePath(name));
        EXPECT_TRUE(f.open(QIODevice::WriteOnly));
        f.write(text);
        return f.fileName();
    }

    QTemporaryDir dir_;
    QString db_;
    std::unique_ptr<QProcess> server_;
    std::vector<qint64> started_;
};

TEST_F(SetupBus, DemoImportAnswersEveryFetchAndLookup) {
    // The import runs as a separate zksetup before the server starts, so the server reads a
    // database that is already filled.
    ASSERT_EQ(RunTool({"--db", db_, "import", kDemo}), 0);
    StartServer();
    SetupClient client;
    ASSERT_TRUE(client.Connect());
    // The free helpers below take the ISetupServer interface, so they are exercised the way other
    // code calls them.
    ISetupServer* s = &client;

    TGeneralSetup general;
    ASSERT_TRUE(GetGeneralSetup(s, kDefaults, general));
    EXPECT_EQ(general.Stations, "ST1,ST2,ST4,NT1,NT2");
    EXPECT_EQ(general.ServerName, "ZKRTU");
    TVUVAzevarSetup server;
    ASSERT_TRUE(GetServerSetup(s, kDefaults, server));
    EXPECT_EQ(server.MasterID, "ZKRTU");
    EXPECT_EQ(server.Ports, "COM1,COM2,NET1");
    TDataServerSetup data;
    EXPECT_TRUE(GetDataServerSetup(s, kDefaults, data));
    EXPECT_EQ(data.DataStore, "");
    TComSetup com;
    ASSERT_TRUE(GetComSetup(s, kDefaults, "com1", com)) << "port names compare without case";
    EXPECT_EQ(com.PortType, 1);
    EXPECT_EQ(com.Baud, 9600);
    TStationSetup st2;
    ASSERT_TRUE(GetStationSetup(s, kDefaults, "ST2", st2));
    EXPECT_EQ(st2.RtuName, "ST2");
    EXPECT_EQ(st2.Ports, "COM1");
    TSensorSetup temp;
    ASSERT_TRUE(GetSensorSetup(s, kDefaults, "ST2", "TEMP", temp));
    EXPECT_EQ(temp.Equation, "X*0.1");
    TPollGroupSetup group;
    ASSERT_TRUE(GetPollGroupSetup(s, kDefaults, 1, group));
    EXPECT_EQ(group.Name, "DEMO");
    EXPECT_EQ(group.Interval, 60);

    EXPECT_TRUE(IsSetupLoaded(s));
    EXPECT_EQ(GetStationSensors(s, "ST1"), (std::vector<std::string>{"STAGE", "RAIN", "BATT"}));
    EXPECT_EQ(GetStationSensors(s, "ST2"), (std::vector<std::string>{"STAGE", "TEMP", "BATT"}));
    EXPECT_TRUE(GetStationSensors(s, "ST9").empty());
    EXPECT_EQ(GetStationLogFile(s, "ST1"), "[default]");
    EXPECT_EQ(GetStationSiteType(s, "ST1"), "M520");
    EXPECT_EQ(GetSensorTagName(s, "ST1", "RAIN"), "RAIN");
    EXPECT_EQ(GetPortTypeIndex(s, "COM1"), 1);
    EXPECT_EQ(GetPortProtocolIndex(s, "COM1"), 1);
    // GetUnits falls back to the name it is given when the server's answer is "ERROR", which is
    // why "mm" comes back as "mm".
    EXPECT_EQ(GetUnits(s, "mm"), "mm") << "\"ERROR\" gives the default";
    // An unknown key is not a failure: the server answers with the literal text "ERROR", not an
    // empty optional.
    EXPECT_EQ(client.GetValue("NO SUCH KEY"), std::optional<std::string>("ERROR"));

    // Missing records are the empty answer: defaults and false.
    TStationSetup missing;
    EXPECT_FALSE(GetStationSetup(s, kDefaults, "ST9", missing));
    // Even when the fetch returns false, the record is filled from the defaults and carries the
    // name asked for.
    EXPECT_EQ(missing.Name, "ST9");

    // Named values and flags are stored; a rename moves the sensor.
    ASSERT_TRUE(PutSetupValue(s, "LOGINFO", "ST1", "", "Battery", "yes"));
    LogInfo info = GetLogInfo(s, "ST1", "Battery");
    EXPECT_EQ(info.Value, "yes");
    EXPECT_TRUE(info.Flag);
    ASSERT_TRUE(PutSetupTime(s, "Station", "ST1", "", "LastGood", 1000000));
    // The stored time is read back as text in the "%j" format, so the expected value is built with
    // the same formatter rather than written out.
    EXPECT_EQ(client.GetValue("Station:ST1,LastGood"), FormatList("%j", {std::int32_t{1000000}}));
    ASSERT_TRUE(PutSetupDuration(s, "Station", "ST1", "", "Window", 3661));
    EXPECT_EQ(client.GetValue("Station:ST1,Window"), FormatList("%t", {std::int32_t{3661}}));
    // The renamed sensor keeps its place in the station's sensor list and its record moves under
    // the new name.
    ASSERT_TRUE(client.RenameSensor("ST1", "RAIN", "RAIN24"));
    EXPECT_EQ(GetStationSensors(s, "ST1"), (std::vector<std::string>{"STAGE", "RAIN24", "BATT"}));
    TSensorSetup renamed;
    ASSERT_TRUE(GetSensorSetup(s, kDefaults, "ST1", "RAIN24", renamed));
    EXPECT_EQ(renamed.Name, "RAIN24");
    EXPECT_FALSE(client.RenameSensor("ST1", "STAGE", "BATT")) << "a rename never overwrites another sensor";
}

// Passes the record calls on to the setup server and counts them.
class CountedRecords final : public TUnreachableSetupServer {
public:
    // Keeps a reference: the server passed in must outlive this wrapper.
    explicit CountedRecords(ISetupServer& server) : server_(server) {}
    // The comma operator bumps the counter and then returns whatever the wrapped server answers,
    // unchanged.
    std::optional<SetupArray> GetStation(const std::string& s) override { return ++single, server_.GetStation(s); }
    std::optional<SetupArray> GetSensor(const std::string& st, const std::string& s) override {
        return ++single, server_.GetSensor(st, s);
    }
    std::optional<SetupArray> GetCom(const std::string& p) override { return ++single, server_.GetCom(p); }
    std::optional<std::vector<SetupRecordEntry>> ListRecords(SetupRecordKind kind, const std::string& a,
                                                             const std::string& b) override {
        ++pages;
        return server_.ListRecords(kind, a, b);
    }
    // GetValue and GetFlag share one counter, so each key that reaches the server through both
    // adds two.
    std::optional<std::string> GetValue(const std::string& k) override { return ++values, server_.GetValue(k); }
    std::optional<bool> GetFlag(const std::string& k) override { return ++values, server_.GetFlag(k); }
    // Writes go through uncounted, so a cache write does not show up as a read.
    bool PutValue(const std::string& k, const std::string& v) override { return server_.PutValue(k, v); }
    std::optional<std::vector<std::pair<std::string, std::string>>> ListValues(const std::string& after) override {
        ++valuePages;
        return server_.ListValues(after);
    }
    // Atomic because the cache's preload may make its calls on another thread while the test
    // thread reads the counts.
    std::atomic<int> single{0};
    std::atomic<int> pages{0};
    std::atomic<int> values{0};
    std::atomic<int> valuePages{0};

private:
    // Every call is forwarded here, so the answers the cache sees are exactly the setup server's
    // own.
    ISetupServer& server_;
};

// After a setup load the records a round of polls needs come in pages: a few calls for a
// site, not one per station and sensor; every record reads as the setup server holds it.
TEST_F(SetupBus, APreloadReadsEveryRecordInPagesNotOneCallPerRecord) {
    // 1,500 stations force several pages: 1,500 station records and 3,000 sensor records, against
    // pages of at most 1,000.
    constexpr int kStations = 1500;
    QByteArray ini = "[General]\nServerName = ZKRTU\n\n[Server]\nMasterID = ZKRTU\nPorts = NET1\n\n"
                     "[Port NET1]\nPortType = 4\nProtocol = TCP\nLocalPort = 5600\n\n";
    for (int i = 0; i < kStations; ++i) {
        const QByteArray name = "S" + QByteArray::number(i);
        ini += "[Station " + name + "]\nRtuName = " + name + "\nPorts = NET1\n\n";
        // The equation carries the station's index, so each sensor record is different and a
        // record that came from the wrong page would fail the check on Equation below.
        ini += "[Sensor " + name + ".STAGE]\nEquation = X*" + QByteArray::number(i) + "\n\n";
        // The second sensor is named in mixed case ("Batt"); the cache is asked for it in that
        // same spelling.
        ini += "[Sensor " + name + ".Batt]\nDecimals = 1\n\n";
    }
    // The keyed values a poll reads: a unit's station, a tag's information, a log flag.
    ini += "[Values]\n";
    for (int i = 0; i < kStations; ++i) {
        const QByteArray name = "S" + QByteArray::number(i);
        ini += "UNITS," + QByteArray::number(i) + " = " + name + "\n";
        ini += "TAGINFO:" + name + ",STAGE = " + name + ",STAGE,\n";
    }
    // Together with the two values per station and the stored Sensors value below, this makes
    // 3,003 named values.
    ini += "LOGINFO:S1,Battery = yes\nLOGINFO:S2,Battery = off\n";
    ini += "Station:S3,Sensors = STAGE\n";  // a stored value over a derived one
    ASSERT_EQ(RunTool({"--db", db_, "import", WriteFile("big.ini", ini)}), 0);
    StartServer();
    SetupClient client;
    ASSERT_TRUE(client.Connect());
    // The cache talks only to the counting wrapper, so every call it sends to the server is
    // counted.
    CountedRecords counted(client);
    TSetupCache cache(counted);

    // Preload returns before the pages are in; WaitPreloaded below is what blocks until they are.
    cache.Preload();
    // Asked while the pages are still coming, a record and a value wait for them rather
    // than being asked by themselves.
    EXPECT_EQ(cache.GetValue("UNITS,1499"), std::optional<std::string>("S1499"));
    EXPECT_EQ(cache.GetSensor("S1499", "Batt"), client.GetSensor("S1499", "Batt"));
    // 1 port + 1,500 stations + 3,000 sensors = 4,501 records kept.
    EXPECT_EQ(cache.WaitPreloaded(), std::size_t{1 + kStations * 3});
    // Pages of at most a thousand, and an empty one at the end of each kind: the port in
    // 1 + 1, the stations in 2 + 1, the sensors in 3 + 1.
    static_assert(kSetupRecordsPerPage == 1000);
    EXPECT_EQ(counted.pages.load(), 2 + 3 + 4);
    // Zero single calls shows the two lookups made during the preload were answered from the
    // pages, not asked by themselves.
    EXPECT_EQ(counted.single.load(), 0);
    // The 3,003 named values in 4 pages and the empty one.
    EXPECT_EQ(counted.valuePages.load(), 4 + 1);
    EXPECT_EQ(counted.values.load(), 0);

    // A step of 97 samples 16 stations (0, 97, … 1455) spread over all the station and sensor
    // pages.
    for (int i = 0; i < kStations; i += 97) {
        const std::string name = "S" + std::to_string(i);
        EXPECT_EQ(cache.GetStation(name), client.GetStation(name)) << name;
        EXPECT_EQ(cache.GetSensor(name, "STAGE"), client.GetSensor(name, "STAGE")) << name;
        EXPECT_EQ(cache.GetSensor(name, "Batt"), client.GetSensor(name, "Batt")) << name;
        TSensorSetup stage;
        ASSERT_TRUE(GetSensorSetup(&cache, kDefaults, name, "STAGE", stage));
        // Fetching through the helper on the cache proves the cached array converts into the same
        // record the server holds.
        EXPECT_EQ(stage.Equation, "X*" + std::to_string(i));
    }
    EXPECT_EQ(cache.GetCom("NET1"), client.GetCom("NET1"));
    EXPECT_EQ(counted.single.load(), 0) << "a preloaded record was asked for again";

    // Keys answered from stored values alone come from the listing, "ERROR" where there is
    // none; a record's field and what the setup server derives are still asked, and every
    // answer is the setup server's own.
    struct KeyCase {
        std::string key;
        bool asked;
    };
    // Per the table, keys held only as stored values (in any letter case, or absent, giving
    // "ERROR") are answered from the listing, while record fields, derived keys such as a
    // station's Sensors and "SetupLoad" still reach the server.
    const KeyCase keys[] = {
        {"UNITS,7", false},           {"units,1499", false},        {"UNITS,1500", false},
        {"TAGINFO:S9,STAGE", false},  {"TAGINFO:S9,BATT", false},   {"LOGINFO:S1,battery", false},
        {"Station:S3,Sensors", true}, {"Station:S4,Sensors", true}, {"NET1,Type", true},
        {"SetupLoad", true},          {"Station:S5,RtuName", true}, {"SENSOR:S5:STAGE,TAGNAME", true},
        {"NET1,LocalPort", true},     {"Station:S5,Window", false}, {"Station:NOSUCH,LastPoll", true},
    };
    for (const KeyCase& c : keys) {
        const int before = counted.values.load();
        EXPECT_EQ(cache.GetValue(c.key), client.GetValue(c.key)) << c.key;
        EXPECT_EQ(cache.GetFlag(c.key), client.GetFlag(c.key)) << c.key;
        // An asked key costs exactly two calls, one through GetValue and one through GetFlag; an
        // answered one costs none.
        EXPECT_EQ(counted.values.load() - before, c.asked ? 2 : 0) << c.key;
    }
    EXPECT_EQ(cache.GetFlag("LOGINFO:S1,Battery"), std::optional<bool>(true));
    EXPECT_EQ(cache.GetFlag("LOGINFO:S2,Battery"), std::optional<bool>(false));
    // A value this server writes is asked again until the next listing.
    ASSERT_TRUE(cache.PutValue("Units,7", "ELSEWHERE"));
    const int beforeWrite = counted.values.load();
    EXPECT_EQ(cache.GetValue("UNITS,7"), std::optional<std::string>("ELSEWHERE"));
    EXPECT_EQ(counted.values.load() - beforeWrite, 1);
    EXPECT_EQ(cache.GetValue("UNITS,8"), std::optional<std::string>("S8"));
    EXPECT_EQ(counted.values.load() - beforeWrite, 1);

    // A record that the listing did not bring (a spelling of its own) is asked by itself;
    // a kind that is not kept is refused.
    EXPECT_EQ(cache.GetSensor("s7", "stage"), client.GetSensor("s7", "stage"));
    EXPECT_EQ(counted.single.load(), 1);
    // Poll groups cannot be listed: the server answers with nothing at all, not an empty page.
    EXPECT_EQ(client.ListRecords(SetupRecordKind::PollGroup, "", ""), std::nullopt);
    // The page starts after "S149" itself, so its first entry is "S1490"; the key is given in
    // lower case here.
    EXPECT_EQ(client.ListRecords(SetupRecordKind::Station, "s149", "")->front().Key1, "S1490")
        << "a page starts after the keys given, in key order";

    // A Forget drops what the preload kept; a failing server ends a preload at once.
    cache.Forget();
    // After Forget nothing is kept, so any later read would go to the server again.
    EXPECT_EQ(cache.Size(), 0u);
    server_->terminate();
    server_->waitForFinished(5000);
    cache.Preload();
    // With the server stopped the first page fails and the preload ends with nothing kept, instead
    // of waiting.
    EXPECT_EQ(cache.WaitPreloaded(), 0u);
}

TEST_F(SetupBus, TextKeysThatNameARecordFieldReadAndWriteThatField) {
    ASSERT_EQ(RunTool({"--db", db_, "import", kDemo}), 0);
    StartServer();
    SetupClient client;
    ASSERT_TRUE(client.Connect());
    ISetupServer* s = &client;
    // Each call fetches the record anew from the server, so the checks below see what is stored,
    // not a local copy.
    auto station = [&](const std::string& name) {
        TStationSetup st;
        EXPECT_TRUE(GetStationSetup(s, kDefaults, name, st));
        return st;
    };

    // What a date poll writes is what the next one reads from the station record.
    const std::int32_t polled = 1000000;
    // LastPoll is a station record field, so the time lands in the record itself and not in a
    // separate named value.
    ASSERT_TRUE(PutSetupTime(s, "Station", "ST1", "", "LastPoll", polled));
    EXPECT_EQ(station("ST1").LastPoll, polled);
    const std::string stamp = FormatList("%j", {polled});
    EXPECT_EQ(client.GetValue("Station:ST1,LastPoll"), stamp);
    // Kind, station name and field name all match without regard to letter case.
    EXPECT_EQ(client.GetValue("STATION:st1,lastpoll"), stamp);

    struct Case {
        std::string key, value, readBack;
        std::function<bool()> stored;
    };
    // Each case writes text to a field and checks it both in the record and read back as text; the
    // read-back shows the field's form, so "m500" returns "M500", "2" returns "M421" and "no"
    // returns "0".
    const Case cases[] = {
        {"station:st2,LASTPOLL", "12345", FormatList("%j", {std::int32_t{12345}}),
         [&] { return station("ST2").LastPoll == 12345; }},
        {"Station:ST2,RDIBaseTime", "42", "42", [&] { return station("ST2").RdiBaseTime == 42; }},
        {"STATION:ST1,SITETYPE", "m500", "M500", [&] { return station("ST1").SiteType == 6; }},
        {"Station:ST1,SiteType", "2", "M421", [&] { return station("ST1").SiteType == 2; }},
        {"Station:ST1,Logfile", "st1.log", "st1.log", [&] { return station("ST1").LogFile == "st1.log"; }},
        {"Station:ST1,PollEnabled", "no", "0", [&] { return !station("ST1").PollEnabled; }},
        {"Station:ST1,TimeZone", "-3.5", "-3.5", [&] { return station("ST1").TimeZone == -3.5f; }},
        {"sensor:st1:stage,TagName", "LEVEL", "LEVEL",
         [&] {
             TSensorSetup sensor;
             return GetSensorSetup(s, kDefaults, "ST1", "STAGE", sensor) && sensor.TagName == "LEVEL";
         }},
        {"com1,BAUD", "19200", "19200",
         [&] {
             TComSetup com;
             return GetComSetup(s, kDefaults, "COM1", com) && com.Baud == 19200;
         }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.key);
        ASSERT_TRUE(client.PutValue(c.key, c.value));
        // Reading the record shows the text reached the field and did not just become a named
        // value of the same key.
        EXPECT_TRUE(c.stored());
        EXPECT_EQ(client.GetValue(c.key), c.readBack);
    }
    EXPECT_EQ(GetStationLogFile(s, "ST1"), "st1.log");
    EXPECT_EQ(GetSensorTagName(s, "ST1", "STAGE"), "LEVEL");
    EXPECT_FALSE(client.GetFlag("Station:ST1,PollEnabled").value_or(true));

    // A text that does not fit, or a write to the record's own name, is refused and changes nothing.
    const SetupArray before = *client.GetStation("ST1");
    for (const auto& [key, value] : {std::pair{"Station:ST1,LastPoll", "yesterday"}, {"Station:ST1,SiteType", "M999"},
                                     {"Station:ST1,PollEnabled", "perhaps"}, {"Station:ST1,Name", "ST7"}}) {
        SCOPED_TRACE(key);
        EXPECT_FALSE(client.PutValue(key, value));
    }
    EXPECT_EQ(client.GetStation("ST1"), std::optional<SetupArray>(before));
    EXPECT_EQ(client.GetValue("Station:ST1,LastPoll"), stamp);

    // Keys that name no field, or no stored record, stay named values.
    for (const char* key : {"Station:ST1,Window", "Station:ST9,LastPoll", "UNITS,Baud", "LOGINFO:ST1,LastPoll"}) {
        SCOPED_TRACE(key);
        ASSERT_TRUE(client.PutValue(key, "kept"));
        EXPECT_EQ(client.GetValue(key), std::optional<std::string>("kept"));
    }
    // Storing those named values left the station record untouched.
    EXPECT_EQ(client.GetStation("ST1"), std::optional<SetupArray>(before));
}

TEST_F(SetupBus, EveryRecordKindRoundTripsWithItsCarriedFields) {
    StartServer();
    SetupClient client;
    ASSERT_TRUE(client.Connect());
    auto bus = QDBusConnection::sessionBus();
    // Sends the method call straight over the bus and reports true only for a normal reply; an
    // error reply counts as a refusal.
    auto raw = [&](const char* method, QVariantList args) {
        auto m = QDBusMessage::createMethodCall(kSetupServiceName, kSetupObjectPath, kSetupInterface, method);
        m.setArguments(args);
        return bus.call(m).type() == QDBusMessage::ReplyMessage;
    };
    struct Case {
        SetupRecordKind kind;
        std::function<bool(const SetupArray&)> put;
        std::function<std::optional<SetupArray>()> get;
    };
    const Case cases[] = {
        {SetupRecordKind::General, [&](auto& a) { return client.PutGeneral(a); }, [&] { return client.GetGeneral(); }},
        {SetupRecordKind::Server, [&](auto& a) { return client.PutServer(a); }, [&] { return client.GetServer(); }},
        {SetupRecordKind::Station, [&](auto& a) { return client.PutStation("ST1", a); },
         [&] { return client.GetStation("ST1"); }},
        {SetupRecordKind::Sensor, [&](auto& a) { return client.PutSensor("ST1", "STAGE", a); },
         [&] { return client.GetSensor("ST1", "STAGE"); }},
        {SetupRecordKind::Com, [&](auto& a) { return raw("PutCom", {"COM7", QVariant::fromValue(ToDBusArray(a))}); },
         [&] { return client.GetCom("COM7"); }},
        {SetupRecordKind::PollGroup,
         [&](auto& a) { return raw("PutPollGroup", {"3", QVariant::fromValue(ToDBusArray(a))}); },
         [&] { return client.GetPollGroup("3"); }},
        {SetupRecordKind::DataServer,
         [&](auto& a) { return raw("PutDataServer", {QVariant::fromValue(ToDBusArray(a))}); },
         [&] { return client.GetDataServer(); }},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(SetupRecordKindName(c.kind)));
        // Before anything is stored the answer is an empty array, not an empty optional: the call
        // itself succeeded.
        EXPECT_EQ(c.get(), std::optional<SetupArray>(SetupArray{})) << "nothing stored yet: the empty answer";
        // Each field is set away from its default, so a field dropped or mixed up in the round
        // trip would show.
        const SetupArray record = DistinctSetupArray(c.kind);
        ASSERT_TRUE(c.put(record));
        EXPECT_EQ(c.get(), std::optional<SetupArray>(record));
        // A record of the wrong layout is refused and the stored one stays.
        SetupArray shorter(record.begin(), record.end() - 1);
        EXPECT_FALSE(c.put(shorter));
        SetupArray retyped = record;
        // Element 1 keeps the length but changes type: a text field becomes a bool, anything else
        // becomes text.
        retyped[1] = TypeOf(record[1]) == SetupFieldType::Text ? SetupVariant{true} : SetupVariant{std::string("x")};
        EXPECT_FALSE(c.put(retyped));
        EXPECT_EQ(c.get(), std::optional<SetupArray>(record));
    }
    // And through an export and a fresh import into another database.
    const QString file = dir_.filePath("all.ini");
    ASSERT_EQ(RunTool({"--db", db_, "export", file}), 0);
    const QString other = dir_.filePath("other.db");
    QString err;
    // Every field away from its default is no working site: the check would refuse it.
    ASSERT_EQ(RunTool({"--db", other, "--force", "import", file}, &err), 0) << err.toStdString();
    QString a, b;
    RunTool({"--db", db_, "export", "-"}, nullptr, &a);
    RunTool({"--db", other, "export", "-"}, nullptr, &b);
    // Equal exports show every record kind survives export and import unchanged.
    EXPECT_EQ(a, b);
}

// Answers the way a broken or hung setup server would. Lives on its own thread so that the
// client's blocking call on the main thread can be answered.
class BadSetupServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.Setup1")
public Q_SLOTS:
    // Forty text elements: an array of the wrong length for a port record.
    QVariantList GetCom(const QString&) { return ToDBusArray(SetupArray(40, std::string("x"))); }
    QVariantList GetStation(const QString&) {
        auto a = ToDBusArray(ToArray(TStationSetup{}));
        a[16] = QVariant::fromValue<int>(3);  // SiteType as int32 instead of byte
        return a;
    }
    // A string where the client expects an array.
    QString GetGeneral() { return QStringLiteral("not an array"); }
    QVariantList GetServer() {
        // The reply is delayed and never sent, so the client's call can only end by its time-out.
        setDelayedReply(true);  // never answered
        return {};
    }
};

TEST_F(SetupBus, FailuresOfEveryKindGiveDefaultsAndFalse) {
    SetupClientOptions options;
    options.TimeoutMs = 300;
    SetupClient client(options);
    // No server owns the name yet, so Connect fails; the fetches below must still give defaults.
    EXPECT_FALSE(client.Connect());

    // Setup server stopped: COM4 comes back as the defaults.
    TComSetup com;
    EXPECT_FALSE(GetComSetup(&client, kDefaults, "COM4", com));
    EXPECT_EQ(com.Name, "COM4");
    EXPECT_EQ(com.Baud, 9600);
    EXPECT_EQ(com.Retries, 2);
    EXPECT_TRUE(com.Handshake);
    EXPECT_EQ(com.ModemLine, "DEFAULT");
    EXPECT_EQ(GetSetupValue(&client, "UNITS", "", "", "mm", "fallback"), "fallback");
    EXPECT_FALSE(PutStationSetup(&client, DefaultStationSetup(kDefaults, "ST1")));

    QThread thread;
    BadSetupServer bad;
    bad.moveToThread(&thread);
    thread.start();
    auto bus = QDBusConnection::sessionBus();
    // The fake is registered under the real service's path and name, so the same client reaches it
    // with no change.
    ASSERT_TRUE(bus.registerObject(kSetupObjectPath, &bad, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(kSetupServiceName));

    // Baud is set away from its default first, so the 9600 below shows the failed fetch filled the
    // record with defaults again.
    com.Baud = 1;
    EXPECT_FALSE(GetComSetup(&client, kDefaults, "COM4", com)) << "wrong length";
    EXPECT_EQ(com.Baud, 9600);
    TStationSetup st;
    EXPECT_FALSE(GetStationSetup(&client, kDefaults, "ST1", st)) << "wrong element type";
    EXPECT_EQ(st.SiteType, 3);
    TGeneralSetup general;
    EXPECT_FALSE(GetGeneralSetup(&client, kDefaults, general)) << "not an array";
    TVUVAzevarSetup server;
    EXPECT_FALSE(GetServerSetup(&client, kDefaults, server)) << "no answer within the time-out";
    EXPECT_EQ(server.MasterID, "TARNOVA");

    // The name and object are released before the thread stops, so no call can be dispatched to an
    // object whose thread is gone.
    bus.unregisterService(kSetupServiceName);
    bus.unregisterObject(kSetupObjectPath);
    thread.quit();
    thread.wait();
}

// A setup server that owns its name but stops answering, and answers again when told.
class SilentSetupServer : public QObject, protected QDBusContext {
    Q_OBJECT
    Q_CLASSINFO("D-Bus Interface", "org.zkrtu.Setup1")
public:
    // Counts every call that arrives, answered or not, showing how many actually reached the bus.
    std::atomic<int> calls{0};
    std::atomic<bool> answer{false};
public Q_SLOTS:
    QString GetValue(const QString&) {
        ++calls;
        // While the reply is delayed, the returned "v" is discarded; the caller gets no answer at
        // all.
        if (!answer) setDelayedReply(true);  // never answered
        return QStringLiteral("v");
    }
};

TEST_F(SetupBus, AHungSetupServerCostsOneTimeOutNotOneAPerCall) {
    FakeClock clock;
    SetupClientOptions options;
    options.TimeoutMs = 300;
    // Calls after the gate closes use the shorter trial time-out, and only once per RetryMs on the
    // fake clock.
    options.TrialTimeoutMs = 200;
    options.RetryMs = 30000;
    options.Clock = &clock;
    SetupClient client(options);

    QThread thread;
    SilentSetupServer silent;
    silent.moveToThread(&thread);
    thread.start();
    auto bus = QDBusConnection::sessionBus();
    ASSERT_TRUE(bus.registerObject(kSetupObjectPath, &silent, QDBusConnection::ExportAllSlots));
    ASSERT_TRUE(bus.registerService(kSetupServiceName));
    ASSERT_TRUE(client.Connect());
    QCoreApplication::processEvents();  // the session bus delivers once the event loop has run

    // The first call waits the full 300 ms time-out, fails, and marks the server as not answering.
    EXPECT_EQ(client.GetValue("A"), std::nullopt);
    EXPECT_EQ(silent.calls.load(), 1);
    EXPECT_TRUE(client.NotAnswering());
    // Silence closes the gate on every thread: nothing more reaches the server.
    for (int i = 0; i < 5; ++i) EXPECT_EQ(client.GetValue("A"), std::nullopt);
    std::thread worker([&] { EXPECT_EQ(client.GetValue("A"), std::nullopt); });
    worker.join();
    // After the first silence neither later calls nor a call from another std::thread reach the
    // server: the count stays 1.
    EXPECT_EQ(silent.calls.load(), 1);

    // One trial per retry period; still silent, the gate stays closed.
    clock.Advance(std::chrono::milliseconds(30000));
    EXPECT_EQ(client.GetValue("A"), std::nullopt);
    EXPECT_EQ(client.GetValue("A"), std::nullopt);
    EXPECT_EQ(silent.calls.load(), 2);

    // It answers again: the next trial opens the gate for everyone.
    silent.answer = true;
    clock.Advance(std::chrono::milliseconds(30000));
    EXPECT_EQ(client.GetValue("A"), std::optional<std::string>("v"));
    EXPECT_FALSE(client.NotAnswering());
    EXPECT_EQ(client.GetValue("B"), std::optional<std::string>("v"));
    // 2 earlier calls + the successful trial for "A" + the ordinary call for "B" = 4.
    EXPECT_EQ(silent.calls.load(), 4);

    bus.unregisterService(kSetupServiceName);
    bus.unregisterObject(kSetupObjectPath);
    thread.quit();
    thread.wait();
}

TEST_F(SetupBus, OtherThreadsUseTheirOwnConnection) {
    ASSERT_EQ(RunTool({"--db", db_, "import", kDemo}), 0);
    StartServer();
    SetupClient client;
    ASSERT_TRUE(client.Connect());
    std::atomic<int> good{0};
    std::vector<std::thread> workers;
    // Two worker threads and the main thread use one client at once; 2 × 5 successful station
    // fetches make the 10 checked below.
    for (int w = 0; w < 2; ++w)
        workers.emplace_back([&] {
            for (int i = 0; i < 5; ++i) {
                TStationSetup st;
                if (GetStationSetup(&client, kDefaults, "ST1", st) && st.RtuName == "ST1") ++good;
            }
        });
    TComSetup com;
    for (int i = 0; i < 5; ++i) EXPECT_TRUE(GetComSetup(&client, kDefaults, "COM1", com));
    for (auto& t : workers) t.join();
    EXPECT_EQ(good.load(), 10);
}

TEST_F(SetupBus, EventsReachEveryClientWithTheSenderIdentity) {
    StartServer();
    SetupClientOptions a, b;
    a.Identity = QStringLiteral("{AAAAAAAA-0000-0000-0000-000000000001}");
    b.Identity = QStringLiteral("{BBBBBBBB-0000-0000-0000-000000000002}");
    SetupClient first(a), second(b);
    ASSERT_TRUE(first.Connect());
    ASSERT_TRUE(second.Connect());

    QSignalSpy changedFirst(&first, &SetupClient::SetupChangedEvent);
    QSignalSpy changedSecond(&second, &SetupClient::SetupChangedEvent);
    // The sender passes its own identity; the second signal argument is true only in the client
    // whose identity matches it.
    ASSERT_TRUE(first.SetupChanged(a.Identity.toStdString()));
    ASSERT_TRUE(WaitFor([&] { return changedFirst.count() == 1 && changedSecond.count() == 1; }));
    EXPECT_EQ(changedSecond.at(0).at(0).toString(), a.Identity);
    EXPECT_FALSE(changedSecond.at(0).at(1).toBool()) << "another client's change";
    EXPECT_TRUE(changedFirst.at(0).at(1).toBool()) << "the sender recognises its own event";

    QSignalSpy userFirst(&first, &SetupClient::UserChangedEvent);
    // The arguments are the sender's identity, the user name and the access text, which reach the
    // other client's signal unchanged.
    ASSERT_TRUE(second.UserLogin(b.Identity.toStdString(), "ANNA", "ciphered"));
    ASSERT_TRUE(WaitFor([&] { return userFirst.count() == 1; }));
    EXPECT_EQ(userFirst.at(0).at(1).toString(), "ANNA");
    EXPECT_EQ(userFirst.at(0).at(2).toString(), "ciphered");
    EXPECT_FALSE(userFirst.at(0).at(3).toBool());
    // GetUser returns the last login the server holds, whichever client sent it.
    auto user = first.GetUser();
    ASSERT_TRUE(user);
    EXPECT_EQ(user->User, "ANNA");
    EXPECT_EQ(user->Access, "ciphered");

    QSignalSpy shutdownSecond(&second, &SetupClient::ShutdownEvent);
    ASSERT_TRUE(first.AnnounceShutdown(a.Identity.toStdString()));
    ASSERT_TRUE(WaitFor([&] { return shutdownSecond.count() == 1; }));
}

TEST_F(SetupBus, BrokenImportIsRefusedWithItsLineAndChangesNothing) {
    ASSERT_EQ(RunTool({"--db", db_, "import", kDemo}), 0);
    const QString before = Export();
    const QString broken = WriteFile("broken.ini", "[Station ST1]\nRtuName = NEW\n\n[Port COM1]\nBaud = fast\n");
    QString err;
    EXPECT_EQ(RunTool({"--db", db_, "import", broken}, &err), 1);
    EXPECT_TRUE(err.contains(broken + ":5: Baud: 'fast' is not a int32")) << err.toStdString();
    EXPECT_TRUE(err.contains("unchanged")) << err.toStdString();
    EXPECT_EQ(Export(), before);
    // A file that does not exist is refused with the same exit code and also stores nothing.
    EXPECT_EQ(RunTool({"--db", db_, "import", dir_.filePath("missing.ini")}, &err), 1);
    EXPECT_EQ(Export(), before);
}

QByteArray FileBytes(const QString& path) {
    QFile f(path);
    // An unreadable file reads as "(missing)", so comparisons against it still give a clear value.
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray("(missing)");
}

// The faults a new user makes, each in a copy of the demo site: check names the line and
// exits 2; import refuses it and the database file stays byte for byte as it was.
TEST_F(SetupBus, CheckAndImportRefuseEachFaultWithItsLine) {
    ASSERT_EQ(RunTool({"--db", db_, "import", kDemo}), 0);
    const QByteArray demo = FileBytes(kDemo);
    // The database bytes right after the good import are the reference each refused import must
    // leave untouched.
    const QByteArray stored = FileBytes(db_);
    struct Case {
        const char* from;
        const char* to;
        const char* message;
    };
    const Case cases[] = {
        {"Equation = X*0.2", "Equation = X*(0.2",
         "error: [Sensor ST1.RAIN] equation \"X*(0.2\" does not compile: ')' missing for the bracket at position 3"},
        {"Ports = COM1\n; CURRENT", "Ports = COM9\n; CURRENT",
         "error: [Station ST1] is routed to port COM9, which is not defined"},
        {"Stations = ST1,ST2,ST4\n", "Stations = ST1,ST2,ST4,ST5\n",
         "error: [PollGroup 1] names station ST5, which is not defined"},
        {"PortType = 1\n", "PortType = 17\n", "error: [Port COM1] PortType 17 is not a port type"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.message);
        QByteArray text = demo;
        // indexOf takes the first match, so the extra text in a pattern (such as "; CURRENT" after
        // a port) picks out the intended occurrence.
        const qsizetype at = text.indexOf(c.from);
        ASSERT_GE(at, 0);
        text.replace(at, qsizetype(std::strlen(c.from)), c.to);
        const int line = int(text.left(at).count('\n')) + 1;  // the fault's field opens the replaced text
        const QString file = WriteFile("site.ini", text);
        const QString expected = file + ":" + QString::number(line) + ": " + c.message;
        QString out, err;
        // check reports a fault on standard output with exit 2; import reports the same text on
        // standard error with exit 1.
        EXPECT_EQ(RunTool({"--db", db_, "check", file}, &err, &out), 2);
        EXPECT_TRUE(out.contains(expected)) << out.toStdString() << "\nwanted: " << expected.toStdString();
        EXPECT_EQ(RunTool({"--db", db_, "import", file}, &err, &out), 1);
        EXPECT_TRUE(err.contains(expected)) << err.toStdString();
        EXPECT_TRUE(err.contains("import refused")) << err.toStdString();
        EXPECT_EQ(FileBytes(db_), stored) << "the stored setup is untouched";
    }
    // --force stores it all the same, with the errors printed.
    QByteArray text = demo;
    // QByteArray::replace with two texts changes every occurrence, not just the first.
    text.replace("PortType = 1\n", "PortType = 17\n");
    QString err;
    EXPECT_EQ(RunTool({"--db", db_, "--force", "import", WriteFile("forced.ini", text)}, &err), 0) << err.toStdString();
    EXPECT_TRUE(err.contains("PortType 17")) << err.toStdString();
    // check with no file checks the stored setup, which now holds the forced PortType and so
    // fails.
    EXPECT_EQ(RunTool({"--db", db_, "check"}), 2) << "the stored setup checked";
}

TEST_F(SetupBus, TheDemoChecksCleanAndDiffsToNothingAgainstItself) {
    QString out, err;
    EXPECT_EQ(RunTool({"--db", db_, "check", kDemo}, &err, &out), 0) << out.toStdString() << err.toStdString();
    EXPECT_EQ(out, "");
    // Checking a file alone opens no database, so db_ is still not created.
    EXPECT_FALSE(QFile::exists(db_)) << "checking a file needs no database";
    ASSERT_EQ(RunTool({"--db", db_, "import", kDemo}), 0);
    EXPECT_EQ(RunTool({"--db", db_, "check"}, &err, &out), 0) << out.toStdString();
    EXPECT_EQ(RunTool({"--db", db_, "diff", kDemo}, &err, &out), 0) << err.toStdString();
    EXPECT_EQ(out, "");

    const QByteArray stored = FileBytes(db_);
    QByteArray text = FileBytes(kDemo);
    // The replaced text includes the following "[Port NET1]" header, so only the Baud of the port
    // just before NET1 changes.
    text.replace("Baud = 9600\nComProtocol = RLP\n\n[Port NET1]", "Baud = 19200\nComProtocol = RLP\n\n[Port NET1]");
    const QString file = WriteFile("faster.ini", text);
    EXPECT_EQ(RunTool({"--db", db_, "diff", file}, &err, &out), 0) << err.toStdString();
    EXPECT_EQ(out, "~ [Port COM1] Baud: 9600 -> 19200\n");
    // A dry run prints the same difference a diff would and leaves the database bytes unchanged.
    EXPECT_EQ(RunTool({"--db", db_, "--dry-run", "import", file}, &err, &out), 0) << err.toStdString();
    EXPECT_EQ(out, "~ [Port COM1] Baud: 9600 -> 19200\n");
    EXPECT_EQ(FileBytes(db_), stored) << "a dry run stores nothing";
    // The broken example as the documentation shows it: warnings apart from errors.
    EXPECT_EQ(RunTool({"--db", db_, "check", QStringLiteral(ZK_SOURCE_DIR "/examples/broken-setup.ini")}, &err, &out), 2);
    EXPECT_TRUE(out.contains(": warning: [Port COM3] is used by no station\n")) << out.toStdString();
    // The broken example yields one warning for an unused port and exactly four error lines.
    EXPECT_EQ(out.count(": error: "), 4) << out.toStdString();
}

TEST_F(SetupBus, ReadingADatabaseThatIsNotThereFailsAndCreatesNothing) {
    const QString missing = dir_.filePath("nowhere.db");
    QString err;
    // export from a database that is missing exits 1 and writes no output file.
    EXPECT_EQ(RunTool({"--db", missing, "export", dir_.filePath("current.ini")}, &err), 1);
    EXPECT_TRUE(err.contains("no setup database at " + missing)) << err.toStdString();
    EXPECT_FALSE(QFile::exists(dir_.filePath("current.ini")));
    EXPECT_EQ(RunTool({"--db", missing, "check"}, &err), 2);
    EXPECT_FALSE(QFile::exists(missing));
    // And without --db, the home folder's database that nobody imported into.
    EXPECT_EQ(RunTool({"export", "-"}, &err), 1);
    EXPECT_TRUE(err.contains("no setup database at ")) << err.toStdString();
    EXPECT_FALSE(QFile::exists(dir_.filePath("data/zkrtu/zksetup.db")));
}

// Without --db the commands act on the database of the running service, the one the
// running server reads, not on some other one in the home folder.
TEST_F(SetupBus, CommandsFindTheDatabaseOfTheRunningService) {
    StartServer();
    QString err, out;
    ASSERT_EQ(RunTool({"import", kDemo}, &err, &out), 0) << err.toStdString();
    // With no --db, import asks the running service which database it serves and reports that
    // absolute path.
    EXPECT_TRUE(out.contains(" into " + QFileInfo(db_).absoluteFilePath())) << out.toStdString();
    EXPECT_TRUE(Export().contains("[Station ST1]")) << "imported into the service's database";
    EXPECT_EQ(RunTool({"diff", kDemo}, &err, &out), 0);
    EXPECT_EQ(out, "");
    EXPECT_EQ(RunTool({"export", "-"}, &err, &out), 0);
    EXPECT_EQ(out, Export());
    // The service's database was used: the home-folder default was never created.
    EXPECT_FALSE(QFile::exists(dir_.filePath("data/zkrtu/zksetup.db")));
}

// Several servers share one setup in PostgreSQL: each zksetup serves its own server's record,
// chosen by --server or the registry, and the commands reach the database of the running one.
TEST_F(SetupBus, OnPostgresEachServerGetsItsOwnServerRecord) {
    test::TempPostgres postgres;
    // Skips, with the reason, when no PostgreSQL server can be started for the test.
    if (!postgres.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << postgres.Why();
    const QString uri = QString::fromStdString(postgres.Uri());
    // Three server records: ZK1, ZK2 and one with no name; each station is routed to a port of one
    // server, and poll group 2 names ZK2.
    const QString site = WriteFile("site.ini", "[General]\nServerName = ZK1\n[Port COM1]\n[Port COM2]\n"
                                               "[Server ZK1]\nMasterID = ONE\nPorts = COM1\n"
                                               "[Server ZK2]\nMasterID = TWO\nPorts = COM2\n"
                                               "[Server]\nMasterID = ALL\nPorts =\n"
                                               "[Station ST1]\nRtuName = ST1\nPorts = COM1\n"
                                               "[Station ST2]\nRtuName = ST2\nPorts = COM2\n"
                                               "[PollGroup 1]\nStations = ST1\n"
                                               "[PollGroup 2]\nStations = ST2\nServer = ZK2\n");
    QString err, out;
    ASSERT_EQ(RunTool({"--pg", uri, "import", site}, &err, &out), 0) << err.toStdString();
    EXPECT_TRUE(out.contains(" into PostgreSQL ")) << out.toStdString();
    EXPECT_FALSE(QFile::exists(dir_.filePath("data/zkrtu/zksetup.db"))) << "SQLite is not touched";

    struct Case {
        QStringList args;
        QByteArray registry;  // the registry file's text
        QString serverName;
        std::string masterId;
    };
    // Each case gives zksetup's arguments, the registry text, and the server name and MasterID it
    // must serve. An empty registry leaves --pg and --server as the only source; "zk1" from the
    // registry selects the ZK1 record although it is written in lower case, and a name with no
    // record of its own, or no name, gets the nameless record.
    const Case cases[] = {
        {{"--pg", uri, "--server", "ZK2"}, "", "ZK2", "TWO"},
        // The store and the name from the registry.
        {{"--session"}, "[Setup]\nPostgres=\"" + uri.toUtf8() + "\"\n[Settings]\nServerName=zk1\n", "zk1", "ONE"},
        {{"--pg", uri, "--server", "ZK3"}, "", "ZK3", "ALL"},  // no record of its own: the keyless one
        {{"--pg", uri}, "", "", "ALL"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString() + " " + c.registry.toStdString());
        const QString registry = WriteFile("registry.ini", c.registry);
        // The child inherits this variable, so zksetup reads this file as its registry.
        qputenv("ZKRTU_REGISTRY", registry.toUtf8());
        StartServer(c.args);
        SetupClient client;
        ASSERT_TRUE(client.Connect());
        TVUVAzevarSetup server;
        ASSERT_TRUE(GetServerSetup(&client, kDefaults, server));
        EXPECT_EQ(server.MasterID, c.masterId);
        // Calls a method with no arguments and returns the first reply value as text; an error
        // reply gives an empty string.
        auto call = [](const char* method) {
            const QDBusMessage reply = QDBusConnection::sessionBus().call(
                QDBusMessage::createMethodCall(kSetupServiceName, kSetupObjectPath, kSetupInterface, method));
            return reply.arguments().value(0).toString();
        };
        EXPECT_EQ(call("ServerName"), c.serverName);
        EXPECT_TRUE(call("DatabasePath").startsWith("postgresql:")) << call("DatabasePath").toStdString();
        // Without --pg or --db the commands act on the database the service serves.
        ASSERT_EQ(RunTool({"export", "-"}, &err, &out), 0) << err.toStdString();
        EXPECT_TRUE(out.contains("\n[Server ZK1]\n") && out.contains("\n[Server ZK2]\n")) << out.toStdString();
        EXPECT_EQ(RunTool({"diff", site}, &err, &out), 0) << err.toStdString();
        EXPECT_EQ(out, "");
        server_->terminate();
        ASSERT_TRUE(server_->waitForFinished(5000));
        // The next case's StartServer waits for the name to have an owner, so the old owner must
        // be gone first or the wait would succeed at once.
        ASSERT_TRUE(WaitFor([] { return !BusNameHasOwner(QDBusConnection::sessionBus(), kSetupServiceName); }));
    }
    qunsetenv("ZKRTU_REGISTRY");

    // What one server stores in its record, the other servers do not see in theirs.
    StartServer({"--pg", uri, "--server", "ZK2"});
    SetupClient client;
    ASSERT_TRUE(client.Connect());
    TVUVAzevarSetup two;
    ASSERT_TRUE(GetServerSetup(&client, kDefaults, two));
    // The change is stored only in ZK2's server record, so the export holds "AutoPoll = 77"
    // exactly once.
    two.AutoPoll = 77;
    ASSERT_TRUE(client.PutServer(ToArray(two)));
    ASSERT_EQ(RunTool({"export", "-"}, &err, &out), 0);
    EXPECT_EQ(out.count("AutoPoll = 77"), 1) << out.toStdString();
    EXPECT_EQ(RunTool({"--pg", uri, "check"}, &err, &out), 0) << out.toStdString();
}

TEST_F(SetupBus, ImportWhileServingIsSeenAtOnceAndCanNotifyClients) {
    StartServer();
    SetupClient client;
    ASSERT_TRUE(client.Connect());
    TStationSetup st;
    // The database is still empty, so ST1 is not there before the import.
    EXPECT_FALSE(GetStationSetup(&client, kDefaults, "ST1", st));
    QSignalSpy changed(&client, &SetupClient::SetupChangedEvent);
    QString err;
    // --notify makes the import announce a setup change to the running clients, with
    // "zksetup-import" as the sender identity.
    ASSERT_EQ(RunTool({"--db", db_, "--notify", "import", kDemo}, &err), 0) << err.toStdString();
    ASSERT_TRUE(WaitFor([&] { return changed.count() == 1; }));
    EXPECT_EQ(changed.at(0).at(0).toString(), "zksetup-import");
    EXPECT_TRUE(GetStationSetup(&client, kDefaults, "ST1", st));
}

TEST_F(SetupBus, CommandLine) {
    QString out;
    EXPECT_EQ(RunTool({"--help"}, nullptr, &out), 0);
    for (const char* option : {"--db", "--pg", "--server", "--system", "--session", "--notify", "import", "export",
                               "check", "diff", "--force", "--dry-run", "--strict"})
        EXPECT_TRUE(out.contains(option)) << option;
    // Each entry is a bad option, a missing or surplus argument, or options that cannot go
    // together; every one must exit 2 with a message starting "zksetup: ".
    const QStringList bad[] = {{"--bogus"}, {"import"}, {"import", "a", "b"}, {"--db"}, {"frob"},
                               {"--system", "--session"}, {"--notify"}, {"--notify", "export", "x"},
                               {"diff"}, {"check", "a", "b"}, {"--strict", "import", "x"}, {"--force", "check"},
                               {"--dry-run", "export", "x"}, {"--dry-run", "--notify", "import", "x"},
                               {"--pg"}, {"--server"}, {"--db", "a.db", "--pg", "dbname=x"}};
    for (const auto& args : bad) {
        QString err;
        EXPECT_EQ(RunTool(args, &err), 2) << args.join(' ').toStdString();
        EXPECT_TRUE(err.startsWith("zksetup: ")) << err.toStdString();
    }
    StartServer();
    QString err;
    // A second server with a different database exits 1 because the service name is already owned.
    EXPECT_EQ(RunTool({"--db", dir_.filePath("second.db")}, &err), 1) << "one service per bus";
    EXPECT_TRUE(err.contains("already")) << err.toStdString();
}

TEST_F(SetupBus, ZksetupEndsWhenItsBusGoesAway) {
    test::PrivateBusDaemon daemon;
    ASSERT_TRUE(daemon.Start());
    QProcess zksetup;
    // zksetup gets the private daemon's environment, so it registers there and not on the session
    // bus.
    zksetup.setProcessEnvironment(daemon.Environment());
    zksetup.start(kZkSetup, {"--db", db_});
    ASSERT_TRUE(zksetup.waitForStarted(5000));
    {
        const QString name = QStringLiteral("private-bus-watch");
        // A separately named connection watches the private bus and is closed before the daemon
        // stops, leaving zksetup as its only other user.
        auto bus = QDBusConnection::connectToBus(daemon.Address(), name);
        ASSERT_TRUE(WaitFor([&] { return BusNameHasOwner(bus, kSetupServiceName); })) << "zksetup did not take its name";
        QDBusConnection::disconnectFromBus(name);
    }
    daemon.Stop();
    // A bound for the exit, not a time-out under test.
    ASSERT_TRUE(zksetup.waitForFinished(10000)) << "zksetup kept running without its bus";
    EXPECT_EQ(zksetup.exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(zksetup.exitCode(), 0);
    // zksetup exits normally with code 0 and names the lost bus as the reason.
    EXPECT_TRUE(zksetup.readAllStandardError().contains("bus closed")) << "says why it stopped";
}

// Each case gives whether starting is allowed, whether a server already runs, whether the program
// can be started, the check at which a started one appears, and the expected answer, number of
// starts and seconds until the answer.
TEST(SetupStarterSchedule, StartsOnceAndLooksAgainOnceASecondAtMostElevenTimes) {
    struct Case {
        bool start;
        bool running;        // before anything is started
        bool runs;           // the program can be started
        int upAfterChecks;   // after a start, the check at which the name appears (0: never)
        bool result;
        int runsExpected;
        int waitsExpected;
    };
    const Case cases[] = {
        {true, true, true, 0, true, 0, 0},
        {false, false, true, 0, false, 0, 0},
        {true, false, false, 0, false, 1, 0},
        {true, false, true, 3, true, 1, 3},
        {true, false, true, 11, true, 1, 11},
        {true, false, true, 0, false, 1, 11},
    };
    for (const auto& c : cases) {
        ManualExecutor executor;
        ConditionWait wait(executor);
        const std::uint32_t begun = executor.Clock().TickCount();
        // Virtual seconds since the start, from the executor's millisecond tick count;
        // answeredAfter records this when the callback runs.
        auto seconds = [&] { return static_cast<int>((executor.Clock().TickCount() - begun) / 1000); };
        int runs = 0;
        std::string commandLine;
        SetupStarter s;
        // Running from the start when the case says so; otherwise only after one start, once the
        // virtual seconds reach upAfterChecks.
        s.IsRunning = [&] { return c.running || (runs > 0 && c.upAfterChecks > 0 && seconds() >= c.upAfterChecks); };
        s.Run = [&](const std::string& line) {
            ++runs;
            commandLine = line;
            return c.runs;
        };
        // A folder that does not exist, so the command line falls back to the bare name found
        // through PATH.
        s.ProgramFolder = "/nonexistent";
        s.Arguments = "--system";
        std::optional<bool> result;
        int answeredAfter = -1;
        StartSetupServer(c.start, s, wait, [&](bool running) {
            result = running;
            answeredAfter = seconds();
        });
        // The looks are the executor's: nothing is answered before its second, and nothing
        // is looked at after the answer.
        executor.AdvanceTime(std::chrono::minutes(1));
        EXPECT_EQ(result, c.result);
        EXPECT_EQ(runs, c.runsExpected);
        EXPECT_EQ(answeredAfter, c.waitsExpected);
        EXPECT_EQ(executor.PendingCount(), 0u);
        if (runs) {
            EXPECT_EQ(commandLine, "zksetup --system") << "not in the program folder: from PATH";
        }
    }
}

// A found binary is quoted and followed by the arguments; when none is found the bare name is
// used.
TEST(SetupServerCommandLine, FindsZksetupBesideTheServerOrInTheBuildTree) {
    // Installed: beside the server. Build tree: the server runs from ui/, zksetup is in
    // tools/zksetup/. Neither: the bare name for a PATH search.
    EXPECT_EQ(SetupServerCommandLine(ZK_BINARY_DIR "/tools/zksetup", ""), "\"" ZK_BINARY_DIR "/tools/zksetup/zksetup\"");
    EXPECT_EQ(SetupServerCommandLine(ZK_BINARY_DIR "/ui", "--system"),
              "\"" ZK_BINARY_DIR "/tools/zksetup/zksetup\" --system");
    EXPECT_EQ(SetupServerCommandLine("/nonexistent/bin", ""), "zksetup");
}

TEST_F(SetupBus, StartSetupServerStartsZksetupFromTheProgramFolder) {
    SetupClient client;
    SetupStarter s = MakeSetupStarter(client);
    s.ProgramFolder = ZK_BINARY_DIR "/tools/zksetup";
    // The database path is quoted inside the argument text so a path with spaces stays one
    // argument.
    s.Arguments = "--db \"" + db_.toStdString() + "\"";
    // Each look follows a wait for the started process to register instead of a fixed second.
    ManualExecutor executor;
    ConditionWait wait(executor);
    std::optional<bool> running;
    StartSetupServer(true, s, wait, [&](bool up) { running = up; });
    // Each pass waits up to a second of real time for the real process to register, then advances
    // the manual clock by one look so the starter checks again.
    for (int look = 0; look < kSetupStartChecks && !running; ++look) {
        WaitFor([&] { return client.IsRunning(); }, 1000);
        executor.AdvanceTime(kSetupStartLook);
    }
    ASSERT_EQ(running, std::optional<bool>(true));
    // The process was started by the starter, not through server_, so its pid is taken from the
    // bus and left for TearDown to stop.
    auto pid = QDBusConnection::sessionBus().interface()->servicePid(kSetupServiceName);
    ASSERT_TRUE(pid.isValid());
    started_.push_back(pid.value());
    EXPECT_TRUE(client.Connect());
    EXPECT_TRUE(IsSetupLoaded(&client));
}

} // namespace
} // namespace zk

#include "setup_bus_test.moc"
