#include "frontends/opc_dbus.h"
#include "frontends/opc_dbus_value.h"

#include <QDBusArgument>
#include <QDBusConnectionInterface>
#include <QDBusMetaType>
#include <QDBusObjectPath>
#include <QDBusServiceWatcher>
#include <QDBusVariant>

#include <cmath>
#include <limits>

namespace zk::opc {

namespace {

using Values = QList<OpcDbusValue>;

QString Q(const std::string& s) { return QString::fromStdString(s); }
std::string S(const QString& s) { return s.toStdString(); }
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

struct TMethodEntry {
    const char* interface;   // after the prefix, e.g. "IOPCServer"
    const char* name;
    const char* in;          // "name:sig,name:sig"
    const char* out;
};

// The property row arrays that several IOPCBrowse methods answer.
#define ZK_PROPERTY_ROWS "propItem:au,propId:au,propDescription:as,propType:aq,propValue:a(qv),propItemId:as,propError:au"
#define ZK_STATE_ARRAYS "clientHandles:au,values:a(qv),qualities:aq,timeStamps:at,errors:au"

const std::vector<TMethodEntry>& Methods() {
    static const std::vector<TMethodEntry> methods = {
        {"IOPCServer", "AddGroup",
         "name:s,active:b,requestedUpdateRate:u,clientGroup:u,timeBias:ai,percentDeadband:ad,lcid:u,riid:s",
         "hr:u,serverGroup:u,revisedUpdateRate:u,group:o"},
        {"IOPCServer", "GetErrorString", "error:u,lcid:u", "hr:u,text:s"},
        {"IOPCServer", "GetGroupByName", "name:s,riid:s", "hr:u,group:o"},
        {"IOPCServer", "GetStatus", "",
         "hr:u,startTime:t,currentTime:t,lastUpdateTime:t,serverState:u,groupCount:u,bandWidth:u,majorVersion:q,"
         "minorVersion:q,buildNumber:q,vendorInfo:s"},
        {"IOPCServer", "RemoveGroup", "serverGroup:u,force:b", "hr:u"},
        {"IOPCServer", "CreateGroupEnumerator", "scope:u,riid:s", "hr:u,names:as,groups:ao"},
        {"IOPCCommon", "SetLocaleID", "lcid:u", "hr:u"},
        {"IOPCCommon", "GetLocaleID", "", "hr:u,lcid:u"},
        {"IOPCCommon", "QueryAvailableLocaleIDs", "", "hr:u,lcids:au"},
        {"IOPCCommon", "GetErrorString", "error:u", "hr:u,text:s"},
        {"IOPCCommon", "SetClientName", "name:s", "hr:u"},
        {"IOPCServerPublicGroups", "GetPublicGroupByName", "name:s,riid:s", "hr:u,group:o"},
        {"IOPCServerPublicGroups", "RemovePublicGroup", "serverGroup:u,force:b", "hr:u"},
        {"IOPCBrowseServerAddressSpace", "QueryOrganization", "", "hr:u,organization:u"},
        {"IOPCBrowseServerAddressSpace", "ChangeBrowsePosition", "direction:u,name:s", "hr:u"},
        {"IOPCBrowseServerAddressSpace", "BrowseOPCItemIDs", "browseType:u,filterCriteria:s,dataTypeFilter:q,accessRightsFilter:u",
         "hr:u,itemIds:as"},
        {"IOPCBrowseServerAddressSpace", "GetItemID", "itemDataId:s", "hr:u,itemId:s"},
        {"IOPCBrowseServerAddressSpace", "BrowseAccessPaths", "itemId:s", "hr:u,accessPaths:as"},
        {"IOPCItemProperties", "QueryAvailableProperties", "itemId:s", "hr:u,propertyIds:au,descriptions:as,dataTypes:aq"},
        {"IOPCItemProperties", "GetItemProperties", "itemId:s,propertyIds:au", "hr:u,values:a(qv),errors:au"},
        {"IOPCItemProperties", "LookupItemIDs", "itemId:s,propertyIds:au", "hr:u,newItemIds:as,errors:au"},
        {"IOPCBrowse", "GetProperties", "itemIds:as,returnPropertyValues:b,propertyIds:au", "hr:u,itemErrors:au," ZK_PROPERTY_ROWS},
        {"IOPCBrowse", "Browse",
         "itemId:s,continuationPoint:s,maxElementsReturned:u,browseFilter:u,elementNameFilter:s,vendorFilter:s,"
         "returnAllProperties:b,returnPropertyValues:b,propertyIds:au",
         "hr:u,continuationPoint:s,moreElements:b,names:as,itemIds:as,flags:au," ZK_PROPERTY_ROWS},
        {"IOPCItemIO", "Read", "itemIds:as,maxAge:au", "hr:u,values:a(qv),qualities:aq,timeStamps:at,errors:au"},
        {"IOPCItemIO", "WriteVQT", "itemIds:as,values:a(qv)", "hr:u,errors:au"},
        {"IPersistFile", "IsDirty", "", "hr:u"},
        {"IPersistFile", "Load", "fileName:s,mode:u", "hr:u"},
        {"IPersistFile", "Save", "fileName:s,remember:b", "hr:u"},
        {"IPersistFile", "SaveCompleted", "fileName:s", "hr:u"},
        {"IPersistFile", "GetCurFile", "", "hr:u,fileName:s"},
        {"Server", "Release", "", "hr:u"},

        {"IOPCItemMgt", "AddItems", "accessPaths:as,itemIds:as,active:ab,clientHandles:au,requestedDataTypes:aq",
         "hr:u,serverHandles:au,canonicalDataTypes:aq,accessRights:au,errors:au"},
        {"IOPCItemMgt", "ValidateItems", "accessPaths:as,itemIds:as,active:ab,clientHandles:au,requestedDataTypes:aq,blobUpdate:b",
         "hr:u,canonicalDataTypes:aq,accessRights:au,errors:au"},
        {"IOPCItemMgt", "RemoveItems", "serverHandles:au", "hr:u,errors:au"},
        {"IOPCItemMgt", "SetActiveState", "serverHandles:au,active:b", "hr:u,errors:au"},
        {"IOPCItemMgt", "SetClientHandles", "serverHandles:au,clientHandles:au", "hr:u,errors:au"},
        {"IOPCItemMgt", "SetDatatypes", "serverHandles:au,requestedDataTypes:aq", "hr:u,errors:au"},
        {"IOPCItemMgt", "CreateEnumerator", "riid:s",
         "hr:u,accessPaths:as,itemIds:as,active:ab,clientHandles:au,serverHandles:au,accessRights:au,"
         "requestedDataTypes:aq,canonicalDataTypes:aq"},
        {"IOPCGroupStateMgt", "GetState", "",
         "hr:u,updateRate:u,active:b,name:s,timeBias:i,percentDeadband:d,lcid:u,clientGroup:u,serverGroup:u"},
        {"IOPCGroupStateMgt", "SetState",
         "requestedUpdateRate:au,active:ab,timeBias:ai,percentDeadband:ad,lcid:au,clientGroup:au", "hr:u,revisedUpdateRate:u"},
        {"IOPCGroupStateMgt", "SetName", "name:s", "hr:u"},
        {"IOPCGroupStateMgt", "CloneGroup", "name:s,riid:s", "hr:u,group:o"},
        {"IOPCGroupStateMgt2", "SetKeepAlive", "keepAliveTime:u", "hr:u,revisedKeepAliveTime:u"},
        {"IOPCGroupStateMgt2", "GetKeepAlive", "", "hr:u,keepAliveTime:u"},
        {"IOPCPublicGroupStateMgt", "GetState", "", "hr:u,public:b"},
        {"IOPCPublicGroupStateMgt", "MoveToPublic", "", "hr:u"},
        {"IOPCSyncIO", "Read", "source:u,serverHandles:au", "hr:u," ZK_STATE_ARRAYS},
        {"IOPCSyncIO", "Write", "serverHandles:au,values:a(qv)", "hr:u,errors:au"},
        {"IOPCSyncIO2", "ReadMaxAge", "serverHandles:au,maxAge:au", "hr:u"},
        {"IOPCSyncIO2", "WriteVQT", "serverHandles:au,values:a(qv)", "hr:u"},
        {"IOPCAsyncIO2", "Read", "serverHandles:au,transactionId:u", "hr:u,cancelId:u,errors:au"},
        {"IOPCAsyncIO2", "Write", "serverHandles:au,values:a(qv),transactionId:u", "hr:u,cancelId:u,errors:au"},
        {"IOPCAsyncIO2", "Refresh2", "source:u,transactionId:u", "hr:u,cancelId:u"},
        {"IOPCAsyncIO2", "Cancel2", "cancelId:u", "hr:u"},
        {"IOPCAsyncIO2", "SetEnable", "enable:b", "hr:u"},
        {"IOPCAsyncIO2", "GetEnable", "", "hr:u,enable:b"},
        {"IOPCAsyncIO3", "ReadMaxAge", "serverHandles:au,maxAge:au,transactionId:u", "hr:u"},
        {"IOPCAsyncIO3", "WriteVQT", "serverHandles:au,values:a(qv),transactionId:u", "hr:u"},
        {"IOPCAsyncIO3", "RefreshMaxAge", "maxAge:u,transactionId:u", "hr:u"},
        {"IOPCItemDeadbandMgt", "SetItemDeadband", "serverHandles:au,percentDeadband:ad", "hr:u"},
        {"IOPCItemDeadbandMgt", "GetItemDeadband", "serverHandles:au", "hr:u"},
        {"IOPCItemDeadbandMgt", "ClearItemDeadband", "serverHandles:au", "hr:u"},
        {"IConnectionPoint", "Advise", "", "hr:u,cookie:u"},
        {"IConnectionPoint", "Unadvise", "cookie:u", "hr:u"},
    };
    return methods;
}

const char* const kServerInterfaces[] = {"IOPCServer", "IOPCCommon", "IOPCServerPublicGroups",
                                         "IOPCBrowseServerAddressSpace", "IOPCItemProperties", "IOPCBrowse",
                                         "IOPCItemIO", "IPersistFile", "Server"};
const char* const kGroupInterfaces[] = {"IOPCItemMgt", "IOPCGroupStateMgt", "IOPCGroupStateMgt2",
                                        "IOPCPublicGroupStateMgt", "IOPCSyncIO", "IOPCSyncIO2", "IOPCAsyncIO2",
                                        "IOPCAsyncIO3", "IOPCItemDeadbandMgt", "IConnectionPoint"};

QString Signature(const char* args) {
    QString sig;
    for (const QString& a : QString::fromLatin1(args).split(',', Qt::SkipEmptyParts)) sig += a.section(':', 1);
    return sig;
}

const TMethodEntry* FindMethod(const QString& interface, const QString& name) {
    const QString prefix = QString::fromLatin1(kOpcInterfacePrefix);
    if (!interface.startsWith(prefix)) return nullptr;
    const QString shortName = interface.mid(prefix.size());
    for (const TMethodEntry& m : Methods())
        if (shortName == QLatin1String(m.interface) && name == QLatin1String(m.name)) return &m;
    return nullptr;
}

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
    if (type == VT_ERROR) return TOpcVariant::Error(static_cast<HRESULT>(i));
    if (type == VT_CY) return TOpcVariant::Int(VT_CY, i);
    // Within the type's range: the conversion to the type itself checks it.
    auto checked = ChangeType(TOpcVariant::Int(VT_I8, i), type);
    return checked;
}

// ------------------------------------------------------------------ callbacks

// The data callback of one group: signals addressed to the client that owns the server.
class TDbusCallback final : public IOPCDataCallback {
public:
    TDbusCallback(QDBusConnection bus, QString owner, QString path)
        : bus_(std::move(bus)), owner_(std::move(owner)), path_(std::move(path)) {}

    void OnDataChange(std::uint32_t t, std::uint32_t g, HRESULT q, HRESULT e, const std::vector<TOpcItemState>& items) override {
        SendStates("OnDataChange", t, g, q, e, items);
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
        QList<QVariant> args{t, g, U(q), U(e)};
        args << StateArrays(items);
        Send(name, args);
    }
    void Send(const char* name, const QList<QVariant>& args) {
        QDBusMessage signal = QDBusMessage::createTargetedSignal(
            owner_, path_, QLatin1String(kOpcInterfacePrefix) + QStringLiteral("IOPCDataCallback"), QLatin1String(name));
        signal.setArguments(args);
        bus_.send(signal);
    }

    QDBusConnection bus_;
    QString owner_;
    QString path_;
};

struct TOpcDbusService::TClientServer {
    QString owner;
    // Declared before the server: the server's groups point at these callbacks and go first.
    std::map<std::uint32_t, std::unique_ptr<TDbusCallback>> callbacks;   // by group server handle
    std::unique_ptr<TDA3> server;
};

// ------------------------------------------------------------------ service

QString OpcBusName(const QString& program) { return QStringLiteral("org.zkrtu.%1.OPC").arg(program); }
QString OpcRootPath(const QString& program) { return QStringLiteral("/org/zkrtu/%1/OPC").arg(program); }

TOpcDbusService::TOpcDbusService(QDBusConnection bus, TOpcEnvironment& env, std::string program,
                                 std::function<void(const std::string&)> errors, QObject* parent)
    : QDBusVirtualObject(parent), bus_(std::move(bus)), env_(env), program_(std::move(program)),
      errors_(std::move(errors)) {
    RegisterOpcDbusTypes();
    watcher_ = new QDBusServiceWatcher(QString(), bus_, QDBusServiceWatcher::WatchForUnregistration, this);
    connect(watcher_, &QDBusServiceWatcher::serviceUnregistered, this, &TOpcDbusService::ClientLeft);
}

TOpcDbusService::~TOpcDbusService() { Stop(); }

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
    for (const auto& [id, s] : servers_)
        if (s->owner == client) gone.push_back(id);
    for (std::uint32_t id : gone) DropServer(id);
    watcher_->removeWatchedService(client);
}

void TOpcDbusService::DropServer(std::uint32_t id) {
    auto it = servers_.find(id);
    if (it == servers_.end()) return;
    const QString owner = it->second->owner;
    servers_.erase(it);
    const bool ownsMore = std::any_of(servers_.begin(), servers_.end(), [&owner](const auto& e) { return e.second->owner == owner; });
    if (!ownsMore) watcher_->removeWatchedService(owner);
}

void TOpcDbusService::PruneCallbacks(TClientServer& s) {
    for (auto it = s.callbacks.begin(); it != s.callbacks.end();) {
        const auto& groups = s.server->Groups();
        const bool alive = std::any_of(groups.begin(), groups.end(), [&it](const auto& g) { return g->ServerHandle() == it->first; });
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
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    const QString root = OpcRootPath(Q(program_));
    const QString path = message.path();
    if (path == root) return HandleRoot(message);
    if (!path.startsWith(root + QStringLiteral("/S"))) return false;
    const QStringList parts = path.mid(root.size() + 1).split('/');
    bool ok = false;
    const std::uint32_t id = parts[0].mid(1).toUInt(&ok);
    auto it = ok ? servers_.find(id) : servers_.end();
    if (it == servers_.end() || parts.size() > 2) return false;   // the bus answers UnknownObject
    TClientServer& server = *it->second;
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
    if (message.interface() != QLatin1String(kOpcRootInterface) && !message.interface().isEmpty()) return false;
    if (message.member() != QLatin1String("CreateServer") || !message.signature().isEmpty()) return false;
    const QString owner = message.service();
    const auto owned = static_cast<std::size_t>(
        std::count_if(servers_.begin(), servers_.end(), [&owner](const auto& e) { return e.second->owner == owner; }));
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
    for (const auto& [other, held] : servers_)
        if (held->owner == owner) load = held->server->ClientLoad();
    s->server->SetClientLoad(load ? load : std::make_shared<TOpcClientLoad>(owner.toStdString(), errors_));
    const std::uint32_t id = ++nextServer_;
    servers_.emplace(id, std::move(s));
    // Watched before answering: a client that is already gone is noticed either way.
    watcher_->addWatchedService(owner);
    if (!bus_.interface()->isServiceRegistered(owner).value()) {
        DropServer(id);
        return true;
    }
    Reply(message, {QVariant::fromValue(QDBusObjectPath(ServerPath(id)))});
    return true;
}

#define ZK_ARGS_MATCH(entry) (message.signature() == Signature((entry)->in))

bool TOpcDbusService::HandleServer(const QDBusMessage& message, std::uint32_t id, TClientServer& cs) {
    const TMethodEntry* entry = FindMethod(message.interface(), message.member());
    if (!entry || std::find_if(std::begin(kServerInterfaces), std::end(kServerInterfaces),
                              [entry](const char* i) { return qstrcmp(i, entry->interface) == 0; }) == std::end(kServerInterfaces))
        return false;
    if (!ZK_ARGS_MATCH(entry)) {
        Error(message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
              QStringLiteral("%1 takes (%2)").arg(QLatin1String(entry->name), Signature(entry->in)));
        return true;
    }
    TDA3& s = *cs.server;
    const QString iface = QLatin1String(entry->interface);
    const QString name = QLatin1String(entry->name);
    const std::size_t limit = env_.Limits().itemsPerCall;

    if (iface == "IOPCServer" && name == "AddGroup") {
        const QList<int> bias = Arg<QList<int>>(message, 4);
        const QList<double> deadband = Arg<QList<double>>(message, 5);
        std::uint32_t handle = 0, revised = 0;
        std::shared_ptr<TOPCGroup> group;
        const HRESULT hr = s.AddGroup(S(Arg<QString>(message, 0)), Arg<bool>(message, 1), Arg<uint>(message, 2),
                                      Arg<uint>(message, 3), bias.isEmpty() ? std::nullopt : std::optional<std::int32_t>(bias[0]),
                                      deadband.isEmpty() ? std::nullopt : std::optional<float>(static_cast<float>(deadband[0])),
                                      Arg<uint>(message, 6), handle, revised, S(Arg<QString>(message, 7)), &group);
        const QString path = group ? GroupPath(id, handle) : QStringLiteral("/");
        Reply(message, {U(hr), handle, revised, QVariant::fromValue(QDBusObjectPath(path))});
    } else if (name == "GetErrorString") {
        std::string text;
        const uint lcid = message.arguments().size() > 1 ? Arg<uint>(message, 1) : 0;
        const HRESULT hr = s.GetErrorString(static_cast<HRESULT>(Arg<uint>(message, 0)), lcid, text);
        Reply(message, {U(hr), Q(text)});
    } else if (name == "GetGroupByName" || name == "GetPublicGroupByName") {
        std::shared_ptr<TOPCGroup> group;
        const HRESULT hr = name == "GetGroupByName"
                               ? s.GetGroupByName(S(Arg<QString>(message, 0)), S(Arg<QString>(message, 1)), &group)
                               : s.GetPublicGroupByName(S(Arg<QString>(message, 0)), S(Arg<QString>(message, 1)));
        const QString path = group ? GroupPath(id, group->ServerHandle()) : QStringLiteral("/");
        Reply(message, {U(hr), QVariant::fromValue(QDBusObjectPath(path))});
    } else if (name == "GetStatus") {
        TOpcServerStatus st;
        const HRESULT hr = s.GetStatus(st);
        Reply(message, {U(hr), QVariant::fromValue<qulonglong>(st.startTime), QVariant::fromValue<qulonglong>(st.currentTime),
                        QVariant::fromValue<qulonglong>(st.lastUpdateTime), st.serverState, st.groupCount, st.bandWidth,
                        QVariant::fromValue<ushort>(st.majorVersion), QVariant::fromValue<ushort>(st.minorVersion),
                        QVariant::fromValue<ushort>(st.buildNumber), Q(st.vendorInfo)});
    } else if (name == "RemoveGroup") {
        const HRESULT hr = s.RemoveGroup(Arg<uint>(message, 0), Arg<bool>(message, 1));
        PruneCallbacks(cs);
        Reply(message, {U(hr)});
    } else if (name == "RemovePublicGroup") {
        Reply(message, {U(s.RemovePublicGroup(Arg<uint>(message, 0), Arg<bool>(message, 1)))});
    } else if (name == "CreateGroupEnumerator") {
        std::vector<std::shared_ptr<TOPCGroup>> groups;
        const QString riid = Arg<QString>(message, 1);
        const HRESULT hr = s.CreateGroupEnumerator(Arg<uint>(message, 0), S(riid), groups);
        QStringList names;
        QList<QDBusObjectPath> paths;
        for (const auto& g : groups) {
            if (riid == "IEnumString") names << Q(g->Name());
            else paths << QDBusObjectPath(GroupPath(id, g->ServerHandle()));
        }
        Reply(message, {U(hr), names, QVariant::fromValue(paths)});
    } else if (name == "SetLocaleID") {
        Reply(message, {U(s.SetLocaleID(Arg<uint>(message, 0)))});
    } else if (name == "GetLocaleID") {
        std::uint32_t lcid = 0;
        const HRESULT hr = s.GetLocaleID(lcid);
        Reply(message, {U(hr), lcid});
    } else if (name == "QueryAvailableLocaleIDs") {
        std::vector<std::uint32_t> ids;
        const HRESULT hr = s.QueryAvailableLocaleIDs(ids);
        Reply(message, {U(hr), V(QList<uint>(ids.begin(), ids.end()))});
    } else if (name == "SetClientName") {
        Reply(message, {U(s.SetClientName(S(Arg<QString>(message, 0))))});
    } else if (name == "QueryOrganization") {
        std::uint32_t org = 0;
        const HRESULT hr = s.QueryOrganization(org);
        Reply(message, {U(hr), org});
    } else if (name == "ChangeBrowsePosition") {
        const std::string target = S(Arg<QString>(message, 1));
        Reply(message, {U(s.ChangeBrowsePosition(Arg<uint>(message, 0), target.empty() ? nullptr : &target))});
    } else if (name == "BrowseOPCItemIDs") {
        std::vector<std::string> ids;
        const HRESULT hr = s.BrowseOPCItemIDs(Arg<uint>(message, 0), ids);
        QStringList list;
        for (const auto& i : ids) list << Q(i);
        Reply(message, {U(hr), list});
    } else if (name == "GetItemID") {
        std::string itemId;
        const HRESULT hr = s.GetItemID(S(Arg<QString>(message, 0)), itemId);
        Reply(message, {U(hr), Q(itemId)});
    } else if (name == "BrowseAccessPaths") {
        std::vector<std::string> paths;
        Reply(message, {U(s.BrowseAccessPaths(S(Arg<QString>(message, 0)), paths)), QStringList()});
    } else if (name == "QueryAvailableProperties") {
        std::vector<TOpcPropertyInfo> props;
        const HRESULT hr = s.QueryAvailableProperties(S(Arg<QString>(message, 0)), props);
        QList<uint> ids;
        QStringList descs;
        QList<ushort> types;
        for (const auto& p : props) {
            ids << p.id;
            descs << Q(p.description);
            types << p.type;
        }
        Reply(message, {U(hr), V(ids), descs, V(types)});
    } else if (name == "GetItemProperties") {
        std::vector<TOpcVariant> values;
        std::vector<HRESULT> errors;
        const HRESULT hr = s.GetItemProperties(S(Arg<QString>(message, 0)), Handles(Arg<QList<uint>>(message, 1)), values, errors);
        Values out;
        for (const auto& v : values) out << ToBus(v);
        Reply(message, {U(hr), V(out), V(Errors(errors))});
    } else if (name == "LookupItemIDs") {
        std::vector<std::string> ids;
        std::vector<HRESULT> errors;
        const HRESULT hr = s.LookupItemIDs(S(Arg<QString>(message, 0)), Handles(Arg<QList<uint>>(message, 1)), ids, errors);
        QStringList list;
        for (const auto& i : ids) list << Q(i);
        Reply(message, {U(hr), list, V(Errors(errors))});
    } else if (iface == "IOPCBrowse" && name == "GetProperties") {
        std::vector<std::string> itemIds;
        for (const QString& i : Arg<QStringList>(message, 0)) itemIds.push_back(S(i));
        std::vector<TOpcItemProperties> result;
        const HRESULT hr = s.GetProperties(itemIds, Arg<bool>(message, 1), Handles(Arg<QList<uint>>(message, 2)), result);
        QList<uint> itemErrors;
        for (const auto& r : result) itemErrors << U(r.error);
        QList<QVariant> out{U(hr), V(itemErrors)};
        PropertyRows(result, out);
        Reply(message, out);
    } else if (iface == "IOPCBrowse" && name == "Browse") {
        const std::string itemId = S(Arg<QString>(message, 0));
        std::string continuation;
        bool more = false;
        std::vector<TOpcBrowseElement> elements;
        const HRESULT hr = s.Browse(itemId.empty() ? nullptr : &itemId, Arg<uint>(message, 2), Arg<bool>(message, 6),
                                    Arg<bool>(message, 7), Handles(Arg<QList<uint>>(message, 8)), continuation, more, elements);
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
        Reply(message, out);
    } else if (iface == "IOPCItemIO" && name == "Read") {
        std::vector<std::string> itemIds;
        for (const QString& i : Arg<QStringList>(message, 0)) itemIds.push_back(S(i));
        std::vector<TOpcVariant> values;
        std::vector<std::uint16_t> qualities;
        std::vector<FileTime> stamps;
        std::vector<HRESULT> errors;
        const HRESULT hr = s.Read(itemIds, values, qualities, stamps, errors);
        Values v;
        for (const auto& x : values) v << ToBus(x);
        Reply(message, {U(hr), V(v), V(QList<ushort>(qualities.begin(), qualities.end())),
                        V(QList<qulonglong>(stamps.begin(), stamps.end())), V(Errors(errors))});
    } else if (iface == "IOPCItemIO" && name == "WriteVQT") {
        const QStringList ids = Arg<QStringList>(message, 0);
        const Values in = Arg<Values>(message, 1);
        std::vector<std::string> itemIds;
        std::vector<TOpcVariant> values;
        bool bad = static_cast<std::size_t>(ids.size()) > limit;
        for (const QString& i : ids) itemIds.push_back(S(i));
        for (const auto& x : in) {
            auto v = FromBus(x);
            if (!v) bad = true;
            else values.push_back(*v);
        }
        std::vector<HRESULT> errors;
        const HRESULT hr = bad ? E_INVALIDARG : s.WriteVQT(itemIds, values, errors);
        Reply(message, {U(hr), V(Errors(errors))});
    } else if (iface == "IPersistFile") {
        if (name == "GetCurFile") Reply(message, {U(S_FALSE), QString()});
        else Reply(message, {U(TDA3::Persist())});
    } else if (iface == "Server" && name == "Release") {
        Reply(message, {U(S_OK)});
        DropServer(id);
    } else {
        return false;
    }
    return true;
}

bool TOpcDbusService::HandleGroup(const QDBusMessage& message, TClientServer& cs, std::uint32_t handle) {
    std::shared_ptr<TOPCGroup> group;
    for (const auto& g : cs.server->Groups())
        if (g->ServerHandle() == handle) group = g;
    if (!group) return false;   // removed: the bus answers UnknownObject
    const TMethodEntry* entry = FindMethod(message.interface(), message.member());
    if (!entry || std::find_if(std::begin(kGroupInterfaces), std::end(kGroupInterfaces),
                              [entry](const char* i) { return qstrcmp(i, entry->interface) == 0; }) == std::end(kGroupInterfaces))
        return false;
    if (!ZK_ARGS_MATCH(entry)) {
        Error(message, QStringLiteral("org.freedesktop.DBus.Error.InvalidArgs"),
              QStringLiteral("%1 takes (%2)").arg(QLatin1String(entry->name), Signature(entry->in)));
        return true;
    }
    TOPCGroup& g = *group;
    const QString iface = QLatin1String(entry->interface);
    const QString name = QLatin1String(entry->name);
    const std::size_t limit = env_.Limits().itemsPerCall;
    auto values = [&](int index, std::vector<TOpcVariant>& out) {
        const Values in = Arg<Values>(message, index);
        if (static_cast<std::size_t>(in.size()) > limit) return false;
        for (const auto& x : in) {
            auto v = FromBus(x);
            if (!v) return false;
            out.push_back(*v);
        }
        return true;
    };
    auto defs = [&](std::vector<TOPCItemDef>& out) {
        const QStringList paths = Arg<QStringList>(message, 0), ids = Arg<QStringList>(message, 1);
        const QList<bool> active = Arg<QList<bool>>(message, 2);
        const QList<uint> clients = Arg<QList<uint>>(message, 3);
        const QList<ushort> types = Arg<QList<ushort>>(message, 4);
        const qsizetype n = ids.size();
        if (paths.size() != n || active.size() != n || clients.size() != n || types.size() != n) return false;
        if (static_cast<std::size_t>(n) > limit) return true;   // the group answers E_OUTOFMEMORY
        for (qsizetype i = 0; i < n; ++i) out.push_back({S(paths[i]), S(ids[i]), active[i], clients[i], types[i]});
        if (n > 0 && out.empty()) return false;
        return true;
    };

    if (name == "AddItems" || name == "ValidateItems") {
        std::vector<TOPCItemDef> d;
        std::vector<TOPCItemResult> results;
        std::vector<HRESULT> errors;
        HRESULT hr = E_INVALIDARG;
        if (defs(d)) {
            const auto n = static_cast<std::size_t>(Arg<QStringList>(message, 1).size());
            if (n > limit) hr = E_OUTOFMEMORY;
            else hr = name == "AddItems" ? g.AddItems(d, results, errors) : g.ValidateItems(d, results, errors);
        }
        QList<uint> handles, rights;
        QList<ushort> types;
        for (const auto& r : results) {
            handles << r.serverHandle;
            types << r.canonicalType;
            rights << r.accessRights;
        }
        if (name == "AddItems") Reply(message, {U(hr), V(handles), V(types), V(rights), V(Errors(errors))});
        else Reply(message, {U(hr), V(types), V(rights), V(Errors(errors))});
    } else if (name == "RemoveItems") {
        std::vector<HRESULT> errors;
        const HRESULT hr = g.RemoveItems(Handles(Arg<QList<uint>>(message, 0)), errors);
        Reply(message, {U(hr), V(Errors(errors))});
    } else if (name == "SetActiveState") {
        std::vector<HRESULT> errors;
        const HRESULT hr = g.SetActiveState(Handles(Arg<QList<uint>>(message, 0)), Arg<bool>(message, 1), errors);
        Reply(message, {U(hr), V(Errors(errors))});
    } else if (name == "SetClientHandles") {
        std::vector<HRESULT> errors;
        const HRESULT hr = g.SetClientHandles(Handles(Arg<QList<uint>>(message, 0)), Handles(Arg<QList<uint>>(message, 1)), errors);
        Reply(message, {U(hr), V(Errors(errors))});
    } else if (name == "SetDatatypes") {
        std::vector<HRESULT> errors;
        const QList<ushort> types = Arg<QList<ushort>>(message, 1);
        const HRESULT hr = g.SetDatatypes(Handles(Arg<QList<uint>>(message, 0)), {types.begin(), types.end()}, errors);
        Reply(message, {U(hr), V(Errors(errors))});
    } else if (name == "CreateEnumerator") {
        std::vector<TOPCItemAttributes> attrs;
        const HRESULT hr = Arg<QString>(message, 0) == "IEnumOPCItemAttributes" ? g.CreateEnumerator(attrs) : E_NOINTERFACE;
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
        Reply(message, {U(hr), paths, ids, V(active), V(clients), V(servers), V(rights), V(requested), V(canonical)});
    } else if (iface == "IOPCGroupStateMgt" && name == "GetState") {
        const TOPCGroupState st = g.GetState();
        Reply(message, {U(S_OK), st.updateRate, st.active, Q(st.name), st.timeBias, static_cast<double>(st.percentDeadband),
                        st.localeId, st.clientGroup, st.serverGroup});
    } else if (name == "SetState") {
        auto opt = [&](int i) {
            const QList<uint> l = Arg<QList<uint>>(message, i);
            return l.isEmpty() ? std::nullopt : std::optional<std::uint32_t>(l[0]);
        };
        const QList<bool> active = Arg<QList<bool>>(message, 1);
        const QList<int> bias = Arg<QList<int>>(message, 2);
        const QList<double> deadband = Arg<QList<double>>(message, 3);
        std::uint32_t revised = 0;
        const HRESULT hr = g.SetState(opt(0), active.isEmpty() ? std::nullopt : std::optional<bool>(active[0]),
                                      bias.isEmpty() ? std::nullopt : std::optional<std::int32_t>(bias[0]),
                                      deadband.isEmpty() ? std::nullopt : std::optional<float>(static_cast<float>(deadband[0])),
                                      opt(4), opt(5), revised);
        Reply(message, {U(hr), revised});
    } else if (name == "SetName") {
        Reply(message, {U(g.SetName(S(Arg<QString>(message, 0))))});
    } else if (name == "CloneGroup") {
        std::shared_ptr<TOPCGroup> clone;
        const HRESULT hr = g.CloneGroup(S(Arg<QString>(message, 0)), S(Arg<QString>(message, 1)), &clone);
        std::uint32_t serverId = 0;
        for (const auto& [id, s] : servers_)
            if (s.get() == &cs) serverId = id;
        const QString path = clone ? GroupPath(serverId, clone->ServerHandle()) : QStringLiteral("/");
        Reply(message, {U(hr), QVariant::fromValue(QDBusObjectPath(path))});
    } else if (name == "SetKeepAlive" || name == "GetKeepAlive") {
        Reply(message, {U(E_FAIL), 0u});
    } else if (iface == "IOPCPublicGroupStateMgt" && name == "GetState") {
        bool isPublic = false;
        const HRESULT hr = g.GetPublicState(isPublic);
        Reply(message, {U(hr), isPublic});
    } else if (name == "MoveToPublic") {
        Reply(message, {U(g.MoveToPublic())});
    } else if (iface == "IOPCSyncIO" && name == "Read") {
        std::vector<TOpcItemState> states;
        std::vector<HRESULT> errors;
        const HRESULT hr = g.Read(static_cast<TDataSource>(Arg<uint>(message, 0)), Handles(Arg<QList<uint>>(message, 1)), states, errors);
        for (std::size_t i = 0; i < states.size() && i < errors.size(); ++i) states[i].error = errors[i];
        QList<QVariant> out{U(hr)};
        out << StateArrays(states);
        Reply(message, out);
    } else if (iface == "IOPCSyncIO" && name == "Write") {
        std::vector<TOpcVariant> v;
        std::vector<HRESULT> errors;
        const HRESULT hr = values(1, v) ? g.Write(Handles(Arg<QList<uint>>(message, 0)), v, errors) : E_INVALIDARG;
        Reply(message, {U(hr), V(Errors(errors))});
    } else if (iface == "IOPCAsyncIO2" && name == "Read") {
        std::uint32_t cancelId = 0;
        std::vector<HRESULT> errors;
        const HRESULT hr = g.AsyncRead(Handles(Arg<QList<uint>>(message, 0)), Arg<uint>(message, 1), cancelId, errors);
        Reply(message, {U(hr), cancelId, V(Errors(errors))});
    } else if (iface == "IOPCAsyncIO2" && name == "Write") {
        std::uint32_t cancelId = 0;
        std::vector<TOpcVariant> v;
        std::vector<HRESULT> errors;
        const HRESULT hr = values(1, v) ? g.AsyncWrite(Handles(Arg<QList<uint>>(message, 0)), v, Arg<uint>(message, 2), cancelId, errors)
                                        : E_INVALIDARG;
        Reply(message, {U(hr), cancelId, V(Errors(errors))});
    } else if (name == "Refresh2") {
        std::uint32_t cancelId = 0;
        const HRESULT hr = g.Refresh2(static_cast<TDataSource>(Arg<uint>(message, 0)), Arg<uint>(message, 1), cancelId);
        Reply(message, {U(hr), cancelId});
    } else if (name == "Cancel2") {
        Reply(message, {U(g.Cancel2(Arg<uint>(message, 0)))});
    } else if (name == "SetEnable") {
        Reply(message, {U(g.SetEnable(Arg<bool>(message, 0)))});
    } else if (name == "GetEnable") {
        bool enabled = false;
        const HRESULT hr = g.GetEnable(enabled);
        Reply(message, {U(hr), enabled});
    } else if (iface == "IConnectionPoint" && name == "Advise") {
        auto& callback = cs.callbacks[handle];
        if (!callback) callback = std::make_unique<TDbusCallback>(bus_, cs.owner, message.path());
        g.ConnectCallback(callback.get());
        Reply(message, {U(S_OK), 1u});
    } else if (iface == "IConnectionPoint" && name == "Unadvise") {
        if (!g.HasCallback()) {
            Reply(message, {U(CONNECT_E_NOCONNECTION)});
        } else {
            g.DisconnectCallback();
            Reply(message, {U(S_OK)});
        }
    } else {
        // IOPCSyncIO2, IOPCAsyncIO3 and IOPCItemDeadbandMgt are not offered.
        Reply(message, {U(TOPCGroup::Unsupported())});
    }
    return true;
}

} // namespace zk::opc
