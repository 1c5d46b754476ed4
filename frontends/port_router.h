#pragma once
// What the command dispatcher needs of the port runtimes beyond queueing: cancelling a
// command, the per-port switches, the port information keys and the statistics reset. The
// main window implements it over its monitor windows; tests use a recording double.
#include "dialogue/station_route.h"

#include <optional>
#include <string>

namespace zk {

// The switches a client can read and set per port. Cancel is the automatic abort that a
// cancelled running dialogue raises.
enum class TPortSwitch { Abort, Cancel, ProtocolAnalyzer, Decoder };

class IPortRouter : public IPortDirectory {
public:
    // Removes every queued request whose command equals `command` (letter case ignored) and
    // aborts a running dialogue that carries it. True when no dialogue had to be aborted:
    // the caller then marks the command "2" itself; false leaves the outcome to the runtime.
    virtual bool Cancel(const std::string& port, const std::string& command) = 0;
    // nullopt when no runtime serves the port.
    virtual std::optional<bool> GetSwitch(const std::string& port, TPortSwitch which) = 0;
    // Abort and Cancel reach the port's handler and every connection of its socket server;
    // ProtocolAnalyzer and Decoder open or close the port's window.
    virtual void SetSwitch(const std::string& port, TPortSwitch which, bool on) = 0;
    // The port information for a key of "STATUS,ERROR,MESSAGE,DATASTORE,STATS,TX,RX,RXCOUNT,
    // RXTOTAL,RXBAD,TXCOUNT,TXBAD,TXREPEAT,BERTGOOD,BERTBAD,BERTDIST,PROTOCOL,DECODE"; empty
    // for other keys and for an unknown port.
    virtual std::string GetPortInfo(const std::string& port, const std::string& key) = 0;
    virtual void ResetStatistics(const std::string& port) = 0;
};

} // namespace zk
