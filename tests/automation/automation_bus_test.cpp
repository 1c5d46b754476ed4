// The automation object on a private session bus, called by in-process clients on bus
// connections of their own: the items behind the properties, SingleItem, the relayed and
// linked item changes, the shutdown announcement, the hooks, hostile calls, the interface
// file and the single owner of the bus name.
#include "frontends/automation_bus.h"

#include "tests/automation/automation_test_support.h"

#include <QDBusArgument>
#include <QFile>
#include <QXmlStreamReader>

#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <thread>

namespace zk {
namespace {

using test::App;
using test::BusClient;
using test::EventRecorder;
using test::SpinUntil;

constexpr const char* kAppId = "{11111111-2222-3333-4444-555555555555}";

class AutomationBusTest : public ::testing::Test {
protected:
    // The Qt application is fetched here, and auto-creation is switched on so that WriteValue and
    // client puts can add items the empty catalogue does not yet hold; a client put still stops at
    // the client item limit used further down.
    AutomationBusTest() {
        App();
        data.SetAutoCreate(true, "");
    }
    // Every test talks to the object over the bus, so a failed Start, which registers the object
    // and claims the bus name, aborts the test and prints the service's own reason.
    void SetUp() override { ASSERT_TRUE(service.Start()) << service.LastError(); }

    // The hooks capture this, so each call reads the refusal fields and bumps the counters as they
    // are at call time, and a test can change a refusal between calls. An empty refusal lets the
    // action go ahead. A non-empty one becomes the error text: "it is halted" comes back as "ZK
    // Rtu cannot reinitialize: it is halted".
    TComHooks Hooks() {
        TComHooks h;
        h.reinitialize = [this] {
            ++reinits;
            return reinitRefusal;
        };
        h.clearTables = [this] { ++clears; };
        h.pauseDataStore = [this](bool pause) -> std::string {
            // Each pause argument is kept in call order, so a test can check both the value and
            // the order in which the object passed it on.
            pauses.push_back(pause);
            return pauseRefusal;
        };
        return h;
    }

    int reinits = 0;
    int clears = 0;
    std::vector<bool> pauses;
    std::string reinitRefusal;
    std::string pauseRefusal;
    TDataBaseCatalogue catalogue;
    test::RecordingAdvise advise;
    // data takes both the advise sink and the catalogue, so it must be declared after both of
    // them.
    TZKRtuDataDatabase data{&advise, catalogue};
    test::RecordingStatus status;
    FakeClock clock;
    // Members are initialized in declaration order, and service comes last so that data, status,
    // clock, catalogue and the hook fields already exist when it is built.
    TAutomationService service{{kAppId, data, status, clock, Hooks()}, QDBusConnection::sessionBus(), catalogue};
};

TEST_F(AutomationBusTest, PropertiesReadAndWriteTheirDataItems) {
    BusClient client("props");
    struct Case {
        const char* property;
        const char* item;
    };
    // Each property maps to the item it reads and writes. ALARM is the one whose item name differs
    // from the property name.
    const Case cases[] = {{"CURRENT", "$CURRENT"},   {"REALTIME", "$REALTIME"},     {"ALARM", "$LASTALARM"},
                          {"TIMETAG", "$TIMETAG"},   {"LASTUPDATE", "$LASTUPDATE"}, {"QUALITY", "$QUALITY"}};
    data.AdviseAllStart();   // an advise client follows DATA
    for (const Case& c : cases) {
        SCOPED_TRACE(c.property);
        // The item is written directly and then read over the bus, which shows that Get reads the
        // item and does not return a copy held by the object.
        data.WriteValue(c.item, "before");
        EXPECT_EQ(client.Get(c.property), "before");
        // The list is cleared for each case, so the comparison below sees only this case's put.
        advise.advised.clear();
        // The value carries the property's name, for example "CURRENT put", so a put that landed
        // on the wrong item would show up.
        const QString value = QString("%1 put").arg(c.property);
        EXPECT_EQ(client.Set(c.property, value).type(), QDBusMessage::ReplyMessage);
        std::string stored;
        ASSERT_TRUE(data.PeekValue(c.item, stored));
        EXPECT_EQ(stored, value.toStdString());
        // A put is announced: the item's advise links hear of it.
        EXPECT_EQ(advise.advised, std::vector<std::string>{std::string("DATA|") + c.item + "|" + stored});
    }
    // ALARM is "$LASTALARM": "$ALARM" is never touched.
    EXPECT_FALSE(data.ItemExists("$ALARM"));

    data.WriteValue("$ISPOLLING", "1");
    EXPECT_EQ(client.Get("IsPolling"), "1");
    // IsPolling can only be read. Text turns the error reply into "<error NAME>", so the whole
    // expected string names the standard read-only error.
    EXPECT_EQ(client.Text(client.Set("IsPolling", "0")), "<error org.freedesktop.DBus.Error.PropertyReadOnly>");

    // GetAll: every property with its item's value.
    const QDBusMessage all = client.CallOn("org.freedesktop.DBus.Properties", "GetAll", {QString(kAutomationInterface)});
    ASSERT_EQ(all.type(), QDBusMessage::ReplyMessage);
    const QVariantMap map = qdbus_cast<QVariantMap>(all.arguments().value(0));
    // Seven is the six read-write properties from the loop plus IsPolling.
    EXPECT_EQ(map.size(), 7);
    // ALARM still holds the last value the loop put, which shows that GetAll reads the items
    // themselves.
    EXPECT_EQ(map.value("ALARM").toString(), "ALARM put");
    EXPECT_EQ(map.value("IsPolling").toString(), "1");
}

TEST_F(AutomationBusTest, SingleItemReadsWithoutCreatingAndStoresWithoutAnnouncement) {
    BusClient client("single");
    // A missing item is answered with the text "ERROR" as a normal reply, not as an error message,
    // and the read does not create the item.
    EXPECT_EQ(client.Text(client.Call("GetSingleItem", {"ST1.NOSUCH"})), "ERROR");
    EXPECT_FALSE(data.ItemExists("ST1.NOSUCH"));

    data.WriteValue("ST1.STAGE", "1.25");
    // The name is sent in lower case and still finds the item that was written in upper case.
    EXPECT_EQ(client.Text(client.Call("GetSingleItem", {"st1.stage"})), "1.25");

    data.AdviseAllStart();   // an advise client follows DATA
    advise.advised.clear();
    // The put happens after advise tracking has started, so the empty check below really shows
    // that SingleItem bypasses the advise links.
    EXPECT_EQ(client.Call("SetSingleItem", {"ST1.STAGE", "2.5"}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(client.Text(client.Call("GetSingleItem", {"ST1.STAGE"})), "2.5");
    EXPECT_TRUE(advise.advised.empty()) << "SingleItem put must not reach advise links";
    // Put creates a missing item, as far as a client may create items.
    EXPECT_EQ(client.Call("SetSingleItem", {"ST2.NEW", "7"}).type(), QDBusMessage::ReplyMessage);
    EXPECT_TRUE(data.ItemExists("ST2.NEW"));
}

TEST_F(AutomationBusTest, IsAliveGivesLocalDateAndTime) {
    std::tm t{};
    t.tm_year = 2009 - 1900;
    t.tm_mon = 2;
    t.tm_mday = 3;
    t.tm_hour = 9;
    t.tm_min = 5;
    // tm_mon counts months from zero and tm_year counts from 1900, which explains the offsets
    // above. A tm_isdst of -1 lets mktime decide daylight saving, so the local time read back
    // gives the same wall-clock text.
    t.tm_isdst = -1;
    clock.SetWall(std::chrono::system_clock::from_time_t(std::mktime(&t)));
    BusClient client("alive");
    // The answer is the fake clock's local time, zero-padded, as year/month/day
    // hours:minutes:seconds.
    EXPECT_EQ(client.Text(client.Call("IsAlive")), "2009/03/03 09:05:00");
}

TEST_F(AutomationBusTest, SetItemChangeOnEveryInterfaceReachesEveryClientAndTheCaller) {
    BusClient first("first"), second("second");
    EventRecorder firstEvents, secondEvents;
    first.Listen(firstEvents);
    second.Listen(secondEvents);
    const char* interfaces[] = {kAutomationInterface, kAutomationAutoInterface, kAutomationControlInterface,
                                kAutomationCommandInterface};
    std::vector<std::string> expected;
    int n = 0;
    for (const char* iface : interfaces) {
        // The two clients take turns as caller: n is 0 before the first call, so the first client
        // calls on the first and third interfaces and the second client on the others. After the
        // increment, n gives the item names ITEM1 to ITEM4.
        BusClient& caller = (n++ % 2) ? second : first;
        const QString item = QString("ITEM%1").arg(n);
        EXPECT_EQ(caller.CallOn(iface, "SetItemChange", {"{CLIENT}", item, "data"}).type(), QDBusMessage::ReplyMessage)
            << iface;
        // The AppID the caller passes is relayed unchanged. It is not replaced by the server's own
        // id.
        expected.push_back("OnItemChange|{CLIENT}|" + item.toStdString() + "|data");
    }
    // Signals arrive asynchronously through the event loop, so the test waits until each client
    // has all four, including the events it caused itself.
    ASSERT_TRUE(SpinUntil([&] { return firstEvents.events.size() >= 4 && secondEvents.events.size() >= 4; }));
    // The events arrive in the order the calls were made, on every interface.
    EXPECT_EQ(firstEvents.events, expected);
    EXPECT_EQ(secondEvents.events, expected);
}

TEST_F(AutomationBusTest, LinkedItemsReportTheirChangesFromAnyThread) {
    BusClient client("linker");
    EventRecorder events;
    client.Listen(events);
    EXPECT_EQ(client.Call("SetItemLink", {"{CLIENT}", "ST1.STAGE"}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(status.Lines().back(), "COM Data request for Item link for ST1.STAGE");
    // A repeated link is accepted and stored once.
    EXPECT_EQ(client.Call("SetItemLink", {"{CLIENT}", "ST1.STAGE"}).type(), QDBusMessage::ReplyMessage);
    // The second link for the same AppID and item did not add a second entry.
    EXPECT_EQ(service.Com().LinkCount("ST1.STAGE"), 1u);

    data.WriteValue("ST1.STAGE", "3.5");
    // Notify reports true for an item that has a link.
    EXPECT_TRUE(data.Notify("ST1.STAGE"));
    // A port worker writes and notifies on its own thread.
    std::thread worker([&] {
        data.WriteValue("ST1.STAGE", "3.75");
        data.Notify("ST1.STAGE");
    });
    // Joining the worker before the wait guarantees that both notifications have been issued. The
    // event from the worker thread still reaches the client through the event loop.
    worker.join();
    // An item nobody linked says nothing.
    data.WriteValue("ST1.OTHER", "9");
    data.Notify("ST1.OTHER");
    ASSERT_TRUE(SpinUntil([&] { return events.events.size() >= 2; }));
    client.Call("IsAlive");  // anything more would have arrived before this answer
    QCoreApplication::processEvents();
    // The events raised for a link carry the server's id, not the "{CLIENT}" id used to link. They
    // hold the value at the time of each notify, in order, and nothing appears for ST1.OTHER.
    EXPECT_EQ(events.events, (std::vector<std::string>{std::string("OnItemChange|") + kAppId + "|ST1.STAGE|3.5",
                                                       std::string("OnItemChange|") + kAppId + "|ST1.STAGE|3.75"}));

    // An item a client may not create is not linked: "Error 303" in the status window and
    // an error answer.
    data.SetClientItemLimit(data.ClientItemCount());
    const QDBusMessage refused = client.Call("SetItemLink", {"{CLIENT}", "ST9.NEW"});
    EXPECT_EQ(refused.errorName().toStdString(), kComErrorItemLink);
    EXPECT_EQ(status.Lines().back(), "Error 303: COM Data request for Item link failed - ST9.NEW");
    EXPECT_FALSE(data.ItemExists("ST9.NEW"));
}

TEST_F(AutomationBusTest, AppShutdownAnnouncesTheServersOwnId) {
    BusClient client("shutdown");
    EventRecorder events;
    client.Listen(events);
    // The id in the argument is ignored; the announcement names the server itself.
    EXPECT_EQ(client.Call("AppShutdown", {"{SOMEONE ELSE}"}).type(), QDBusMessage::ReplyMessage);
    ASSERT_TRUE(SpinUntil([&] { return !events.events.empty(); }));
    EXPECT_EQ(events.events[0], std::string("OnAppShutdown|") + kAppId);

    // The heartbeat is raised directly, with no timer, and its stamp is the TimeString of the fake
    // clock.
    service.Com().RaiseHeartBeat();
    ASSERT_TRUE(SpinUntil([&] { return events.events.size() >= 2; }));
    EXPECT_EQ(events.events[1], std::string("OnHeartBeat|") + kAppId + "|" + TZKRtuCOM::TimeString(clock));
}

TEST_F(AutomationBusTest, ServerActionsGoThroughTheirHooks) {
    BusClient client("hooks");
    EXPECT_EQ(client.Call("ResetParams").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(client.Call("ResetAllParams").type(), QDBusMessage::ReplyMessage);
    // ResetParams and ResetAllParams go through the same reinitialize hook, so one counter reaches
    // 2.
    EXPECT_EQ(reinits, 2);
    reinitRefusal = "it is halted";
    const QDBusMessage refused = client.Call("ResetParams");
    // A non-empty refusal from the reinitialize hook is answered as kComErrorNotReady, with the
    // refusal text after a fixed prefix.
    EXPECT_EQ(refused.errorName().toStdString(), kComErrorNotReady);
    EXPECT_EQ(refused.errorMessage().toStdString(), "ZK Rtu cannot reinitialize: it is halted");

    EXPECT_EQ(client.Call("ResetTables").type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(clears, 1);

    EXPECT_EQ(client.Call("PauseDataStore", {true}).type(), QDBusMessage::ReplyMessage);
    EXPECT_EQ(client.Call("PauseDataStore", {false}).type(), QDBusMessage::ReplyMessage);
    // Both pause values reached the hook in the order they were called.
    EXPECT_EQ(pauses, (std::vector<bool>{true, false}));
    pauseRefusal = kNoDataStore;
    // With kNoDataStore as the hook's answer, the bus error is kComErrorDataStore and its text is
    // the fixed phrase, not the hook's string.
    const QDBusMessage noStore = client.Call("PauseDataStore", {true});
    EXPECT_EQ(noStore.errorName().toStdString(), kComErrorDataStore);
    EXPECT_EQ(noStore.errorMessage().toStdString(), "data store not available");
}

TEST(AutomationDefaults, PauseDataStoreWithoutALinkFails) {
    // OnAppShutdown answers false, which the object treats as a delivery that could not be made.
    // The other two events report success.
    struct NoEvents : IZKRtuDataCOMEvents {
        bool OnItemChange(const std::string&, const std::string&, const std::string&) override { return true; }
        bool OnAppShutdown(const std::string&) override { return false; }
        bool OnHeartBeat(const std::string&, const std::string&) override { return true; }
    } events;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue};
    test::RecordingStatus status;
    FakeClock clock;
    // The object is built straight on TZKRtuCOM with no hooks and no advise sink, so each action
    // shows its default when no hook is present.
    TZKRtuCOM com("{ID}", data, status, clock, events);
    const TComResult r = com.PauseDataStore(true);
    EXPECT_EQ(r.errorName, kComErrorDataStore);
    EXPECT_EQ(r.errorText, "data store not available");
    // With no reinitialize hook the object is not ready, while ResetTables without a hook still
    // succeeds.
    EXPECT_EQ(com.ResetParams().errorName, kComErrorNotReady);
    EXPECT_TRUE(com.ResetTables().Ok());
    // A shutdown announcement that could not be sent is reported.
    EXPECT_EQ(com.AppShutdown("{X}").errorName, kComErrorDelivery);
    EXPECT_EQ(status.Lines(), std::vector<std::string>{"Error 306: COM Client not responding ZK Setup Shutdown.."});
}

TEST_F(AutomationBusTest, HostileCallsGetClearErrorsAndTheServerAnswersOn) {
    BusClient client("hostile");
    // The value is one byte over the largest text the object accepts.
    const std::string huge(TZKRtuCOM::kMaxTextBytes + 1, 'x');
    // This 300-character name is refused by the object both as an AppID and as a new item name.
    const QString longName(300, 'N');
    struct Case {
        const char* what;
        QString iface;
        QString method;
        QVariantList args;
        const char* error;
    };
    // Wrong argument counts and types, unknown methods, interfaces and properties, and a Set
    // without a variant fail in the bus layer with the standard errors. Oversized or empty texts
    // pass that layer and are refused by the object itself with kComErrorRefused.
    const Case cases[] = {
        {"too few arguments", kAutomationInterface, "SetItemChange", {"a", "b"}, kDBusErrorInvalidArgs},
        {"a number for a text", kAutomationInterface, "GetSingleItem", {42}, kDBusErrorInvalidArgs},
        {"a text for a boolean", kAutomationInterface, "PauseDataStore", {"yes"}, kDBusErrorInvalidArgs},
        {"unknown method", kAutomationInterface, "Format", {}, kDBusErrorUnknownMethod},
        {"unknown interface", "org.example.Nothing", "IsAlive", {}, kDBusErrorUnknownInterface},
        {"method of another interface", kAutomationAutoInterface, "IsAlive", {}, kDBusErrorUnknownMethod},
        {"unknown property", "org.freedesktop.DBus.Properties", "Get", {QString(kAutomationInterface), "ALARMS"},
         kDBusErrorUnknownProperty},
        {"property of an unknown interface", "org.freedesktop.DBus.Properties", "Get", {"org.example.X", "CURRENT"},
         kDBusErrorUnknownInterface},
        {"a number into a property", "org.freedesktop.DBus.Properties", "Set",
         {QString(kAutomationInterface), "CURRENT", QVariant::fromValue(QDBusVariant(7))}, kDBusErrorInvalidArgs},
        {"Set without a variant", "org.freedesktop.DBus.Properties", "Set",
         {QString(kAutomationInterface), "CURRENT", "plain"}, kDBusErrorInvalidArgs},
        {"huge value into a property", "org.freedesktop.DBus.Properties", "Set",
         {QString(kAutomationInterface), "CURRENT", QVariant::fromValue(QDBusVariant(QString::fromStdString(huge)))},
         kComErrorRefused},
        {"huge SingleItem value", kAutomationInterface, "SetSingleItem", {"ST1.BIG", QString::fromStdString(huge)},
         kComErrorRefused},
        {"huge relayed data", kAutomationInterface, "SetItemChange", {"{A}", "I", QString::fromStdString(huge)},
         kComErrorRefused},
        {"huge AppID", kAutomationInterface, "SetItemLink", {longName, "ST1.STAGE"}, kComErrorRefused},
        {"over-long new item name", kAutomationInterface, "SetSingleItem", {longName, "v"}, kComErrorRefused},
        {"empty item name", kAutomationInterface, "SetSingleItem", {"", "v"}, kComErrorRefused},
    };
    const std::size_t itemsBefore = data.Count();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const QDBusMessage reply = client.CallOn(c.iface, c.method, c.args);
        // For each case the reply must be an error with a non-empty message. The message must stay
        // under 400 characters even though the huge inputs are kMaxTextBytes + 1 long.
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        EXPECT_EQ(reply.errorName().toStdString(), c.error) << reply.errorMessage().toStdString();
        EXPECT_FALSE(reply.errorMessage().isEmpty());
        EXPECT_LT(reply.errorMessage().size(), 400) << "error texts do not echo huge input";
    }
    EXPECT_EQ(data.Count(), itemsBefore) << "refused calls leave no items behind";
    // The refused huge Set on CURRENT did not create $CURRENT before it was turned down.
    EXPECT_FALSE(data.ItemExists("$CURRENT"));
    // A call without an interface finds the member; the server is still there.
    EXPECT_EQ(client.Text(client.CallOn(QString(), "GetSingleItem", {"ST1.NOSUCH"})), "ERROR");
    // 19 is the length of "yyyy/mm/dd hh:mm:ss": ten characters of date, one space and eight of
    // time.
    EXPECT_EQ(client.Text(client.Call("IsAlive")).size(), 19u);
}

// The members of the interface file and the members the object answers are the same, and
// the object's introspection carries the interface file's interfaces.
TEST_F(AutomationBusTest, IntrospectionIsTheInstalledInterfaceFile) {
    QFile file(QString(ZK_SOURCE_DIR) + "/frontends/org.zkrtu.ZKRtu.Automation1.xml");
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    const QByteArray installed = file.readAll();
    // The file in the source tree must equal the text compiled into the program, and the copy
    // installed under share/dbus-1/interfaces must equal both.
    EXPECT_EQ(installed, QByteArray(AutomationInterfaceXml()));
    QFile copy(QString(ZK_BINARY_DIR) + "/share/dbus-1/interfaces/org.zkrtu.ZKRtu.Automation1.xml");
    ASSERT_TRUE(copy.open(QIODevice::ReadOnly));
    EXPECT_EQ(copy.readAll(), installed);

    QStringList described;
    QStringList properties;
    QXmlStreamReader xml(installed);
    QString iface, member, signature;
    // Each method builds an entry "Interface.Member(in-types)". A method start element resets the
    // signature, and each arg with direction "in" appends its type. Method end writes the entry
    // and clears member, so the args of signals, which fall outside any method, are skipped. For
    // example, a method with two string inputs yields "…(ss)".
    while (!xml.atEnd()) {
        xml.readNext();
        if (xml.isStartElement()) {
            const auto name = xml.name();
            if (name == QLatin1String("interface")) iface = xml.attributes().value("name").toString();
            else if (name == QLatin1String("method")) member = xml.attributes().value("name").toString(), signature.clear();
            else if (name == QLatin1String("property"))
                properties << xml.attributes().value("name").toString() + ":" + xml.attributes().value("access").toString();
            else if (name == QLatin1String("arg") && !member.isEmpty() &&
                     xml.attributes().value("direction") == QLatin1String("in"))
                signature += xml.attributes().value("type").toString();
        } else if (xml.isEndElement() && xml.name() == QLatin1String("method")) {
            described << QString("%1.%2(%3)").arg(iface, member, signature);
            member.clear();
        }
    }
    ASSERT_FALSE(xml.hasError()) << xml.errorString().toStdString();
    // Both lists are sorted, so only the set of members is compared. The properties below are not
    // sorted, so ComProperties must list them in the file's order.
    QStringList answered = TAutomationBusObject::Members();
    described.sort();
    answered.sort();
    EXPECT_EQ(described.join("\n").toStdString(), answered.join("\n").toStdString());
    QStringList known;
    for (const TComProperty& p : ComProperties()) known << QString("%1:%2").arg(p.name, p.writable ? "readwrite" : "read");
    EXPECT_EQ(properties, known);

    BusClient client("introspect");
    QDBusMessage m = QDBusMessage::createMethodCall(kAutomationBusName, kAutomationPath,
                                                    "org.freedesktop.DBus.Introspectable", "Introspect");
    // The call blocks but keeps serving events, because the object answers on this same thread.
    const QDBusMessage reply = client.Bus().call(m, QDBus::BlockWithGui, 15000);
    ASSERT_EQ(reply.type(), QDBusMessage::ReplyMessage) << reply.errorMessage().toStdString();
    const QString live = reply.arguments().value(0).toString();
    const QString text = QString::fromUtf8(installed);
    // The slice runs from the first "<interface" to the end of the last "</interface>" and must
    // appear verbatim in the live introspection.
    const qsizetype from = text.indexOf("<interface");
    const qsizetype to = text.lastIndexOf("</interface>") + QString("</interface>").size();
    EXPECT_TRUE(live.contains(text.mid(from, to - from))) << live.toStdString();
}

TEST_F(AutomationBusTest, ASecondServerDoesNotRegisterTheObject) {
    // The second server gets a connection of its own, with its own unique name, instead of sharing
    // the session bus connection.
    QDBusConnection other = QDBusConnection::connectToBus(QDBusConnection::SessionBus, "second-server");
    {
        TDataBaseCatalogue otherCatalogue;
        TZKRtuDataDatabase otherData{nullptr, otherCatalogue};
        test::RecordingStatus otherStatus;
        TAutomationService second{{"{SECOND}", otherData, otherStatus, clock, {}}, other, otherCatalogue};
        EXPECT_FALSE(second.Start());
        EXPECT_NE(second.LastError().find("another process owns org.zkrtu.ZKRtu.Automation"), std::string::npos)
            << second.LastError();
        // A server that could not claim the name leaves the catalogue without an automation
        // object.
        EXPECT_EQ(otherCatalogue.Automation(), nullptr);
        // Nothing answers on the second connection's own address either.
        BusClient client("asker");
        // The address is the second connection's unique name, so the error shows the object was
        // not exported there either.
        QDBusMessage m = QDBusMessage::createMethodCall(other.baseService(), kAutomationPath, kAutomationInterface,
                                                        "IsAlive");
        const QDBusMessage reply = client.Bus().call(m, QDBus::BlockWithGui, 15000);
        EXPECT_EQ(reply.type(), QDBusMessage::ErrorMessage);
        // The first one serves on.
        data.WriteValue("ST1.STAGE", "first");
        EXPECT_EQ(client.Text(client.Call("GetSingleItem", {"ST1.STAGE"})), "first");
    }
    // The connection is closed only after the block has destroyed the second server that used it.
    QDBusConnection::disconnectFromBus("second-server");

    // Once the first leaves the bus the name is free for another server.
    service.Stop();
    // Stop gives up the name and clears the catalogue's automation entry, so a third server can
    // claim the name afterwards.
    EXPECT_EQ(catalogue.Automation(), nullptr);
    TAutomationService third{{"{THIRD}", data, status, clock, {}}, QDBusConnection::sessionBus(), catalogue};
    EXPECT_TRUE(third.Start()) << third.LastError();
}

} // namespace
} // namespace zk
