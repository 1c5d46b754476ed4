#pragma once
// Modem lines for a device that has none of its own. A pty carries bytes only: DTR, RTS,
// DCD, RI, DSR and CTS do not exist there, so TIOCMGET fails and a modem simulated behind
// a pty could neither see the server drop DTR nor tell it about a ring or the carrier.
//
// The simulator that plays a modem on a pty therefore listens on a Unix stream socket
// beside the device, at "<device path>.lines", and the port connects to it when its device
// has no modem lines. One text line per change, in both directions:
//   port -> modem:  "DTR 1", "DTR 0", "RTS 1", "RTS 0"
//   modem -> port:  "DCD 1", "DCD 0", "RI 1", "RI 0", "DSR 1", "DSR 0", "CTS 1", "CTS 0",
//                   and "BRK" for a break on the line
// A real serial device never uses it: its lines come from the modem-control ioctls.
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

namespace zk {

struct ModemLines;

// The path of the line socket of a device path.
std::string LineChannelPath(const std::string& device);

class LineChannel {
public:
    // Connects to the socket at `path`; null when nobody listens there.
    static std::unique_ptr<LineChannel> Connect(const std::string& path);
    ~LineChannel();
    LineChannel(const LineChannel&) = delete;
    LineChannel& operator=(const LineChannel&) = delete;

    // Tells the modem the state of one of our outputs ("DTR", "RTS").
    void SetOutput(std::string_view name, bool on);
    // The modem's lines as last reported; reads what has arrived without blocking.
    void Read(ModemLines& lines);

private:
    explicit LineChannel(int fd) : fd_(fd) {}
    void Apply(std::string_view line);

    std::mutex mutex_;
    int fd_ = -1;
    std::string partial_;
    bool cts_ = false, dsr_ = false, ri_ = false, dcd_ = false;
    std::uint32_t breaks_ = 0;
};

} // namespace zk
