#pragma once
// The state of a command as clients read it from its CONTROL item (and from the item
// "CONNECT,station" for a connection). The wire texts are what clients have always read;
// the names are for logs.
#include <cstdint>

namespace zk {

enum class TCommandStatus : std::uint8_t {
    Done = 1,           // for a CONNECT item: connected
    Failed = 2,         // for a CONNECT item: disconnected
    Disconnecting = 3,
    Sending = 8,
    Connecting = 9,
    Queued = 10,
};

// "1", "2", "3", "8", "9", "10": the value written to the CONTROL item.
constexpr const char* WireText(TCommandStatus s) {
    switch (s) {
    case TCommandStatus::Done: return "1";
    case TCommandStatus::Failed: return "2";
    case TCommandStatus::Disconnecting: return "3";
    case TCommandStatus::Sending: return "8";
    case TCommandStatus::Connecting: return "9";
    case TCommandStatus::Queued: return "10";
    }
    return "?";
}

constexpr const char* StatusName(TCommandStatus s) {
    switch (s) {
    case TCommandStatus::Done: return "Done";
    case TCommandStatus::Failed: return "Failed";
    case TCommandStatus::Disconnecting: return "Disconnecting";
    case TCommandStatus::Sending: return "Sending";
    case TCommandStatus::Connecting: return "Connecting";
    case TCommandStatus::Queued: return "Queued";
    }
    return "?";
}

} // namespace zk
