// The DDE-style service on a private session bus (each test runs under its own
// dbus-run-session): a second bus connection in the test is the client, dbus-send is the
// foreign one. The server side is the real front end over real tag databases; only the port
// runtimes are recording doubles.
#include "frontends/advise_drain.h"
#include "frontends/dde_front_end.h"
#include "frontends/dde_records.h"

#include "core/tag_database.h"
#include "tests/frontends/dde_front_end_parts.h"
#include "tests/frontends/frontends_fakes.h"
#include "tests/support/bus_test.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusMetaType>
#include <QDateTime>
#include <QDeadlineTimer>
#include <QFile>
#include <QMetaMethod>
#include <QXmlStreamReader>
#include <QProcess>

#include <gtest/gtest.h>

#include <optional>
#include <thread>

namespace zk {
namespace {

using test::FakeHost;
using test::RecordingPorts;
using test::RecordingStatus;

QCoreApplication& App() { return test::CoreApp("frontends_dde_tests"); }

template <typename F>
bool SpinUntil(F done, int boundMs = 10000) {
    return test::RunEventsUntil(done, boundMs);
}

// Collects advise signals of one client connection in arrival order.
class AdviseRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> received; // "TOPIC|item|value"
public slots:
    void OnAdvise(const QString& topic, const QString& item, const QString& value) {
        received.push_back((topic + "|" + item + "|" + value).toStdString());
    }
    void OnBatch(const QString& topic, const QStringList& items, const QStringList& values) {
        for (qsizetype i = 0; i < items.size() && i < values.size(); ++i) OnAdvise(topic, items[i], values[i]);
    }
};

class Client : public test::SessionBusClient {
public:
    using SessionBusClient::SessionBusClient;
    QDBusMessage Call(const QString& topic, const QString& method, const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(DdeBusName("ZKRtu"), DdeTopicPath("ZKRtu", topic),
                                                        kDdeInterface, method);
        m.setArguments(args);
        // The server lives on this thread too: block, but keep serving events meanwhile.
        return Bus().call(m, QDBus::BlockWithGui, 10000);
    }
    std::string Request(const QString& topic, const QString& item) {
        const QDBusMessage reply = Call(topic, "Request", {item});
        if (reply.type() != QDBusMessage::ReplyMessage) return "<error " + reply.errorName().toStdString() + ">";
        return reply.arguments().value(0).toString().toStdString();
    }
    bool Ok(const QDBusMessage& reply) { return reply.type() == QDBusMessage::ReplyMessage; }
    void Listen(const QString& topic, AdviseRecorder& recorder) {
        Bus().connect(DdeBusName("ZKRtu"), DdeTopicPath("ZKRtu", topic), kDdeInterface, "Advise", &recorder,
                     SLOT(OnAdvise(QString, QString, QString)));
        Bus().connect(DdeBusName("ZKRtu"), DdeTopicPath("ZKRtu", topic), kDdeInterface, "AdviseBatch", &recorder,
                     SLOT(OnBatch(QString, QStringList, QStringList)));
    }
};

class DdeBusTest : public ::testing::Test, protected test::DdeFrontEndParts {
protected:
    DdeBusTest() : DdeFrontEndParts([this] { ++tablesCleared; }) {
        App();
        data.SetAutoCreate(true, "");
        autoDb.SetAutoCreate(true, "0");
        control.SetAutoCreate(true, "0");
        command.SetAutoCreate(true, "0");
        host.AddStation("ST1", "COM1", "A1");
    }
    void SetUp() override { ASSERT_TRUE(frontEnd.Start()) << (status.Lines().empty() ? "" : status.Lines().back()); }
    // The clients linked to the item, as the service counts them.
    std::size_t AdviseCount(const std::string& topic, const std::string& item) {
        return frontEnd.Service().LinkCount(topic, item);
    }

    int tablesCleared = 0;
};

TEST_F(DdeBusTest, RequestsAndPokesPerTopic) {
    Client client("edge");
    data.WriteValue("ST1.$CURRENT", "12:00 4.5");
    autoDb.WriteValue("POLLINFO,STATUS", "stored in AUTO");

    EXPECT_EQ(client.Request("DATA", "st1.$current"), "12:00 4.5");
    EXPECT_EQ(client.Request("DATA", "ST1.NOSUCH"), "");
    EXPECT_TRUE(data.ItemExists("ST1.NOSUCH"));
    EXPECT_EQ(client.Request("COMMAND", "pollinfo,status"), "line 1\r\nline 2\r\n");
    EXPECT_EQ(client.Request("AUTO", "POLLINFO,STATUS"), "stored in AUTO");
    EXPECT_EQ(client.Request("COMMAND", "NOSUCHWORD"), "");
    EXPECT_EQ(client.Request("DATASERVE", "ANY"), "");
    EXPECT_EQ(client.Request("SYSTEM", "Topics"), "SYSTEM\tDATA\tAUTO\tCONTROL\tCOMMAND\tDATASERVE");
    EXPECT_EQ(client.Request("SYSTEM", "Formats"), "TEXT");
    EXPECT_EQ(client.Request("SYSTEM", "Other"), std::string("<error ") + kDdeErrorRefused + ">");
    EXPECT_EQ(client.Request("NOTOPIC", "X").rfind("<error org.freedesktop.DBus.Error.", 0), 0u);

    // CONTROL: the poke queues the poll and the item holds 10 until the port reports.
    EXPECT_TRUE(client.Ok(client.Call("CONTROL", "Poke", {"POLL,ST1,CURRENT", "10"})));
    ASSERT_EQ(ports.Monitor("COM1").requests.size(), 1u);
    EXPECT_EQ(ports.Monitor("COM1").requests[0]->Command, "POLL,ST1,CURRENT");
    EXPECT_EQ(client.Request("CONTROL", "poll,st1,current"), "10");
    // A command that cannot be dispatched still stores the poked text, the client hears why,
    // and the item ends at "2" (failed) so that a client waiting for the outcome gets one.
    AdviseRecorder outcome;
    client.Listen("CONTROL", outcome);
    ASSERT_TRUE(client.Ok(client.Call("CONTROL", "AdviseStart", {"POLL,NOWHERE,CURRENT"})));
    const QDBusMessage notExecuted = client.Call("CONTROL", "Poke", {"POLL,NOWHERE,CURRENT", "10"});
    EXPECT_EQ(notExecuted.errorName().toStdString(), kDdeErrorNotExecuted);
    EXPECT_EQ(notExecuted.errorMessage().toStdString(),
              "Command POLL,NOWHERE,CURRENT not executed: unknown station \"NOWHERE\"");
    EXPECT_EQ(client.Request("CONTROL", "POLL,NOWHERE,CURRENT"), "2");
    ASSERT_TRUE(SpinUntil([&] { return outcome.received.size() >= 2; }));
    EXPECT_EQ(outcome.received, (std::vector<std::string>{"CONTROL|POLL,NOWHERE,CURRENT|10",
                                                          "CONTROL|POLL,NOWHERE,CURRENT|2"}));
    // A text that asks for nothing to run is a plain store and stays as poked.
    EXPECT_FALSE(client.Ok(client.Call("CONTROL", "Poke", {"NOTES", "hello"})));
    EXPECT_EQ(client.Request("CONTROL", "NOTES"), "hello");
    // When the setup server does not answer, the client is told that, not "unknown station".
    host.setupProblem = "the setup server ZK Setup is unreachable";
    host.stations.erase("ST1");
    const QDBusMessage unreachable = client.Call("CONTROL", "Poke", {"POLL,ST1,NEWEST", "10"});
    EXPECT_EQ(unreachable.errorMessage().toStdString(),
              "Command POLL,ST1,NEWEST not executed: the setup server ZK Setup is unreachable");
    EXPECT_EQ(client.Request("CONTROL", "POLL,ST1,NEWEST"), "2");
    host.setupProblem.clear();
    host.AddStation("ST1", "COM1", "A1");
    EXPECT_EQ(ports.Monitor("COM1").requests.size(), 1u);

    // DATA: RESETTABLES clears the rating tables and is not stored.
    EXPECT_TRUE(client.Ok(client.Call("DATA", "Poke", {"resettables", "1"})));
    EXPECT_EQ(tablesCleared, 1);
    EXPECT_FALSE(data.ItemExists("RESETTABLES"));
    EXPECT_TRUE(client.Ok(client.Call("DATA", "Poke", {"ST1.$OUTBOX", "hello"})));
    EXPECT_EQ(client.Request("DATA", "ST1.$OUTBOX"), "hello");

    // COMMAND: settings apply, and the poked text is stored.
    EXPECT_TRUE(client.Ok(client.Call("COMMAND", "Poke", {"AUTOPOLL", "2.5"})));
    EXPECT_EQ(frontEnd.Dispatcher().AutoPollMs(), 2500);
    EXPECT_EQ(client.Request("COMMAND", "AUTOPOLL"), "2.500");
    std::string stored;
    command.ReadValue("AUTOPOLL", stored);
    EXPECT_EQ(stored, "2.5");

    EXPECT_TRUE(client.Ok(client.Call("AUTO", "Poke", {"COM1.SETTING", "on"})));
    EXPECT_EQ(client.Request("AUTO", "COM1.SETTING"), "on");
    EXPECT_TRUE(client.Ok(client.Call("DATASERVE", "Poke", {"X", "1"})));

    // Refusals: empty pokes, pokes on SYSTEM, advise on DATASERVE and SYSTEM, executes.
    EXPECT_FALSE(client.Ok(client.Call("AUTO", "Poke", {"COM1.SETTING", ""})));
    EXPECT_FALSE(client.Ok(client.Call("SYSTEM", "Poke", {"Topics", "x"})));
    EXPECT_FALSE(client.Ok(client.Call("DATASERVE", "AdviseStart", {"X"})));
    EXPECT_FALSE(client.Ok(client.Call("SYSTEM", "AdviseStart", {"Topics"})));
    EXPECT_FALSE(client.Ok(client.Call("CONTROL", "Execute", {"[POLL(ST1)]"})));
    EXPECT_TRUE(client.Ok(client.Call("DATA", "Connect")));
    EXPECT_EQ(frontEnd.Service().OffThreadAdviseCount(), 0u);
}

TEST_F(DdeBusTest, AdviseLinksBelongToTheClientConnection) {
    AdviseRecorder recorderA, recorderB;
    Client a("a"), b("b");
    a.Listen("DATA", recorderA);
    b.Listen("DATA", recorderB);
    ASSERT_TRUE(a.Ok(a.Call("DATA", "AdviseStart", {"st1.stage"})));
    ASSERT_TRUE(a.Ok(a.Call("DATA", "AdviseStart", {"ST1.STAGE"}))); // same link, counted once
    ASSERT_TRUE(a.Ok(a.Call("CONTROL", "AdviseStart", {"POLL,ST1,CURRENT"})));
    ASSERT_TRUE(b.Ok(b.Call("DATA", "AdviseStart", {"ST1.STAGE"})));
    EXPECT_EQ(AdviseCount("DATA", "ST1.STAGE"), 2u);
    EXPECT_EQ(AdviseCount("CONTROL", "POLL,ST1,CURRENT"), 1u);
    // Nobody can stop a link it does not hold.
    EXPECT_EQ(b.Call("CONTROL", "AdviseStop", {"POLL,ST1,CURRENT"}).errorName().toStdString(), kDdeErrorNoLink);
    EXPECT_EQ(AdviseCount("CONTROL", "POLL,ST1,CURRENT"), 1u);

    // Each client hears its own links only, under the item name it wrote.
    data.WriteValue("ST1.STAGE", "1.25");
    data.Notify("ST1.STAGE");
    data.WriteValue("ST1.OTHER", "9");
    data.Notify("ST1.OTHER");
    ASSERT_TRUE(SpinUntil([&] { return !recorderA.received.empty() && !recorderB.received.empty(); }))
        << recorderA.received.size() << " " << recorderB.received.size();
    EXPECT_EQ(recorderA.received, std::vector<std::string>{"DATA|st1.stage|1.25"});
    EXPECT_EQ(recorderB.received, std::vector<std::string>{"DATA|ST1.STAGE|1.25"});

    // A leaves the bus without AdviseStop: its links end as if it had terminated.
    a.Leave();
    ASSERT_TRUE(SpinUntil([&] { return AdviseCount("DATA", "ST1.STAGE") == 1; }));
    EXPECT_EQ(AdviseCount("CONTROL", "POLL,ST1,CURRENT"), 0u);
    EXPECT_EQ(frontEnd.Service().AdviseLinkCount(), 1u);

    ASSERT_TRUE(b.Ok(b.Call("DATA", "AdviseStop", {"st1.stage"})));
    EXPECT_EQ(AdviseCount("DATA", "ST1.STAGE"), 0u);
    ASSERT_TRUE(b.Ok(b.Call("DATA", "AdviseStart", {"ST1.STAGE"})));
    ASSERT_TRUE(b.Ok(b.Call("DATA", "Disconnect")));
    EXPECT_EQ(AdviseCount("DATA", "ST1.STAGE"), 0u);
    EXPECT_EQ(frontEnd.Service().AdviseLinkCount(), 0u);
    // With the last link gone the databases hand nothing more to the service.
    EXPECT_EQ(data.AdviseAllCount(), 0);
    EXPECT_EQ(control.AdviseAllCount(), 0);
}

// A poke of 10 to POLL,ST1,CURRENT: the port runtime, on its own thread, reports 8, stores the
// values and reports 1. Everything reaches the client as advise signals in notify order,
// carried over to the main thread by the advise queue.
// A greedy client cannot make the server keep what it names: long names and items past the
// clients' limit are refused with the reason, on every call that would create an item, and
// the server's own items and existing ones stay reachable.
TEST_F(DdeBusTest, ClientsCannotCreateLongNamesOrItemsPastTheLimit) {
    Client client("greedy");
    const std::string longName(TZKDataBase::kMaxClientNameBytes + 1, 'X');
    const std::string justFits(TZKDataBase::kMaxClientNameBytes, 'Y');
    struct Case {
        const char* topic;
        const char* method;
        QVariantList args;
    };
    const QString lng = QString::fromStdString(longName);
    const Case tooLong[] = {
        {"DATA", "Request", {lng}},       {"DATA", "Poke", {lng, "1"}},     {"DATA", "AdviseStart", {lng}},
        {"CONTROL", "Request", {lng}},    {"CONTROL", "Poke", {lng, "10"}}, {"AUTO", "Poke", {lng, "1"}},
        {"COMMAND", "Poke", {lng, "1"}},  {"AUTO", "Request", {lng}},
    };
    for (const Case& c : tooLong) {
        const QDBusMessage reply = client.Call(c.topic, c.method, c.args);
        EXPECT_EQ(reply.errorName().toStdString(), kDdeErrorRefused) << c.topic << " " << c.method;
        EXPECT_NE(reply.errorMessage().toStdString().find("at most 256 bytes"), std::string::npos)
            << reply.errorMessage().toStdString();
        EXPECT_LT(reply.errorMessage().size(), 400) << "the name is not echoed whole";
    }
    for (TZKDataBase* db : std::initializer_list<TZKDataBase*>{&data, &control, &autoDb, &command})
        EXPECT_FALSE(db->ItemExists(longName));
    EXPECT_EQ(client.Request("DATA", QString::fromStdString(justFits)), "");

    data.SetClientItemLimit(data.ClientItemCount() + 2);
    EXPECT_EQ(client.Request("DATA", "NEW.ONE"), "");
    EXPECT_TRUE(client.Ok(client.Call("DATA", "Poke", {"NEW.TWO", "2"})));
    const QDBusMessage full = client.Call("DATA", "AdviseStart", {"NEW.THREE"});
    EXPECT_EQ(full.errorName().toStdString(), kDdeErrorRefused);
    EXPECT_NE(full.errorMessage().toStdString().find("clients may not add more"), std::string::npos)
        << full.errorMessage().toStdString();
    EXPECT_FALSE(data.ItemExists("NEW.THREE"));
    // What exists stays reachable, and the server itself still writes new items.
    EXPECT_EQ(client.Request("DATA", "new.two"), "2");
    EXPECT_TRUE(client.Ok(client.Call("DATA", "AdviseStart", {"NEW.ONE"})));
    EXPECT_TRUE(data.WriteValue("ST1.FROM_STATION", "7"));
}

// A big site registers more CONTROL items of its own (three per station, two per sensor) than
// clients may ever create: its command pokes still go through; the limit holds only what
// clients add.
TEST_F(DdeBusTest, TheServersOwnItemsDoNotCountAgainstTheClientsLimit) {
    Client client("big site");
    for (int i = 0; i < 300; ++i) control.AddItem("POLL,ST" + std::to_string(i) + ",CURRENT");
    control.SetClientItemLimit(100);
    host.groups.insert(1);
    EXPECT_TRUE(client.Ok(client.Call("CONTROL", "Poke", {"POLLGROUP,1", "10"})));
    EXPECT_EQ(host.triggered, (std::vector<int>{1}));
    EXPECT_TRUE(client.Ok(client.Call("CONTROL", "Poke", {"RESETSETUP,ALL", "10"})));
    EXPECT_EQ(host.resets, (std::vector<int>{2}));
    EXPECT_EQ(client.Request("CONTROL", "POLLGROUP,1"), "1");

    // What clients make themselves stays held to the limit.
    control.SetClientItemLimit(control.ClientItemCount() + 1);
    EXPECT_FALSE(client.Ok(client.Call("CONTROL", "Poke", {"NOTES,1", "hello"})));  // a plain store, allowed
    EXPECT_EQ(client.Request("CONTROL", "NOTES,1"), "hello");
    const QDBusMessage full = client.Call("CONTROL", "Poke", {"NOTES,2", "hello"});
    EXPECT_EQ(full.errorName().toStdString(), kDdeErrorRefused);
    EXPECT_NE(full.errorMessage().toStdString().find("clients may not add more (limit"), std::string::npos)
        << full.errorMessage().toStdString();
    EXPECT_FALSE(control.ItemExists("NOTES,2"));
}

TEST_F(DdeBusTest, ClientValuesAreCappedInSizeAndInAll) {
    Client client("hoarder");
    const std::size_t most = TZKDataBase::kMaxClientValueBytes;
    const QString tooBig(static_cast<int>(most) + 1, 'v');
    for (const char* topic : {"DATA", "AUTO", "COMMAND", "CONTROL"}) {
        const QDBusMessage reply = client.Call(topic, "Poke", {"BIG.ONE", tooBig});
        EXPECT_EQ(reply.errorName().toStdString(), kDdeErrorRefused) << topic;
        EXPECT_NE(reply.errorMessage().toStdString().find("a value may be at most 65536 bytes"), std::string::npos)
            << reply.errorMessage().toStdString();
        EXPECT_LT(reply.errorMessage().size(), 400) << "the value is not echoed";
    }
    EXPECT_FALSE(data.ItemExists("BIG.ONE"));
    // Values that fit one by one stop at the topic's budget: the memory they take is bounded.
    const std::size_t budget = data.ValueBytes() + 4 * most;
    data.SetClientValueBudget(budget);
    const QString fits(static_cast<int>(most), 'v');
    int stored = 0;
    QDBusMessage refused;
    for (int i = 0; i < 12; ++i) {
        const QDBusMessage reply = client.Call("DATA", "Poke", {QString("BIG.%1").arg(i), fits});
        if (client.Ok(reply)) ++stored;
        else refused = reply;
    }
    EXPECT_EQ(stored, 4);
    EXPECT_LE(data.ValueBytes(), budget);
    EXPECT_EQ(refused.errorName().toStdString(), kDdeErrorRefused);
    EXPECT_NE(refused.errorMessage().toStdString().find("clients may not add more"), std::string::npos)
        << refused.errorMessage().toStdString();
    // A client may still replace what it wrote with something smaller, and the server's own
    // writes are not held to the budget.
    EXPECT_TRUE(client.Ok(client.Call("DATA", "Poke", {"BIG.0", "1"})));
    EXPECT_TRUE(data.WriteValue("ST1.FROM_STATION", std::string(most, 's')));
}

TEST_F(DdeBusTest, PollPokeReportsProgressAndValuesInOrder) {
    AdviseRecorder recorder;
    Client client("poller");
    client.Listen("CONTROL", recorder);
    client.Listen("DATA", recorder);
    ASSERT_TRUE(client.Ok(client.Call("CONTROL", "AdviseStart", {"POLL,ST1,CURRENT"})));
    ASSERT_TRUE(client.Ok(client.Call("DATA", "AdviseStart", {"ST1.STAGE"})));
    ASSERT_TRUE(client.Ok(client.Call("DATA", "AdviseStart", {"ST1.$CURRENT"})));

    ASSERT_TRUE(client.Ok(client.Call("CONTROL", "Poke", {"POLL,ST1,CURRENT", "10"})));
    ASSERT_EQ(ports.Monitor("COM1").requests.size(), 1u);
    const std::string cmd = ports.Monitor("COM1").requests[0]->Command;

    std::vector<std::string> expected = {"CONTROL|POLL,ST1,CURRENT|10", "CONTROL|POLL,ST1,CURRENT|8"};
    std::thread worker([&] {
        auto report = [&](TZKDataBase& db, const std::string& item, const std::string& value) {
            db.WriteValue(item, value);
            db.Notify(item);
        };
        report(control, cmd, "8");
        for (int i = 0; i < 50; ++i) report(data, "ST1.STAGE", std::to_string(i));
        report(data, "ST1.$CURRENT", "done");
        report(control, cmd, "1");
    });
    worker.join();
    for (int i = 0; i < 50; ++i) expected.push_back("DATA|ST1.STAGE|" + std::to_string(i));
    expected.push_back("DATA|ST1.$CURRENT|done");
    expected.push_back("CONTROL|POLL,ST1,CURRENT|1");

    ASSERT_TRUE(SpinUntil([&] { return recorder.received.size() >= expected.size(); }));
    EXPECT_EQ(recorder.received, expected);
    EXPECT_EQ(frontEnd.Service().OffThreadAdviseCount(), 0u);
    EXPECT_EQ(catalogue.AdviseQueue().Size(), 0u);
}

TEST_F(DdeBusTest, BatchedAdviseKeepsEveryChangeInOrder) {
    AdviseRecorder recorder;
    Client client("batched");
    client.Listen("DATA", recorder);
    ASSERT_TRUE(client.Ok(client.Call("DATA", "SetBatchedAdvise", {true})));
    ASSERT_TRUE(client.Ok(client.Call("DATA", "AdviseStart", {"A"})));
    ASSERT_TRUE(client.Ok(client.Call("DATA", "AdviseStart", {"B"})));
    std::vector<std::string> expected;
    for (int i = 0; i < 200; ++i) {
        const std::string item = i % 2 ? "B" : "A";
        data.WriteValue(item, std::to_string(i));
        data.Notify(item);
        expected.push_back("DATA|" + item + "|" + std::to_string(i));
    }
    ASSERT_TRUE(SpinUntil([&] { return recorder.received.size() >= expected.size(); }));
    EXPECT_EQ(recorder.received, expected);
}

// An archive follows every change of DATA, items created after it asked included, with the
// items' own time stamps; it reads every current value once to catch up.
class FeedRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<std::string> received;  // "item|value"
    std::vector<qint64> stamps;
public slots:
    void OnAll(const QDBusMessage& m) {
        const QStringList items = m.arguments().value(1).toStringList();
        const QStringList values = m.arguments().value(2).toStringList();
        const QList<qint64> times = qdbus_cast<QList<qint64>>(m.arguments().value(3));
        for (qsizetype i = 0; i < items.size() && i < values.size() && i < times.size(); ++i) {
            received.push_back((items[i] + "|" + values[i]).toStdString());
            stamps.push_back(times[i]);
        }
    }
};

TEST_F(DdeBusTest, AdviseAllFollowsEveryItemOfTheTopic) {
    data.WriteValue("OLD.ITEM", "before");
    FeedRecorder feed;
    Client client("archive");
    ASSERT_TRUE(client.Ok(client.Call("DATA", "AdviseAll", {true})));
    std::optional<QDBusConnection> bus = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "archive");
    ASSERT_TRUE(bus->connect(DdeBusName("ZKRtu"), DdeTopicPath("ZKRtu", "DATA"), kDdeInterface, "AdviseAllBatch", &feed,
                            SLOT(OnAll(QDBusMessage))));
    EXPECT_EQ(data.AdviseAllCount(), 1);

    const qint64 before = QDateTime::currentMSecsSinceEpoch();
    std::vector<std::string> expected;
    for (int i = 0; i < 300; ++i) {
        const std::string item = "NEW" + std::to_string(i % 7) + ".X";  // none existed before
        data.WriteValue(item, std::to_string(i));
        data.Notify(item);
        expected.push_back(item + "|" + std::to_string(i));
    }
    // A worker thread's changes come through the advise queue, in order after the others.
    std::thread worker([&] {
        data.WriteValue("WORKER.Y", "w");
        data.Notify("WORKER.Y");
    });
    worker.join();
    expected.push_back("WORKER.Y|w");
    ASSERT_TRUE(SpinUntil([&] { return feed.received.size() >= expected.size(); }));
    EXPECT_EQ(feed.received, expected);
    for (qint64 stamp : feed.stamps) EXPECT_NEAR(static_cast<double>(stamp), static_cast<double>(before), 5000.0);

    // Reading every item at once gives the current values and stamps.
    const QDBusMessage all = client.Call("DATA", "RequestAll");
    ASSERT_TRUE(client.Ok(all)) << all.errorMessage().toStdString();
    const QStringList items = all.arguments().value(0).toStringList();
    const QStringList values = all.arguments().value(1).toStringList();
    EXPECT_EQ(items.size(), static_cast<qsizetype>(data.Count()));
    EXPECT_EQ(values.size(), items.size());
    EXPECT_EQ(values.value(items.indexOf("OLD.ITEM")), "before");
    EXPECT_FALSE(client.Ok(client.Call("SYSTEM", "RequestAll")));
    EXPECT_FALSE(client.Ok(client.Call("SYSTEM", "AdviseAll", {true})));

    // Leaving the bus ends the feed: the database stops advising items nobody links.
    bus.reset();
    client.Leave();
    ASSERT_TRUE(SpinUntil([&] { return data.AdviseAllCount() == 0; }));
    EXPECT_EQ(frontEnd.Service().AdviseAllLinkCount(), 0u);
}

TEST_F(DdeBusTest, PauseDataStorePokeIsOnlyRecorded) {
    Client client("pause");
    EXPECT_TRUE(client.Ok(client.Call("CONTROL", "Poke", {"PAUSEDATASTORE", "10"})));
    EXPECT_EQ(client.Request("CONTROL", "PAUSEDATASTORE"), "10");
    EXPECT_EQ(ports.Queued(), 0u);
    EXPECT_TRUE(status.Lines().empty());
}

TEST_F(DdeBusTest, ForeignClientThroughDbusSend) {
    data.WriteValue("ST1.STAGE", "3.75");
    auto run = [](const QStringList& args) {
        QProcess p;
        p.start("dbus-send", args);
        // The server answers from this thread: keep its event loop turning meanwhile.
        SpinUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
        return QString::fromUtf8(p.readAllStandardOutput() + p.readAllStandardError()).toStdString();
    };
    const QString dest = "--dest=" + DdeBusName("ZKRtu");
    const QString data = DdeTopicPath("ZKRtu", "DATA");
    const QString method = QString(kDdeInterface);
    const std::string out = run({"--session", "--print-reply", dest, data, method + ".Request", "string:st1.stage"});
    EXPECT_NE(out.find("string \"3.75\""), std::string::npos) << out;
    run({"--session", "--print-reply", dest, DdeTopicPath("ZKRtu", "CONTROL"), method + ".Poke",
         "string:POLL,ST1,CURRENT", "string:10"});
    EXPECT_EQ(ports.Monitor("COM1").requests.size(), 1u);
    const std::string refused = run({"--session", "--print-reply", dest, DdeTopicPath("ZKRtu", "DATASERVE"),
                                     method + ".AdviseStart", "string:X"});
    EXPECT_NE(refused.find(kDdeErrorRefused), std::string::npos) << refused;
    // The dbus-send connections are gone; they leave no conversation behind.
    ASSERT_TRUE(SpinUntil([&] { return frontEnd.Service().ConversationCount() == 0; }));
}

const QString kZkdde = QString(ZK_BINARY_DIR) + "/tools/zkdde/zkdde";

struct ZkddeResult {
    int rc;
    std::string out;
    std::string err;
};

// Runs zkdde to its end while the service, on this thread, answers it.
ZkddeResult RunZkdde(const QStringList& args) {
    QProcess p;
    p.start(kZkdde, args);
    SpinUntil([&] { return p.state() == QProcess::NotRunning; }, 20000);
    return {p.exitCode(), p.readAllStandardOutput().toStdString(), p.readAllStandardError().toStdString()};
}

// The command-line client against the running service, as an operator would use it.
// Record advise: what an archive and a careful client need beside the text. A history
// record reaches the whole-topic feed at its own time and never an item link, which would
// read it as the item going back in time.
class RecordRecorder : public QObject {
    Q_OBJECT
public:
    struct Row {
        std::string item, value, quality;
        qint64 source = 0, server = 0;
    };
    std::vector<Row> rows;
public slots:
    void OnRecords(const QDBusMessage& m) {
        const auto records = ReadDdeRecords(m.arguments(), 1);
        ASSERT_TRUE(records) << "a malformed AdviseRecords";
        for (const TDdeRecord& r : *records)
            rows.push_back({r.item.toStdString(), r.value.toStdString(), r.quality.toStdString(), r.sourceMs, r.serverMs});
    }
};

TEST_F(DdeBusTest, RecordAdviseCarriesMeasurementTimeServerTimeAndQuality) {
    RecordRecorder links, feed;
    Client linked("records-linked"), follower("records-all");
    for (auto [client, recorder] : {std::pair{&linked, &links}, std::pair{&follower, &feed}})
        ASSERT_TRUE(client->Bus().connect(DdeBusName("ZKRtu"), DdeTopicPath("ZKRtu", "DATA"), kDdeInterface,
                                          "AdviseRecords", recorder, SLOT(OnRecords(QDBusMessage))));
    ASSERT_TRUE(linked.Ok(linked.Call("DATA", "SetRecordAdvise", {true})));
    ASSERT_TRUE(linked.Ok(linked.Call("DATA", "AdviseStart", {"ST1.STAGE"})));
    ASSERT_TRUE(follower.Ok(follower.Call("DATA", "SetRecordAdvise", {true})));
    ASSERT_TRUE(follower.Ok(follower.Call("DATA", "AdviseAll", {true})));

    // Host date-times, as the tag database keeps them: local days since 1899-12-30.
    const auto hostTime = [](const QDateTime& utc) {
        const QDateTime local = utc.toLocalTime();
        return static_cast<double>(QDate(1899, 12, 30).daysTo(local.date())) + local.time().msecsSinceStartOfDay() / 86400000.0;
    };
    const QDateTime measured = QDateTime::currentDateTimeUtc().addSecs(-30);
    const QDateTime logged = measured.addSecs(-3600);
    ASSERT_TRUE(data.Publish("ST1.STAGE", "2.47", TValueStamp{hostTime(measured), Quality::Good}));
    ASSERT_TRUE(data.Publish("ST1.STAGE", "2.40", TValueStamp{hostTime(logged), Quality::Good}));   // history
    ASSERT_TRUE(data.Publish("ST1.STAGE", "2.48", TValueStamp{hostTime(measured.addSecs(10)), Quality::UncertainLastUsable}));
    ASSERT_TRUE(SpinUntil([&] { return feed.rows.size() >= 3 && links.rows.size() >= 2; }));

    ASSERT_EQ(feed.rows.size(), 3u);
    EXPECT_EQ(feed.rows[1].value, "2.40");
    EXPECT_NEAR(static_cast<double>(feed.rows[1].source), static_cast<double>(logged.toMSecsSinceEpoch()), 2.0);
    EXPECT_GT(feed.rows[1].server, feed.rows[1].source + 3000 * 1000) << "stored now, measured an hour ago";
    ASSERT_EQ(links.rows.size(), 2u);
    EXPECT_EQ(links.rows[0].value, "2.47");
    EXPECT_EQ(links.rows[0].quality, "good");
    EXPECT_NEAR(static_cast<double>(links.rows[0].source), static_cast<double>(measured.toMSecsSinceEpoch()), 2.0);
    EXPECT_EQ(links.rows[1].value, "2.48");
    EXPECT_EQ(links.rows[1].quality, "uncertain_last_usable");

    // Reading every item with its record, and back to the plain form on request.
    const QDBusMessage all = follower.Call("DATA", "RequestAllRecords");
    ASSERT_TRUE(follower.Ok(all)) << all.errorMessage().toStdString();
    const int at = static_cast<int>(all.arguments().value(0).toStringList().indexOf("ST1.STAGE"));
    ASSERT_GE(at, 0);
    EXPECT_EQ(all.arguments().value(1).toStringList().value(at), "2.48");
    EXPECT_EQ(all.arguments().value(4).toStringList().value(at), "uncertain_last_usable");
    EXPECT_FALSE(follower.Ok(follower.Call("SYSTEM", "RequestAllRecords")));
    AdviseRecorder plain;
    linked.Listen("DATA", plain);
    ASSERT_TRUE(linked.Ok(linked.Call("DATA", "SetRecordAdvise", {false})));
    data.Publish("ST1.STAGE", "2.49", TValueStamp{});
    ASSERT_TRUE(SpinUntil([&] { return !plain.received.empty(); }));
    EXPECT_EQ(plain.received.back(), "DATA|ST1.STAGE|2.49");
    EXPECT_EQ(links.rows.size(), 2u);
}

TEST_F(DdeBusTest, ZkddeClient) {
    const QString& zkdde = kZkdde;
    using Result = ZkddeResult;
    auto run = RunZkdde;
    data.WriteValue("ST1.STAGE", "2.5");
    Result r = run({"request", "data", "st1.stage"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(r.out, "2.5\n");
    r = run({"topics"});
    EXPECT_EQ(r.out, "SYSTEM\nDATA\nAUTO\nCONTROL\nCOMMAND\nDATASERVE\n");
    r = run({"poke", "CONTROL", "POLL,ST1,CURRENT", "10"});
    EXPECT_EQ(r.rc, 0) << r.err;
    EXPECT_EQ(ports.Monitor("COM1").requests.size(), 1u);
    r = run({"execute", "CONTROL", "[X]"});
    EXPECT_EQ(r.rc, 1);
    EXPECT_NE(r.err.find(kDdeErrorRefused), std::string::npos) << r.err;
    r = run({"--service", "Nobody", "request", "DATA", "X"});
    EXPECT_EQ(r.rc, 3);
    EXPECT_NE(r.err.find("Nobody is not running"), std::string::npos) << r.err;
    r = run({"frobnicate"});
    EXPECT_EQ(r.rc, 2);

    // advise prints each change until interrupted, and its links go with it.
    QProcess advise;
    advise.start(zkdde, {"advise", "DATA", "ST1.STAGE", "ST1.$CURRENT"});
    ASSERT_TRUE(SpinUntil([&] { return AdviseCount("DATA", "ST1.$CURRENT") == 1; }));
    data.WriteValue("ST1.STAGE", "2.75");
    data.Notify("ST1.STAGE");
    data.WriteValue("ST1.$CURRENT", "now");
    data.Notify("ST1.$CURRENT");
    data.Publish("ST1.STAGE", "2.80", TValueStamp{0.0, Quality::UncertainLastUsable});
    std::string out;
    ASSERT_TRUE(SpinUntil([&] {
        out += advise.readAllStandardOutput().toStdString();
        return out.find("ST1.STAGE  2.80") != std::string::npos;
    }));
    // A good value ends its line; one that is not good says what it is.
    EXPECT_LT(out.find("DATA  ST1.STAGE  2.75\n"), out.find("DATA  ST1.$CURRENT  now\n")) << out;
    EXPECT_NE(out.find("DATA  ST1.STAGE  2.80  [uncertain_last_usable]\n"), std::string::npos) << out;
    advise.terminate(); // SIGTERM, as Ctrl-C would
    ASSERT_TRUE(SpinUntil([&] { return advise.state() == QProcess::NotRunning; }));
    EXPECT_EQ(advise.exitCode(), 0);
    ASSERT_TRUE(SpinUntil([&] { return AdviseCount("DATA", "ST1.STAGE") == 0; }));

    // --batched after the items, as before them: an option, never an item of its own.
    for (const QStringList& args : {QStringList{"advise", "DATA", "ST1.STAGE", "--batched"},
                                    QStringList{"advise", "--batched", "DATA", "ST1.STAGE"}}) {
        SCOPED_TRACE(args.join(' ').toStdString());
        advise.start(zkdde, args);
        ASSERT_TRUE(SpinUntil([&] { return AdviseCount("DATA", "ST1.STAGE") == 1; }));
        EXPECT_FALSE(data.ItemExists("--BATCHED"));
        advise.terminate();
        ASSERT_TRUE(SpinUntil([&] { return advise.state() == QProcess::NotRunning; }));
        EXPECT_EQ(advise.exitCode(), 0) << advise.readAllStandardError().toStdString();
        ASSERT_TRUE(SpinUntil([&] { return AdviseCount("DATA", "ST1.STAGE") == 0; }));
    }
}

// What a new user meets first: help, several items at once, a mistyped topic, a refused command.
TEST_F(DdeBusTest, ZkddeTellsItsUserWhatHappened) {
    data.WriteValue("ST1.STAGE", "2.5");
    data.WriteValue("ST1.$CURRENT", "12:00 2.5");
    struct Case {
        QStringList args;
        int rc;
        std::string out;     // exact, unless empty
        std::string errHas;  // a part of standard error, unless empty
    };
    const Case cases[] = {
        {{"-h"}, 0, "", ""},
        {{"--help"}, 0, "", ""},
        {{"request", "DATA", "ST1.STAGE", "st1.$current"}, 0, "ST1.STAGE=2.5\nst1.$current=12:00 2.5\n", ""},
        {{"request", "DATA", "ST1.STAGE"}, 0, "2.5\n", ""},
        {{"request", "DATTA", "ST1.STAGE"}, 2, "",
         "zkdde: ZKRtu has no topic DATTA; its topics are SYSTEM, DATA, AUTO, CONTROL, COMMAND, DATASERVE\n"},
        {{"poke", "NOTOPIC", "X", "1"}, 2, "", "has no topic NOTOPIC"},
        {{"advise", "NOTOPIC", "X"}, 2, "", "has no topic NOTOPIC"},
        {{"poke", "CONTROL", "POLL,ST9,CURRENT", "10"}, 1, "", "not executed: unknown station \"ST9\""},
        {{"poke", "CONTROL", "POLL,ST1,CURRENT", "7"}, 1, "", "action code \"7\" is not 10, 11 or 12"},
        // Options stand anywhere on the line; one that is not known names itself and never
        // becomes an item; a value that looks like a negative number is a value.
        {{"request", "DATA", "ST1.STAGE", "--service", "ZKRtu"}, 0, "2.5\n", ""},
        {{"advise", "DATA", "--frobnicate", "ST1.STAGE"}, 2, "", "zkdde: unknown option --frobnicate"},
        {{"advise", "DATA", "ST1.STAGE", "-x"}, 2, "", "zkdde: unknown option -x"},
        {{"request", "DATA", "X", "--service"}, 2, "", "option needs a value: --service"},
        {{"poke", "CONTROL", "POLL,ST1,CURRENT", "-5"}, 1, "", "action code \"-5\" is not 10, 11 or 12"},
        {{"request", "DATA", "--", "-y"}, 0, "\n", ""},   // after "--" on purpose: an item
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args.join(' ').toStdString());
        const ZkddeResult r = RunZkdde(c.args);
        EXPECT_EQ(r.rc, c.rc) << r.err;
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out);
        }
        if (!c.errHas.empty()) {
            EXPECT_NE(r.err.find(c.errHas), std::string::npos) << r.err;
        }
        EXPECT_EQ(r.err.find("org.freedesktop.DBus.Error"), std::string::npos) << "no bus error dump: " << r.err;
        if (c.args.first().startsWith('-')) {
            EXPECT_EQ(r.out.rfind("usage: zkdde", 0), 0u) << "help goes to standard output: " << r.out;
            EXPECT_EQ(r.err, "");
        }
    }
    EXPECT_TRUE(ports.Monitor("COM1").requests.empty());
    EXPECT_FALSE(data.ItemExists("--FROBNICATE"));
    EXPECT_FALSE(data.ItemExists("-X"));
}

// A client that reads the introspection learns every member with its arguments (RequestAll's
// three answers, the AdviseAllBatch signal), and what it reads is the installed interface
// file, which names every member the topic objects have.
TEST_F(DdeBusTest, IntrospectionIsTheInstalledInterfaceFile) {
    QFile file(QStringLiteral(ZK_SOURCE_DIR "/frontends/org.zkrtu.ZKRtu.DDE.Topic.xml"));
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray installed = file.readAll();
    QFile copy(QStringLiteral(ZK_BINARY_DIR "/share/dbus-1/interfaces/org.zkrtu.ZKRtu.DDE.Topic.xml"));
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), installed);

    // Members as "method Name(in:s,out:as)" / "signal Name(s,as)", in file order.
    auto members = [](const QByteArray& xmlText, const QString& wantedInterface) {
        QStringList found;
        QXmlStreamReader xml(xmlText);
        QString iface, member, args;
        while (!xml.atEnd()) {
            xml.readNext();
            const auto a = xml.attributes();
            if (xml.isStartElement()) {
                if (xml.name() == QLatin1String("interface")) iface = a.value("name").toString();
                else if (xml.name() == QLatin1String("method") || xml.name() == QLatin1String("signal"))
                    member = xml.name().toString() + " " + a.value("name").toString(), args.clear();
                else if (xml.name() == QLatin1String("arg") && !member.isEmpty())
                    args += (args.isEmpty() ? "" : ",") +
                            (a.hasAttribute("direction") ? a.value("direction").toString() + ":" : QString()) +
                            a.value("type").toString();
            } else if (xml.isEndElement() && (xml.name() == QLatin1String("method") || xml.name() == QLatin1String("signal"))) {
                if (iface == wantedInterface) found << member + "(" + args + ")";
                member.clear();
            }
        }
        return found;
    };
    const QStringList described = members(installed, kDdeInterface);
    EXPECT_TRUE(described.contains("method RequestAll(out:as,out:as,out:ax)")) << described.join('\n').toStdString();
    EXPECT_TRUE(described.contains("signal AdviseAllBatch(s,as,as,ax)")) << described.join('\n').toStdString();

    // Every slot and signal of the topic object is in the file, and nothing else.
    QStringList declared, named;
    const QMetaObject& meta = TDdeTopicObject::staticMetaObject;
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod m = meta.method(i);
        if (m.access() == QMetaMethod::Public && m.methodType() != QMetaMethod::Method)
            declared << QString::fromLatin1(m.name());
    }
    for (const QString& d : described) named << d.section(' ', 1).section('(', 0, 0);
    declared.sort();
    named.sort();
    EXPECT_EQ(declared, named);

    // The bus answers with the same members.
    Client client("introspect");
    QDBusMessage m = QDBusMessage::createMethodCall(DdeBusName("ZKRtu"), DdeTopicPath("ZKRtu", "DATA"),
                                                    "org.freedesktop.DBus.Introspectable", "Introspect");
    const QDBusMessage reply = client.Bus().call(m, QDBus::BlockWithGui, 10000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    EXPECT_EQ(members(reply.arguments().value(0).toString().toUtf8(), kDdeInterface), described);
}

TEST_F(DdeBusTest, LayerErrorsGoToTheStatusWindow) {
    // A second server cannot take the name: reported as a DDE error, and the first runs on.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-server");
    {
        TDdeFrontEnd second({{data, control, command, autoDb}, ports, host, status, bridge, {}, {}}, other);
        EXPECT_FALSE(second.Start());
    }
    bridge.SetService(&frontEnd.Service());
    QDBusConnection::disconnectFromBus("second-server");
    ASSERT_FALSE(status.Lines().empty());
    EXPECT_EQ(status.Lines().back().rfind("Error 180: DDE Error - ", 0), 0u) << status.Lines().back();
    Client client("after");
    EXPECT_EQ(client.Request("SYSTEM", "Formats"), "TEXT");
}

} // namespace
} // namespace zk

#include "dde_service_test.moc"
