#pragma once
// The command language as a window that sends commands on demand reaches it: a dispatcher over
// the lifecycle's databases and the port router, as the clients' pokes use, made on first use
// because the databases exist only once the lifecycle has loaded.
#include <memory>
#include <string>

namespace zk {

class IPortRouter;
class RtuCommandHost;
class RtuLifecycle;
class TCommandDispatcher;

class TWindowCommands final {
public:
    TWindowCommands(RtuLifecycle& lifecycle, IPortRouter& ports);
    ~TWindowCommands();
    TWindowCommands(const TWindowCommands&) = delete;
    TWindowCommands& operator=(const TWindowCommands&) = delete;

    // The text and its action code; false when the language did not take it (or nothing is
    // loaded yet).
    bool Execute(const std::string& command, const std::string& value);

private:
    RtuLifecycle& lifecycle_;
    IPortRouter& ports_;
    std::unique_ptr<RtuCommandHost> stations_;
    std::unique_ptr<TCommandDispatcher> dispatcher_;
};

} // namespace zk
