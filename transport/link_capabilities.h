#pragma once
// What a link can do, as the parts above it ask: the port runtime, the dialogues and the
// handlers' own shared code decide by these flags, never by port type, so a new kind of
// link says what it is in its handler and needs no edit above it. Port type stays data: the
// setup record, the operator's texts and the link factory's key.
#include <cstdint>

namespace zk {

struct TLinkCapabilities {
    // A serial device with control lines, a baud rate and buffers to flush; it may go away
    // and be opened again.
    bool SerialLine = false;
    // Connecting reaches the station last given to SetStation (by its wire, number or network
    // address). Without it the link is a channel every station hears, used as it is.
    bool ConnectsToStation = false;
    // The line reaches one station at a time: the runtime connects it for a request, holds
    // the connection for the hold time and drops it again, and reads only while connected.
    bool StationConnection = false;
    // The wake-up handshake runs both ways: a station's DC1 is answered with ACK.
    bool WakeHandshake = false;
    // A keyed radio channel: keyed up before a frame and down after it; with a carrier line
    // it waits for the channel to fall quiet.
    bool KeyedRadio = false;
    // Connecting dials: the connect time is measured from the request.
    bool DialUp = false;
    // The handler makes its own connection for an exchange and can make it again: a resend
    // after an ack time-out drops the connection and pauses before connecting anew.
    bool ConnectionOriented = false;
    // Stations connect to the port's listener, each connection with a runtime of its own.
    bool AcceptsConnections = false;
    // One socket hears every sender: a message in a station's name must come from the
    // station's address.
    bool SharedDatagram = false;
    // Each exchange travels on its own, so a station's next request need not wait for the
    // one under way.
    bool StationsInParallel = false;
    // A message is reported only once it has wholly arrived, so every one that is waiting
    // can be read in one pass without waiting.
    bool WholeFrames = false;

    bool operator==(const TLinkCapabilities&) const = default;
};

// The serial line kinds of a port record: direct wire, radio, dial-up modem. Other types
// get no serial capabilities (their handlers set their own).
TLinkCapabilities SerialLineCapabilities(std::uint8_t portType);

} // namespace zk
