#pragma once
// The OPC Data Access server on D-Bus. A client calls CreateServer on the root object and
// gets the path of its own server object (`TDA3`); its groups are objects below that path.
// Every OPC interface is a D-Bus interface of the same name under org.zkrtu.ZKRtu.OPC, with
// the OPC method names and argument order; each method answers the HRESULT first, then its
// out values and per-item error arrays. Data callbacks are signals sent to the owning client
// only. Only the client that created a server object may call it and its groups; when that
// client leaves the bus, its server objects, groups and pending requests are freed.
//
// Everything runs on the main thread, the pulse included.
#include "frontends/opc_environment.h"
#include "frontends/opc_server.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>
#include <QTimer>

#include <functional>
#include <map>
#include <memory>
#include <string>

class QDBusServiceWatcher;

namespace zk::opc {

// Names on the bus, derived from the program name ("ZKRtu").
QString OpcBusName(const QString& program);   // org.zkrtu.ZKRtu.OPC
QString OpcRootPath(const QString& program);  // /org/zkrtu/ZKRtu/OPC
inline constexpr const char* kOpcInterfacePrefix = "org.zkrtu.ZKRtu.OPC.";
inline constexpr const char* kOpcRootInterface = "org.zkrtu.ZKRtu.OPC";
inline constexpr const char* kOpcErrorRefused = "org.zkrtu.ZKRtu.OPC.Error.Refused";
inline constexpr const char* kOpcErrorNotOwner = "org.zkrtu.ZKRtu.OPC.Error.NotOwner";

// Registration facts (also in dist/opc/Corvane.ZKRtu.DA.ini).
inline constexpr const char* kOpcProgId = "Corvane.ZKRtu.DA";
inline constexpr const char* kOpcDescription = "ZKRtu Data Access Server Version 1.0";
inline constexpr const char* kOpcVendor = "Corvane Corporation";
inline constexpr const char* kDa3ClassId = "{7C2E5B1A-3F4D-4E8B-9A61-2D5C8F0B7E13}";
inline constexpr const char* kOpcGroupClassId = "{B3A81F64-9E27-4C05-8D3B-6F1E2A9C4D70}";
inline constexpr const char* kOpcDa2Category = "{63D5F432-CFE4-11D1-B2C8-0060083BA1FB}";

struct TOpcBusLimits {
    std::size_t serversPerClient = 16;
    std::size_t servers = 1000;
};

class TOpcDbusService final : public QDBusVirtualObject {
    Q_OBJECT
public:
    // `errors` receives what goes wrong on the bus (for the status window); may be empty.
    TOpcDbusService(QDBusConnection bus, TOpcEnvironment& env, std::string program = "ZKRtu",
                    std::function<void(const std::string&)> errors = {}, QObject* parent = nullptr);
    ~TOpcDbusService() override;

    // Puts the root object and the well-known name on the bus; false when that failed.
    bool Start();
    void Stop();
    bool IsRunning() const { return running_; }
    TOpcBusLimits& Limits() { return limits_; }

    std::size_t ServerCount() const { return servers_.size(); }

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    struct TClientServer;
    struct TCall;

private slots:
    void ClientLeft(const QString& client);

private:
    void Reply(const QDBusMessage& message, const QList<QVariant>& values);
    void Error(const QDBusMessage& message, const QString& name, const QString& text);
    bool HandleRoot(const QDBusMessage& message);
    bool HandleServer(const QDBusMessage& message, std::uint32_t id, TClientServer& server);
    bool HandleGroup(const QDBusMessage& message, TClientServer& server, std::uint32_t groupHandle);
    void DropServer(std::uint32_t id);
    void PruneCallbacks(TClientServer& server);
    QString ServerPath(std::uint32_t id) const;
    QString GroupPath(std::uint32_t id, std::uint32_t groupHandle) const;

    QDBusConnection bus_;
    TOpcEnvironment& env_;
    std::string program_;
    std::function<void(const std::string&)> errors_;
    TOpcBusLimits limits_;
    bool running_ = false;
    std::uint32_t nextServer_ = 0;
    std::map<std::uint32_t, std::unique_ptr<TClientServer>> servers_;
    QDBusServiceWatcher* watcher_ = nullptr;   // child of this object
    // Trims the heap two seconds after the last of a burst of servers went (replies and
    // signals of the departed are still being freed meanwhile), so that what large clients
    // held is given back to the system once, however many leave at a time.
    QTimer* trim_ = nullptr;                   // child of this object
};

} // namespace zk::opc
