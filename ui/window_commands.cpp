#include "ui/window_commands.h"

#include "app/rtu_command_host.h"
#include "app/rtu_lifecycle.h"
#include "frontends/command_dispatcher.h"

namespace zk {

TWindowCommands::TWindowCommands(RtuLifecycle& lifecycle, IPortRouter& ports)
    : lifecycle_(lifecycle), ports_(ports), stations_(std::make_unique<RtuCommandHost>(lifecycle)) {}

TWindowCommands::~TWindowCommands() = default;

bool TWindowCommands::Execute(const std::string& command, const std::string& value) {
    if (!lifecycle_.HasDatabases()) return false;
    if (!dispatcher_)
        dispatcher_ = std::make_unique<TCommandDispatcher>(lifecycle_.Data(), lifecycle_.Control(), ports_, *stations_,
                                                           lifecycle_.Status());
    return dispatcher_->ExecuteCommand(command, value);
}

} // namespace zk
