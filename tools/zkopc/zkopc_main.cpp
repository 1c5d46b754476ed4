// zkopc: talks to a running ZKRtu over its OPC Data Access server on D-Bus.
//
//   zkopc browse [BRANCH]
//   zkopc read ITEMID [ITEMID...]
//   zkopc write ITEMID VALUE
//   zkopc properties ITEMID
//   zkopc subscribe [--rate MS] ITEMID [ITEMID...]     (until Ctrl-C)
//   zkopc status
//
// Exit status: 0 done, 1 the server refused or failed, 2 usage, 3 ZKRtu not reachable.
#include "platform/version.h"
#include "frontends/opc_dbus.h"
#include "frontends/opc_dbus_value.h"
#include "tools/common/client_cli.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusObjectPath>
#include <QDateTime>

#include <cstdio>
#include <map>
#include <optional>
#include <string>

namespace {

using namespace zk::opc;
using zk::cli::kExitRefused;
using zk::cli::kExitUnreachable;
using zk::cli::kExitUsage;

// Writes the help text to the given stream: main sends it to stderr on a bad command, and
// ParseClientCommandLine receives it for its own -h and usage handling.
void Usage(std::FILE* to) {
    std::fputs(
        "usage: zkopc [--service NAME] [--address BUS-ADDRESS | --system] COMMAND ...\n"
        "Options may stand anywhere on the line; after -- every word is an argument.\n"
        "  browse [BRANCH]                the branches (DATA, AUTO, CONTROL, COMMAND), or the\n"
        "                                 item IDs of one branch\n"
        "  read ITEMID [ITEMID...]        the value; with several items one ITEMID=VALUE line each;\n"
        "                                 a value that is not good is followed by its quality\n"
        "  write ITEMID VALUE             write through a group (CONTROL items run commands, e.g.\n"
        "                                 zkopc write CONTROL.POLL,ST1,CURRENT 10)\n"
        "  properties ITEMID              the item's properties with their values\n"
        "  subscribe [--rate MS] ITEMID...  print every data change until Ctrl-C (rate 1000 ms)\n"
        "  status                         the server's status\n"
        "  -h, --help                     this text\n"
        "  --version                      the version\n"
        "Exit status: 0 done, 1 refused by the server, 2 usage, 3 ZKRtu not reachable.\n",
        to);
}

// Prefixes the short name with kOpcInterfacePrefix, so each call site names only the OPC
// interface, such as "IOPCServer", and gets the full D-Bus interface name.
QString Iface(const char* name) { return QLatin1String(kOpcInterfacePrefix) + QLatin1String(name); }

// Takes a time counted in 100-nanosecond ticks from the same origin as the epoch constant below,
// and prints it as local date and time with milliseconds.
QString StampText(qulonglong fileTime) {
    // The server's "no update yet" is the zero date of 1899, before the Unix epoch; no time
    // this server reports is earlier than 1970 otherwise.
    constexpr qulonglong kUnixEpochAsFileTime = 116444736000000000ULL;
    if (fileTime < kUnixEpochAsFileTime) return QStringLiteral("-");
    // Ticks above the epoch divided by 10000 give milliseconds, and the remainder is dropped:
    // kUnixEpochAsFileTime + 15000 gives 1 ms, shown as 1970-01-01 00:00:00.001 in UTC, or the
    // local equivalent.
    const qint64 ms = static_cast<qint64>((fileTime - kUnixEpochAsFileTime) / 10000ULL);
    return QDateTime::fromMSecsSinceEpoch(ms).toString(QStringLiteral("yyyy-MM-dd HH:mm:ss.zzz"));
}

// Gives "?" when FromBus cannot turn the bus value into a variant. An error-typed value shows its
// code as eight zero-padded hex digits: AsInt() of -1 shows as FFFFFFFF. Every other type is shown
// as VariantText formats it.
QString ValueText(const OpcDbusValue& v) {
    auto value = FromBus(v);
    if (!value) return QStringLiteral("?");
    if (value->Type() == VT_ERROR)
        return QStringLiteral("#ERROR 0x%1").arg(static_cast<uint>(value->AsInt()), 8, 16, QLatin1Char('0')).toUpper();
    return QString::fromStdString(VariantText(*value));
}

QString QualityText(ushort q) { return QString::fromStdString(OpcQualityText(q)); }

// Holds one bus connection, the program name that picks the bus name and root path, and the path
// of the server object made by CreateServer. Every call except Unreachable and CreateServer
// targets server_ or a group path, so CreateServer must succeed first. The destructor releases the
// server object on every return from main.
class Client {
public:
    Client(QDBusConnection bus, QString program) : bus_(std::move(bus)), program_(std::move(program)) {}
    ~Client() { Release(); }

    // Returns the reason ZKRtu cannot be reached, or nothing. The connection is checked before the
    // name owner, because asking the bus daemon about the name needs a live connection.
    std::optional<std::string> Unreachable() const {
        if (!bus_.isConnected())
            return "no D-Bus bus (" + bus_.lastError().message().toStdString() + "); is DBUS_SESSION_BUS_ADDRESS set?";
        if (!bus_.interface()->isServiceRegistered(OpcBusName(program_)).value())
            return program_.toStdString() + " is not running (nobody owns " + OpcBusName(program_).toStdString() +
                   " on this bus)";
        return std::nullopt;
    }

    // Every method call waits up to 15000 ms. A timeout or remote error comes back as an error
    // message rather than a reply, so Ok reports it.
    QDBusMessage Call(const QString& path, const char* iface, const QString& method, const QVariantList& args = {}) {
        QDBusMessage m = QDBusMessage::createMethodCall(OpcBusName(program_), path, Iface(iface), method);
        m.setArguments(args);
        return bus_.call(m, QDBus::BlockWithGui, 15000);
    }
    // The server's answer, or nothing (and a message) when the call itself failed.
    std::optional<QList<QVariant>> Ok(const QDBusMessage& reply, const QString& what) {
        // Only a proper reply counts. The server's own status code travels inside the arguments,
        // and each caller checks it itself.
        if (reply.type() == QDBusMessage::ReplyMessage) return reply.arguments();
        std::fprintf(stderr, "zkopc: %s: %s (%s)\n", qPrintable(what), qPrintable(reply.errorMessage()),
                     qPrintable(reply.errorName()));
        return std::nullopt;
    }

    // Asks the root object for a new server object, then keeps its path, the first reply argument,
    // for every later call. The SetClientName reply is ignored, so returns false only when
    // CreateServer itself failed.
    bool CreateServer() {
        QDBusMessage m = QDBusMessage::createMethodCall(OpcBusName(program_), OpcRootPath(program_),
                                                        QLatin1String(kOpcRootInterface), QStringLiteral("CreateServer"));
        auto reply = Ok(bus_.call(m, QDBus::BlockWithGui, 15000), QStringLiteral("CreateServer"));
        if (!reply) return false;
        server_ = qdbus_cast<QDBusObjectPath>(reply->value(0)).path();
        Call(server_, "IOPCCommon", QStringLiteral("SetClientName"), {QStringLiteral("zkopc")});
        return true;
    }
    void Release() {
        // Clearing server_ makes a second Release a no-op, so the explicit Release after subscribe
        // and the destructor's Release do not release twice.
        if (server_.isEmpty() || !bus_.isConnected()) return;
        Call(server_, "Server", QStringLiteral("Release"));
        server_.clear();
    }

    // Always returns the code as "0x" plus eight upper-case hex digits: hr 5 gives "0x00000005".
    // The server's description is appended only when GetErrorString answered with status 0 and a
    // non-empty text.
    QString ErrorText(uint hr) {
        const QDBusMessage reply = Call(server_, "IOPCCommon", QStringLiteral("GetErrorString"), {hr});
        const QString text = reply.type() == QDBusMessage::ReplyMessage && reply.arguments().value(0).toUInt() == 0
                                 ? reply.arguments().value(1).toString()
                                 : QString();
        return QStringLiteral("0x") + QStringLiteral("%1").arg(hr, 8, 16, QLatin1Char('0')).toUpper() +
               (text.isEmpty() ? QString() : QStringLiteral(" ") + text);
    }

    // A group with the items; their server handles by position (0 where an item failed).
    std::optional<QString> MakeGroup(uint rate, const QStringList& items, QList<uint>& handles, int& failures) {
        // Reply argument 0 is the status and argument 3 is the new group's object path. rate is
        // the requested update rate in milliseconds.
        auto reply = Ok(Call(server_, "IOPCServer", QStringLiteral("AddGroup"),
                             {QString(), true, rate, 1u, QVariant::fromValue(QList<int>()),
                              QVariant::fromValue(QList<double>()), 2048u, QStringLiteral("IUnknown")}),
                        QStringLiteral("AddGroup"));
        if (!reply) return std::nullopt;
        const uint hr = reply->value(0).toUInt();
        // A failure status has the top bit set and so is negative as int: 0x80000000 and above
        // stop here. Any non-negative code, including a non-zero one, lets the group be used.
        if (static_cast<int>(hr) < 0) {
            std::fprintf(stderr, "zkopc: AddGroup: %s\n", qPrintable(ErrorText(hr)));
            return std::nullopt;
        }
        const QString group = qdbus_cast<QDBusObjectPath>(reply->value(3)).path();
        QStringList paths;
        QList<bool> active;
        QList<uint> clients;
        QList<ushort> types;
        for (qsizetype i = 0; i < items.size(); ++i) {
            paths << QString();
            active << true;
            // Each item's client handle is its position in items, so ChangePrinter can find the
            // item ID for a handle by index.
            clients << static_cast<uint>(i);
            types << ushort{0};
        }
        auto added = Ok(Call(group, "IOPCItemMgt", QStringLiteral("AddItems"),
                             {paths, items, QVariant::fromValue(active), QVariant::fromValue(clients),
                              QVariant::fromValue(types)}),
                        QStringLiteral("AddItems"));
        if (!added) return std::nullopt;
        // An overall failure of AddItems abandons the group. Per-item failures (argument 4) are
        // counted and reported below instead, so the other items still work.
        if (static_cast<int>(added->value(0).toUInt()) < 0) {
            std::fprintf(stderr, "zkopc: AddItems: %s\n", qPrintable(ErrorText(added->value(0).toUInt())));
            return std::nullopt;
        }
        handles = qdbus_cast<QList<uint>>(added->value(1));
        const QList<uint> errors = qdbus_cast<QList<uint>>(added->value(4));
        failures = 0;
        for (qsizetype i = 0; i < errors.size() && i < items.size(); ++i) {
            if (errors[i] == 0) continue;
            std::fprintf(stderr, "zkopc: %s: %s\n", qPrintable(items[i]), qPrintable(ErrorText(errors[i])));
            // A zero handle marks the failed item; Write then refuses, and subscribe goes on while
            // at least one item was added.
            handles[i] = 0;
            ++failures;
        }
        return group;
    }

    QDBusConnection& Bus() { return bus_; }
    const QString& Program() const { return program_; }
    const QString& Server() const { return server_; }

private:
    QDBusConnection bus_;
    QString program_;
    QString server_;
};

// Prints the data changes of one group.
class ChangePrinter : public QObject {
    Q_OBJECT
public:
    // Set by main to the subscribed item IDs, in the order MakeGroup gave them their client
    // handles.
    QStringList items;   // by client handle
public slots:
    // Needs at least nine signal arguments, and reads argument 4 as client handles, 5 as values, 6
    // as qualities and 7 as timestamps. Only as many rows as the shortest of the four lists are
    // printed.
    void OnDataChange(const QDBusMessage& m) {
        const QList<QVariant> a = m.arguments();
        if (a.size() < 9) return;
        const QList<uint> clients = qdbus_cast<QList<uint>>(a[4]);
        const QList<OpcDbusValue> values = qdbus_cast<QList<OpcDbusValue>>(a[5]);
        const QList<ushort> qualities = qdbus_cast<QList<ushort>>(a[6]);
        const QList<qulonglong> stamps = qdbus_cast<QList<qulonglong>>(a[7]);
        for (qsizetype i = 0; i < clients.size() && i < values.size() && i < qualities.size() && i < stamps.size(); ++i) {
            // A handle past the list prints as its number: with items {A, B}, handle 1 prints "B"
            // and handle 5 prints "5".
            const QString item = clients[i] < static_cast<uint>(items.size()) ? items[clients[i]] : QString::number(clients[i]);
            std::printf("%s  %s  %s  %s\n", qPrintable(StampText(stamps[i])), qPrintable(item),
                        qPrintable(ValueText(values[i])), qPrintable(QualityText(qualities[i])));
        }
        // Flushes after each signal, so a pipe or file sees changes as they arrive instead of when
        // a buffer fills.
        std::fflush(stdout);
    }
    void OnOwnerChanged(const QString& name, const QString&, const QString& newOwner) {
        // An empty new owner means the program's bus name was given up. app.exec in main then
        // returns kExitUnreachable.
        if (name == busName && newOwner.isEmpty()) {
            std::fprintf(stderr, "zkopc: ZKRtu left the bus\n");
            QCoreApplication::exit(kExitUnreachable);
        }
    }

public:
    // The bus name whose loss ends the subscription; main fills it in before connecting the
    // signals.
    QString busName;
};

// With no argument the branch is the empty string, which per the usage text lists the branches.
// Unlike MakeGroup, any non-zero status, including a positive one, counts as a refusal. Reply
// argument 4 holds the IDs, printed one per line.
int Browse(Client& c, const QStringList& args) {
    const QString branch = args.value(0);
    auto reply = c.Ok(c.Call(c.Server(), "IOPCBrowse", QStringLiteral("Browse"),
                             {branch, QString(), 0u, 1u, QString(), QString(), false, false,
                              QVariant::fromValue(QList<uint>())}),
                      QStringLiteral("browse"));
    if (!reply) return kExitRefused;
    const uint hr = reply->value(0).toUInt();
    if (hr != 0) {
        std::fprintf(stderr, "zkopc: browse %s: %s\n", qPrintable(branch), qPrintable(c.ErrorText(hr)));
        return kExitRefused;
    }
    for (const QString& id : reply->value(4).toStringList()) std::printf("%s\n", qPrintable(id));
    return 0;
}

int Read(Client& c, const QStringList& items) {
    QList<uint> ages;
    // Builds one zero age per item, so the two lists passed to Read have the same length.
    for (qsizetype i = 0; i < items.size(); ++i) ages << 0u;
    auto reply = c.Ok(c.Call(c.Server(), "IOPCItemIO", QStringLiteral("Read"), {items, QVariant::fromValue(ages)}),
                      QStringLiteral("read"));
    if (!reply) return kExitRefused;
    const QList<OpcDbusValue> values = qdbus_cast<QList<OpcDbusValue>>(reply->value(1));
    const QList<ushort> qualities = qdbus_cast<QList<ushort>>(reply->value(2));
    const QList<uint> errors = qdbus_cast<QList<uint>>(reply->value(4));
    int rc = 0;
    // A failed item is reported on stderr and makes the exit status 1, but the other items are
    // still printed. For example, "read A B" with B failing prints "A=..." and returns 1.
    for (qsizetype i = 0; i < items.size() && i < values.size() && i < errors.size(); ++i) {
        if (errors[i] != 0) {
            std::fprintf(stderr, "zkopc: %s: %s\n", qPrintable(items[i]), qPrintable(c.ErrorText(errors[i])));
            rc = kExitRefused;
            continue;
        }
        // A good value is printed alone, as scripts read it; any other says its quality after it.
        const ushort quality = qualities.value(i, OPC_QUALITY_GOOD);
        const QString flag = quality == OPC_QUALITY_GOOD ? QString() : QStringLiteral("  [%1]").arg(QualityText(quality));
        if (items.size() == 1)
            std::printf("%s%s\n", qPrintable(ValueText(values[i])), qPrintable(flag));
        else
            std::printf("%s=%s%s\n", qPrintable(items[i]), qPrintable(ValueText(values[i])), qPrintable(flag));
    }
    return rc;
}

int Write(Client& c, const QString& item, const QString& value) {
    QList<uint> handles;
    int failures = 0;
    // Makes a one-item group only for this write, and refuses when that item could not be added.
    // The group is not removed here; it goes with the server object on Release.
    auto group = c.MakeGroup(1000, {item}, handles, failures);
    if (!group || failures) return kExitRefused;
    // The value is always sent as text, whatever the item's type.
    QList<OpcDbusValue> values{ToBus(TOpcVariant::Text(value.toStdString()))};
    auto reply = c.Ok(c.Call(*group, "IOPCSyncIO", QStringLiteral("Write"),
                             {QVariant::fromValue(handles), QVariant::fromValue(values)}),
                      QStringLiteral("write"));
    if (!reply) return kExitRefused;
    const QList<uint> errors = qdbus_cast<QList<uint>>(reply->value(1));
    if (reply->value(0).toUInt() != 0 || errors.value(0) != 0) {
        std::fprintf(stderr, "zkopc: write %s: %s\n", qPrintable(item),
                     qPrintable(c.ErrorText(errors.value(0) ? errors.value(0) : reply->value(0).toUInt())));
        return kExitRefused;
    }
    return 0;
}

// Uses two calls: QueryAvailableProperties gives the property IDs (argument 1) and names (argument
// 2), and GetItemProperties gives the values of exactly those IDs (argument 1). Each output line
// is ID, name and value; a missing name prints empty.
int Properties(Client& c, const QString& item) {
    auto available = c.Ok(c.Call(c.Server(), "IOPCItemProperties", QStringLiteral("QueryAvailableProperties"), {item}),
                          QStringLiteral("properties"));
    if (!available) return kExitRefused;
    if (available->value(0).toUInt() != 0) {
        std::fprintf(stderr, "zkopc: %s: %s\n", qPrintable(item), qPrintable(c.ErrorText(available->value(0).toUInt())));
        return kExitRefused;
    }
    const QList<uint> ids = qdbus_cast<QList<uint>>(available->value(1));
    const QStringList names = available->value(2).toStringList();
    auto values = c.Ok(c.Call(c.Server(), "IOPCItemProperties", QStringLiteral("GetItemProperties"),
                              {item, QVariant::fromValue(ids)}),
                       QStringLiteral("properties"));
    if (!values) return kExitRefused;
    const QList<OpcDbusValue> v = qdbus_cast<QList<OpcDbusValue>>(values->value(1));
    for (qsizetype i = 0; i < ids.size() && i < v.size(); ++i)
        std::printf("%u  %s  %s\n", ids[i], qPrintable(names.value(i)), qPrintable(ValueText(v[i])));
    return 0;
}

int Status(Client& c) {
    auto reply = c.Ok(c.Call(c.Server(), "IOPCServer", QStringLiteral("GetStatus")), QStringLiteral("status"));
    if (!reply) return kExitRefused;
    // Reads reply arguments 1 to 10 by position; argument 0 is not printed.
    const QList<QVariant>& a = *reply;
    std::printf("start time:       %s\n", qPrintable(StampText(a.value(1).toULongLong())));
    std::printf("current time:     %s\n", qPrintable(StampText(a.value(2).toULongLong())));
    std::printf("last update time: %s\n", qPrintable(StampText(a.value(3).toULongLong())));
    // State 1 prints as "running"; any other state prints as its raw number.
    std::printf("server state:     %s\n", a.value(4).toUInt() == 1 ? "running" : qPrintable(a.value(4).toString()));
    std::printf("groups:           %u\n", a.value(5).toUInt());
    std::printf("band width:       %u\n", a.value(6).toUInt());
    std::printf("version:          %u.%u build %u\n", a.value(7).toUInt(), a.value(8).toUInt(), a.value(9).toUInt());
    std::printf("vendor:           %s\n", qPrintable(a.value(10).toString()));
    return 0;
}

} // namespace

int main(int argc, char** argv) {
    // The version check runs before the application object exists, so "--version" needs no D-Bus.
    if (zk::PrintVersionIfAsked(argc, argv, "zkopc")) return 0;
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("zkopc"));
    // The OPC types must be registered before any qdbus_cast to OpcDbusValue, since replies and
    // signals are decoded with them.
    RegisterOpcDbusTypes();
    zk::cli::ClientCommandLine line;
    uint rate = 1000;
    // Handles --rate for the generic parser. It returns false for any other option so the parser
    // handles it, true when the option is consumed, and nothing when the value is missing or not a
    // number. "--rate 250" sets 250, while "--rate x" or a trailing "--rate" is rejected. Only
    // subscribe uses rate.
    const auto own = [&rate](const QString& opt, QStringList& rest, zk::cli::ClientCommandLine&) -> std::optional<bool> {
        if (opt != QLatin1String("--rate")) return false;
        bool ok = false;
        if (!rest.isEmpty()) rate = rest.takeFirst().toUInt(&ok);
        if (!ok) return std::nullopt;
        return true;
    };
    if (auto exit = zk::cli::ParseClientCommandLine(app.arguments().mid(1), Usage, line, own)) return *exit;
    const QString& program = line.program;
    const QString& command = line.command;
    QStringList args = line.args;
    // Checks the argument count of each command before any bus work, so a mistyped line exits 2
    // without contacting ZKRtu.
    const bool known = (command == QLatin1String("browse") && args.size() <= 1) ||
                       (command == QLatin1String("read") && !args.isEmpty()) ||
                       (command == QLatin1String("write") && args.size() == 2) ||
                       (command == QLatin1String("properties") && args.size() == 1) ||
                       (command == QLatin1String("subscribe") && !args.isEmpty()) ||
                       (command == QLatin1String("status") && args.isEmpty());
    if (!known) {
        Usage(stderr);
        return kExitUsage;
    }

    Client client(zk::cli::ClientBus(line, QStringLiteral("zkopc")), program);
    if (auto why = client.Unreachable()) {
        std::fprintf(stderr, "zkopc: %s\n", why->c_str());
        return kExitUnreachable;
    }
    // The server object is made only after reachability is known, so an absent ZKRtu exits 3
    // rather than 1.
    if (!client.CreateServer()) return kExitRefused;

    // Each command returns straight from main; the Client destructor then releases the server
    // object.
    if (command == QLatin1String("browse")) return Browse(client, args);
    if (command == QLatin1String("read")) return Read(client, args);
    if (command == QLatin1String("write")) return Write(client, args[0], args[1]);
    if (command == QLatin1String("properties")) return Properties(client, args[0]);
    if (command == QLatin1String("status")) return Status(client);

    // subscribe: Ctrl-C is caught before the group exists, so that the server object is
    // released however the program ends.
    zk::cli::InterruptPipe interrupt;
    // The handler ends the event loop with status 0, so Ctrl-C reaches the Release below.
    if (!interrupt.Open([] { QCoreApplication::exit(0); })) return kExitRefused;

    QList<uint> handles;
    int failures = 0;
    auto group = client.MakeGroup(rate, args, handles, failures);
    // Refuses only when the group failed or every item failed; a partial failure still subscribes
    // to the rest.
    if (!group || failures == args.size()) return kExitRefused;
    ChangePrinter printer;
    printer.items = args;
    printer.busName = OpcBusName(program);
    // Both signal matches are set up before Advise, so a change sent as soon as the group is
    // advised reaches the printer.
    client.Bus().connect(OpcBusName(program), *group, Iface("IOPCDataCallback"), QStringLiteral("OnDataChange"), &printer,
                         SLOT(OnDataChange(QDBusMessage)));
    client.Bus().connect(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                         QStringLiteral("org.freedesktop.DBus"), QStringLiteral("NameOwnerChanged"), &printer,
                         SLOT(OnOwnerChanged(QString, QString, QString)));
    // Advise takes no arguments and starts the group's data-change signals.
    auto advised = client.Ok(client.Call(*group, "IConnectionPoint", QStringLiteral("Advise")), QStringLiteral("Advise"));
    if (!advised) return kExitRefused;
    const int rc = app.exec();
    // Releases explicitly after the loop ends, whether by Ctrl-C or because the owner left; the
    // destructor then finds server_ empty.
    client.Release();
    return rc;
}

#include "zkopc_main.moc"
