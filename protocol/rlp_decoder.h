#pragma once
// Message decoding to text: every message a port sends or receives becomes one line per body
// block, "DEST,SRC,MSGNO,STATE,Opcode,data...", so that an operator can follow the traffic
// of a port in its decoder window and a field engineer can decode a capture (zkrlp decode).
//
//   TDCDRLP decoder(window, "COM1", &dataDb);
//   decoder.Decode("S1", "M1", "OK", 77, body);        // lines go to window.AddLine
//   auto lines = TDCDRLP::Lines("S1", "M1", "OK", 77, body);   // the same lines, no filter
//
// Nothing here reads a byte outside the body it is given: a block whose length runs past the
// body is decoded up to the body's end and its line ends in "(cut short)".
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/rlp_body.h"

namespace zk {

class TZKDataBase;

// What the decoder reads of its window and where it puts lines. Decode runs on the port's
// worker thread, so an implementation answers from any thread and never waits for a window.
class IDecoderWindow {
public:
    virtual ~IDecoderWindow() = default;
    // "All Stations" checked: every message is decoded.
    virtual bool AllStations() const = 0;
    // With "All Stations" off only messages to or from this station are decoded.
    virtual std::string StationFilter() const = 0;
    // Paused: lines go to the port's $DECODE item (when a database was given), not to the window.
    virtual bool Paused() const = 0;
    virtual void AddLine(std::string line) = 0;
};

// Last field of a line whose block ran out of bytes before its layout said it ends.
inline constexpr std::string_view kCutShortText = "(cut short)";

class TDCDRLP {
public:
    // `database` (not owned, may be null) takes the lines while the window is paused.
    TDCDRLP(IDecoderWindow& window, std::string_view portName, TZKDataBase* database = nullptr);

    // One message as the handler sent or read it. `from` is its source, `to` its
    // destination, `status` the send or receive state name ("OK", "NO CTS", "BAD CRC", ...).
    void Decode(std::string_view from, std::string_view to, std::string_view status, std::uint32_t msgNo,
                ByteSpan body) const;

    // The line of the block starting at `position`; `position` moves to the end of the
    // block (to the body's end for a block cut short).
    static std::string DecodeBlock(std::string_view from, std::string_view to, std::string_view status,
                                   std::uint32_t msgNo, ByteSpan body, std::size_t& position);
    // Every line of one message: one per block, or the prefix alone for a body shorter than
    // a block header.
    static std::vector<std::string> Lines(std::string_view from, std::string_view to, std::string_view status,
                                          std::uint32_t msgNo, ByteSpan body);

    // "COM1.$DECODE": the item that holds the last line while the window is paused.
    const std::string& ItemName() const { return itemName_; }

private:
    IDecoderWindow& window_;
    TZKDataBase* database_;
    std::string itemName_;
};

} // namespace zk
