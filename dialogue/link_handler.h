#pragma once
// What the dialogue engine needs of a port handler: connecting, writing frames, the abort
// flags, and the traffic counters of its status object. The RLP handler family implements
// it through a small adapter owned by the port runtime (TRLPHlrLink); a link whose connect,
// hang-up and send take no time derives from TInstantLink; tests use a link over a pty or an
// in-memory one.
#include "protocol/rlp_body.h"
#include "transport/com_hlr.h"

#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace zk {

struct TStationSetup;

class ILinkHandler {
public:
    virtual ~ILinkHandler() = default;

    virtual const std::string& PortName() const = 0;
    // What the link can do (TLinkCapabilities): how it connects, whether it is keyed or
    // dialled, whether exchanges with one station may overlap. None: a link that is always
    // there, reached by Connect alone.
    virtual TLinkCapabilities Capabilities() const { return {}; }
    // The handler serves the named port (letter case ignored).
    virtual bool IsPort(const std::string& name) const = 0;

    virtual bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                            const std::string& connectString) = 0;
    virtual bool LineUp() = 0;
    virtual bool HasActivity() = 0;
    // Restarts the handler's time-out measurement (modems measure dialling from here).
    virtual void RestartTimer() {}
    // The last wake-up handshake failed (the station never answered DC1 with ACK).
    virtual bool HandshakeFailed() const { return false; }

    virtual std::uint32_t NextMessageNumber() = 0;

    // The connect, the hang-up and the send of one message are operations of the port's
    // passes, for their waits take time (a dial, a login script, a modem's hang-up, key-up
    // and guard pauses, the wake-up handshake): Begin* starts one, which runs up to its first
    // wait and returns. Each later pass asks OperationResult, which goes on with it and gives
    // its result (true as 1, a send's final state: 3 "OK", 4 "NO CTS") once it has ended,
    // nothing while it is under way; OperationDue says when it wants the next look (bytes
    // arriving are a look too). So a wait of the line holds neither the pass nor the port's
    // other connections. An abort or the loss of the device ends an operation at once.
    virtual void BeginConnect() = 0;
    virtual void BeginDisConnect() = 0;
    virtual void BeginWrite(const std::string& dest, const std::string& src, ByteSpan body, std::uint32_t msgNo,
                            bool checkCts, bool bertPattern) = 0;
    virtual std::optional<std::int32_t> OperationResult() = 0;
    virtual std::optional<std::uint32_t> OperationDue() const { return std::nullopt; }
    // The port's own operation is under way (its read of a message, its readying of the
    // line): the line is that operation's until it ends, and no dialogue starts one of its
    // own meanwhile.
    virtual bool LineTaken() const { return false; }

    virtual bool Aborted() const = 0;     // operator's or automatic abort
    virtual bool AbortIsAuto() const = 0; // the abort was set automatically
    virtual void SetAutoAbort(bool value) = 0;

    // Traffic counters of the handler's status object.
    virtual void TxBad(const std::string& station) = 0;
    virtual void TxRepeat(const std::string& unit, const std::string& station) = 0;
    virtual void PriTxBad(const std::string& station) = 0;
    virtual bool Tracing() const = 0;
};

// A link whose connect, hang-up and send take no time: each operation is its plain call,
// over when Begin* returns.
class TInstantLink : public ILinkHandler {
public:
    virtual bool Connect() = 0;
    virtual bool DisConnect() = 0;
    // Frames and writes one message; the final send state.
    virtual std::uint8_t WriteMessage(const std::string& dest, const std::string& src, ByteSpan body,
                                      std::uint32_t msgNo, bool checkCts, bool bertPattern) = 0;

    void BeginConnect() override { finished_ = Connect() ? 1 : 0; }
    void BeginDisConnect() override { finished_ = DisConnect() ? 1 : 0; }
    void BeginWrite(const std::string& dest, const std::string& src, ByteSpan body, std::uint32_t msgNo,
                    bool checkCts, bool bertPattern) override {
        finished_ = WriteMessage(dest, src, body, msgNo, checkCts, bertPattern);
    }
    std::optional<std::int32_t> OperationResult() override { return std::exchange(finished_, std::nullopt); }

private:
    std::optional<std::int32_t> finished_;   // the plain call's result, not yet taken
};

} // namespace zk
