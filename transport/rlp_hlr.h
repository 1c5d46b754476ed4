#pragma once
// TRLPHlr: the RLP link on top of TComHlr. Writes frames (one port write per frame, the same
// bytes as sending them one at a time), reads them through the receive state machine of
// protocol/rlp_frame.h, recognises ALERT reports, answers and runs the DC1/ACK wake-up
// handshake, keys radios and sends and counts the bit error rate probe pattern.
#include <atomic>
#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "protocol/rlp_frame.h"
#include "transport/com_hlr.h"

namespace zk {

// Message numbers handed out to all handlers of a process: the port runtime gives every
// handler the same instance so that no two frames in flight share a number.
class MessageNumbers {
public:
    // The tick count modulo 0xFFFFFF, stepped on while it equals the last number handed out.
    std::uint32_t Next(std::uint32_t tickCount);

private:
    std::atomic<std::uint32_t> last_{0xFFFFFFFF};
};

// Where decoded frames go when the port's decoder window is open.
class IRlpDecoderSink {
public:
    virtual ~IRlpDecoderSink() = default;
    virtual void ShowDecoded(const std::string& from, const std::string& to, const std::string& status,
                             std::uint32_t msgNo, std::span<const std::uint8_t> body) = 0;
};

// One message read off the line by ReadTask: its final receive state and what it carried.
struct TReceivedFrame {
    std::uint8_t State = 0;
    std::string Dest;
    std::string Src;
    std::uint32_t MsgNo = 0;
    std::vector<std::uint8_t> Body;
};

class TRLPHlr : public TComHlr {
public:
    TRLPHlr(IPortMonitor* monitor, const TComSetup& setup, std::string portName, ISerialPort* port,
            HlrTime time = {}, MessageNumbers* numbers = nullptr);
    ~TRLPHlr() override;

    bool Initialize() override;
    // The wake-up handshake: DC1 until an ACK, HandshakeAttempts times HandshakeWaitMs; on a
    // radio watching its carrier, the wait for the channel to fall quiet.
    TLinkTask<bool> ClearToSendTask() override;

    virtual void WriteRLP(std::span<const std::uint8_t> bytes);
    virtual void StartMessage();
    virtual void EndMessage();
    virtual void WriteHeader(const std::string& dest, const std::string& src, std::uint32_t msgNo);
    virtual void ShowDecoded(const std::string& from, const std::string& to, const std::string& status,
                             std::uint32_t msgNo, std::span<const std::uint8_t> body);
    // Idle scan: true when a byte that may start a message (ALERT, DLE, DC1) is waiting; it is
    // pushed back for the read (ReadTask).
    virtual bool CheckMessage();

    // Frames and sends one message; the final send state (3 "OK", 4 "NO CTS", or the state a
    // failed write stopped in). The body is copied: the task may outlive the caller's buffer.
    // A handler that sends or reads its own way overrides SendTask and ReadTask.
    virtual TLinkTask<std::uint8_t> SendTask(std::string dest, std::string src, std::vector<std::uint8_t> body,
                                             std::uint32_t msgNo, bool checkCTS, bool bertPattern);
    // Takes bytes only while they are waiting and waits for more in between, so a frame is
    // taken once it has wholly arrived. `timeoutMs` starts at once; bytes between frames do
    // not restart it, bytes of a frame do (FrameTimeoutMs, when set, from the frame's start).
    virtual TLinkTask<std::uint8_t> ReadTask(std::int32_t timeoutMs, TReceivedFrame& frame);

    // An ALERT report: its first byte only if it is already here, the other three within
    // AlertByteWaitMs each. False leaves a byte that cannot belong to a report pushed back.
    TLinkTask<bool> ReadAlertTask(std::uint16_t& id, std::uint16_t& value);
    std::uint32_t NextMessageNumber();
    void SetDecoder(IRlpDecoderSink* decoder) { Decoder = decoder; }

    std::uint8_t RxState() const { return Receiver.State(); }
    std::uint8_t PrevByte() const { return Receiver.PrevByte(); }
    std::uint16_t Crc() const { return Writer.Crc(); }
    std::uint8_t TxState() const { return Writer.State(); }

    std::int32_t FrameTimeoutMs = 0;
    IRlpDecoderSink* Decoder = nullptr;
    bool DecoderOpen() const { return Decoder != nullptr; }

    // The handshake waits; tests shorten them.
    int HandshakeAttempts = 10;
    std::uint32_t HandshakeWaitMs = 10000;
    // How long ReadAlert waits for the rest of a report whose first byte has arrived.
    std::uint32_t AlertByteWaitMs = 100;
    // Pause after each quarter of the probe pattern.
    std::uint32_t ProbePauseMs = 2000;

protected:
    bool Connect() override;
    bool DisConnect() override;
    // Hands the assembled frame to the port. IP handlers send it through their socket.
    virtual bool FlushFrame();
    // What every read message is counted and shown as, once its final state is known.
    void CountReceived(std::uint8_t state, const std::string& dest, const std::string& src, std::uint32_t msgNo,
                       std::span<const std::uint8_t> body);

    rlp::FrameReceiver Receiver;
    std::vector<std::uint8_t> TxFrame;   // frame being assembled
    rlp::FrameWriter Writer{TxFrame};

    // Longest wait for the driver to put a frame on the line before a radio is unkeyed: a
    // line held by flow control must not keep the radio keyed for ever.
    static constexpr std::uint32_t kOutputLeaveLimitMs = 5000;
    // How long a read with no time-out on a port without a number pauses before it looks again.
    static constexpr std::uint32_t kNoTimeoutSliceMs = 1000;

private:
    // The parts of ClearToSendTask: DC1 until an ACK; the carrier falling quiet.
    TLinkTask<bool> WakeHandshakeTask();
    TLinkTask<bool> QuietChannelTask();
    // Until the driver has put every byte written on the line (or an abort, the device's
    // loss, kOutputLeaveLimitMs); false when it gave up.
    TLinkTask<bool> OutputLeftTask();
    // Feeds the receive state machine until a final state.
    TLinkTask<bool> ReceiveTask();
    // Takes the next byte, waiting up to `ms` on the handler's time for it.
    TLinkTask<bool> ByteWithinTask(std::uint8_t& b, std::uint32_t ms);

    MessageNumbers ownNumbers_;
    MessageNumbers* numbers_;
};

} // namespace zk
