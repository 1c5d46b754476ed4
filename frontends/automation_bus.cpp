/*
 * Puts the automation object on D-Bus. A virtual object at the automation path looks each method
 * call up in a table of members keyed by interface, name and argument signature, and forwards it
 * to IZKRtuDataCOM; the standard Properties interface is answered from the COM property list.
 * TAutomationSignals emits signals only while active. TAutomationService ties these together:
 * Start registers the object and claims the bus name before it activates signals and hands the COM
 * object to the catalogue, and Stop undoes each step.
 */
#include "frontends/automation_bus.h"

#include "frontends/automation_interface_xml.h"
#include "platform/qt/bus_name.h"

#include <QDBusMessage>
#include <QDBusVariant>
#include <QVariantMap>

#include <exception>
#include <functional>
#include <vector>

namespace zk {
namespace {

// L reads Latin-1, so the table's interface and member names compare byte for byte with what a
// call carries.
QString Q(const std::string& text) { return QString::fromStdString(text); }
QString L(const char* text) { return QString::fromLatin1(text); }
std::string S(const QVariant& v) { return v.toString().toStdString(); }

const QString kPropertiesInterface = QStringLiteral("org.freedesktop.DBus.Properties");

// A name as error texts quote it: a hostile client's megabyte-long name is not echoed back.
QString Shown(const QString& text) {
    // A 200-character name is shown as its first 80 characters followed by "...".
    constexpr qsizetype kMax = 80;
    return text.size() <= kMax ? text : text.left(kMax) + QStringLiteral("...");
}

// One row per callable member. Its signature must match the call's exactly, which is what lets the
// lambdas read a[0] to a[2] without checking how many arguments came.
struct TMember {
    const char* interface;
    const char* name;
    const char* signature;   // of the arguments in
    const char* argNames;    // for the error text of a call with the wrong arguments
    bool answersText;        // one string out
    std::function<TComResult(IZKRtuDataCOM&, const QVariantList&)> call;
};

// Shared by the four SetItemChange rows, so the member behaves alike on each interface.
TComResult ItemChange(IZKRtuDataCOM& com, const QVariantList& a) { return com.SetItemChange(S(a[0]), S(a[1]), S(a[2])); }

const std::vector<TMember>& MemberTable() {
    // Built once on first use. The bus name SetSingleItem reaches PutSingleItem, and
    // PauseDataStore takes a boolean (b) rather than text.
    static const std::vector<TMember> table{
        {kAutomationInterface, "ResetParams", "", "", false, [](IZKRtuDataCOM& c, const QVariantList&) { return c.ResetParams(); }},
        {kAutomationInterface, "ResetAllParams", "", "", false,
         [](IZKRtuDataCOM& c, const QVariantList&) { return c.ResetAllParams(); }},
        {kAutomationInterface, "SetItemLink", "ss", "AppID, Item", false,
         [](IZKRtuDataCOM& c, const QVariantList& a) { return c.SetItemLink(S(a[0]), S(a[1])); }},
        {kAutomationInterface, "SetItemChange", "sss", "AppID, Item, Data", false, ItemChange},
        {kAutomationInterface, "GetSingleItem", "s", "Item", true,
         [](IZKRtuDataCOM& c, const QVariantList& a) { return c.GetSingleItem(S(a[0])); }},
        {kAutomationInterface, "SetSingleItem", "ss", "Item, Value", false,
         [](IZKRtuDataCOM& c, const QVariantList& a) { return c.PutSingleItem(S(a[0]), S(a[1])); }},
        {kAutomationInterface, "IsAlive", "", "", true, [](IZKRtuDataCOM& c, const QVariantList&) { return c.IsAlive(); }},
        {kAutomationInterface, "AppShutdown", "s", "AppID", false,
         [](IZKRtuDataCOM& c, const QVariantList& a) { return c.AppShutdown(S(a[0])); }},
        {kAutomationInterface, "ResetTables", "", "", false, [](IZKRtuDataCOM& c, const QVariantList&) { return c.ResetTables(); }},
        {kAutomationInterface, "PauseDataStore", "b", "Pause", false,
         [](IZKRtuDataCOM& c, const QVariantList& a) { return c.PauseDataStore(a[0].toBool()); }},
        {kAutomationAutoInterface, "SetItemChange", "sss", "AppID, Item, Data", false, ItemChange},
        {kAutomationControlInterface, "SetItemChange", "sss", "AppID, Item, Data", false, ItemChange},
        {kAutomationCommandInterface, "SetItemChange", "sss", "AppID, Item, Data", false, ItemChange},
    };
    return table;
}

bool IsOurInterface(const QString& name) {
    for (const char* ours : {kAutomationInterface, kAutomationAutoInterface, kAutomationControlInterface,
                             kAutomationCommandInterface})
        if (name == L(ours)) return true;
    return false;
}

QDBusMessage Error(const QDBusMessage& call, const char* name, const QString& text) {
    return call.createErrorReply(L(name), text);
}

// A failure replies with the COM result's own error name and text; members marked answersText
// reply with one string, the rest with an empty reply.
QDBusMessage Answer(const QDBusMessage& call, const TComResult& r, bool answersText) {
    if (!r.Ok()) return call.createErrorReply(Q(r.errorName), Q(r.errorText));
    return answersText ? call.createReply(Q(r.value)) : call.createReply();
}

QDBusMessage AnswerProperties(IZKRtuDataCOM& com, const QDBusMessage& call) {
    const QString member = call.member();
    const QString sig = call.signature();
    const QVariantList a = call.arguments();
    // Get carries interface and property (ss), Set adds the value as a variant (ssv), and GetAll
    // carries only the interface (s).
    const char* expected = member == QLatin1String("Get")      ? "ss"
                           : member == QLatin1String("Set")    ? "ssv"
                           : member == QLatin1String("GetAll") ? "s"
                                                               : nullptr;
    if (!expected) return Error(call, kDBusErrorUnknownMethod, QStringLiteral("no method %1 on interface %2").arg(Shown(member), kPropertiesInterface));
    // Checked before a[0], a[1] or a[2] is read, so each index exists.
    if (sig != L(expected))
        return Error(call, kDBusErrorInvalidArgs,
                     QStringLiteral("%1.%2 takes (%3); the call carried (%4)").arg(kPropertiesInterface, member, L(expected), sig));
    const QString iface = a[0].toString();
    // An empty interface name means the main interface, the only one with properties.
    const bool main = iface.isEmpty() || iface == L(kAutomationInterface);
    if (!main && !IsOurInterface(iface))
        return Error(call, kDBusErrorUnknownInterface,
                     QStringLiteral("no interface %1 on %2").arg(Shown(iface), L(kAutomationPath)));
    // GetAll on one of the other three interfaces answers an empty map rather than an error. On
    // the main one, the first property that fails turns the whole answer into that error.
    if (member == QLatin1String("GetAll")) {
        QVariantMap all;
        if (main) {
            for (const TComProperty& p : ComProperties()) {
                const TComResult r = com.GetProperty(p.name);
                if (!r.Ok()) return Answer(call, r, false);
                all.insert(L(p.name), Q(r.value));
            }
        }
        return call.createReply(QVariant::fromValue(all));
    }
    const QString name = a[1].toString();
    if (!main || !FindComProperty(name.toStdString()))
        return Error(call, kDBusErrorUnknownProperty,
                     QStringLiteral("no property %1 on interface %2").arg(Shown(name), iface.isEmpty() ? L(kAutomationInterface) : iface));
    if (member == QLatin1String("Get")) {
        const TComResult r = com.GetProperty(name.toStdString());
        if (!r.Ok()) return Answer(call, r, false);
        // The value is wrapped in QDBusVariant so the reply carries type "v", as Get requires.
        return call.createReply(QVariant::fromValue(QDBusVariant(Q(r.value))));
    }
    const QVariant value = a[2].value<QDBusVariant>().variant();
    // Only a string inside the variant is taken; an int32 value, for example, is refused with
    // InvalidArgs.
    if (value.metaType().id() != QMetaType::QString)
        return Error(call, kDBusErrorInvalidArgs, QStringLiteral("%1 is a text: set it with a string (s)").arg(name));
    return Answer(call, com.PutProperty(name.toStdString(), value.toString().toStdString()), false);
}

QDBusMessage AnswerCall(IZKRtuDataCOM& com, const QDBusMessage& call) {
    const QString iface = call.interface();
    const QString member = call.member();
    // Properties calls are routed before the table, which holds none of their members.
    if (iface == kPropertiesInterface) return AnswerProperties(com, call);
    if (!iface.isEmpty() && !IsOurInterface(iface))
        return Error(call, kDBusErrorUnknownInterface,
                     QStringLiteral("no interface %1 on %2").arg(Shown(iface), L(kAutomationPath)));
    // A call without an interface finds the first member of that name; the table lists the
    // main interface first.
    const TMember* found = nullptr;
    for (const TMember& m : MemberTable()) {
        // With an interface both name and interface must match; without one, the first row with
        // that name wins.
        if (member != L(m.name) || (!iface.isEmpty() && iface != L(m.interface))) continue;
        found = &m;
        break;
    }
    if (!found)
        return Error(call, kDBusErrorUnknownMethod,
                     QStringLiteral("no method %1 on interface %2")
                         .arg(Shown(member), iface.isEmpty() ? L(kAutomationInterface) : iface));
    // A SetItemLink call carrying "s" gets "SetItemLink takes (ss): AppID, Item; the call carried
    // (s)".
    if (call.signature() != L(found->signature))
        return Error(call, kDBusErrorInvalidArgs,
                     QStringLiteral("%1 takes (%2)%3; the call carried (%4)")
                         .arg(L(found->name), L(found->signature),
                              *found->argNames ? QStringLiteral(": ") + L(found->argNames) : QString(),
                              Shown(call.signature())));
    return Answer(call, found->call(com, call.arguments()), found->answersText);
}

} // namespace

const char* AutomationInterfaceXml() { return kAutomationInterfaceXml; }

// ---------------------------------------------------------------------------------------------

bool TAutomationSignals::Send(const char* name, const QVariantList& args) {
    // While inactive (before Start or after Stop) nothing is emitted and false is returned.
    if (!active_) return false;
    QDBusMessage signal = QDBusMessage::createSignal(L(kAutomationPath), L(kAutomationInterface), L(name));
    signal.setArguments(args);
    return bus_.send(signal);
}

bool TAutomationSignals::OnItemChange(const std::string& appId, const std::string& item, const std::string& data) {
    return Send("OnItemChange", {Q(appId), Q(item), Q(data)});
}

bool TAutomationSignals::OnAppShutdown(const std::string& appId) { return Send("OnAppShutdown", {Q(appId)}); }

bool TAutomationSignals::OnHeartBeat(const std::string& appId, const std::string& timeStamp) {
    return Send("OnHeartBeat", {Q(appId), Q(timeStamp)});
}

// ---------------------------------------------------------------------------------------------

TAutomationBusObject::TAutomationBusObject(IZKRtuDataCOM& com, QObject* parent)
    : QDBusVirtualObject(parent), com_(com) {
    // The object describes itself with the interface file, so what is installed is what
    // clients see on the bus.
    const QString xml = QString::fromUtf8(AutomationInterfaceXml());
    // Keeps the text from the first "<interface" to the end of the last "</interface>", dropping
    // whatever surrounds them; if either is missing, interfaces_ stays empty.
    const qsizetype from = xml.indexOf(QLatin1String("<interface"));
    const QString end = QStringLiteral("</interface>");
    const qsizetype to = xml.lastIndexOf(end);
    if (from >= 0 && to > from) interfaces_ = xml.mid(from, to + end.size() - from) + QLatin1Char('\n');
}

// The same interfaces are answered whatever path is asked, since the object is registered as a
// single node.
QString TAutomationBusObject::introspect(const QString&) const { return interfaces_; }

bool TAutomationBusObject::handleMessage(const QDBusMessage& message, const QDBusConnection& connection) {
    // Signals, replies and errors are left to the library by returning false.
    if (message.type() != QDBusMessage::MethodCallMessage) return false;
    // The bus library answers Introspect from introspect() and the Peer calls itself.
    const QString iface = message.interface();
    if (iface == QLatin1String("org.freedesktop.DBus.Introspectable") ||
        iface == QLatin1String("org.freedesktop.DBus.Peer"))
        return false;
    QDBusMessage reply;
    // Any exception from the COM side becomes a kComErrorFailed error reply instead of leaving the
    // bus library's dispatch.
    try {
        reply = AnswerCall(com_, message);
    } catch (const std::exception& e) {
        reply = Error(message, kComErrorFailed, QStringLiteral("%1 failed: %2").arg(Shown(message.member()), QString::fromUtf8(e.what())));
    } catch (...) {
        reply = Error(message, kComErrorFailed, QStringLiteral("%1 failed").arg(Shown(message.member())));
    }
    // With no reply wanted, the answer is discarded, but true still marks the call as handled.
    if (message.isReplyRequired()) connection.send(reply);
    return true;
}

// One entry per table row, such as the main interface's SetItemLink(ss).
QStringList TAutomationBusObject::Members() {
    QStringList members;
    for (const TMember& m : MemberTable())
        members << QStringLiteral("%1.%2(%3)").arg(L(m.interface), L(m.name), L(m.signature));
    return members;
}

// ---------------------------------------------------------------------------------------------

TAutomationService::TAutomationService(TParts parts, QDBusConnection bus, TDataBaseCatalogue& catalogue)
    : bus_(bus), catalogue_(catalogue), signals_(bus),
      com_(std::move(parts.appId), parts.data, parts.status, parts.clock, signals_, std::move(parts.hooks)),
      object_(std::make_unique<TAutomationBusObject>(com_)) {}

TAutomationService::~TAutomationService() { Stop(); }

bool TAutomationService::Start() {
    // A second Start while running does nothing and reports success.
    if (running_) return true;
    error_.clear();
    if (!bus_.isConnected()) {
        error_ = "no D-Bus connection: " + bus_.lastError().message().toStdString();
        return false;
    }
    // The object is registered before the name is claimed, and unregistered again if the claim
    // fails, so a failed Start leaves neither in place.
    if (!bus_.registerVirtualObject(L(kAutomationPath), object_.get(), QDBusConnection::SingleNode)) {
        error_ = std::string("the object path ") + kAutomationPath + " is already in use on this connection";
        return false;
    }
    if (!ClaimBusName(bus_, L(kAutomationBusName))) {
        bus_.unregisterObject(L(kAutomationPath));
        // The error text tells another owner of the name apart from any other bus failure.
        error_ = BusNameHasOwner(bus_, L(kAutomationBusName))
                     ? std::string("another process owns ") + kAutomationBusName +
                           "; this one does not register the automation object"
                     : std::string("the name ") + kAutomationBusName +
                           " could not be taken: " + bus_.lastError().message().toStdString();
        return false;
    }
    // Signals and the catalogue's automation pointer are set only after both registrations
    // succeed.
    signals_.SetActive(true);
    catalogue_.SetAutomation(&com_);
    running_ = true;
    return true;
}

void TAutomationService::Stop() {
    if (!running_) return;
    // Cleared first, so the destructor's call after an explicit Stop does nothing.
    running_ = false;
    // Cleared only if the catalogue still points at this service's COM object, so one installed
    // since is left alone.
    if (catalogue_.Automation() == &com_) catalogue_.SetAutomation(nullptr);
    signals_.SetActive(false);
    bus_.unregisterService(L(kAutomationBusName));
    bus_.unregisterObject(L(kAutomationPath));
}

void TAutomationService::Flush() {
    if (!bus_.isConnected()) return;
    // GetId is a cheap round trip to the daemon; the call blocks for at most 2000 ms.
    QDBusMessage ping = QDBusMessage::createMethodCall(QStringLiteral("org.freedesktop.DBus"), QStringLiteral("/org/freedesktop/DBus"),
                                                       QStringLiteral("org.freedesktop.DBus"), QStringLiteral("GetId"));
    // The daemon handles one connection's messages in order: its answer comes after it has
    // passed on everything sent before.
    bus_.call(ping, QDBus::Block, 2000);
}

} // namespace zk
