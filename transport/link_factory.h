#pragma once
// Which handler and device a port gets, by port type: one entry per kind of link. A port
// runtime asks the factory for its link and knows nothing of serial lines, modems or
// sockets; a new transport is a new entry here, not an edit of the runtime.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>

#include "core/setup_records.h"
#include "platform/com_port_map.h"
#include "platform/io_thread.h"
#include "platform/serial_port.h"
#include "transport/rlp_hlr.h"

namespace zk {

// What a maker is given: the port record and the runtime's shared means.
struct TLinkContext {
    std::string PortName;
    TComSetup Setup;
    IoThread* Io = nullptr;            // where device events are delivered
    ComPortMap Devices;                // where COMn lives
    HlrTime Time;
    MessageNumbers* Numbers = nullptr;
    std::string MasterID = "TARNOVA";   // this server's RLP address (logout messages)
    std::function<void(const std::string&)> Report;   // device errors, as status lines
};

// A made link. The handler goes before the device it uses (it detaches from it first).
struct TLinkParts {
    std::unique_ptr<ISerialPort> Device;   // null for a handler that owns its own transport
    std::unique_ptr<TRLPHlr> Hlr;
};

using LinkMaker = std::function<TLinkParts(const TLinkContext&)>;

class TLinkFactory {
public:
    // Replaces any entry for the type.
    void Add(std::uint8_t portType, LinkMaker maker) { makers_[portType] = std::move(maker); }
    bool Handles(std::uint8_t portType) const { return makers_.count(portType) != 0; }
    // The link for the context's port record, not yet initialized; empty when no entry
    // handles its type.
    TLinkParts Make(const TLinkContext& context) const;

    // Serial lines: direct wire and radio (TDirectHlr), dial-up modem (TModemHlr).
    static TLinkFactory Standard();

private:
    std::map<std::uint8_t, LinkMaker> makers_;
};

} // namespace zk
