#pragma once
// The dialogue engine's view of an RLP port handler (TRLPHlr and the handlers derived from
// it). The port runtime owns one per handler and hands it to its dialogues.
#include "dialogue/link_handler.h"
#include "protocol/rlp_msg.h"
#include "transport/rlp_hlr.h"

#include <memory>

namespace zk {

class TRLPHlrLink final : public ILinkHandler {
public:
    explicit TRLPHlrLink(TRLPHlr& handler) : h_(handler) {}

    const std::string& PortName() const override { return h_.PortName; }
    TLinkCapabilities Capabilities() const override { return h_.Capabilities(); }
    bool IsPort(const std::string& name) const override { return h_.IsPort(name); }
    bool SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                    const std::string& connectString) override {
        return h_.SetStation(station, address, timeoutMs, connectString);
    }
    bool LineUp() override { return h_.LineUp(); }
    bool HasActivity() override { return h_.HasActivity(); }
    void RestartTimer() override { h_.RestartTimer(); }
    bool HandshakeFailed() const override { return h_.HandshakeFailed; }
    std::uint32_t NextMessageNumber() override { return h_.NextMessageNumber(); }
    void BeginConnect() override { StartForDialogue(h_.ConnectTask()); }
    void BeginDisConnect() override { StartForDialogue(h_.DisConnectTask()); }
    void BeginWrite(const std::string& dest, const std::string& src, ByteSpan body, std::uint32_t msgNo,
                    bool checkCts, bool bertPattern) override {
        StartForDialogue(h_.SendTask(dest, src, std::vector<std::uint8_t>(body.begin(), body.end()), msgNo,
                                     checkCts, bertPattern));
    }
    std::optional<std::int32_t> OperationResult() override {
        h_.Continue();
        return h_.TakeResult(op_);
    }
    std::optional<std::uint32_t> OperationDue() const override { return h_.Waiting().Until; }
    bool Aborted() const override { return h_.Aborted(); }
    bool AbortIsAuto() const override { return h_.Aborted() && h_.AbortIsAuto; }
    void SetAutoAbort(bool value) override { h_.SetAutoAbort(value); }
    void TxBad(const std::string& station) override { h_.Info().TxBad(station); }
    void TxRepeat(const std::string& a, const std::string& b) override { h_.Info().TxRepeat(a, b); }
    void PriTxBad(const std::string& station) override { h_.Info().PriTxBad(station); }
    bool Tracing() const override { return h_.Info().Tracing.load(); }

    // The read of the port's passes, for a caller that has just seen CheckMessage report a
    // message waiting: an operation like a send. The message carries the frame's addresses,
    // number, body and final receive state; the caller decides what it is (addresses, units,
    // relays). On a line whose bytes come as they come,
    // the rest of a frame arrives in later passes; meanwhile the line is the read's
    // (Reading), and each pass asks TakeRead, which goes on with it. A frame already whole
    // is read at once.
    void BeginRead(std::int32_t timeoutMs);
    // The message once the read has ended (its final receive state says how); null while
    // it goes on, and when no read was begun.
    std::unique_ptr<TRLPMsg> TakeRead();
    bool Reading() const { return portOperation_ == PortOperation::Read; }

    // The pass readies the line between exchanges (a modem's reset and init) as an
    // operation too; most passes find it ready and it ends at once. True once it has ended
    // (or none was begun).
    void BeginPrepare();
    bool Prepared();

    bool LineTaken() const override { return portOperation_ != PortOperation::None; }

    TRLPHlr& Handler() { return h_; }

private:
    template <class T>
    void Start(TLinkTask<T> task) {
        op_ = h_.Begin(AsOperation(std::move(task)));
    }
    // A dialogue's operation starts only on a line the port's own does not hold, but the
    // drop that fails everything (a stop, a lost device) replaces whatever runs: a read it
    // ends is given up, so the line is not left taken by a read that can never end.
    template <class T>
    void StartForDialogue(TLinkTask<T> task) {
        portOperation_ = PortOperation::None;
        Start(std::move(task));
    }

    TRLPHlr& h_;
    std::uint32_t op_ = 0;                     // the operation under way (TComHlr::Begin)
    // The port's own operation under way, beside the dialogues' connects, sends and
    // disconnects; the line is taken while it runs.
    enum class PortOperation { None, Prepare, Read };
    PortOperation portOperation_ = PortOperation::None;
    TReceivedFrame readFrame_;                 // where a read puts the frame
};

} // namespace zk
