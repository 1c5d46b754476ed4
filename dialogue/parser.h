#pragma once
// One exchange with one station: a small state machine that connects if needed, sends a
// message, waits for the acknowledgement or response with time-outs and retries, sends
// acknowledgements, hands received data to message processing, reports the request's
// outcome and ends. The port's worker drives it: every pass offers it at most one received
// message (OnMessage) or one tick (Tick); time is read from the runtime's clock, never
// waited for.
#include "core/setup_records.h"
#include "dialogue/command_status.h"
#include "dialogue/dialogue_runtime.h"
#include "dialogue/dialogue_state.h"
#include "dialogue/dispatch_result.h"
#include "dialogue/received_dialogue.h"
#include "dialogue/rtu_msg.h"
#include "protocol/rlp_msg.h"

#include <cstdint>
#include <limits>
#include <memory>
#include <optional>
#include <string>

namespace zk {

class TParser final : private IReceivedDialogue {
public:
    explicit TParser(TDialogueRuntime& runtime);
    // The dialogue that holds the connection to `station` once a DIRECT or MODEM port has
    // connected it, and drops it after the runtime's HoldTime of quiet.
    static std::unique_ptr<TParser> ConnectionHolder(TDialogueRuntime& runtime, const TStationSetup& station);
    ~TParser();

    TParser(const TParser&) = delete;
    TParser& operator=(const TParser&) = delete;

    // Only a new dialogue takes a request; on 0 the request stays with the caller.
    std::uint16_t StartRequest(std::unique_ptr<TRtuMsg>&& request);
    // A received message; the dialogue may take it (relay) or leave it with the caller.
    std::uint16_t OnMessage(std::unique_ptr<TRLPMsg>& message);
    std::uint16_t Tick();
    // The tick (same clock as the runtime's NowTick, wrapping: compare with TicksSince) at
    // which this dialogue next needs a Tick even if nothing arrives: the end of an ack or
    // response wait, of a resend pause, of the wait for the line, or of the connection hold.
    // Now (or earlier) when it has work at once; nothing when it only waits for a message.
    std::optional<std::uint32_t> NextDeadline() const;

    TDialogueState State() const { return state_; }
    // Answers a station's own message (an acknowledgement under way), not a request.
    bool Answering() const;

    // The request handed back for re-routing (after a result with the Reroute bit).
    std::unique_ptr<TRtuMsg> TakeReroutedRequest() { return std::move(rerouted_); }

    // Moves the dialogue to another runtime (a relay moving ports).
    void SetRuntime(TDialogueRuntime& runtime);
    // The runtime whose handler carries this dialogue's messages (a socket's, on a network
    // port, while the dialogue lives in the port's shared collection).
    const TDialogueRuntime* Carrier() const { return runtime_; }

    // What the port runtime looks at: the request carried out (none for dialogues started by
    // a station), the port a relayed message must move to, and the unit talked to.
    std::unique_ptr<TRtuMsg> Request;
    std::string MovePort;
    std::string Partner = "not initialized.";
    // Set by the runtime before a station's own message is offered: whether this dialogue
    // may stay to acknowledge it. Without, the message is stored and left unanswered.
    bool MayAcknowledge = true;

private:
    enum class SendOutcome { Sent, Pending, Failed };
    enum class SendFailure { None, ConnectTimeout, CouldNotConnect, NoCts };

    // A send that finds the line busy or not yet connected looks again this often until the
    // port's NoConnectTimeout ends the wait.
    static constexpr std::uint32_t kLineRetryMs = 1000;

    // What one step of the state table does.
    enum class TStepAction : std::uint8_t {
        Send,          // send OutMsg (opening the connection when allowed)
        AwaitAck,      // wait AckDelayMs for the reply, then resend or fail
        AwaitResponse, // the same with ResponseTimeoutMs
        AckThenWait,   // send AckMsg, then wait again with a fresh time-out
        AckBadReply,   // send AckMsg (a Nak), then fail: the station's reply was bad
        AckThenFail,   // send AckMsg, then fail
        AckThenDone,   // send AckMsg, then report done
    };
    // One row of the state table: the step the state runs, the state it leads to and the
    // label of its log lines (null: the request type's name).
    struct Row {
        TStepAction action;
        TDialogueState next;
        const char* label;
    };
    std::optional<Row> RowOf(TDialogueState state) const;
    std::optional<std::uint32_t> LineDeadline() const;
    // How long a send may wait for the line (NoConnectTimeout; negative: for ever). An
    // acknowledgement waits no longer than the station waits for it (AckDelay): by then
    // the station has sent again, and the port must not be held by a stale answer.
    std::int32_t LineWaitMs() const;

    bool Step(TStepAction action, TDialogueState next, const std::string& label);
    bool StepSend(TDialogueState next, const std::string& label);
    bool StepWait(TStepAction action, TDialogueState next, const std::string& label);
    bool StepAck(TStepAction action, TDialogueState next, const std::string& label);
    void LogSendFailure(const std::string& label, const std::string& what, const TRLPMsg& msg);
    void Fail();

    enum class ConnectOutcome { Connected, NotConnected, Pending };
    // The link operation this dialogue has under way (see TDialogueRuntime::LinkBusy).
    enum class LinkOperation { None, Connect, DropAfterFailedConnect, Write, DropBeforeResend, Disconnect };

    SendOutcome SendMessage(TRLPMsg& msg, bool mayOpen);
    SendOutcome FinishWrite(const TRLPMsg& msg);
    ConnectOutcome MakeConnection(bool forConnect, bool mayConnect, const std::string& station,
                                  const std::string& address, const std::string& connectString);
    ConnectOutcome FinishConnection(bool forConnect, const std::string& station);
    // The drop of what a failed connect left: NotConnected once it has ended.
    ConnectOutcome FinishDrop();
    void BeginLinkOperation(LinkOperation operation);
    void EndLinkOperation();
    void HoldConnection();
    void ConnectRequest();
    void DisconnectRequest();
    void Disconnect(const std::string& station);

    std::uint16_t Relay(std::unique_ptr<TRLPMsg>& message);
    std::uint16_t Process(const TRLPMsg& message);
    std::uint16_t AnswerAckNak(const TRLPMsg& message, std::uint8_t expected, const std::string& nakText);

    void Report(TCommandStatus status);
    void ReportConnect(const std::string& station, TCommandStatus status);
    void MakeOutMsg(Bytes body);
    void RenewOutMsg(Bytes body);
    Bytes BuildPoll();
    void ComputePollWindow();
    bool ReadSetupSource(Bytes& image);
    std::string SetupFolder() const;
    int SiteType() const { return received_.StationSetup.SiteType; }
    std::uint32_t Now() const { return runtime_->NowTick(); }
    std::uint32_t Elapsed() const;

    // Received message processing's view of this dialogue.
    TReceivedData& Data() override { return received_; }
    TDialogueRuntime& Runtime() override { return *runtime_; }
    bool Unsolicited() const override { return state_ == TDialogueState::New || !Request; }
    std::uint8_t RequestType() const override;
    bool HasAck() const override { return AckMsg != nullptr; }
    void GoTo(TDialogueState next) override { state_ = next; }
    void Acknowledge(const TRLPMsg& to, std::uint8_t code) override;
    void Reject(const TRLPMsg& to, std::uint8_t code) override;
    bool StoreSetupImage(const Bytes& image, const std::string& station) override;

    // Activation counts the dialogue into the active dialogue counts of its runtime.
    void Activate();
    // Loads the station's setup unless the dialogue already holds it.
    void LoadStation(const std::string& station);

    TComSetup PortSetup;
    TReceivedData received_;
    std::uint32_t StartTick = 0;
    std::int32_t AckDelayMs = 0;
    std::int32_t ResponseTimeoutMs = 0;
    std::uint16_t RetryCount = 0;
    Bytes SetupImage;
    std::optional<TSetupUploader> Upload;
    TPollWindow PollWindow;
    bool ListenOnly = false;
    bool BertMode = false;
    std::uint16_t ActiveCount = 0;
    std::unique_ptr<TRLPMsg> OutMsg;
    std::unique_ptr<TRLPMsg> AckMsg;
    TDialogueState state_ = TDialogueState::New;

    TDialogueRuntime* runtime_;
    std::uint16_t result_ = dr::kDone;
    std::unique_ptr<TRtuMsg> rerouted_;
    SendFailure failure_ = SendFailure::None;
    bool couldNotConnect_ = false;
    std::optional<std::uint32_t> pauseUntil_;
    std::optional<std::uint32_t> lineRetryAt_;
    LinkOperation linkOperation_ = LinkOperation::None;
    bool missedLogged_ = false;
};

} // namespace zk
