#include "tools/zksetup/setup_events_serve.h"

#include "platform/qt/qt_executor.h"
#include "tools/zksetup/setup_service.h"

#include <iostream>

namespace zk {

SharedSetup::SharedSetup(SharedSetupParts parts, IExecutor& executor) : executor_(executor) {
    FallbackSetupStore::Hooks hooks;
    hooks.probe = parts.probe;
    if (!hooks.probe && !parts.conninfo.empty())
        hooks.probe = [conninfo = parts.conninfo] { return PostgresReachable(conninfo); };
    hooks.state = [this](bool reachable, const std::string& text) {
        if (service_) emit service_->StoreState(reachable, QString::fromStdString(text));
        if (reachable && bridge_) bridge_->ReconnectNow();
        // Users changed while the database was away were announced to nobody here.
        if (reachable) MirrorUsers();
    };
    // What the servers read may have changed while the database was away: they reinitialize.
    hooks.contentChanged = [this] {
        if (service_) emit service_->Changed(QStringLiteral("zksetup"));
    };
    store_ = std::make_unique<FallbackSetupStore>(std::move(parts.open), parts.copyPath, executor_, std::move(hooks));
    if (parts.conninfo.empty()) return;
    if (!parts.registryPath.isEmpty()) {
        users_ = std::make_unique<LoginUserMirror>([conninfo = parts.conninfo] { return PgLoginUsers(conninfo).List(); },
                                                   parts.registryPath);
        MirrorUsers();
    }
    SetupEventBridge::Hooks events;
    events.event = [this](const SetupEvent& event) { OnEvent(event); };
    events.state = [this](SetupEventBridge::State state, const std::string& why) {
        if (state == SetupEventBridge::State::Connected) {
            const bool wasAway = store_->CurrentState() == FallbackSetupStore::State::Away;
            store_->ReconnectNow();
            // Events sent while the event connection alone was gone are lost: what they told
            // shows as a difference between the copy and the database.
            if (eventsLost_ && !wasAway && store_->Refresh() && service_) emit service_->Changed(QStringLiteral("zksetup"));
            if (eventsLost_) {
                std::cerr << "zksetup: setup events: receiving events from other servers again\n";
                MirrorUsers();
            }
            eventsLost_ = false;
            return;
        }
        // An outage is the store's one line; a lost event connection alone gets its own.
        store_->CheckReachable(why);
        eventsLost_ = store_->CurrentState() == FallbackSetupStore::State::Reachable;
        if (eventsLost_)
            std::cerr << "zksetup: setup events: lost the connection to the setup database (" << why
                      << "); events from other servers are missed until it is back\n";
    };
    bridge_ = std::make_unique<SetupEventBridge>(parts.conninfo, executor_, std::move(events));
}

void SharedSetup::OnEvent(const SetupEvent& event) {
    const QString identity = QString::fromStdString(event.identity);
    switch (event.kind) {
    case SetupEvent::Kind::Changed:
        if (service_) emit service_->Changed(identity);
        // The copy follows another server's change, so it is recent if the database goes away.
        ScheduleRefresh();
        break;
    case SetupEvent::Kind::Shutdown:
        if (service_) emit service_->Shutdown(identity);
        break;
    case SetupEvent::Kind::User:
        if (service_)
            emit service_->UserChanged(identity, QString::fromStdString(event.user),
                                       QString::fromStdString(event.access));
        store_->RefreshUser();
        break;
    case SetupEvent::Kind::Users:
        MirrorUsers();
        break;
    }
}

void SharedSetup::MirrorUsers() {
    // While the database is away the registry keeps the last copy; the return brings the rest.
    if (users_ && store_ && store_->CurrentState() == FallbackSetupStore::State::Reachable) users_->Mirror();
}

void SharedSetup::ScheduleRefresh() {
    // A snapshot of a large setup takes a second: one for a burst of changes, after the
    // signals are out.
    if (refresh_.Pending()) return;
    refresh_ = executor_.Schedule(std::chrono::milliseconds(0), [this] {
        refresh_ = {};
        store_->Refresh();
    });
}

void SharedSetup::Attach(SetupService& service) {
    service_ = &service;
    service.SetEventPublisher([this](const SetupEvent& event) {
        if (bridge_) bridge_->Publish(event);
        // A change announced here may have gone into the database around this zksetup (an
        // import writes the database itself): the copy follows it as it follows the others'.
        if (event.kind == SetupEvent::Kind::Changed) ScheduleRefresh();
    });
    service.SetStoreStatus([this] {
        return std::pair{store_->CurrentState() == FallbackSetupStore::State::Reachable,
                         QString::fromStdString(store_->StatusText())};
    });
}

std::string DefaultSetupCachePath(const QString& home, const std::string& serverName) {
    // A server name is the operator's text: nothing in it may lead out of the home folder.
    QString name = QString::fromStdString(serverName.empty() ? std::string("default") : serverName);
    name.replace(QLatin1Char('/'), QLatin1Char('_')).replace(QLatin1Char('\\'), QLatin1Char('_'));
    return (home + QStringLiteral("zksetup-cache-") + name + QStringLiteral(".db")).toStdString();
}

int ServeShared(const std::string& conninfo, FallbackSetupStore::OpenPrimary open, const std::string& copyPath,
                const QString& registryPath, const ServeOnBus& serve) {
    QtExecutor executor;
    SharedSetup shared({conninfo, std::move(open), {}, copyPath, registryPath}, executor);
    return serve(shared.Store(), [&](SetupService& service) { shared.Attach(service); });
}

} // namespace zk
