/*
 * Serves OPC DA server and group objects on a D-Bus connection through one virtual object tree. A
 * CreateServer call on the root path makes a server object for the calling connection at
 * <root>/S<id>, and its groups appear at <root>/S<id>/G<handle>. handleMessage routes by path,
 * refuses callers other than the object's owner, finds the method table row by interface and
 * member, checks the argument signature and runs the row's handler, which turns the D-Bus
 * arguments into a server or group call and replies with the HRESULT first. Group callbacks leave
 * as signals aimed at the owner; a service watcher drops the server objects of a connection that
 * leaves, and introspection XML comes from the same table.
 */
#include "frontends/opc_dbus.h"
#include "frontends/opc_dbus_value.h"
#include "platform/free_memory.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <algorithm>
#include <cmath>
#include <limits>

namespace zk::opc {

namespace {

using Values = QList<OpcDbusValue>;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
// An HRESULT travels as the uint with the same bits, so a failure code arrives as a large unsigned
// value.
uint U(HRESULT hr) { return static_cast<uint>(hr); }

template <class T>
T Arg(const QDBusMessage& m, int i) {
    return qdbus_cast<T>(m.arguments().at(i));
}

QList<uint> Errors(const std::vector<HRESULT>& errors) {
    QList<uint> out;
    out.reserve(static_cast<qsizetype>(errors.size()));
    for (HRESULT e : errors) out << U(e);
    return out;
}

std::vector<std::uint32_t> Handles(const QList<uint>& list) { return {list.begin(), list.end()}; }

// Each list goes out as one QVariant so it stays one array argument of the reply or signal.
QVariant V(const QList<uint>& l) { return QVariant::fromValue(l); }
QVariant V(const QList<ushort>& l) { return QVariant::fromValue(l); }
QVariant V(const QList<qulonglong>& l) { return QVariant::fromValue(l); }
QVariant V(const QList<bool>& l) { return QVariant::fromValue(l); }
QVariant V(const Values& l) { return QVariant::fromValue(l); }

// Item states as the parallel arrays of a read or a data change:
// au client handles, a(qv) values, aq qualities, at time stamps, au errors.
QList<QVariant> StateArrays(const std::vector<TOpcItemState>& items) {
    QList<uint> clients, errors;
    Values values;
    QList<ushort> qualities;
    QList<qulonglong> stamps;
    for (const TOpcItemState& s : items) {
        clients << s.clientHandle;
        values << ToBus(s.value);
        qualities << s.quality;
        stamps << s.timeStamp;
        errors << U(s.error);
    }
    return {V(clients), V(values), V(qualities), V(stamps), V(errors)};
}

// Properties of IOPCBrowse as rows: au owner index, au ids, as descriptions, aq types,
// a(qv) values, as item IDs, au errors.
void PropertyRows(const std::vector<TOpcItemProperties>& items, QList<QVariant>& out) {
    QList<uint> owners, ids, errors;
    QStringList descriptions, itemIds;
    QList<ushort> types;
    Values values;
    for (std::size_t i = 0; i < items.size(); ++i) {
        for (const TOpcItemProperty& p : items[i].properties) {
            owners << static_cast<uint>(i);
            ids << p.id;
            descriptions << Q(p.description);
            types << p.type;
            values << ToBus(p.value);
            itemIds << Q(p.itemId);
            errors << U(p.error);
        }
    }
    out << V(owners) << V(ids) << descriptions << V(types) << V(values) << itemIds << V(errors);
}

// ------------------------------------------------------------------ the method table

using Handler = void (*)(TOpcDbusService::TCall&);

// One row per method offered. The same rows drive lookup (FindMethod), the argument check
// (Signature of in) and introspection (InterfaceXml), so a new method needs a row and a handler
// whose reply follows the order of out.
struct TMethodEntry {
    const char* interface;   // after the prefix, e.g. "IOPCServer"
    const char* name;
    const char* in;          // "name:sig,name:sig"
    const char* out;
    Handler handler;         // carries out the call (arguments already checked against `in`)
};

// The property row arrays that several IOPCBrowse methods answer.
#define ZK_PROPERTY_ROWS "propItem:au,propId:au,propDescription:as,propType:aq,propValue:a(qv),propItemId:as,propError:au"
// Spliced into out strings by literal concatenation, e.g. "hr:u," ZK_STATE_ARRAYS.
#define ZK_STATE_ARRAYS "clientHandles:au,values:a(qv),qualities:aq,timeStamps:at,errors:au"

// Defined with the handlers, once the call context is known.
const std::vector<TMethodEntry>& Methods();

// The rows a server object answers; Dispatchable filters by these lists, so a group method called
// on a server path is not found there, and the reverse.
const char* const kServerInterfaces[] = {"IOPCServer", "IOPCCommon", "IOPCServerPublicGroups",
                                         "IOPCBrowseServerAddressSpace", "IOPCItemProperties", "IOPCBrowse",
                                         "IOPCItemIO", "IPersistFile", "Server"};
const char* const kGroupInterfaces[] = {"IOPCItemMgt", "IOPCGroupStateMgt", "IOPCGroupStateMgt2",
                                        "IOPCPublicGroupStateMgt", "IOPCSyncIO", "IOPCSyncIO2", "IOPCAsyncIO2",
                                        "IOPCAsyncIO3", "IOPCItemDeadbandMgt", "IConnectionPoint"};

// Joins the type part of each "name:type" pair: "name:s,riid:s" gives "ss", AddGroup's list gives
// "sbuuaiadus", and an empty list gives "", matching a call without arguments.
QString Signature(const char* args) {
    QString sig;
    for (const QString& a : QString::fromLatin1(args).split(',', Qt::SkipEmptyParts)) sig += a.section(':', 1);
    return sig;
}

// Interface and member must both match, as several members share a name across interfaces (Read,
// Write, GetState, GetErrorString); the first row with that pair is returned.
const TMethodEntry* FindMethod(const QString& interface, const QString& name) {
    const QString prefix = QString::fromLatin1(kOpcInterfacePrefix);
    if (!interface.startsWith(prefix)) return nullptr;
    const QString shortName = interface.mid(prefix.size());
    for (const TMethodEntry& m : Methods())
        if (shortName == QLatin1String(m.interface) && name == QLatin1String(m.name)) return &m;
    return nullptr;
}

// One <interface> block with a <method> per row of that interface and an <arg> per "name:type"
// pair of in and out, in table order.
QString InterfaceXml(const char* interface) {
    QString xml = QStringLiteral("  <interface name=\"%1%2\">\n").arg(QLatin1String(kOpcInterfacePrefix), QLatin1String(interface));
    for (const TMethodEntry& m : Methods()) {
        if (qstrcmp(m.interface, interface) != 0) continue;
        xml += QStringLiteral("    <method name=\"%1\">\n").arg(QLatin1String(m.name));
        auto args = [&xml](const char* list, const char* direction) {
            for (const QString& a : QString::fromLatin1(list).split(',', Qt::SkipEmptyParts))
                xml += QStringLiteral("      <arg name=\"%1\" type=\"%2\" direction=\"%3\"/>\n")
                           .arg(a.section(':', 0, 0), a.section(':', 1), QLatin1String(direction));
        };
        args(m.in, "in");
        args(m.out, "out");
        xml += QStringLiteral("    </method>\n");
    }
    xml += QStringLiteral("  </interface>\n");
    return xml;
}

// These argument lists must stay in step with TDbusCallback: transaction id, client group, master
// quality and master error, then the five state arrays; write complete and cancel complete send
// fewer.
QString CallbackXml() {
    const QString states = QStringLiteral(
        "      <arg name=\"transactionId\" type=\"u\"/>\n      <arg name=\"clientGroup\" type=\"u\"/>\n"
        "      <arg name=\"masterQuality\" type=\"u\"/>\n      <arg name=\"masterError\" type=\"u\"/>\n"
        "      <arg name=\"clientHandles\" type=\"au\"/>\n      <arg name=\"values\" type=\"a(qv)\"/>\n"
        "      <arg name=\"qualities\" type=\"aq\"/>\n      <arg name=\"timeStamps\" type=\"at\"/>\n"
        "      <arg name=\"errors\" type=\"au\"/>\n");
    return QStringLiteral("  <interface name=\"%1IOPCDataCallback\">\n").arg(QLatin1String(kOpcInterfacePrefix)) +
           QStringLiteral("    <signal name=\"OnDataChange\">\n") + states + QStringLiteral("    </signal>\n") +
           QStringLiteral("    <signal name=\"OnReadComplete\">\n") + states + QStringLiteral("    </signal>\n") +
           QStringLiteral("    <signal name=\"OnWriteComplete\">\n      <arg name=\"transactionId\" type=\"u\"/>\n"
                          "      <arg name=\"clientGroup\" type=\"u\"/>\n      <arg name=\"masterError\" type=\"u\"/>\n"
                          "      <arg name=\"clientHandles\" type=\"au\"/>\n      <arg name=\"errors\" type=\"au\"/>\n"
                          "    </signal>\n") +
           QStringLiteral("    <signal name=\"OnCancelComplete\">\n      <arg name=\"transactionId\" type=\"u\"/>\n"
                          "      <arg name=\"clientGroup\" type=\"u\"/>\n    </signal>\n  </interface>\n");
}

} // namespace

// An OpcDbusValue travels as the structure (qv): type code, then the value in a variant; both
// operators must keep that order.
QDBusArgument& operator<<(QDBusArgument& arg, const OpcDbusValue& v) {
    arg.beginStructure();
    arg << v.type << v.value;
    arg.endStructure();
    return arg;
}

const QDBusArgument& operator>>(const QDBusArgument& arg, OpcDbusValue& v) {
    arg.beginStructure();
    arg >> v.type >> v.value;
    arg.endStructure();
    return arg;
}

// Makes the value struct and every list type the handlers read or write known to Qt D-Bus; the
// constructor calls it before any message is handled.
void RegisterOpcDbusTypes() {
    qDBusRegisterMetaType<OpcDbusValue>();
    qDBusRegisterMetaType<QList<OpcDbusValue>>();
    qDBusRegisterMetaType<QList<uint>>();
    qDBusRegisterMetaType<QList<ushort>>();
    qDBusRegisterMetaType<QList<qulonglong>>();
    qDBusRegisterMetaType<QList<bool>>();
    qDBusRegisterMetaType<QList<int>>();
    qDBusRegisterMetaType<QList<double>>();
}

// The Qt type chosen sets the variant's D-Bus type while out.type keeps the exact code: VT_I1 and
// VT_I2 both go as n, VT_I4 and VT_ERROR as i, VT_I8 and VT_CY as x, dates as d. VT_EMPTY goes as
// an empty string, any type not listed as its text.
OpcDbusValue ToBus(const TOpcVariant& v) {
    OpcDbusValue out;
    out.type = v.Type();
    QVariant q;
    switch (v.Type()) {
    case VT_EMPTY: q = QString(); break;
    case VT_I1: case VT_I2: q = QVariant::fromValue(static_cast<short>(v.AsInt())); break;
    case VT_I4: case VT_ERROR: q = QVariant::fromValue(static_cast<int>(v.AsInt())); break;
    case VT_I8: case VT_CY: q = QVariant::fromValue(static_cast<qlonglong>(v.AsInt())); break;
    case VT_UI1: q = QVariant::fromValue(static_cast<uchar>(v.AsInt())); break;
    case VT_UI2: q = QVariant::fromValue(static_cast<ushort>(v.AsInt())); break;
    case VT_UI4: q = QVariant::fromValue(static_cast<uint>(v.AsInt())); break;
    case VT_UI8: q = QVariant::fromValue(static_cast<qulonglong>(v.AsUInt64())); break;
    case VT_R4: case VT_R8: case VT_DATE: q = v.AsReal(); break;
    case VT_BOOL: q = v.AsBool(); break;
    default: q = QString::fromStdString(v.AsText()); break;
    }
    out.value = QDBusVariant(q);
    return out;
}

// A client's value, or nothing when its type code is not one of ours or its value does not
// fit the type.
std::optional<TOpcVariant> FromBus(const OpcDbusValue& in) {
    // Text must arrive as a string and bool as a boolean; the real types take anything QVariant
    // converts to a finite double; the integer types refuse string and double variants outright,
    // so 12.0 for VT_I4 is refused.
    const QVariant q = in.value.variant();
    if (!IsKnownType(in.type)) return std::nullopt;
    const auto type = static_cast<VarType>(in.type);
    if (type == VT_EMPTY) return TOpcVariant();
    if (type == VT_BSTR) {
        if (q.metaType().id() != QMetaType::QString) return std::nullopt;
        return TOpcVariant::Text(S(q.toString()));
    }
    if (type == VT_BOOL) {
        if (q.metaType().id() != QMetaType::Bool) return std::nullopt;
        return TOpcVariant::Bool(q.toBool());
    }
    if (type == VT_R4 || type == VT_R8 || type == VT_DATE) {
        bool ok = false;
        const double d = q.toDouble(&ok);
        if (!ok || !std::isfinite(d)) return std::nullopt;
        return TOpcVariant::Real(type, d);
    }
    // Without this, the integer conversions below would also accept text and double variants.
    if (q.metaType().id() == QMetaType::QString || q.metaType().id() == QMetaType::Double) return std::nullopt;
    if (type == VT_UI8) {
        bool ok = false;
        const qulonglong u = q.toULongLong(&ok);
        if (!ok) return std::nullopt;
        return TOpcVariant::UInt64(u);
    }
    bool ok = false;
    const qlonglong i = q.toLongLong(&ok);
    if (!ok) return std::nullopt;
    // VT_ERROR keeps the value's bits as an HRESULT and VT_CY the raw 64-bit number; neither goes
    // through ChangeType.
    if (type == VT_ERROR) return TOpcVariant::Error(static_cast<HRESULT>(i));
    if (type == VT_CY) return TOpcVariant::Int(VT_CY, i);
    // Within the type's range: the conversion to the type itself checks it.
    auto checked = ChangeType(TOpcVariant::Int(VT_I8, i), type);
    return checked;
}

// ------------------------------------------------------------------ callbacks

// The data callback of one group: signals addressed to the client that owns the server.
// A data change of a large group (a refresh of 100,000 items, or all of them changing) goes
// out in signals of at most `maxStates` items, as a data change always names only some of
// the group's items: no single message holds the bus, or the client's reading of it, for
// the whole group. A read completes in one signal, as a client matches it to its request.
class TDbusCallback final : public IOPCDataCallback {
public:
    // A maxStates of 0 becomes 1, so the chunking loop always advances.
    TDbusCallback(QDBusConnection bus, QString owner, QString path, std::size_t maxStates)
        : bus_(std::move(bus)), owner_(std::move(owner)), path_(std::move(path)), maxStates_(std::max<std::size_t>(1, maxStates)) {}

    void OnDataChange(std::uint32_t t, std::uint32_t g, HRESULT q, HRESULT e, const std::vector<TOpcItemState>& items) override {
        // A data change that fits goes out as one signal with the master quality the group gave.
        if (items.size() <= maxStates_) {
            SendStates("OnDataChange", t, g, q, e, items);
            return;
        }
        // 250 items with maxStates_ 100 give three signals of 100, 100 and 50 items, all with the
        // same transaction id and client group. Each part gets its own master quality, S_OK only
        // when every item in it is OPC_QUALITY_GOOD, since the group's value describes all items
        // together.
        for (std::size_t first = 0; first < items.size(); first += maxStates_) {
            const auto from = items.begin() + static_cast<std::ptrdiff_t>(first);
            const std::vector<TOpcItemState> part(from, from + static_cast<std::ptrdiff_t>(std::min(maxStates_, items.size() - first)));
            const bool allGood = std::all_of(part.begin(), part.end(), [](const TOpcItemState& s) { return s.quality == OPC_QUALITY_GOOD; });
            SendStates("OnDataChange", t, g, allGood ? S_OK : S_FALSE, e, part);
        }
    }
    void OnReadComplete(std::uint32_t t, std::uint32_t g, HRESULT q, HRESULT e, const std::vector<TOpcItemState>& items) override {
        SendStates("OnReadComplete", t, g, q, e, items);
    }
    void OnWriteComplete(std::uint32_t t, std::uint32_t g, HRESULT e, const std::vector<std::uint32_t>& handles,
                         const std::vector<HRESULT>& errors) override {
        Send("OnWriteComplete", {t, g, U(e), V(QList<uint>(handles.begin(), handles.end())), V(Errors(errors))});
    }
    void OnCancelComplete(std::uint32_t t, std::uint32_t g) override { Send("OnCancelComplete", {t, g}); }

private:
    void SendStates(const char* name, std::uint32_t t, std::uint32_t g, HRESULT q, HRESULT e,
                    const std::vector<TOpcItemState>& items) {
        // Transaction id and client group go as u; master quality and error as the uint with their
        // bits.
        QList<QVariant> args{t, g, U(q), U(e)};
        args << StateArrays(items);
        Send(name, args);
    }
    void Send(const char* name, const QList<QVariant>& args) {
        // A targeted signal is delivered to the owner's unique name only, not to every connection
        // listening on this interface; the send result is not checked.
        QDBusMessage signal = QDBusMessage::createTargetedSignal(
            owner_, path_, QLatin1String(kOpcInterfacePrefix) + QStringLiteral("IOPCDataCallback"), QLatin1String(name));
        signal.setArguments(args);
        bus_.send(signal);
    }

    QDBusConnection bus_;
    QString owner_;
    QString path_;
    std::size_t maxStates_;
};

struct TOpcDbusService::TClientServer {
    // The unique bus name of the connection that called CreateServer; handleMessage refuses every
    // other sender, and ClientLeft drops the object when this name leaves.
    QString owner;
    // Declared before the server: the server's groups point at these callbacks and go first.
    std::map<std::uint32_t, std::unique_ptr<TDbusCallback>> callbacks;   // by group server handle
    std::unique_ptr<TDA3> server;
};

// ------------------------------------------------------------------ the calls

// One method call on a server or group object: what its handler needs.
struct TOpcDbusService::TCall {
    TOpcDbusService& service;
    // A TCall lives only during one handleMessage, so the message and cs references hold for that
    // call alone, and cs not past DropServer.
    const QDBusMessage& message;
    std::uint32_t id;                   // the server object
    TClientServer& cs;
    std::shared_ptr<TOPCGroup> group;   // the group object, or null on a server object
    std::uint32_t handle = 0;           // the group's server handle
    // From env_.Limits().itemsPerCall; longer arrays are refused here before the group sees them.
    std::size_t limit = 0;              // items per call

    // Runs the entry's handler once the arguments match its signature; else InvalidArgs.
    bool Run(const TMethodEntry& entry) {
        // A mismatch is answered with InvalidArgs yet returns true, so the bus sends no second
        // error; the handler never runs, which is what lets A read arguments without checking
        // count or type.
        if (message.signature() != Signature(entry.in)) {
            service.Error(message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
                          QStringLiteral("%1 takes (%2)").arg(QLatin1String(entry.name), Signature(entry.in)));
            return true;
        }
        entry.handler(*this);
        return true;
    }

    TDA3& Server() const { return *cs.server; }
    TOPCGroup& Group() const { return *group; }
    template <class T>
    T A(int i) const { return Arg<T>(message, i); }
    void Reply(const QList<QVariant>& values) const { service.Reply(message, values); }
    QString PathOf(const std::shared_ptr<TOPCGroup>& g) const {
        // A null group (the call made none) is written as "/", because an object path argument
        // cannot be empty.
        return g ? service.GroupPath(id, g->ServerHandle()) : QStringLiteral("/");
    }
    void DropServer() const { service.DropServer(id); }
    // The group's data callback: signals addressed to the client that owns the server.
    void ConnectCallback() const {
        // One callback per group handle, made on the first Advise and reused later; it signals
        // from the path the Advise came in on, the group's path, and splits data changes at
        // itemsPerCall items.
        auto& callback = cs.callbacks[handle];
        if (!callback) callback = std::make_unique<TDbusCallback>(service.bus_, cs.owner, message.path(),
                                                                       service.env_.Limits().itemsPerCall);
        Group().ConnectCallback(callback.get());
    }
    void PruneCallbacks() const { service.PruneCallbacks(cs); }

    // The values of argument `index`; false when there are too many or one does not fit.
    bool ValuesArg(int index, std::vector<TOpcVariant>& out) const {
        // Too many values refuse the whole call before any conversion, as does one value FromBus
        // cannot take; on false, out may hold the values converted so far.
        const Values in = A<Values>(index);
        if (static_cast<std::size_t>(in.size()) > limit) return false;
        for (const auto& x : in) {
            auto v = FromBus(x);
            if (!v) return false;
            out.push_back(*v);
        }
        return true;
    }
    // The item definitions of AddItems and ValidateItems; false when the arrays disagree.
    bool ItemDefs(std::vector<TOPCItemDef>& out) const {
        // Arguments 0 to 4 are the parallel arrays of access paths, item IDs, active flags, client
        // handles and requested types; any length differing from the item IDs' count gives false,
        // answered as E_INVALIDARG.
        const QStringList paths = A<QStringList>(0), ids = A<QStringList>(1);
        const QList<bool> active = A<QList<bool>>(2);
        const QList<uint> clients = A<QList<uint>>(3);
        const QList<ushort> types = A<QList<ushort>>(4);
        const qsizetype n = ids.size();
        if (paths.size() != n || active.size() != n || clients.size() != n || types.size() != n) return false;
        // Too many items: true with out empty, and AddOrValidateItems answers E_OUTOFMEMORY from
        // the same count.
        if (static_cast<std::size_t>(n) > limit) return true;   // the group answers E_OUTOFMEMORY
        for (qsizetype i = 0; i < n; ++i) out.push_back({S(paths[i]), S(ids[i]), active[i], clients[i], types[i]});
        if (n > 0 && out.empty()) return false;
        return true;
    }
    std::vector<std::string> Texts(int index) const {
        std::vector<std::string> out;
        for (const QString& t : A<QStringList>(index)) out.push_back(S(t));
        return out;
    }
};

namespace {

using Call = TOpcDbusService::TCall;

// ---- server objects

void AddGroup(Call& c) {
    // Time bias and deadband are optional arrays: empty means not given, else the first element is
    // used, so ai [] gives nullopt and ad [2.5] gives 2.5f. Arguments: 0 name, 1 active, 2 rate, 3
    // client group, 4 bias, 5 deadband, 6 lcid, 7 riid.
    const QList<int> bias = c.A<QList<int>>(4);
    const QList<double> deadband = c.A<QList<double>>(5);
    std::uint32_t handle = 0, revised = 0;
    std::shared_ptr<TOPCGroup> group;
    const HRESULT hr = c.Server().AddGroup(
        S(c.A<QString>(0)), c.A<bool>(1), c.A<uint>(2), c.A<uint>(3),
        bias.isEmpty() ? std::nullopt : std::optional<std::int32_t>(bias[0]),
        deadband.isEmpty() ? std::nullopt : std::optional<float>(static_cast<float>(deadband[0])), c.A<uint>(6), handle,
        revised, S(c.A<QString>(7)), &group);
    // The reply carries the new group's path when the server made one, else "/".
    c.Reply({U(hr), handle, revised, QVariant::fromValue(QDBusObjectPath(c.PathOf(group)))});
}

void GetErrorString(Call& c) {
    std::string text;
    // The same handler serves IOPCServer's (error, lcid) form and IOPCCommon's (error) form; the
    // shorter one uses lcid 0.
    const uint lcid = c.message.arguments().size() > 1 ? c.A<uint>(1) : 0;
    const HRESULT hr = c.Server().GetErrorString(static_cast<HRESULT>(c.A<uint>(0)), lcid, text);
    c.Reply({U(hr), Q(text)});
}

void GetGroupByName(Call& c) {
    std::shared_ptr<TOPCGroup> group;
    const HRESULT hr = c.Server().GetGroupByName(S(c.A<QString>(0)), S(c.A<QString>(1)), &group);
    c.Reply({U(hr), QVariant::fromValue(QDBusObjectPath(c.PathOf(group)))});
}

void GetPublicGroupByName(Call& c) {
    const HRESULT hr = c.Server().GetPublicGroupByName(S(c.A<QString>(0)), S(c.A<QString>(1)));
    // The path answered is always "/", whatever the HRESULT.
    c.Reply({U(hr), QVariant::fromValue(QDBusObjectPath(QStringLiteral("/")))});
}

void GetStatus(Call& c) {
    TOpcServerStatus st;
    const HRESULT hr = c.Server().GetStatus(st);
    // Reply order follows the GetStatus row's out string: times as t, versions as q.
    c.Reply({U(hr), QVariant::fromValue<qulonglong>(st.startTime), QVariant::fromValue<qulonglong>(st.currentTime),
             QVariant::fromValue<qulonglong>(st.lastUpdateTime), st.serverState, st.groupCount, st.bandWidth,
             QVariant::fromValue<ushort>(st.majorVersion), QVariant::fromValue<ushort>(st.minorVersion),
             QVariant::fromValue<ushort>(st.buildNumber), Q(st.vendorInfo)});
}

void RemoveGroup(Call& c) {
    const HRESULT hr = c.Server().RemoveGroup(c.A<uint>(0), c.A<bool>(1));
    // Pruning after the removal lets the removed group's callback object go; pruning before it
    // would keep that object.
    c.PruneCallbacks();
    c.Reply({U(hr)});
}

void RemovePublicGroup(Call& c) { c.Reply({U(c.Server().RemovePublicGroup(c.A<uint>(0), c.A<bool>(1)))}); }

void CreateGroupEnumerator(Call& c) {
    std::vector<std::shared_ptr<TOPCGroup>> groups;
    const QString riid = c.A<QString>(1);
    const HRESULT hr = c.Server().CreateGroupEnumerator(c.A<uint>(0), S(riid), groups);
    QStringList names;
    QList<QDBusObjectPath> paths;
    for (const auto& g : groups) {
        // With riid "IEnumString" only names are filled, otherwise only object paths; the other
        // list goes out empty.
        if (riid == "IEnumString") names << Q(g->Name());
        else paths << QDBusObjectPath(c.PathOf(g));
    }
    c.Reply({U(hr), names, QVariant::fromValue(paths)});
}

void SetLocaleID(Call& c) { c.Reply({U(c.Server().SetLocaleID(c.A<uint>(0)))}); }

void GetLocaleID(Call& c) {
    std::uint32_t lcid = 0;
    const HRESULT hr = c.Server().GetLocaleID(lcid);
    c.Reply({U(hr), lcid});
}

void QueryAvailableLocaleIDs(Call& c) {
    std::vector<std::uint32_t> ids;
    const HRESULT hr = c.Server().QueryAvailableLocaleIDs(ids);
    c.Reply({U(hr), V(QList<uint>(ids.begin(), ids.end()))});
}

void SetClientName(Call& c) { c.Reply({U(c.Server().SetClientName(S(c.A<QString>(0))))}); }

void QueryOrganization(Call& c) {
    std::uint32_t org = 0;
    const HRESULT hr = c.Server().QueryOrganization(org);
    c.Reply({U(hr), org});
}

void ChangeBrowsePosition(Call& c) {
    const std::string target = S(c.A<QString>(1));
    // An empty name stands for none and is passed as a null pointer.
    c.Reply({U(c.Server().ChangeBrowsePosition(c.A<uint>(0), target.empty() ? nullptr : &target))});
}

QStringList TextList(const std::vector<std::string>& texts) {
    QStringList list;
    for (const auto& t : texts) list << Q(t);
    return list;
}

void BrowseOPCItemIDs(Call& c) {
    std::vector<std::string> ids;
    const HRESULT hr = c.Server().BrowseOPCItemIDs(c.A<uint>(0), ids);
    c.Reply({U(hr), TextList(ids)});
}

void GetItemID(Call& c) {
    std::string itemId;
    const HRESULT hr = c.Server().GetItemID(S(c.A<QString>(0)), itemId);
    c.Reply({U(hr), Q(itemId)});
}

void BrowseAccessPaths(Call& c) {
    std::vector<std::string> paths;
    // The reply carries an empty list whatever the server put in paths.
    c.Reply({U(c.Server().BrowseAccessPaths(S(c.A<QString>(0)), paths)), QStringList()});
}

void QueryAvailableProperties(Call& c) {
    std::vector<TOpcPropertyInfo> props;
    const HRESULT hr = c.Server().QueryAvailableProperties(S(c.A<QString>(0)), props);
    QList<uint> ids;
    QStringList descs;
    QList<ushort> types;
    for (const auto& p : props) {
        ids << p.id;
        descs << Q(p.description);
        types << p.type;
    }
    c.Reply({U(hr), V(ids), descs, V(types)});
}

void GetItemProperties(Call& c) {
    std::vector<TOpcVariant> values;
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Server().GetItemProperties(S(c.A<QString>(0)), Handles(c.A<QList<uint>>(1)), values, errors);
    Values out;
    for (const auto& v : values) out << ToBus(v);
    c.Reply({U(hr), V(out), V(Errors(errors))});
}

void LookupItemIDs(Call& c) {
    std::vector<std::string> ids;
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Server().LookupItemIDs(S(c.A<QString>(0)), Handles(c.A<QList<uint>>(1)), ids, errors);
    c.Reply({U(hr), TextList(ids), V(Errors(errors))});
}

void GetProperties(Call& c) {
    std::vector<TOpcItemProperties> result;
    // itemErrors has one entry per item; the property rows after it flatten every item's
    // properties.
    const HRESULT hr = c.Server().GetProperties(c.Texts(0), c.A<bool>(1), Handles(c.A<QList<uint>>(2)), result);
    QList<uint> itemErrors;
    for (const auto& r : result) itemErrors << U(r.error);
    QList<QVariant> out{U(hr), V(itemErrors)};
    PropertyRows(result, out);
    c.Reply(out);
}

void Browse(Call& c) {
    const std::string itemId = S(c.A<QString>(0));
    std::string continuation;
    bool more = false;
    std::vector<TOpcBrowseElement> elements;
    // An empty item ID is passed as null; the arguments read are the item ID, maxElementsReturned,
    // the two return flags and the property IDs.
    const HRESULT hr = c.Server().Browse(itemId.empty() ? nullptr : &itemId, c.A<uint>(2), c.A<bool>(6), c.A<bool>(7),
                                         Handles(c.A<QList<uint>>(8)), continuation, more, elements);
    QStringList names, ids;
    QList<uint> flags;
    std::vector<TOpcItemProperties> props;
    for (const auto& e : elements) {
        names << Q(e.name);
        ids << Q(e.itemId);
        flags << e.flags;
        props.push_back(e.properties);
    }
    QList<QVariant> out{U(hr), Q(continuation), more, names, ids, V(flags)};
    PropertyRows(props, out);
    c.Reply(out);
}

void ItemIoRead(Call& c) {
    std::vector<TOpcVariant> values;
    std::vector<std::uint16_t> qualities;
    std::vector<FileTime> stamps;
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Server().Read(c.Texts(0), values, qualities, stamps, errors);
    Values v;
    for (const auto& x : values) v << ToBus(x);
    c.Reply({U(hr), V(v), V(QList<ushort>(qualities.begin(), qualities.end())),
             V(QList<qulonglong>(stamps.begin(), stamps.end())), V(Errors(errors))});
}

void ItemIoWriteVQT(Call& c) {
    const QStringList ids = c.A<QStringList>(0);
    const Values in = c.A<Values>(1);
    std::vector<TOpcVariant> values;
    // Too many item IDs, or any value FromBus refuses, answers E_INVALIDARG without calling the
    // server, and the errors array goes out empty.
    bool bad = static_cast<std::size_t>(ids.size()) > c.limit;
    for (const auto& x : in) {
        auto v = FromBus(x);
        if (!v) bad = true;
        else values.push_back(*v);
    }
    std::vector<HRESULT> errors;
    const HRESULT hr = bad ? E_INVALIDARG : c.Server().WriteVQT(c.Texts(0), values, errors);
    c.Reply({U(hr), V(Errors(errors))});
}

// Every IPersistFile member but GetCurFile shares this reply; GetCurFile answers S_FALSE with an
// empty name.
void Persist(Call& c) { c.Reply({U(TDA3::Persist())}); }
void GetCurFile(Call& c) { c.Reply({U(S_FALSE), QString()}); }

void Release(Call& c) {
    // The reply goes first because DropServer destroys the server object that cs refers to.
    c.Reply({U(S_OK)});
    c.DropServer();   // `c.cs` is gone from here on
}

// ---- group objects

void AddOrValidateItems(Call& c, bool add) {
    std::vector<TOPCItemDef> d;
    std::vector<TOPCItemResult> results;
    std::vector<HRESULT> errors;
    // Stays E_INVALIDARG when the arrays disagree, and the result arrays then go out empty;
    // ValidateItems' blobUpdate argument is not read.
    HRESULT hr = E_INVALIDARG;
    if (c.ItemDefs(d)) {
        const auto n = static_cast<std::size_t>(c.A<QStringList>(1).size());
        if (n > c.limit) hr = E_OUTOFMEMORY;
        else hr = add ? c.Group().AddItems(d, results, errors) : c.Group().ValidateItems(d, results, errors);
    }
    QList<uint> handles, rights;
    QList<ushort> types;
    for (const auto& r : results) {
        handles << r.serverHandle;
        types << r.canonicalType;
        rights << r.accessRights;
    }
    // AddItems also returns server handles and ValidateItems does not, matching the two rows' out
    // strings.
    if (add) c.Reply({U(hr), V(handles), V(types), V(rights), V(Errors(errors))});
    else c.Reply({U(hr), V(types), V(rights), V(Errors(errors))});
}

void AddItems(Call& c) { AddOrValidateItems(c, true); }
void ValidateItems(Call& c) { AddOrValidateItems(c, false); }

void RemoveItems(Call& c) {
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Group().RemoveItems(Handles(c.A<QList<uint>>(0)), errors);
    c.Reply({U(hr), V(Errors(errors))});
}

void SetActiveState(Call& c) {
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Group().SetActiveState(Handles(c.A<QList<uint>>(0)), c.A<bool>(1), errors);
    c.Reply({U(hr), V(Errors(errors))});
}

void SetClientHandles(Call& c) {
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Group().SetClientHandles(Handles(c.A<QList<uint>>(0)), Handles(c.A<QList<uint>>(1)), errors);
    c.Reply({U(hr), V(Errors(errors))});
}

void SetDatatypes(Call& c) {
    std::vector<HRESULT> errors;
    const QList<ushort> types = c.A<QList<ushort>>(1);
    const HRESULT hr = c.Group().SetDatatypes(Handles(c.A<QList<uint>>(0)), {types.begin(), types.end()}, errors);
    c.Reply({U(hr), V(Errors(errors))});
}

void CreateEnumerator(Call& c) {
    std::vector<TOPCItemAttributes> attrs;
    // Only "IEnumOPCItemAttributes" is enumerated; any other riid gives E_NOINTERFACE and empty
    // arrays.
    const HRESULT hr = c.A<QString>(0) == "IEnumOPCItemAttributes" ? c.Group().CreateEnumerator(attrs) : E_NOINTERFACE;
    QStringList paths, ids;
    QList<bool> active;
    QList<uint> clients, servers, rights;
    QList<ushort> requested, canonical;
    for (const auto& a : attrs) {
        paths << Q(a.accessPath);
        ids << Q(a.itemId);
        active << a.active;
        clients << a.clientHandle;
        servers << a.serverHandle;
        rights << a.accessRights;
        requested << a.requestedType;
        canonical << a.canonicalType;
    }
    c.Reply({U(hr), paths, ids, V(active), V(clients), V(servers), V(rights), V(requested), V(canonical)});
}

void GetState(Call& c) {
    const TOPCGroupState st = c.Group().GetState();
    // Always S_OK; the float deadband goes out as a double (d) and time bias as i, in the row's
    // out order.
    c.Reply({U(S_OK), st.updateRate, st.active, Q(st.name), st.timeBias, static_cast<double>(st.percentDeadband),
             st.localeId, st.clientGroup, st.serverGroup});
}

void SetState(Call& c) {
    // Each optional argument is an array: empty leaves the setting as it is, else its first
    // element is used. Arguments: 0 rate, 1 active, 2 bias, 3 deadband, 4 lcid, 5 client group.
    auto opt = [&c](int i) {
        const QList<uint> l = c.A<QList<uint>>(i);
        return l.isEmpty() ? std::nullopt : std::optional<std::uint32_t>(l[0]);
    };
    const QList<bool> active = c.A<QList<bool>>(1);
    const QList<int> bias = c.A<QList<int>>(2);
    const QList<double> deadband = c.A<QList<double>>(3);
    std::uint32_t revised = 0;
    const HRESULT hr = c.Group().SetState(
        opt(0), active.isEmpty() ? std::nullopt : std::optional<bool>(active[0]),
        bias.isEmpty() ? std::nullopt : std::optional<std::int32_t>(bias[0]),
        deadband.isEmpty() ? std::nullopt : std::optional<float>(static_cast<float>(deadband[0])), opt(4), opt(5), revised);
    c.Reply({U(hr), revised});
}

void SetName(Call& c) { c.Reply({U(c.Group().SetName(S(c.A<QString>(0))))}); }

void CloneGroup(Call& c) {
    std::shared_ptr<TOPCGroup> clone;
    const HRESULT hr = c.Group().CloneGroup(S(c.A<QString>(0)), S(c.A<QString>(1)), &clone);
    c.Reply({U(hr), QVariant::fromValue(QDBusObjectPath(c.PathOf(clone)))});
}

// SetKeepAlive and GetKeepAlive both answer E_FAIL with 0, whatever was asked.
void KeepAlive(Call& c) { c.Reply({U(E_FAIL), 0u}); }

void GetPublicState(Call& c) {
    bool isPublic = false;
    const HRESULT hr = c.Group().GetPublicState(isPublic);
    c.Reply({U(hr), isPublic});
}

void MoveToPublic(Call& c) { c.Reply({U(c.Group().MoveToPublic())}); }

void SyncRead(Call& c) {
    std::vector<TOpcItemState> states;
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Group().Read(static_cast<TDataSource>(c.A<uint>(0)), Handles(c.A<QList<uint>>(1)), states, errors);
    // Copies each item's error into its state so the reply's errors array carries it; only as far
    // as both vectors reach.
    for (std::size_t i = 0; i < states.size() && i < errors.size(); ++i) states[i].error = errors[i];
    QList<QVariant> out{U(hr)};
    out << StateArrays(states);
    c.Reply(out);
}

void SyncWrite(Call& c) {
    std::vector<TOpcVariant> v;
    std::vector<HRESULT> errors;
    // A values argument ValuesArg refuses answers E_INVALIDARG without calling the group, with an
    // empty errors array.
    const HRESULT hr = c.ValuesArg(1, v) ? c.Group().Write(Handles(c.A<QList<uint>>(0)), v, errors) : E_INVALIDARG;
    c.Reply({U(hr), V(Errors(errors))});
}

void AsyncRead(Call& c) {
    std::uint32_t cancelId = 0;
    std::vector<HRESULT> errors;
    const HRESULT hr = c.Group().AsyncRead(Handles(c.A<QList<uint>>(0)), c.A<uint>(1), cancelId, errors);
    c.Reply({U(hr), cancelId, V(Errors(errors))});
}

void AsyncWrite(Call& c) {
    std::uint32_t cancelId = 0;
    std::vector<TOpcVariant> v;
    std::vector<HRESULT> errors;
    const HRESULT hr = c.ValuesArg(1, v)
                           ? c.Group().AsyncWrite(Handles(c.A<QList<uint>>(0)), v, c.A<uint>(2), cancelId, errors)
                           : E_INVALIDARG;
    c.Reply({U(hr), cancelId, V(Errors(errors))});
}

void Refresh2(Call& c) {
    std::uint32_t cancelId = 0;
    const HRESULT hr = c.Group().Refresh2(static_cast<TDataSource>(c.A<uint>(0)), c.A<uint>(1), cancelId);
    c.Reply({U(hr), cancelId});
}

void Cancel2(Call& c) { c.Reply({U(c.Group().Cancel2(c.A<uint>(0)))}); }
void SetEnable(Call& c) { c.Reply({U(c.Group().SetEnable(c.A<bool>(0)))}); }

void GetEnable(Call& c) {
    bool enabled = false;
    const HRESULT hr = c.Group().GetEnable(enabled);
    c.Reply({U(hr), enabled});
}

// IOPCSyncIO2, IOPCAsyncIO3 and IOPCItemDeadbandMgt are listed but not offered.
void Unsupported(Call& c) { c.Reply({U(TOPCGroup::Unsupported())}); }

void Advise(Call& c) {
    // Advise always answers cookie 1 and Unadvise ignores the cookie, so a group has one callback
    // object; a second Advise connects the same object again.
    c.ConnectCallback();
    c.Reply({U(S_OK), 1u});
}

void Unadvise(Call& c) {
    // Without a connected callback the answer is CONNECT_E_NOCONNECTION; the callback object stays
    // in cs.callbacks until PruneCallbacks drops it with its group.
    if (!c.Group().HasCallback()) {
        c.Reply({U(CONNECT_E_NOCONNECTION)});
        return;
    }
    c.Group().DisconnectCallback();
    c.Reply({U(S_OK)});
}

// ------------------------------------------------------------------ the method table

const std::vector<TMethodEntry>& Methods() {
    // Built once, on first use, and shared by dispatch and introspection; FindMethod takes the
    // first row with a matching interface and member, so each pair appears once.
    static const std::vector<TMethodEntry> methods = {
        {"IOPCServer", "AddGroup",
         "name:s,active:b,requestedUpdateRate:u,clientGroup:u,timeBias:ai,percentDeadband:ad,lcid:u,riid:s",
         "hr:u,serverGroup:u,revisedUpdateRate:u,group:o", AddGroup},
        {"IOPCServer", "GetErrorString", "error:u,lcid:u", "hr:u,text:s", GetErrorString},
        {"IOPCServer", "GetGroupByName", "name:s,riid:s", "hr:u,group:o", GetGroupByName},
        {"IOPCServer", "GetStatus", "",
         "hr:u,startTime:t,currentTime:t,lastUpdateTime:t,serverState:u,groupCount:u,bandWidth:u,majorVersion:q,"
         "minorVersion:q,buildNumber:q,vendorInfo:s", GetStatus},
        {"IOPCServer", "RemoveGroup", "serverGroup:u,force:b", "hr:u", RemoveGroup},
        {"IOPCServer", "CreateGroupEnumerator", "scope:u,riid:s", "hr:u,names:as,groups:ao", CreateGroupEnumerator},
        {"IOPCCommon", "SetLocaleID", "lcid:u", "hr:u", SetLocaleID},
        {"IOPCCommon", "GetLocaleID", "", "hr:u,lcid:u", GetLocaleID},
        {"IOPCCommon", "QueryAvailableLocaleIDs", "", "hr:u,lcids:au", QueryAvailableLocaleIDs},
        {"IOPCCommon", "GetErrorString", "error:u", "hr:u,text:s", GetErrorString},
        {"IOPCCommon", "SetClientName", "name:s", "hr:u", SetClientName},
        {"IOPCServerPublicGroups", "GetPublicGroupByName", "name:s,riid:s", "hr:u,group:o", GetPublicGroupByName},
        {"IOPCServerPublicGroups", "RemovePublicGroup", "serverGroup:u,force:b", "hr:u", RemovePublicGroup},
        {"IOPCBrowseServerAddressSpace", "QueryOrganization", "", "hr:u,organization:u", QueryOrganization},
        {"IOPCBrowseServerAddressSpace", "ChangeBrowsePosition", "direction:u,name:s", "hr:u", ChangeBrowsePosition},
        {"IOPCBrowseServerAddressSpace", "BrowseOPCItemIDs", "browseType:u,filterCriteria:s,dataTypeFilter:q,accessRightsFilter:u",
         "hr:u,itemIds:as", BrowseOPCItemIDs},
        {"IOPCBrowseServerAddressSpace", "GetItemID", "itemDataId:s", "hr:u,itemId:s", GetItemID},
        {"IOPCBrowseServerAddressSpace", "BrowseAccessPaths", "itemId:s", "hr:u,accessPaths:as", BrowseAccessPaths},
        {"IOPCItemProperties", "QueryAvailableProperties", "itemId:s", "hr:u,propertyIds:au,descriptions:as,dataTypes:aq", QueryAvailableProperties},
        {"IOPCItemProperties", "GetItemProperties", "itemId:s,propertyIds:au", "hr:u,values:a(qv),errors:au", GetItemProperties},
        {"IOPCItemProperties", "LookupItemIDs", "itemId:s,propertyIds:au", "hr:u,newItemIds:as,errors:au", LookupItemIDs},
        {"IOPCBrowse", "GetProperties", "itemIds:as,returnPropertyValues:b,propertyIds:au", "hr:u,itemErrors:au," ZK_PROPERTY_ROWS, GetProperties},
        {"IOPCBrowse", "Browse",
         "itemId:s,continuationPoint:s,maxElementsReturned:u,browseFilter:u,elementNameFilter:s,vendorFilter:s,"
         "returnAllProperties:b,returnPropertyValues:b,propertyIds:au",
         "hr:u,continuationPoint:s,moreElements:b,names:as,itemIds:as,flags:au," ZK_PROPERTY_ROWS, Browse},
        {"IOPCItemIO", "Read", "itemIds:as,maxAge:au", "hr:u,values:a(qv),qualities:aq,timeStamps:at,errors:au", ItemIoRead},
        {"IOPCItemIO", "WriteVQT", "itemIds:as,values:a(qv)", "hr:u,errors:au", ItemIoWriteVQT},
        {"IPersistFile", "IsDirty", "", "hr:u", Persist},
        {"IPersistFile", "Load", "fileName:s,mode:u", "hr:u", Persist},
        {"IPersistFile", "Save", "fileName:s,remember:b", "hr:u", Persist},
        {"IPersistFile", "SaveCompleted", "fileName:s", "hr:u", Persist},
        {"IPersistFile", "GetCurFile", "", "hr:u,fileName:s", GetCurFile},
        {"Server", "Release", "", "hr:u", Release},

        {"IOPCItemMgt", "AddItems", "accessPaths:as,itemIds:as,active:ab,clientHandles:au,requestedDataTypes:aq",
         "hr:u,serverHandles:au,canonicalDataTypes:aq,accessRights:au,errors:au", AddItems},
        {"IOPCItemMgt", "ValidateItems", "accessPaths:as,itemIds:as,active:ab,clientHandles:au,requestedDataTypes:aq,blobUpdate:b",
         "hr:u,canonicalDataTypes:aq,accessRights:au,errors:au", ValidateItems},
        {"IOPCItemMgt", "RemoveItems", "serverHandles:au", "hr:u,errors:au", RemoveItems},
        {"IOPCItemMgt", "SetActiveState", "serverHandles:au,active:b", "hr:u,errors:au", SetActiveState},
        {"IOPCItemMgt", "SetClientHandles", "serverHandles:au,clientHandles:au", "hr:u,errors:au", SetClientHandles},
        {"IOPCItemMgt", "SetDatatypes", "serverHandles:au,requestedDataTypes:aq", "hr:u,errors:au", SetDatatypes},
        {"IOPCItemMgt", "CreateEnumerator", "riid:s",
         "hr:u,accessPaths:as,itemIds:as,active:ab,clientHandles:au,serverHandles:au,accessRights:au,"
         "requestedDataTypes:aq,canonicalDataTypes:aq", CreateEnumerator},
        {"IOPCGroupStateMgt", "GetState", "",
         "hr:u,updateRate:u,active:b,name:s,timeBias:i,percentDeadband:d,lcid:u,clientGroup:u,serverGroup:u", GetState},
        {"IOPCGroupStateMgt", "SetState",
         "requestedUpdateRate:au,active:ab,timeBias:ai,percentDeadband:ad,lcid:au,clientGroup:au", "hr:u,revisedUpdateRate:u", SetState},
        {"IOPCGroupStateMgt", "SetName", "name:s", "hr:u", SetName},
        {"IOPCGroupStateMgt", "CloneGroup", "name:s,riid:s", "hr:u,group:o", CloneGroup},
        {"IOPCGroupStateMgt2", "SetKeepAlive", "keepAliveTime:u", "hr:u,revisedKeepAliveTime:u", KeepAlive},
        {"IOPCGroupStateMgt2", "GetKeepAlive", "", "hr:u,keepAliveTime:u", KeepAlive},
        {"IOPCPublicGroupStateMgt", "GetState", "", "hr:u,public:b", GetPublicState},
        {"IOPCPublicGroupStateMgt", "MoveToPublic", "", "hr:u", MoveToPublic},
        {"IOPCSyncIO", "Read", "source:u,serverHandles:au", "hr:u," ZK_STATE_ARRAYS, SyncRead},
        {"IOPCSyncIO", "Write", "serverHandles:au,values:a(qv)", "hr:u,errors:au", SyncWrite},
        {"IOPCSyncIO2", "ReadMaxAge", "serverHandles:au,maxAge:au", "hr:u", Unsupported},
        {"IOPCSyncIO2", "WriteVQT", "serverHandles:au,values:a(qv)", "hr:u", Unsupported},
        {"IOPCAsyncIO2", "Read", "serverHandles:au,transactionId:u", "hr:u,cancelId:u,errors:au", AsyncRead},
        {"IOPCAsyncIO2", "Write", "serverHandles:au,values:a(qv),transactionId:u", "hr:u,cancelId:u,errors:au", AsyncWrite},
        {"IOPCAsyncIO2", "Refresh2", "source:u,transactionId:u", "hr:u,cancelId:u", Refresh2},
        {"IOPCAsyncIO2", "Cancel2", "cancelId:u", "hr:u", Cancel2},
        {"IOPCAsyncIO2", "SetEnable", "enable:b", "hr:u", SetEnable},
        {"IOPCAsyncIO2", "GetEnable", "", "hr:u,enable:b", GetEnable},
        {"IOPCAsyncIO3", "ReadMaxAge", "serverHandles:au,maxAge:au,transactionId:u", "hr:u", Unsupported},
        {"IOPCAsyncIO3", "WriteVQT", "serverHandles:au,values:a(qv),transactionId:u", "hr:u", Unsupported},
        {"IOPCAsyncIO3", "RefreshMaxAge", "maxAge:u,transactionId:u", "hr:u", Unsupported},
        {"IOPCItemDeadbandMgt", "SetItemDeadband", "serverHandles:au,percentDeadband:ad", "hr:u", Unsupported},
        {"IOPCItemDeadbandMgt", "GetItemDeadband", "serverHandles:au", "hr:u", Unsupported},
        {"IOPCItemDeadbandMgt", "ClearItemDeadband", "serverHandles:au", "hr:u", Unsupported},
        {"IConnectionPoint", "Advise", "", "hr:u,cookie:u", Advise},
        {"IConnectionPoint", "Unadvise", "cookie:u", "hr:u", Unadvise},
    };
    return methods;
}


} // namespace

// ------------------------------------------------------------------ service

QString OpcBusName(const QString& program) { return QStringLiteral("org.zkrtu.%1.OPC").arg(program); }
// Program "X", server 3 and group 7 give "/org/zkrtu/X/OPC/S3/G7" through ServerPath and
// GroupPath.
QString OpcRootPath(const QString& program) { return QStringLiteral("/org/zkrtu/%1/OPC").arg(program); }

TOpcDbusService::TOpcDbusService(QDBusConnection bus, TOpcEnvironment& env, std::string program,
                                 std::function<void(const std::string&)> errors, QObject* parent)
    : QDBusVirtualObject(parent), bus_(std::move(bus)), env_(env), program_(std::move(program)),
      errors_(std::move(errors)) {
    RegisterOpcDbusTypes();
    // An empty service name watches nothing at first; HandleRoot adds each owner, and a watched
    // name's unregistration calls ClientLeft.
    watcher_ = new QDBusServiceWatcher(QString(), bus_, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TOpcDbusService::ClientLeft);
    // Returns memory freed by dropped server objects to the system 2000 ms after DropServer starts
    // it.
    trim_ = new QTimer(this);
    trim_->setSingleShot(true);
    trim_->setInterval(2000);
    connect(trim_, &QTimer::timeout, this, [] { ReturnFreeMemoryToSystem(); });
}

TOpcDbusService::~TOpcDbusService() { Stop(); }

// The object tree is registered before the name, so the name never appears without objects to
// answer; when the name fails the tree is unregistered again and Start can be called later. A
// running service answers true at once.
bool TOpcDbusService::Start() {
    if (running_) return true;
    if (!bus_.isConnected()) {
        if (errors_) errors_("OPC server not offered: no D-Bus connection (" + S(bus_.lastError().message()) + ")");
        return false;
    }
    const QString root = OpcRootPath(Q(program_));
    if (!bus_.registerVirtualObject(root, this, QDBusConnection::SubPath)) {
        if (errors_) errors_("OPC server not offered: the object " + S(root) + " is taken");
        return false;
    }
    if (!bus_.registerService(OpcBusName(Q(program_)))) {
        bus_.unregisterObject(root, QDBusConnection::UnregisterTree);
        if (errors_)
            errors_("OPC server not offered: the name " + S(OpcBusName(Q(program_))) + " could not be registered (" +
                    S(bus_.lastError().message()) + ")");
        return false;
    }
    running_ = true;
    return true;
}

void TOpcDbusService::Stop() {
    if (!running_) return;
    running_ = false;
    bus_.unregisterService(OpcBusName(Q(program_)));
    bus_.unregisterObject(OpcRootPath(Q(program_)), QDBusConnection::UnregisterTree);
    // Destroys every server object with its groups and callbacks.
    servers_.clear();
    for (const QString& w : watcher_->watchedServices()) watcher_->removeWatchedService(w);
}

QString TOpcDbusService::ServerPath(std::uint32_t id) const {
    return OpcRootPath(Q(program_)) + QStringLiteral("/S%1").arg(id);
}

QString TOpcDbusService::GroupPath(std::uint32_t id, std::uint32_t groupHandle) const {
    return ServerPath(id) + QStringLiteral("/G%1").arg(groupHandle);
}

void TOpcDbusService::ClientLeft(const QString& client) {
    std::vector<std::uint32_t> gone;
    // Ids are collected first because DropServer erases from servers_, which would break this
    // loop's iteration.
    for (const auto& [id, s] : servers_)
        if (s->owner == client) gone.push_back(id);
    for (std::uint32_t id : gone) DropServer(id);
    watcher_->removeWatchedService(client);
}

void TOpcDbusService::DropServer(std::uint32_t id) {
    auto it = servers_.find(id);
    if (it == servers_.end()) return;
    // Copied before the erase, which destroys the TClientServer the owner string belongs to.
    const QString owner = it->second->owner;
    servers_.erase(it);
    trim_->start();   // (again): once the last of a burst of departures is two seconds past
    const bool ownsMore = std::any_of(servers_.begin(), servers_.end(), [&owner](const auto& e) { return e.second->owner == owner; });
    // The owner stays watched while it still owns another server object.
    if (!ownsMore) watcher_->removeWatchedService(owner);
}

void TOpcDbusService::PruneCallbacks(TClientServer& s) {
    for (auto it = s.callbacks.begin(); it != s.callbacks.end();) {
        const auto& groups = s.server->Groups();
        const bool alive = std::any_of(groups.begin(), groups.end(), [&it](const auto& g) { return g->ServerHandle() == it->first; });
        // A callback is erased once no group of the server has its handle.
        it = alive ? std::next(it) : s.callbacks.erase(it);
    }
}

void TOpcDbusService::Reply(const QDBusMessage& message, const QList<QVariant>& values) {
    bus_.send(message.createReply(values));
}

void TOpcDbusService::Error(const QDBusMessage& message, const QString& name, const QString& text) {
    bus_.send(message.createErrorReply(name, text));
}

QString TOpcDbusService::introspect(const QString& path) const {
    const QString root = OpcRootPath(Q(program_));
    QString xml;
    // The root shows only CreateServer, one level below (S<id>) the server interfaces, anything
    // deeper the group interfaces and the callback signals; ids and handles in the path are not
    // looked up here.
    if (path == root) {
        xml = QStringLiteral("  <interface name=\"%1\">\n    <method name=\"CreateServer\">\n"
                             "      <arg name=\"server\" type=\"o\" direction=\"out\"/>\n    </method>\n  </interface>\n")
                  .arg(QLatin1String(kOpcRootInterface));
        return xml;
    }
    const QString rest = path.mid(root.size() + 1);
    if (!rest.contains('/')) {
        for (const char* i : kServerInterfaces) xml += InterfaceXml(i);
        return xml;
    }
    for (const char* i : kGroupInterfaces) xml += InterfaceXml(i);
    xml += CallbackXml();
    return xml;
}

bool TOpcDbusService::handleMessage(const QDBusMessage& message, const QDBusConnection&) {
    // Returning false lets the bus answer (UnknownObject or UnknownMethod); true means a reply or
    // error was sent here.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    const QString root = OpcRootPath(Q(program_));
    const QString path = message.path();
    if (path == root) return HandleRoot(message);
    if (!path.startsWith(root + QStringLiteral("/S"))) return false;
    // For root + "/S3/G7" parts is ["S3", "G7"] and the id comes from "3"; a non-number, unknown
    // id or third level is not handled.
    const QStringList parts = path.mid(root.size() + 1).split('/');
    bool ok = false;
    const std::uint32_t id = parts[0].mid(1).toUInt(&ok);
    auto it = ok ? servers_.find(id) : servers_.end();
    if (it == servers_.end() || parts.size() > 2) return false;   // the bus answers UnknownObject
    TClientServer& server = *it->second;
    // message.service() is the sender's unique name, the form HandleRoot stored, so a call from
    // any other connection is refused before any method runs.
    if (message.service() != server.owner) {
        Error(message, QLatin1String(kOpcErrorNotOwner), QStringLiteral("this OPC server object belongs to another client"));
        return true;
    }
    if (parts.size() == 1) return HandleServer(message, id, server);
    if (!parts[1].startsWith('G')) return false;
    const std::uint32_t handle = parts[1].mid(1).toUInt(&ok);
    if (!ok) return false;
    return HandleGroup(message, server, handle);
}

bool TOpcDbusService::HandleRoot(const QDBusMessage& message) {
    // An empty interface is accepted; the call must take no arguments.
    if (message.interface() != QLatin1String(kOpcRootInterface) && !message.interface().isEmpty()) return false;
    if (message.member() != QLatin1String("CreateServer") || !message.signature().isEmpty()) return false;
    const QString owner = message.service();
    const auto owned = static_cast<std::size_t>(
        std::count_if(servers_.begin(), servers_.end(), [&owner](const auto& e) { return e.second->owner == owner; }));
    // With serversPerClient 16, the 17th CreateServer of one connection is refused; the total
    // limit applies across all connections.
    if (owned >= limits_.serversPerClient || servers_.size() >= limits_.servers) {
        Error(message, QLatin1String(kOpcErrorRefused),
              QStringLiteral("no more OPC server objects (at most %1 per client, %2 in all)")
                  .arg(limits_.serversPerClient)
                  .arg(limits_.servers));
        return true;
    }
    auto s = std::make_unique<TClientServer>();
    s->owner = owner;
    s->server = std::make_unique<TDA3>(env_);
    // Every server object of one connection counts against the same client totals.
    std::shared_ptr<TOpcClientLoad> load;
    // An existing server object of the same owner lends its load object, so all of them count into
    // the same totals; the first gets a new one named by the owner, reporting through errors_.
    for (const auto& [other, held] : servers_)
        if (held->owner == owner) load = held->server->ClientLoad();
    s->server->SetClientLoad(load ? load : std::make_shared<TOpcClientLoad>(owner.toStdString(), errors_));
    // Ids count up from 1.
    const std::uint32_t id = ++nextServer_;
    servers_.emplace(id, std::move(s));
    // Watched before answering: a client that is already gone is noticed either way.
    watcher_->addWatchedService(owner);
    // When the owner has already left, the new object is dropped at once and no reply is sent.
    if (!bus_.interface()->isServiceRegistered(owner).value()) {
        DropServer(id);
        return true;
    }
    Reply(message, {QVariant::fromValue(QDBusObjectPath(ServerPath(id)))});
    return true;
}

// The entry of the message's method on an object offering `interfaces`, or null (the bus then
// answers UnknownMethod). Arguments of another signature are answered here with InvalidArgs.
template <std::size_t N>
const TMethodEntry* Dispatchable(const QDBusMessage& message, const char* const (&interfaces)[N]) {
    const TMethodEntry* entry = FindMethod(message.interface(), message.member());
    if (!entry || std::none_of(std::begin(interfaces), std::end(interfaces),
                               [entry](const char* i) { return qstrcmp(i, entry->interface) == 0; }))
        return nullptr;
    return entry;
}

bool TOpcDbusService::HandleServer(const QDBusMessage& message, std::uint32_t id, TClientServer& cs) {
    const TMethodEntry* entry = Dispatchable(message, kServerInterfaces);
    if (!entry) return false;
    // A server call carries no group and handle 0.
    TCall call{*this, message, id, cs, nullptr, 0, env_.Limits().itemsPerCall};
    return call.Run(*entry);
}

bool TOpcDbusService::HandleGroup(const QDBusMessage& message, TClientServer& cs, std::uint32_t handle) {
    std::shared_ptr<TOPCGroup> group;
    // The group is looked up in this server's own list, so a handle of another server object, or
    // one already removed, is not found.
    for (const auto& g : cs.server->Groups())
        if (g->ServerHandle() == handle) group = g;
    if (!group) return false;   // removed: the bus answers UnknownObject
    const TMethodEntry* entry = Dispatchable(message, kGroupInterfaces);
    if (!entry) return false;
    std::uint32_t id = 0;
    // The server's id is found by address among servers_, as TCall needs it to build group paths
    // such as CloneGroup's reply.
    for (const auto& [serverId, s] : servers_)
        if (s.get() == &cs) id = serverId;
    TCall call{*this, message, id, cs, std::move(group), handle, env_.Limits().itemsPerCall};
    return call.Run(*entry);
}

} // namespace zk::opc
