/*
 * Wraps the DDE-style front end in the server's part lifecycle. Start builds a command host and
 * the front end from the lifecycle's databases, status and shell, ShutdownStarting stops it, and
 * the destructor tears both down. RunCommand sends a network command through the front end's own
 * topic handlers, so it takes the same CONTROL poke path.
 */
#include "app/dde_part.h"

#include "app/rtu_lifecycle.h"
#include "frontends/command_status.h"
#include "frontends/dde_topic_handlers.h"
#include "core/rating_tables.h"

namespace zk {

DdeServicePart::DdeServicePart(QDBusConnection bus, IPortRouter& ports, std::string serviceName)
    : bus_(std::move(bus)), ports_(ports), serviceName_(std::move(serviceName)),
      bridge_(serviceName_) {}

DdeServicePart::~DdeServicePart() {
    // The front end was handed *host_ in its parts, so it is destroyed before the host.
    frontEnd_.reset();
    host_.reset();
}

void DdeServicePart::Start(RtuLifecycle& lifecycle) {
    host_ = std::make_unique<RtuCommandHost>(lifecycle);
    TDdeFrontEnd::TParts parts{
        TDdeTopicHandlers::TDatabases{lifecycle.Data(), lifecycle.Control(), lifecycle.Command(), lifecycle.Auto()},
        ports_,
        *host_,
        lifecycle.Status(),
        bridge_,
        [] { ClearTableCache(); },
        [&lifecycle] { lifecycle.Shell().BringStatusToFront(); }};
    frontEnd_ = std::make_unique<TDdeFrontEnd>(std::move(parts), bus_, serviceName_);
    frontEnd_->Start();
}

void DdeServicePart::ShutdownStarting(const std::string&) {
    if (frontEnd_) frontEnd_->Stop();
}

void DdeServicePart::TracingChanged(bool on, const std::string& homeFolder) {
    if (!frontEnd_) return;
    TDdeService& service = frontEnd_->Service();
    // The folder is joined without a separator, so it must end in one: "/var/zk/" gives
    // "/var/zk/RtuDDEMNGR.LOG". Turning tracing off sets no file and only switches logging off.
    if (on) service.SetDebugLogFile(homeFolder + "RtuDDEMNGR.LOG");
    service.SetDebugLogging(on);
}

DdeServicePart::CommandResult DdeServicePart::RunCommand(RtuLifecycle* lifecycle, const std::string& command,
                                                        const std::string& action) {
    if (!frontEnd_ || !lifecycle) return {false, "Command " + command + " not executed: the command service is not running"};
    TDdeTopicHandlers& handlers = frontEnd_->Handlers();
    if (!handlers.PokeReceived(bridge_.ServiceName(), "CONTROL", command, action)) {
        const std::string why = handlers.RefusalReason();
        return {false, why.empty() ? "Command " + command + " refused" : why};
    }
    // A poke can pass the checks and still not run; its reason is returned instead of the accepted
    // text.
    if (std::string why = handlers.PokeNotExecutedReason(); !why.empty()) return {false, why};
    const std::optional<TItemEvent> status = lifecycle->Control().Event(command);
    std::string text = "Command " + command + " accepted";
    // If the CONTROL item holds an event with value 3, the text becomes "Command X accepted,
    // status 3". The word in parentheses is added only when CommandStatusWord returns one.
    if (status) {
        text += ", status " + status->value;
        if (const char* word = CommandStatusWord(status->value)) text += std::string(" (") + word + ")";
    }
    return {true, text};
}

} // namespace zk
