#pragma once
// The automation object on D-Bus. One object, /org/zkrtu/ZKRtu/Automation, under the
// well-known name org.zkrtu.ZKRtu.Automation, with the versioned interfaces of the installed
// interface file org.zkrtu.ZKRtu.Automation1.xml (the object's introspection is that file).
// Owning the name is what makes one server the automation server: a second process that
// finds it taken does not register the object.
//
// Calls are unpacked here by hand (a virtual object, not an adaptor) so that every call gets
// an answer: a wrong argument type, an unknown member or property, a failure inside the
// member all become an error reply with a clear name and text. Events are broadcast signals;
// every client with a match rule receives them, and one that has left the bus is simply not
// there.
#include "frontends/automation_com.h"

#include <QDBusConnection>
#include <QDBusVirtualObject>
#include <QString>

#include <atomic>
#include <memory>
#include <string>

namespace zk {

inline constexpr const char* kAutomationBusName = "org.zkrtu.ZKRtu.Automation";
inline constexpr const char* kAutomationPath = "/org/zkrtu/ZKRtu/Automation";
inline constexpr const char* kAutomationInterface = "org.zkrtu.ZKRtu.Automation1";
inline constexpr const char* kAutomationAutoInterface = "org.zkrtu.ZKRtu.Automation1.Auto";
inline constexpr const char* kAutomationControlInterface = "org.zkrtu.ZKRtu.Automation1.Control";
inline constexpr const char* kAutomationCommandInterface = "org.zkrtu.ZKRtu.Automation1.Command";

// The installed interface file, as built into the program.
const char* AutomationInterfaceXml();

// The events as signals of the object. Safe from any thread (a port worker's change of a
// linked item reaches clients from there); nothing is sent while the object is off the bus.
class TAutomationSignals final : public IZKRtuDataCOMEvents {
public:
    explicit TAutomationSignals(QDBusConnection bus) : bus_(std::move(bus)) {}
    void SetActive(bool on) { active_ = on; }

    bool OnItemChange(const std::string& appId, const std::string& item, const std::string& data) override;
    bool OnAppShutdown(const std::string& appId) override;
    bool OnHeartBeat(const std::string& appId, const std::string& timeStamp) override;

private:
    bool Send(const char* name, const QVariantList& args);

    QDBusConnection bus_;
    std::atomic<bool> active_{false};
};

// Unpacks the calls of the object and answers each one.
class TAutomationBusObject final : public QDBusVirtualObject {
public:
    explicit TAutomationBusObject(IZKRtuDataCOM& com, QObject* parent = nullptr);

    QString introspect(const QString& path) const override;
    bool handleMessage(const QDBusMessage& message, const QDBusConnection& connection) override;

    // The members the object answers, as "interface.member(signature)": for the check that
    // they are the ones the interface file describes.
    static QStringList Members();

private:
    IZKRtuDataCOM& com_;
    QString interfaces_;   // the <interface> elements of the interface file
};

// The object with its events, put on the bus and taken off again, and told about changes of
// linked items by the tag databases.
class TAutomationService {
public:
    struct TParts {
        std::string appId;        // the server's own application ID
        TZKDataBase& data;
        IStatusSink& status;
        const IClock& clock;
        TComHooks hooks;
    };
    TAutomationService(TParts parts, QDBusConnection bus, TDataBaseCatalogue& catalogue);
    ~TAutomationService();
    TAutomationService(const TAutomationService&) = delete;
    TAutomationService& operator=(const TAutomationService&) = delete;

    // Registers the object and takes the bus name. False when the bus cannot be reached or
    // another process owns the name (then nothing of ours stays on the bus); LastError says
    // which.
    bool Start();
    // Leaves the bus: no more calls, no more events.
    void Stop();
    bool IsRunning() const { return running_; }
    const std::string& LastError() const { return error_; }

    TZKRtuCOM& Com() { return com_; }
    // Returns once the bus daemon has every message sent so far, so an announcement is not
    // lost when the process ends right after it.
    void Flush();

private:
    QDBusConnection bus_;
    TDataBaseCatalogue& catalogue_;
    TAutomationSignals signals_;
    TZKRtuCOM com_;
    std::unique_ptr<TAutomationBusObject> object_;
    bool running_ = false;
    std::string error_;
};

} // namespace zk
