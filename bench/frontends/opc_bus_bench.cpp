// OPC data changes over the bus: one client process with 10 groups x 1,000 items, every value
// changing on every pulse and the pulses run back to back, against the bus's own limit
// measured in the same run by a trivial emitter that sends one small signal to the same
// client as fast as it can.
//
//   frontends_opc_bus_bench [--seconds N]
//
// Starts itself again under dbus-run-session (a private bus). The figure is data changes
// delivered per second (from the first send to the last receipt in the client) divided by the emitter's
// signals per second: how much more an OnDataChange signal of 1,000 items carries than the
// bus's message rate alone would allow.
#include "core/tag_database.h"
#include "frontends/opc_dbus.h"
#include "frontends/opc_dbus_value.h"
#include "platform/clock.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTimer>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

using namespace zk;
using namespace zk::opc;
using Clock = std::chrono::steady_clock;

constexpr int kGroups = 10;
constexpr int kItemsPerGroup = 1000;

QString ItemName(int i) { return QStringLiteral("BENCH.I%1").arg(i, 5, 10, QLatin1Char('0')); }
QString Iface(const char* name) { return QLatin1String(kOpcInterfacePrefix) + QLatin1String(name); }

template <typename F>
bool WaitUntil(F done, int boundMs) {
    QDeadlineTimer deadline(boundMs);
    QTimer tick;
    tick.start(20);
    while (!done()) {
        if (deadline.hasExpired()) return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents | QEventLoop::WaitForMoreEvents);
    }
    return true;
}

// ---- client process ---------------------------------------------------------------------

class Counter : public QObject {
    Q_OBJECT
public:
    std::int64_t changes = 0, pings = 0;
    Clock::time_point first{}, last{};
public slots:
    void OnDataChange(const QDBusMessage& m) {
        Mark();
        changes += qdbus_cast<QList<uint>>(m.arguments().value(4)).size();
    }
    void OnPing(const QDBusMessage&) {
        Mark();
        ++pings;
    }

private:
    void Mark() {
        last = Clock::now();
        if (first == Clock::time_point{}) first = last;
    }
};

int RunClient() {
    RegisterOpcDbusTypes();
    QDBusConnection bus = QDBusConnection::sessionBus();
    auto call = [&bus](const QString& path, const QString& iface, const QString& method, const QVariantList& args) {
        QDBusMessage m = QDBusMessage::createMethodCall(OpcBusName("ZKRtu"), path, iface, method);
        m.setArguments(args);
        return bus.call(m, QDBus::Block, 30000);
    };
    const QDBusMessage created = call(OpcRootPath("ZKRtu"), QLatin1String(kOpcRootInterface), "CreateServer", {});
    const QString server = qdbus_cast<QDBusObjectPath>(created.arguments().value(0)).path();
    Counter counter;
    bus.connect(OpcBusName("ZKRtu"), QString(), QStringLiteral("org.zkrtu.bench"), QStringLiteral("Ping"), &counter,
                SLOT(OnPing(QDBusMessage)));
    for (int g = 0; g < kGroups; ++g) {
        const QDBusMessage added = call(server, Iface("IOPCServer"), "AddGroup",
                                        {QStringLiteral("G%1").arg(g), true, 1000u, static_cast<uint>(g),
                                         QVariant::fromValue(QList<int>()), QVariant::fromValue(QList<double>()), 2048u,
                                         QStringLiteral("IUnknown")});
        const QString group = qdbus_cast<QDBusObjectPath>(added.arguments().value(3)).path();
        QStringList paths, ids;
        QList<bool> active;
        QList<uint> clients;
        QList<ushort> types;
        for (int i = 0; i < kItemsPerGroup; ++i) {
            paths << QString();
            ids << QStringLiteral("DATA.") + ItemName(g * kItemsPerGroup + i);
            active << true;
            clients << static_cast<uint>(i);
            types << ushort{0};
        }
        call(group, Iface("IOPCItemMgt"), "AddItems",
             {paths, ids, QVariant::fromValue(active), QVariant::fromValue(clients), QVariant::fromValue(types)});
        bus.connect(OpcBusName("ZKRtu"), group, Iface("IOPCDataCallback"), QStringLiteral("OnDataChange"), &counter,
                    SLOT(OnDataChange(QDBusMessage)));
        call(group, Iface("IConnectionPoint"), "Advise", {});
    }
    std::printf("READY\n");
    std::fflush(stdout);
    // The driver says how many to expect on standard input, one phase at a time:
    // "CHANGES n" or "PINGS n"; the client answers with its count and seconds.
    char line[128];
    while (std::fgets(line, sizeof line, stdin)) {
        char what[16] = {};
        long long expected = 0;
        if (std::sscanf(line, "%15s %lld", what, &expected) != 2) break;
        const bool changes = std::string(what) == "CHANGES";
        std::int64_t& count = changes ? counter.changes : counter.pings;
        WaitUntil([&] { return count >= expected; }, 60000);
        // The monotonic clock is one time line for both processes.
        const auto lastNs = std::chrono::duration_cast<std::chrono::nanoseconds>(counter.last.time_since_epoch()).count();
        std::printf("%s %lld %lld\n", what, static_cast<long long>(count), static_cast<long long>(lastNs));
        std::fflush(stdout);
        counter.changes = counter.pings = 0;
        counter.first = counter.last = {};
    }
    return 0;
}

// ---- driver -----------------------------------------------------------------------------

struct Result {
    std::int64_t count = 0;
    double seconds = 0;
    double PerSecond() const { return seconds > 0 ? static_cast<double>(count) / seconds : 0; }
};

// `start`: when the phase began sending; the rate runs from there to the last receipt.
Result Ask(QProcess& client, const char* what, std::int64_t expected, Clock::time_point start = Clock::now()) {
    client.write(QStringLiteral("%1 %2\n").arg(QLatin1String(what)).arg(expected).toLatin1());
    Result r;
    WaitUntil([&] { return client.canReadLine(); }, 70000);
    const QStringList parts = QString::fromLatin1(client.readLine()).trimmed().split(' ');
    r.count = parts.value(1).toLongLong();
    const Clock::time_point last{std::chrono::nanoseconds(parts.value(2).toLongLong())};
    r.seconds = std::chrono::duration<double>(last - start).count();
    return r;
}

int RunDriver(int seconds, const char* self) {
    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    const int items = kGroups * kItemsPerGroup;
    std::vector<std::string> names;
    for (int i = 0; i < items; ++i) {
        names.push_back(ItemName(i).toStdString());
        data.AddItem(names.back());
    }
    TOpcEnvironment env{catalogue, clock};
    TOpcDbusService service{QDBusConnection::sessionBus(), env};
    if (!service.Start()) {
        std::fprintf(stderr, "the OPC service did not start\n");
        return 1;
    }
    QProcess client;
    client.start(QString::fromLocal8Bit(self), {QStringLiteral("--client")});
    if (!WaitUntil([&] { return client.canReadLine(); }, 60000)) {
        std::fprintf(stderr, "the client did not get ready\n");
        return 1;
    }
    client.readLine();
    env.Pulse();   // the first report of every item
    clock.Advance(std::chrono::seconds(1));
    Ask(client, "CHANGES", items);

    // Every value changes on every pulse; each pulse finds every group due.
    std::int64_t sent = 0;
    int round = 0;
    const auto changesStart = Clock::now();
    const auto end = Clock::now() + std::chrono::seconds(seconds);
    while (Clock::now() < end) {
        ++round;
        for (const std::string& n : names) data.WriteValue(n, std::to_string(round));
        clock.Advance(std::chrono::seconds(1));
        env.Pulse();
        sent += items;
        QCoreApplication::processEvents();
    }
    const Result changes = Ask(client, "CHANGES", sent, changesStart);

    // The bus's own limit: one small targeted signal per message, as fast as it goes.
    std::int64_t pings = 0;
    const auto pingStart = Clock::now();
    const auto pingEnd = Clock::now() + std::chrono::seconds(seconds);
    QDBusConnection bus = QDBusConnection::sessionBus();
    while (Clock::now() < pingEnd) {
        for (int k = 0; k < 100; ++k) {
            QDBusMessage ping = QDBusMessage::createSignal(QStringLiteral("/bench"), QStringLiteral("org.zkrtu.bench"),
                                                           QStringLiteral("Ping"));
            ping << static_cast<uint>(pings++);
            bus.send(ping);
        }
        QCoreApplication::processEvents();
    }
    const Result limit = Ask(client, "PINGS", pings, pingStart);
    client.closeWriteChannel();
    client.waitForFinished(10000);

    std::printf("| scenario | sent | delivered | seconds | per second | vs. bus limit |\n|---|---|---|---|---|---|\n");
    std::printf("| bus limit: one small signal per message | %lld | %lld | %.2f | %.0f | 1.00 |\n",
                static_cast<long long>(pings), static_cast<long long>(limit.count), limit.seconds, limit.PerSecond());
    std::printf("| data changes, 10 groups x 1,000 items, all changing every pulse | %lld | %lld | %.2f | %.0f | %.2f |\n",
                static_cast<long long>(sent), static_cast<long long>(changes.count), changes.seconds, changes.PerSecond(),
                limit.PerSecond() > 0 ? changes.PerSecond() / limit.PerSecond() : 0.0);
    return changes.count == sent && limit.count == pings ? 0 : 1;
}

} // namespace

int main(int argc, char** argv) {
    if (argc > 1 && std::string(argv[1]) == "--client") {
        QCoreApplication app(argc, argv);
        return RunClient();
    }
    if (!std::getenv("ZK_BENCH_PRIVATE_BUS")) {
        // Own bus, so other programs' traffic does not distort the figures.
        setenv("ZK_BENCH_PRIVATE_BUS", "1", 1);
        std::vector<char*> args{const_cast<char*>("dbus-run-session"), const_cast<char*>("--")};
        for (int i = 0; i < argc; ++i) args.push_back(argv[i]);
        args.push_back(nullptr);
        execvp("dbus-run-session", args.data());
        std::perror("dbus-run-session");
        return 1;
    }
    QCoreApplication app(argc, argv);
    int seconds = 3;
    for (int i = 1; i + 1 < argc; ++i)
        if (std::string(argv[i]) == "--seconds") seconds = std::atoi(argv[i + 1]);
    return RunDriver(seconds, argv[0]);
}

#include "opc_bus_bench.moc"
