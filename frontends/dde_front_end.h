#pragma once
// Everything the main window needs for the DDE-style service, put together in the order the
// parts depend on each other: dispatcher, topic handlers, the D-Bus service with the topics
// "SYSTEM", "DATA", "AUTO", "CONTROL", "COMMAND", "DATASERVE" and the text format.
//
// The advise bridge is created before the tag databases (they take it as their advise sink)
// and handed in here; the front end connects it to the service and disconnects it again.
#include "frontends/command_dispatcher.h"
#include "frontends/dde_advise_bridge.h"
#include "frontends/dde_service.h"
#include "frontends/dde_topic_handlers.h"

#include <QDBusConnection>

#include <functional>
#include <memory>

namespace zk {

class TDdeFrontEnd {
public:
    struct TParts {
        TDdeTopicHandlers::TDatabases databases;
        IPortRouter& ports;
        ICommandHost& host;
        IStatusSink& status;
        TDdeAdviseBridge& bridge;
        std::function<void()> clearTables;
        std::function<void()> bringStatusToFront;
    };
    TDdeFrontEnd(TParts parts, QDBusConnection bus, std::string serviceName = "ZKRtu");
    ~TDdeFrontEnd();
    TDdeFrontEnd(const TDdeFrontEnd&) = delete;
    TDdeFrontEnd& operator=(const TDdeFrontEnd&) = delete;

    // Goes on the bus; a failure is reported as "Error 180" and the server runs on without it.
    bool Start() { return service_->Start(); }
    void Stop() { service_->Stop(); }

    TCommandDispatcher& Dispatcher() { return dispatcher_; }
    TDdeService& Service() { return *service_; }
    TDdeTopicHandlers& Handlers() { return handlers_; }

private:
    TDdeAdviseBridge& bridge_;
    TCommandDispatcher dispatcher_;
    TDdeTopicHandlers handlers_;
    std::unique_ptr<TDdeService> service_;
};

} // namespace zk
