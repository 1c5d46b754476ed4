#pragma once
// The part of a port runtime that the dialogue engine drives: the connected station and its
// hold, the active dialogue counts, the dialogues themselves, and the two operations the
// worker runs in each pass (TakeNextRequest, Dispatch). The port runtime of the monitor
// derives from it and supplies the command status items (ReportStatus).
#include "core/program_time.h"
#include "core/setup_records.h"
#include "dialogue/command_status.h"
#include "dialogue/link_handler.h"
#include "dialogue/rtu_msg_que.h"
#include "dialogue/station_route.h"
#include "platform/clock.h"
#include "protocol/rlp_msg.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace zk {

class IStatusSink;
class ISetupServer;
class IPortDirectory;
class TParser;
class IReceivedDialogue;
class TDialogueRuntime;

// Received message processing: interprets a message's blocks for a dialogue (tag database,
// acknowledgements, setup downloads) and returns the dispatch result word. It sees the
// dialogue only through IReceivedDialogue.
class IReceivedProcessing {
public:
    virtual ~IReceivedProcessing() = default;
    virtual std::uint16_t ParseMessage(IReceivedDialogue& dialogue, const TRLPMsg& message) = 0;
};

// What dialogues reach beyond their port. The records are the process-wide setup loaded at
// start; every pointer may be null (the dialogue then works from defaults and skips the
// lookup).
struct TDialogueServices {
    ISetupServer* Setup = nullptr;
    SetupDefaults Defaults;
    TGeneralSetup General;     // SetupPath: folder of station setup files
    TVUVAzevarSetup Server;    // MasterID, PacketSize
    IPortDirectory* Ports = nullptr;
    IReceivedProcessing* Processing = nullptr;
    // DATA tag database access by full item name (station "$SETUP" items).
    std::function<std::optional<std::string>(const std::string& item)> ReadDataItem;
    std::function<bool(const std::string& item, const std::string& value)> WriteDataItem;
};

class TDialogueRuntime {
public:
    // master: the runtime whose dialogues, queue and counts this one shares (null: itself).
    TDialogueRuntime(ILinkHandler& handler, TRtuMsgQue& queue, const IClock& clock, TDialogueServices& services,
                     IStatusSink& trace, IStatusSink& log, TDialogueRuntime* master = nullptr);
    virtual ~TDialogueRuntime();

    TDialogueRuntime(const TDialogueRuntime&) = delete;
    TDialogueRuntime& operator=(const TDialogueRuntime&) = delete;

    // Sets the CONTROL item named by the command text (or "CONNECT,station") to a command
    // status value: "1" done, "2" failed, "3" disconnecting, "8" sending, "9" connecting.
    virtual void ReportStatus(const std::string& name, const std::string& value) = 0;
    void SetCommandStatus(const std::string& name, TCommandStatus status) { ReportStatus(name, WireText(status)); }

    // One offer of work to the dialogues: a request (always to a new dialogue), a received
    // message (to the dialogue that accepts it, else a new one), or nothing (every dialogue
    // ticks once).
    void Dispatch(std::unique_ptr<TRtuMsg> request, std::unique_ptr<TRLPMsg> message);
    // The earliest tick at which a dialogue needs a Tick although nothing arrived (never
    // before NowTick()); nothing when every dialogue only waits for messages. The worker
    // schedules its next pass by it so that time-outs fire when they are due.
    std::optional<std::uint32_t> NextDeadline();
    // The request the worker should start next, taken out of the queue, or null.
    std::unique_ptr<TRtuMsg> TakeNextRequest();
    // The dialogue half of a worker pass, after the line was read: starts the next queued
    // request when the port may take one (none running, or AllowConcurrent; fewer than
    // MaxDialogues, 16 when unset), then ticks every dialogue once. True when a request was
    // taken. The port runtime's pass and the tests' passes are this one.
    bool StartNextAndTick();
    // Fails every dialogue's request and every queued one with "2" (runtime shutdown after
    // an abort) and drops the connection.
    void FailEverything();

    // Makes the station the connected one and starts the dialogue that holds the connection
    // (and drops it once idle for HoldTime). Used when a dialogue connects a DIRECT or MODEM
    // port, and when a station's message arrives on such a port with no station connected.
    TParser* HoldConnection(const TStationSetup& station);

    // Cancels a command: removes every queued request with that command text (letter case
    // ignored). True when none is being carried out; otherwise the handler's automatic abort
    // is set so that the running dialogue ends, and the answer is false.
    bool Cancel(const std::string& command);

    // On a network port a request may travel over a connection of its own: the runtime
    // that carries it (this one unless a derived port says otherwise).
    virtual TDialogueRuntime& CarrierFor(const TRtuMsg& /*request*/) { return *this; }
    // A station whose requests a connection of its own takes (an accepted connection the
    // station logged in on): the port's own runtime leaves them to it.
    virtual bool StationOnOwnConnection(const std::string& /*station*/) { return false; }

    // Dialogue bookkeeping.
    std::vector<std::unique_ptr<TParser>>& Dialogues() { return master_->dialogues_; }
    std::int32_t& ActiveDialogues() { return master_->activeDialogues_; }
    TDialogueRuntime& Master() { return *master_; }
    bool IsMaster() const { return master_ == this; }
    void AddDialogue(std::unique_ptr<TParser> dialogue);
    // Gives a dialogue moved here from another port a place in the collection.
    void AdoptDialogue(std::unique_ptr<TParser> dialogue);

    std::uint32_t NowTick() const { return clock_.TickCount(); }
    ProgramTime NowSeconds() const { return SecondsNow(clock_); }
    void Trace(const std::string& text);
    void Log(const std::string& text);
    // Trace lines that only show while tracing ("--> ...").
    void Debug(std::string_view text);  // builds the line only while tracing is on

    // Which senders on this port are stations of the setup (remembered for the runtime's life).
    TKnownSenders& Senders() { return senders_; }

    // A station's unsolicited messages get at most one acknowledgement under way at a time,
    // and the port at most this many: the rest are stored but not answered (the station sends
    // again), so that a babbling line cannot fill the port with dialogues that wait for it.
    static constexpr int kMaxPendingAcks = 4;

    ILinkHandler& Handler() { return handler_; }
    // The dialogue whose connect, send or disconnect is under way on the handler (Begin*):
    // until it ends the line is that dialogue's alone, so no other dialogue sends and the
    // pass does not read what the operation waits for (a wake-up ACK, a modem's reply).
    bool LinkBusy() const { return linkUser_ != nullptr; }
    // The port's own read or readying of the line (ILinkHandler::LineTaken) has it as well.
    bool LinkFreeFor(const TParser* dialogue) const {
        return !handler_.LineTaken() && (!linkUser_ || linkUser_ == dialogue);
    }
    void TakeLink(TParser* dialogue) { linkUser_ = dialogue; }
    void ReleaseLink(const TParser* dialogue) {
        if (linkUser_ == dialogue) linkUser_ = nullptr;
    }
    TRtuMsgQue& Queue() { return queue_; }
    TDialogueServices& Services() { return services_; }
    const IClock& Clock() const { return clock_; }
    // Whether the named port runs the RLP protocol ("ComProtocol", default "RLP").
    bool PortUsesRlp(const std::string& port);

    TComSetup PortSetup;
    TStationSetup CurrentStation;              // Name empty when no station is connected
    TParser* ConnectionDialogue = nullptr;     // the connection holder, owned by Dialogues()
    bool ScheduledUse = false;
    std::int32_t HoldTime = 0;
    std::uint32_t LastActivityTick = 0;
    ProgramTime LastActivityTime = 0;
    std::int32_t TxRetries = 0;                // the "$RETRIES" statistic of the last send
    std::uint32_t TxMsgNo = 0;

private:
    enum class Placement { Existing, New };
    // Acts on one result word. For a new dialogue `owned` holds it; for an existing one it
    // is null and `dialogue` points into the collection.
    void Act(TParser* dialogue, std::unique_ptr<TParser> owned, std::uint16_t result,
             std::unique_ptr<TRLPMsg>& message);
    std::unique_ptr<TParser> Extract(TParser* dialogue);
    bool Contains(const TParser* dialogue);
    bool StationInUse(const std::string& station);
    bool MayAcknowledge(const std::string& unit);
    std::uint16_t Guarded(TParser& dialogue, const std::function<std::uint16_t()>& step);
    bool CommandInProgress(const std::string& command);

    ILinkHandler& handler_;
    TRtuMsgQue& queue_;
    const IClock& clock_;
    TDialogueServices& services_;
    IStatusSink& trace_;
    IStatusSink& log_;
    TDialogueRuntime* master_;
    std::vector<std::unique_ptr<TParser>> dialogues_;
    std::int32_t activeDialogues_ = 0;
    TKnownSenders senders_;
    TParser* linkUser_ = nullptr;
};

} // namespace zk
