// The OPC server on a private session bus (each test runs under its own dbus-run-session):
// second bus connections in the test are the clients. The server side is the real service
// over real tag databases; its pulse runs on a fake clock, called by the test.
#include "frontends/opc_dbus.h"
#include "frontends/opc_dbus_value.h"

#include "core/tag_database.h"
#include "platform/clock.h"
#include "tests/support/bus_test.h"

#include <QCoreApplication>
#include <QRegularExpression>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QProcess>
#include <QSettings>

#include <gtest/gtest.h>

#include <optional>

namespace zk::opc {
namespace {

QCoreApplication& App() { return test::CoreApp("frontends_opc_dbus_tests"); }

// Callers wrap this in ASSERT_TRUE, so a false result ends the test instead of letting later
// checks read incomplete recordings. The default bound is 10 seconds.
template <typename F>
bool SpinUntil(F done, int boundMs = 10000) {
    return test::RunEventsUntil(done, boundMs);
}

QString Iface(const char* name) { return QLatin1String(kOpcInterfacePrefix) + QLatin1String(name); }

// Keeps every message delivered to OnSignal in arrival order; tests clear it to drop signals they
// have already checked.
class SignalRecorder : public QObject {
    Q_OBJECT
public:
    std::vector<QDBusMessage> received;
public slots:
    void OnSignal(const QDBusMessage& m) { received.push_back(m); }
};

// Each instance is its own session bus connection, so the service sees every Client as a different
// owner.
class Client : public test::SessionBusClient {
public:
    using SessionBusClient::SessionBusClient;
    // Waits up to 10 seconds for a reply. BlockWithGui keeps this process's event loop running
    // during the wait, which the in-process service needs in order to answer. An error comes back
    // as an error message rather than a failure of this call.
    QDBusMessage Call(const QString& path, const char* iface, const QString& method, const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(OpcBusName("ZKRtu"), path, Iface(iface), method);
        m.setArguments(args);
        return Bus().call(m, QDBus::BlockWithGui, 10000);
    }
    // Returns the object path from the first reply argument, or an empty string for any error
    // reply; tests treat the empty string as a refusal.
    QString CreateServer() {
        QDBusMessage m = QDBusMessage::createMethodCall(OpcBusName("ZKRtu"), OpcRootPath("ZKRtu"),
                                                        QLatin1String(kOpcRootInterface), QStringLiteral("CreateServer"));
        const QDBusMessage reply = Bus().call(m, QDBus::BlockWithGui, 10000);
        return reply.type() == QDBusMessage::ReplyMessage ? qdbus_cast<QDBusObjectPath>(reply.arguments().value(0)).path()
                                                         : QString();
    }
    // The fifth argument, 5, returns as the client group handle in each callback signal. The
    // group's object path is read from reply argument index 3. rate defaults to 1000 ms.
    QString AddGroup(const QString& server, const QString& name, uint rate = 1000) {
        const QDBusMessage r = Call(server, "IOPCServer", "AddGroup",
                                    {name, true, rate, 5u, QVariant::fromValue(QList<int>()),
                                     QVariant::fromValue(QList<double>()), 2048u, QStringLiteral("IUnknown")});
        return qdbus_cast<QDBusObjectPath>(r.arguments().value(3)).path();
    }
    // Builds five parallel arrays of equal length: empty access paths, all items active, requested
    // type 0, and client handles numbered 10, 11, and so on by position within this call. Three
    // ids therefore get 10, 11, 12 even if earlier calls used those numbers. Server handles come
    // from reply argument 1, and per-item errors from argument 4 when requested.
    QList<uint> AddItems(const QString& group, const QStringList& ids, QList<uint>* errors = nullptr) {
        QStringList paths;
        QList<bool> active;
        QList<uint> clients;
        QList<ushort> types;
        for (qsizetype i = 0; i < ids.size(); ++i) {
            paths << QString();
            active << true;
            clients << static_cast<uint>(10 + i);
            types << ushort{0};
        }
        const QDBusMessage r = Call(group, "IOPCItemMgt", "AddItems",
                                    {paths, ids, QVariant::fromValue(active), QVariant::fromValue(clients),
                                     QVariant::fromValue(types)});
        if (errors) *errors = qdbus_cast<QList<uint>>(r.arguments().value(4));
        return qdbus_cast<QList<uint>>(r.arguments().value(1));
    }
    // Subscribes the recorder to the four callback signals of one group path on this client's
    // connection. Delivery still depends on the service: the first test shows that a non-owner's
    // subscription receives nothing.
    void Listen(const QString& group, SignalRecorder& recorder) {
        for (const char* name : {"OnDataChange", "OnReadComplete", "OnWriteComplete", "OnCancelComplete"})
            Bus().connect(OpcBusName("ZKRtu"), group, Iface("IOPCDataCallback"), QLatin1String(name), &recorder,
                          SLOT(OnSignal(QDBusMessage)));
    }
};

// The first reply argument as an HRESULT. Tests that expect a bus-level error check errorName or
// type instead of this value.
uint Hr(const QDBusMessage& reply) { return reply.arguments().value(0).toUInt(); }

class OpcBusTest : public ::testing::Test {
protected:
    OpcBusTest() {
        App();
        RegisterOpcDbusTypes();
        // ST1.STAGE holds a numeric text and ST1.STATE a non-numeric one; the async read test
        // relies on the latter failing conversion to VT_R8.
        data.AddItem("ST1.STAGE");
        data.WriteValue("ST1.STAGE", "1.25");
        data.AddItem("ST1.STATE");
        data.WriteValue("ST1.STATE", "OFFLINE");
    }
    // Asserting here stops each test before any client call if the service could not start.
    void SetUp() override { ASSERT_TRUE(service.Start()); }
    // Advances the fake clock before the environment pulse. The default 200 ms step is enough for
    // the first update; a later change is tested with a 1000 ms step, matching the group's
    // requested rate.
    void Pulse(int ms = 200) {
        clock.Advance(std::chrono::milliseconds(ms));
        env.Pulse();
    }

    // Members are built in declaration order. The clock and catalogue must come before the
    // databases and the environment that refer to them, and the environment must come before the
    // service.
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    TZKRtuAutoDatabase autoDb{nullptr, catalogue, &clock};
    TZKRtuControlDatabase control{nullptr, catalogue, &clock};
    TZKRtuCommandDatabase command{nullptr, catalogue, &clock};
    TOpcEnvironment env{catalogue, clock};
    TOpcDbusService service{QDBusConnection::sessionBus(), env};
};

TEST_F(OpcBusTest, DataChangesReachTheOwnerOnly) {
    Client owner("owner"), other("other");
    const QString server = owner.CreateServer();
    ASSERT_FALSE(server.isEmpty());
    const QString group = owner.AddGroup(server, "G");
    ASSERT_TRUE(group.startsWith(server + "/G")) << group.toStdString();
    QList<uint> errors;
    // The second id is unknown; it fails on its own while the first item is still added.
    const QList<uint> handles = owner.AddItems(group, {"DATA.ST1.STAGE", "DATA.NOPE"}, &errors);
    ASSERT_EQ(errors.size(), 2);
    EXPECT_EQ(errors[0], 0u);
    EXPECT_EQ(errors[1], static_cast<uint>(OPC_E_UNKNOWNITEMID));
    SignalRecorder mine, theirs;
    owner.Listen(group, mine);
    other.Listen(group, theirs);
    // Callbacks are only sent after Advise; a read before it is answered with
    // CONNECT_E_NOCONNECTION, as the async read test shows.
    EXPECT_EQ(Hr(owner.Call(group, "IConnectionPoint", "Advise")), 0u);

    Pulse();
    ASSERT_TRUE(SpinUntil([&] { return !mine.received.empty(); }));
    const QList<QVariant> a = mine.received[0].arguments();
    ASSERT_EQ(a.size(), 9);
    EXPECT_EQ(a[0].toUInt(), 0u);   // transaction 0: a data change of the update cycle
    EXPECT_EQ(a[1].toUInt(), 5u);   // the client group handle
    // Only the known item is in the group, so the signal carries its client handle 10 alone.
    EXPECT_EQ(qdbus_cast<QList<uint>>(a[4]), QList<uint>{10});
    const QList<OpcDbusValue> values = qdbus_cast<QList<OpcDbusValue>>(a[5]);
    ASSERT_EQ(values.size(), 1);
    EXPECT_EQ(values[0].type, VT_BSTR);
    EXPECT_EQ(values[0].value.variant().toString(), QStringLiteral("1.25"));
    EXPECT_EQ(qdbus_cast<QList<ushort>>(a[6]), QList<ushort>{OPC_QUALITY_GOOD});

    // The other client is not allowed near the server object, and heard nothing.
    const QDBusMessage refused = other.Call(server, "IOPCServer", "GetStatus");
    EXPECT_EQ(refused.errorName(), QLatin1String(kOpcErrorNotOwner));
    // The new value is expected to arrive as a second signal to the owner.
    data.WriteValue("ST1.STAGE", "2.5");
    Pulse(1000);
    ASSERT_TRUE(SpinUntil([&] { return mine.received.size() == 2; }));
    // A round trip on the other connection: anything sent to it before has arrived by now.
    other.Call(server, "IOPCServer", "GetStatus");
    EXPECT_TRUE(theirs.received.empty());
}

TEST_F(OpcBusTest, ALargeDataChangeGoesOutInSignalsOfTheCallLimit) {
    // With two items per call, five items go out in three signals of 2, 2 and 1 items.
    env.Limits().itemsPerCall = 2;
    QStringList ids;
    for (int i = 1; i <= 5; ++i) {
        const std::string name = "P.I" + std::to_string(i);
        data.AddItem(name);
        data.WriteValue(name, std::to_string(i));
        ids << QString::fromStdString("DATA." + name);
    }
    Client owner("owner");
    const QString server = owner.CreateServer();
    const QString group = owner.AddGroup(server, "G");
    QList<uint> handles;
    // Three AddItems calls add two, two and one item, so client handles restart at 10 in each
    // call.
    for (int first = 0; first < ids.size(); first += 2) handles += owner.AddItems(group, ids.mid(first, 2));
    ASSERT_EQ(handles.size(), 5);
    SignalRecorder rec;
    owner.Listen(group, rec);
    ASSERT_EQ(Hr(owner.Call(group, "IConnectionPoint", "Advise")), 0u);
    Pulse();
    ASSERT_TRUE(SpinUntil([&] { return rec.received.size() == 3; }));
    QList<uint> clients;
    for (const QDBusMessage& m : rec.received) {
        EXPECT_EQ(m.member(), QStringLiteral("OnDataChange"));
        const QList<uint> part = qdbus_cast<QList<uint>>(m.arguments().value(4));
        EXPECT_LE(part.size(), 2);
        clients += part;
    }
    // Every item once, in the group's order (the client handles of three AddItems calls).
    EXPECT_EQ(clients, (QList<uint>{10, 11, 10, 11, 10}));
}

TEST_F(OpcBusTest, AsyncReadAndCancelAsSignals) {
    Client owner("owner");
    const QString server = owner.CreateServer();
    const QString group = owner.AddGroup(server, "G");
    const QList<uint> handles = owner.AddItems(group, {"DATA.ST1.STATE"});
    SignalRecorder rec;
    owner.Listen(group, rec);
    // Advise has not been called yet, so the read is refused.
    EXPECT_EQ(Hr(owner.Call(group, "IOPCAsyncIO2", "Read", {QVariant::fromValue(handles), 1u})),
              static_cast<uint>(CONNECT_E_NOCONNECTION));
    ASSERT_EQ(Hr(owner.Call(group, "IConnectionPoint", "Advise")), 0u);
    // VT_R8 asked for a text that is no number.
    ASSERT_EQ(Hr(owner.Call(group, "IOPCItemMgt", "SetDatatypes",
                            {QVariant::fromValue(handles), QVariant::fromValue(QList<ushort>{VT_R8})})),
              0u);
    Pulse();   // the items hold the tag's value from now on
    ASSERT_TRUE(SpinUntil([&] { return !rec.received.empty(); }));
    // Drops the data change from the first pulse so that only the read and cancel signals are
    // left.
    rec.received.clear();
    // Transaction ids 31 and 32 let the completions below be matched to each read.
    const QDBusMessage first = owner.Call(group, "IOPCAsyncIO2", "Read", {QVariant::fromValue(handles), 31u});
    const QDBusMessage second = owner.Call(group, "IOPCAsyncIO2", "Read", {QVariant::fromValue(handles), 32u});
    ASSERT_EQ(Hr(first), 0u);
    ASSERT_EQ(Hr(second), 0u);
    // The cancel id is taken from reply argument 1 of the first read; an id never issued, 9999,
    // gives E_FAIL.
    EXPECT_EQ(Hr(owner.Call(group, "IOPCAsyncIO2", "Cancel2", {first.arguments().value(1).toUInt()})), 0u);
    EXPECT_EQ(Hr(owner.Call(group, "IOPCAsyncIO2", "Cancel2", {9999u})), static_cast<uint>(E_FAIL));
    Pulse();
    ASSERT_TRUE(SpinUntil([&] {
        return std::any_of(rec.received.begin(), rec.received.end(), [](auto& m) { return m.member() == "OnReadComplete"; });
    }));
    std::vector<QString> members;
    for (auto& m : rec.received) members.push_back(m.member());
    // The cancellation is signalled before the remaining read completes, and it carries
    // transaction 31.
    EXPECT_EQ(members.front(), QStringLiteral("OnCancelComplete"));
    EXPECT_EQ(rec.received[0].arguments().value(0).toUInt(), 31u);
    const auto read = std::find_if(rec.received.begin(), rec.received.end(), [](auto& m) { return m.member() == "OnReadComplete"; });
    EXPECT_EQ(read->arguments().value(0).toUInt(), 32u);
    const QList<OpcDbusValue> values = qdbus_cast<QList<OpcDbusValue>>(read->arguments().value(5));
    ASSERT_EQ(values.size(), 1);
    // "OFFLINE" cannot become VT_R8, so the item's value is VT_ERROR carrying DISP_E_TYPEMISMATCH
    // instead of a failed call.
    EXPECT_EQ(values[0].type, VT_ERROR);
    EXPECT_EQ(static_cast<uint>(values[0].value.variant().toInt()), static_cast<uint>(DISP_E_TYPEMISMATCH));
}

TEST_F(OpcBusTest, HostileCallsGetClearAnswers) {
    Client owner("owner");
    const QString server = owner.CreateServer();
    const QString group = owner.AddGroup(server, "G");
    const QList<uint> handles = owner.AddItems(group, {"DATA.ST1.STAGE"});
    // Wrong argument types.
    EXPECT_EQ(owner.Call(server, "IOPCServer", "RemoveGroup", {QStringLiteral("x")}).errorName(),
              QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"));
    // A value whose type code is not a variant type, and one that does not fit its type.
    for (const OpcDbusValue& bad : {OpcDbusValue{99, QDBusVariant(QVariant(1))}, OpcDbusValue{VT_UI1, QDBusVariant(QVariant(300))},
                                    OpcDbusValue{VT_BSTR, QDBusVariant(QVariant(5))}}) {
        const QDBusMessage r = owner.Call(group, "IOPCSyncIO", "Write",
                                          {QVariant::fromValue(handles), QVariant::fromValue(QList<OpcDbusValue>{bad})});
        EXPECT_EQ(Hr(r), static_cast<uint>(E_INVALIDARG)) << bad.type;
    }
    std::string v;
    // None of the rejected writes reached the tag.
    data.ReadValue("ST1.STAGE", v);
    EXPECT_EQ(v, "1.25");
    // Arrays of different lengths.
    EXPECT_EQ(Hr(owner.Call(group, "IOPCItemMgt", "AddItems",
                            {QStringList{}, QStringList{"DATA.ST1.STAGE"}, QVariant::fromValue(QList<bool>{}),
                             QVariant::fromValue(QList<uint>{}), QVariant::fromValue(QList<ushort>{})})),
              static_cast<uint>(E_INVALIDARG));
    // A removed group is gone from the bus; an unknown interface is the bus's own error.
    ASSERT_EQ(Hr(owner.Call(server, "IOPCServer", "RemoveGroup", {2u, false})), 0u);
    EXPECT_EQ(owner.Call(group, "IOPCGroupStateMgt", "GetState").errorName(),
              QStringLiteral("org.freedesktop.DBus.Error.UnknownObject"));
    EXPECT_EQ(owner.Call(server, "IOPCNothing", "GetStatus").type(), QDBusMessage::ErrorMessage);
    // A client may hold only so many server objects.
    service.Limits().serversPerClient = 2;
    EXPECT_FALSE(owner.CreateServer().isEmpty());
    EXPECT_TRUE(owner.CreateServer().isEmpty());
}

TEST_F(OpcBusTest, AClientThatLeavesLeavesNothingBehind) {
    {
        Client crashed("crashed");
        const QString server = crashed.CreateServer();
        const QString group = crashed.AddGroup(server, "G");
        crashed.AddItems(group, {"DATA.ST1.STAGE"});
        ASSERT_EQ(Hr(crashed.Call(group, "IConnectionPoint", "Advise")), 0u);
        ASSERT_EQ(Hr(crashed.Call(group, "IOPCAsyncIO2", "Refresh2", {2u, 7u})), 0u);
        EXPECT_EQ(service.ServerCount(), 1u);
        EXPECT_EQ(env.ServerCount(), 1u);
    }   // the connection closes without Release
    // The service's count drops only after the bus reports the departure, hence the wait; the
    // environment's count must follow.
    ASSERT_TRUE(SpinUntil([&] { return service.ServerCount() == 0; }));
    EXPECT_EQ(env.ServerCount(), 0u);
    Pulse();   // nothing left to run or to signal

    Client polite("polite");
    const QString server = polite.CreateServer();
    EXPECT_EQ(service.ServerCount(), 1u);
    // An explicit Release lowers the count before the call returns, so no wait is needed.
    EXPECT_EQ(Hr(polite.Call(server, "Server", "Release")), 0u);
    EXPECT_EQ(service.ServerCount(), 0u);
}

TEST_F(OpcBusTest, ZkopcReadsBrowsesAndShowsStatus) {
    // Runs the tool while this process keeps handling events, so the in-process service can answer
    // it. Returns the exit code with stdout and stderr joined and trimmed.
    auto run = [](const QStringList& args) {
        QProcess p;
        p.start(QStringLiteral(ZK_BINARY_DIR "/tools/zkopc/zkopc"), args);
        EXPECT_TRUE(p.waitForStarted(5000));
        SpinUntil([&] { return p.state() == QProcess::NotRunning; }, 15000);
        return std::make_pair(p.exitCode(), QString::fromLocal8Bit(p.readAllStandardOutput() + p.readAllStandardError()).trimmed());
    };
    // A single good item prints only its value.
    EXPECT_EQ(run({"read", "DATA.ST1.STAGE"}), std::make_pair(0, QStringLiteral("1.25")));
    const auto missing = run({"read", "DATA.NOPE"});
    EXPECT_EQ(missing.first, 1);
    EXPECT_TRUE(missing.second.contains("0xC0040007 The item is no longer available in the server address space."))
        << missing.second.toStdString();
    EXPECT_EQ(run({"browse"}).second, QStringLiteral("DATA\nAUTO\nCONTROL\nCOMMAND"));
    EXPECT_EQ(run({"browse", "DATA"}).second, QStringLiteral("DATA.ST1.STAGE\nDATA.ST1.STATE"));
    EXPECT_EQ(run({"write", "DATA.ST1.STAGE", "3.5"}).first, 0);
    std::string v;
    data.ReadValue("ST1.STAGE", v);
    EXPECT_EQ(v, "3.5");
    const auto props = run({"properties", "DATA.ST1.STAGE"});
    EXPECT_EQ(props.second, QStringLiteral("0  Value  3.5\n1  Name  DATA.ST1.STAGE"));
    // A good value is read alone; one that is not good says so after it.
    EXPECT_EQ(run({"read", "DATA.ST1.STAGE"}).second, QStringLiteral("3.5  [uncertain]")) << "a client wrote it";
    // With several items each line is name=value; section keeps only the first line.
    data.Publish("ST1.STAGE", "3.6", TValueStamp{0.0, Quality::BadCommFailure});
    EXPECT_EQ(run({"read", "DATA.ST1.STAGE", "DATA.ST1.STATE"}).second.section('\n', 0, 0),
              QStringLiteral("DATA.ST1.STAGE=3.6  [bad (comm failure)]"));
    const QString status = run({"status"}).second;
    EXPECT_TRUE(status.contains("vendor:           TARNOVA")) << status.toStdString();
    // A new server object has seen no update yet: no time at all, never one centuries away.
    EXPECT_TRUE(status.contains("last update time: -\n")) << status.toStdString();
    EXPECT_TRUE(QRegularExpression(QStringLiteral("current time:     20\\d\\d-\\d\\d-\\d\\d ")).match(status).hasMatch())
        << status.toStdString();
    // An unknown subcommand exits with 2, which differs from the 1 returned for a failed read.
    EXPECT_EQ(run({"frobnicate"}).first, 2);
    // Every run released its server object.
    EXPECT_TRUE(SpinUntil([&] { return service.ServerCount() == 0; }));
}

// Checks that the shipped registration and D-Bus service files name the same identifiers the
// server uses.
TEST(OpcRegistration, TheFileNamesWhatTheServerUses) {
    QSettings reg(QStringLiteral(ZK_SOURCE_DIR "/dist/opc/Corvane.ZKRtu.DA.ini"), QSettings::IniFormat);
    reg.beginGroup(QLatin1String(kOpcProgId));
    EXPECT_EQ(reg.value("Description").toString(), QLatin1String(kOpcDescription));
    EXPECT_EQ(reg.value("Vendor").toString(), QLatin1String(kOpcVendor));
    EXPECT_EQ(reg.value("CLSID").toString(), QLatin1String(kDa3ClassId));
    EXPECT_EQ(reg.value("ImplementedCategories").toString(), QLatin1String(kOpcDa2Category));
    EXPECT_EQ(reg.value("BusName").toString(), OpcBusName("ZKRtu"));
    EXPECT_EQ(reg.value("ObjectPath").toString(), OpcRootPath("ZKRtu"));
    EXPECT_EQ(reg.value("Interface").toString(), QLatin1String(kOpcRootInterface));
    reg.endGroup();
    // After endGroup the key is read as a group and key path, from the OPCGroup section.
    EXPECT_EQ(reg.value("OPCGroup/CLSID").toString(), QLatin1String(kOpcGroupClassId));
    QSettings service(QStringLiteral(ZK_SOURCE_DIR "/dist/dbus/org.zkrtu.ZKRtu.OPC.service"), QSettings::IniFormat);
    // The service file's section header contains a space, so the key is written as the section
    // name, a slash, then Name.
    EXPECT_EQ(service.value("D-BUS Service/Name").toString(), OpcBusName("ZKRtu"));
}

} // namespace
} // namespace zk::opc

#include "opc_dbus_test.moc"
