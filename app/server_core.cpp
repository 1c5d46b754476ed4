#include "app/server_core.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QSettings>

#include <cstdio>

#include "app/automation_part.h"
#include "app/data_store_dbus.h"
#include "app/data_store_part.h"
#include "app/dde_part.h"
#include "app/mqtt_part.h"
#include "app/opc_part.h"
#include "app/opcua_part.h"
#include "app/poll_groups.h"
#include "app/port_runtimes.h"
#include "app/registry_users.h"
#include "app/server_identity.h"
#include "app/server_name.h"
#include "app/setup_connection.h"
#include "app/station_health.h"
#include "app/termination_signals.h"
#include "app/user_store_watcher.h"
#include "app/web_part.h"
#include "core/text_format.h"
#include "platform/qt/qt_executor.h"

namespace zk {

namespace {

StatusLogFile::Options LogOptions(bool toStderr) {
    StatusLogFile::Options o;
    o.toStderr = toStderr;
    return o;
}

} // namespace

ServerCore::ServerCore(ServerCoreOptions options, QObject* parent)
    : QObject(parent),
      options_(std::move(options)),
      ownMain_(options_.mainExecutor ? nullptr : std::make_unique<QtExecutor>()),
      ownPorts_(options_.portExecutor ? nullptr : std::make_unique<ThreadExecutor>()),
      mainExecutor_(options_.mainExecutor ? options_.mainExecutor : ownMain_.get()),
      portExecutor_(options_.portExecutor ? options_.portExecutor : ownPorts_.get()),
      registry_(options_.registryPath.isEmpty() ? DefaultRegistryPath() : options_.registryPath),
      home_(InitHome(registry_)),
      ownServerName_(ChooseOwnServerName(options_.serverName, LoadRegistryServerName(registry_.Path()))),
      log_(LogOptions(options_.statusToStderr)),
      router_(&log_, mainExecutor_->Clock()) {
    QCoreApplication::setApplicationName(QStringLiteral("ZK Rtu"));
    // The application object has set the process locale by now; date and time texts use
    // its separators.
    SetHostDateTimeSeparators(DateTimeSeparators::FromLocale());
    log_.SetFolder((home_ + QStringLiteral("LOG")).toStdString());
}

ServerCore::~ServerCore() {
    usersWatcher_.reset();
    // The runtimes write into the lifecycle's databases: they end first.
    pollGroups_.reset();
    if (runtimes_) runtimes_->CloseAll();
    if (lifecycle_) lifecycle_->SetPortMonitors(nullptr);
    runtimes_.reset();
    lifecycle_.reset();
}

bool ServerCore::ClaimInstance(int& exitCode) {
    single_ = std::make_unique<SingleInstance>(BusConnection(options_.bus));
    switch (single_->Claim()) {
    case SingleInstance::Role::Second: {
        const QByteArray why = single_->LastError().toLocal8Bit();
        switch (single_->NameHolder()) {
        case SingleInstance::Holder::NotAnswering:
            std::fprintf(stderr, "zkrtu: ZK Rtu seems to be running but does not answer: %s\n", why.constData());
            exitCode = 1;
            break;
        case SingleInstance::Holder::Foreign:
            std::fprintf(stderr, "zkrtu: cannot start: %s\n", why.constData());
            exitCode = 1;
            break;
        default:
            std::fprintf(stderr, "zkrtu: ZK Rtu is already running; it was asked to come to the front%s%s\n",
                         why.isEmpty() ? "" : ": ", why.constData());
            exitCode = 0;
            break;
        }
        return false;
    }
    case SingleInstance::Role::Failed:
        log_.PostStatus("Running without the single-instance name: " + single_->LastError().toStdString());
        break;
    case SingleInstance::Role::First:
        break;
    }
    return true;
}

void ServerCore::Build(IRtuShell& shell, bool headless) {
    SetupClientOptions setupOptions;
    setupOptions.Identity = QString::fromStdString(ServerIdentityFor(ownServerName_));
    setupOptions.SystemBus = options_.bus == BusKind::System;
    setup_ = std::make_unique<DBusSetupConnection>(setupOptions);
    setup_->SetServerName(ownServerName_);
    // A zksetup just started is looked for on the lifecycle's executor, which is this one.
    setup_->SetStarter(MakeSetupStarter(setup_->Client(), ownServerName_));

    RtuLifecycleOptions options;
    options.home = home_.toStdString();
    options.dataFile = (home_ + QStringLiteral("RTUDATA.DAT")).toStdString();
    options.debug = options_.debug;
    options.executor = mainExecutor_;
    options.logFolder = [this](const std::string& folder) { log_.SetFolder(folder); };
    options.checkpoint = LoadValueCheckpointSettings(registry_.Path());
    options.serverName = ownServerName_;
    // The DDE-style service; its advise side must exist before the databases.
    auto ddePart = std::make_unique<DdeServicePart>(BusConnection(options_.bus), ports_);
    lifecycle_ = std::make_unique<RtuLifecycle>(shell, router_, *setup_, mainExecutor_->Clock(), options);
    // The MQTT front end (off unless the registry's [MQTT] switches it on) sees every change
    // before passing it on to the DDE-style service.
    auto mqttPart = std::make_unique<MqttPart>(*mainExecutor_, LoadMqttSettings(registry_.Path()),
                                               ddePart->AdviseSink(), *ddePart);
    lifecycle_->SetAdviseSink(mqttPart.get());
    // The OPC UA server (off unless the registry's [OPCUA] switches it on) observes the
    // databases itself; its clients' commands are pokes of the DDE-style service.
    auto opcuaPart = std::make_unique<OpcUaPart>(*mainExecutor_, LoadOpcUaSettings(registry_.Path()), *ddePart);
    auto healthPart = std::make_unique<StationHealthPart>(LoadLateFactor(registry_.Path().toStdString()));
    StationHealthPart* health = healthPart.get();
    // The web console (off unless the registry's [Web] switches it on): the same databases,
    // its commands pokes of the DDE-style service, the stations' health from the health part.
    auto webPart = std::make_unique<WebPart>(*mainExecutor_, LoadWebSettings(registry_.Path()), *ddePart, health,
                                             router_, BusConnection(options_.bus));
    auto opcPart = std::make_unique<OpcServerPart>(
        BusConnection(options_.bus), *ddePart, mainExecutor_->Clock());
    // The automation object announces a shutdown before the DDE-style service stops.
    auto automation = std::make_unique<AutomationPart>(BusConnection(options_.bus));
    AutomationPart* automationPart = automation.get();
    lifecycle_->AddPart(std::move(automation));
    lifecycle_->AddPart(std::move(ddePart));
    lifecycle_->AddPart(std::move(opcPart));   // after the DDE part: its writes use the DDE topic handling
    lifecycle_->AddPart(std::move(mqttPart));  // likewise for its commands
    lifecycle_->AddPart(std::move(opcuaPart)); // likewise
    lifecycle_->AddPart(std::move(webPart));   // likewise
    lifecycle_->AddPart(std::move(healthPart));
    // The data store watchdog and the pause request; zkdatastore is looked for on this bus.
    auto dataStore = std::make_unique<DataStorePart>(
        *mainExecutor_,
        std::make_unique<DBusDataStoreProgram>(BusConnection(options_.bus),
                                               WithServerNameArgument(DataStoreCommandLine(QCoreApplication::applicationDirPath().toStdString()),
                                                                      ownServerName_)),
        std::make_unique<DBusDataStoreConnection>(BusConnection(options_.bus)));
    dataStore_ = dataStore.get();
    lifecycle_->AddPart(std::move(dataStore));
    lifecycle_->AddPart(std::make_unique<HeapTrimPart>());
    // A client's PauseDataStore starts the data store when it must; that takes up to 11 s,
    // longer than a client waits for an answer. The call answers once the request is under
    // way, and an outcome other than done reaches the status window.
    automationPart->SetPauseDataStore([this](bool pause) {
        dataStore_->Pause().PauseStorage(pause, [this](const PauseResult& result) {
            if (!result.Ok() && lifecycle_) lifecycle_->Status().PostStatus(result.message);
        });
        return std::string();
    });
    setup_->SetLifecycle(lifecycle_.get());
    users_ = std::make_unique<RegistryUserDirectory>(registry_);
    lifecycle_->SetUserDirectory(users_.get());
    usersWatcher_ = std::make_unique<UserStoreWatcher>(registry_.Path(), [this] {
        if (lifecycle_) lifecycle_->Users().UserStoreChanged();
    });

    // Port runtimes, one per RLP port; COMn devices from the registry's [Ports]. They and
    // the poll groups live here in both programs: a window closed stops nothing.
    runtimes_ = std::make_unique<TPortRuntimes>(*lifecycle_, ports_, *portExecutor_,
                                                LoadComPortMap(registry_.Path()), headless ? &router_ : nullptr);
    runtimes_->SetSocketLimits(LoadSocketLimits(registry_.Path()));
    runtimes_->SetStationHealth(health);
    // With windows the status window shows no port lines; the log keeps them.
    if (!headless) runtimes_->SetPortLog(&log_);
    lifecycle_->SetPortMonitors(runtimes_.get());
    pollGroups_ = std::make_unique<TPollGroups>(*lifecycle_, mainExecutor_->Clock());
    pollGroups_->Host().SetPorts(&ports_);   // poll groups queue through the port router

    if (single_)
        connect(single_.get(), &SingleInstance::activateRequested, this, [&shell] { shell.RestoreAndActivate(); });
    termination_ = std::make_unique<TerminationSignals>();
    connect(termination_.get(), &TerminationSignals::terminationRequested, lifecycle_.get(),
            [this] { lifecycle_->OnTerminationSignal(); });
}

void ServerCore::Start() {
    lifecycle_->FormCreate();
    mainExecutor_->Post([this] { lifecycle_->FormShow(); });
}

// ---------------------------------------------------------------------------------------

void THeadlessShell::CloseMainWindow() {
    // Queued, as a window's close is: the caller may be deep inside a part the close ends.
    QMetaObject::invokeMethod(
        this,
        [this] {
            if (closed_ || closing_) return;
            if (lifecycle_) {
                if (!lifecycle_->CloseQuery([](bool) { return true; })) return;
                closing_ = true;
                lifecycle_->BeginShutdown();
                lifecycle_->FormClose();
                // What the close let go is deleted now, while the databases exist.
                QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
                // A part may still be stopping (the automation object's pause for its
                // clients): the loop ends once it has.
                lifecycle_->WhenPartsStopped([this] {
                    closed_ = true;
                    emit closed();
                });
                return;
            }
            closed_ = true;
            emit closed();
        },
        Qt::QueuedConnection);
}

} // namespace zk
