#include "dialogue/mon_info.h"

#include "core/setup_server.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "dialogue/parser.h"
#include "dialogue/route_list.h"
#include "platform/clock.h"
#include "transport/socket_hlr.h"

namespace zk {

namespace {

constexpr std::int32_t kReadTimeoutMs = 5000;
constexpr int kDroppedPerPass = 64;

constexpr std::chrono::milliseconds kTickPeriod{1000};

std::unique_ptr<IExecutor> OwnExecutorFor(const TMonInfoConfig& c) {
    if (c.Executor) return nullptr;
    return std::make_unique<ThreadExecutor>();
}

TComSetup LoadPortSetup(TMonInfoConfig& c) {
    if (c.PortSetup) return *c.PortSetup;
    TComSetup setup;
    GetComSetup(c.Setup, c.Defaults, c.PortName, setup);
    return setup;
}

// The "POLL," command of a status name, with or without the two-character priority prefix.
bool IsPollCommand(const std::string& name, std::string& station) {
    std::string upper = route_list::UpperCase(name);
    std::size_t at = std::string::npos;
    if (upper.rfind("POLL,", 0) == 0) at = 5;
    else if (upper.size() > 7 && upper.compare(2, 5, "POLL,") == 0) at = 7;
    if (at == std::string::npos) return false;
    const auto comma = name.find(',', at);
    station = name.substr(at, comma == std::string::npos ? std::string::npos : comma - at);
    return !station.empty();
}

} // namespace

// The port without a handler: every operation fails, so requests end as "2" at once.
class TMonInfoParts::NullLink final : public TInstantLink {
public:
    explicit NullLink(std::string port) : port_(std::move(port)) {}
    const std::string& PortName() const override { return port_; }
    bool IsPort(const std::string& name) const override { return route_list::SameText(name, port_); }
    bool SetStation(const TStationSetup&, const std::string&, std::int32_t, const std::string&) override { return false; }
    bool Connect() override { return false; }
    bool DisConnect() override { return true; }
    bool LineUp() override { return false; }
    bool HasActivity() override { return false; }
    std::uint8_t WriteMessage(const std::string&, const std::string&, ByteSpan, std::uint32_t, bool, bool) override {
        return 4;
    }
    std::uint32_t NextMessageNumber() override { return ++no_; }
    bool Aborted() const override { return true; }
    bool AbortIsAuto() const override { return false; }
    void SetAutoAbort(bool) override {}
    void TxBad(const std::string&) override {}
    void TxRepeat(const std::string&, const std::string&) override {}
    void PriTxBad(const std::string&) override {}
    bool Tracing() const override { return false; }

private:
    std::string port_;
    std::uint32_t no_ = 0;
};

TMonInfoParts::TMonInfoParts(TMonInfoConfig& config)
    : config_(std::move(config)),
      ownExecutor_(OwnExecutorFor(config_)),
      executor_(config_.Executor ? config_.Executor : ownExecutor_.get()),
      portClock_(config_.Clock ? *config_.Clock : executor_->Clock()),
      status_(config_.Data, config_.Setup, portClock_),
      traceSink_(status_, false),
      logSink_(status_, true),
      portQueue_({}, &logSink_),
      calculator_(*config_.Data, config_.Setup) {
    portQueue_.SetDisplay(&queueLines_);
    portServices_.Setup = config_.Setup;
    portServices_.Defaults = config_.Defaults;
    portServices_.General = config_.General;
    portServices_.Server = config_.Server;
    portServices_.Ports = config_.Ports;
    TZKDataBase* data = config_.Data;
    portServices_.ReadDataItem = [data](const std::string& item) -> std::optional<std::string> {
        std::string v;
        if (!data->ReadValue(item, v)) return std::nullopt;
        return v;
    };
    portServices_.WriteDataItem = [data](const std::string& item, const std::string& value) {
        data->WriteValue(item, value);
        data->Notify(item);
        return true;
    };

    const TComSetup setup = LoadPortSetup(config_);
    config_.PortSetup = setup;
    static const TLinkFactory standard = TLinkFactory::Standard();
    const TLinkFactory& links = config_.Links ? *config_.Links : standard;
    TLinkContext context;
    context.PortName = config_.PortName;
    context.Setup = setup;
    context.Io = &io_;
    context.Devices = config_.Devices;
    context.Time = config_.Time;
    if (!context.Time.Clock) context.Time.Clock = &portClock_;
    context.Numbers = config_.Numbers;
    context.MasterID = config_.Server.MasterID;
    context.Report = [this](const std::string& line) { status_.Log(line); };
    linkParts_ = links.Make(context);
    if (linkParts_.Hlr) {
        linkParts_.Hlr->SetInfo(&status_);
        if (linkParts_.Hlr->Initialize()) hlr_ = linkParts_.Hlr.get();
        else linkParts_ = {};
    }
    if (hlr_) link_ = std::make_unique<TRLPHlrLink>(*hlr_);
    else none_ = std::make_unique<NullLink>(config_.PortName);
}

TMonInfoParts::~TMonInfoParts() = default;

// ---------------------------------------------------------------------------------------

TMonInfo::TMonInfo(TMonInfoConfig config)
    : TMonInfoParts(config),
      TDialogueRuntime(link_ ? static_cast<ILinkHandler&>(*link_) : *none_, portQueue_, portClock_, portServices_, traceSink_,
                       logSink_),
      processing_(*this, calculator_, config_.ClockSetter),
      recovery_(*executor_, [this] { WakeWorker(); }) {
    PortSetup = *config_.PortSetup;
    HoldTime = PortSetup.ConnectHold;
    portServices_.Processing = &processing_;
    status_.SetStationResolver([this](const std::string& unit) { return Senders().StationOf(unit); });
    if (hlr_) hlr_->Monitor = this;
    worker_ = std::make_unique<TPortPasses>([this] { RunPass(); }, &traceSink_,
                                            [this] { return status_.Tracing.load(); });
    if (hlr_ && hlr_->Capabilities().AcceptsConnections) {
        sockets_ = std::make_unique<TMonitorSockets>(*this, io_, config_.SocketLimits);
        sockets_->Listen();
    }
}

HlrTime TMonInfo::HandlerTime() const {
    HlrTime time = config_.Time;
    if (!time.Clock) time.Clock = &portClock_;
    return time;
}

TDialogueRuntime& TMonInfo::CarrierFor(const TRtuMsg&) {
    // Over TCP every request the port starts itself goes out on a connection of its own.
    return sockets_ ? sockets_->Outgoing() : *this;
}

bool TMonInfo::StationOnOwnConnection(const std::string& station) {
    return sockets_ && sockets_->StationOnClient(station);
}

TMonInfo::~TMonInfo() {
    Stop();
    if (hlr_) {
        hlr_->Monitor = nullptr;
        // A byte that arrived just now may be on its way to waking the worker, which goes
        // before the handler does: the port's events end here.
        hlr_->DetachPort();
    }
}

void TMonInfo::Start() {
    if (!hlr_ || stopped_ || started_.exchange(true)) return;
    {
        std::lock_guard lock(timersMutex_);
        // The pass that reads the line and lets dialogues see time go by, once a second even
        // when nothing else wakes the port.
        tick_ = ScheduleRepeating(*executor_, kTickPeriod, [this] { WakeWorker(); });
    }
    // What was queued or arrived before the start is looked at now.
    WakeWorker();
}

void TMonInfo::WakeWorker() {
    if (stopped_ || !started_) return;
    // Several wake-ups before the pass runs count once.
    if (passPosted_.exchange(true)) return;
    // The pass posted last may be running right now (it clears passPosted_ first). It is
    // kept, not cancelled: cancelling waits for it, and a wake comes from threads that hold
    // locks the pass needs (a socket's I/O callback). The one posted before it has ended,
    // since passes run one after another; it is let go of after the lock.
    Timer ended;
    std::lock_guard lock(timersMutex_);
    if (stopped_) return;
    ended = std::move(retiredPosted_);
    retiredPosted_ = std::move(posted_);
    posted_ = executor_->Schedule(std::chrono::milliseconds(0), [this] {
        passPosted_ = false;
        worker_->CheckMessageandProcess();
    });
}

void TMonInfo::ScheduleDeadline() {
    const std::optional<std::uint32_t> due = NextDeadline();
    // The replaced wake-up is cancelled after the lock is let go: cancelling waits for its
    // task, which may be running and waiting for this very lock.
    Timer replaced;
    std::lock_guard lock(timersMutex_);
    if (stopped_ || due == deadlineTick_) return;
    deadlineTick_ = due;
    replaced = std::move(deadline_);
    if (!due) return;
    // The deadline is on the port's clock, which a test may keep apart from the executor's.
    const std::uint32_t ahead = TicksSince(portClock_.TickCount(), *due);
    const std::chrono::milliseconds delay(ahead > 0x7FFFFFFFu ? 0 : ahead);
    deadline_ = executor_->Schedule(delay, [this] {
        {
            std::lock_guard l(timersMutex_);
            deadlineTick_.reset();
        }
        WakeWorker();
    });
}

std::optional<std::uint32_t> TMonInfo::ScheduledDeadline() const {
    std::lock_guard lock(timersMutex_);
    return deadlineTick_;
}

void TMonInfo::RunPass() {
    CheckQue();
    ScheduleDeadline();
}

void TMonInfo::Stop() {
    if (stopped_) return;
    // A pass in a long wait (a silent station's wake-up handshake, a dial) would hold the
    // stop for all of it: everything aborts first, as when the operator closes the window,
    // and every wait ends at once. The flags are atomic; no lock is taken for them.
    if (hlr_) hlr_->SetAbort(true);
    if (sockets_) sockets_->SetAbort(true);
    stopped_ = true;
    {
        // Taken out under the lock, cancelled after it: a wake-up that is running may be
        // waiting for the lock, and cancelling waits for it to end.
        Timer tick, deadline, posted, retired;
        {
            std::lock_guard lock(timersMutex_);
            tick = std::move(tick_);
            deadline = std::move(deadline_);
            posted = std::move(posted_);
            retired = std::move(retiredPosted_);
        }
    }
    recovery_.Stop();
    if (sockets_) sockets_->StopListening();
    // The connections go first: their dialogues live in the port's collection.
    if (sockets_) sockets_->FreeFinished(true);
    // Whatever the abort left behind is failed, so no command item stays at "sending".
    FailEverything();
}

bool TMonInfo::SetDataItem(const std::string& name, const std::string& field, const std::string& value) {
    if (!config_.Data || name.empty()) return false;
    const std::string item = field.empty() ? name : name + "." + field;
    config_.Data->WriteValue(item, value);
    return config_.Data->Notify(item);
}

bool TMonInfo::SetDataItemAt(const std::string& name, const std::string& field, const std::string& value,
                             const TValueStamp& stamp) {
    if (!config_.Data || name.empty()) return false;
    return config_.Data->Publish(field.empty() ? name : name + "." + field, value, stamp);
}

bool TMonInfo::FromStationAddress(TDialogueRuntime& runtime, const std::string& station) {
    // Datagrams reach the port's own handler; a connection of a TCP port has a peer of its own.
    if (&runtime != this || !hlr_ || !hlr_->Capabilities().SharedDatagram) return true;
    // The station's address, looked up once per setup load.
    auto known = stationAddresses_.find(station);
    if (known == stationAddresses_.end()) {
        TStationSetup st;
        LoadStationSetup(portServices_.Setup, portServices_.Defaults, station, st);
        // Only a numeric address can be compared with a datagram's; a host name is not checked.
        known = stationAddresses_.emplace(station, IpAddressNumeric(st.IpAddress) ? st.IpAddress : std::string()).first;
    }
    if (known->second.empty()) return true;   // a station without an address is answered where it sent from
    const std::optional<std::string> from = hlr_->SenderOfRead();
    if (from && *from == known->second) return true;
    const std::string shown = from ? *from : std::string("several senders at once");
    const std::uint32_t now = portClock_.TickCount();
    auto& last = addressNotices_[station];
    if (!last || now - *last >= TStationItemCap::kNoticePeriodMs) {
        last = now;
        Log("Messages in the name of " + station + " from " + shown + " are dropped: " + station + "'s address is " +
            known->second);
    }
    return false;
}

bool TMonInfo::MayCreateStationItem(const std::string& station, const std::string& field) {
    if (!config_.Data || itemCap_.MayCreate(*config_.Data, station, field)) return true;
    if (auto line = itemCap_.Notice(station, portClock_.TickCount())) status_.Log(*line);
    return false;
}

void TMonInfo::ReportStatus(const std::string& name, const std::string& value) {
    if (config_.Control && config_.Control->ItemExists(name)) {
        config_.Control->WriteValue(name, value);
        config_.Control->Notify(name);
    }
    // While the operator has the port closed or aborted every request fails at once; without
    // this line the command status said "2" and no page said why.
    if (value == "2" && hlr_ && hlr_->Aborted() && name.rfind("CONNECT,", 0) != 0)
        status_.Log(name + " failed: " + (hlr_->IsOpen() ? "port aborted" : "port closed"));
    std::string station;
    if ((value == "1" || value == "2") && IsPollCommand(name, station)) {
        SetDataItem(station, "$POLLSTATUS", value);
        // A poll ended by stopping the port (a reinitialization, the shutdown) was never
        // answered or missed: it tells nothing of the station.
        if (config_.PollEnded && !stopped_) config_.PollEnded(station, value == "1");
        TTxStatistics t;
        {
            std::lock_guard lock(statsMutex_);
            tx_.Port = config_.PortName;
            tx_.Time = NowSeconds();
            tx_.MsgNo = TxMsgNo;
            tx_.Status = value == "1" ? 1 : 2;
            tx_.Retries = TxRetries;
            if (value == "1") ++tx_.Good;
            else ++tx_.Bad;
            t = tx_;
        }
        WriteQuality(station, "TX", t.Time, t.MsgNo, t.Opcode, t.Status, t.Retries, t.Good, t.Bad, t.BadCrc, t.Port);
    }
}

void TMonInfo::WriteQuality(const std::string& station, const std::string& rxtx, ProgramTime time,
                            std::uint32_t msgNo, std::uint8_t opcode, std::int32_t state, std::int32_t retries,
                            std::int32_t good, std::int32_t bad, std::int32_t crc, const std::string& port) {
    const std::pair<const char*, std::int64_t> numbers[] = {{"$SEQNUM", msgNo}, {"$OPCODE", opcode},
                                                            {"$STATUS", state},  {"$RETRIES", retries},
                                                            {"$GOOD", good},     {"$BAD", bad},
                                                            {"$CRC", crc}};
    std::string plain = FormatList("%j", {time});
    std::string own = plain;
    if (!station.empty()) {
        AppendFormatList(own, "%P%P", {"$PORT", port});
        AppendFormatList(own, "%P,%p", {"$RXTX", rxtx});
        for (const auto& [name, v] : numbers) AppendFormatList(own, "%P%L", {name, v});
        SetDataItem(station, "$QUALITY", own);
        AppendFormatList(plain, "%P.%p%P", {station, "$PORT", port});
        AppendFormatList(plain, "%P.%p,%p", {station, "$RXTX", rxtx});
        for (const auto& [name, v] : numbers) AppendFormatList(plain, "%P.%p%L", {station, name, v});
    } else {
        // A frame too damaged to name its sender: only the port-wide list, names unprefixed,
        // so no item is created under a station name read from a broken header.
        AppendFormatList(plain, "%P%P", {"$PORT", port});
        AppendFormatList(plain, "%P,%p", {"$RXTX", rxtx});
        for (const auto& [name, v] : numbers) AppendFormatList(plain, "%P%L", {name, v});
    }
    SetDataItem("$QUALITY", "", plain);
}

std::unique_ptr<TRLPMsg> TMonInfo::ReceiveMessage() {
    if (!link_) return nullptr;
    return ReceiveFrom(*link_, *this);
}

std::unique_ptr<TRLPMsg> TMonInfo::ReceiveFrom(TRLPHlrLink& link, TDialogueRuntime& runtime) {
    Debug("--> Entering GetRLPMessage");
    // A message that is not for the server costs no pass of its own: the next one waiting
    // is read at once (a bounded number of them), so junk on a busy line does not pile up
    // in front of a station's answer.
    for (int left = kDroppedPerPass; left > 0; --left) {
        // The caller has seen CheckMessage report a message waiting, or a read is under way.
        if (!link.Reading()) link.BeginRead(kReadTimeoutMs);
        std::unique_ptr<TRLPMsg> read = link.TakeRead();
        // The rest of the frame comes in later passes.
        if (!read) return nullptr;
        if (auto msg = Accept(std::move(read), runtime)) return msg;
        if (!link.Handler().CheckMessage()) break;
    }
    Debug("--> Leaving GetRLPMessage");
    return nullptr;
}

std::unique_ptr<TRLPMsg> TMonInfo::Accept(std::unique_ptr<TRLPMsg> msg, TDialogueRuntime& runtime) {
    const std::uint8_t state = msg->RxState;
    bool wanted = false;
    // The station of the setup that sent the message. Only such a sender's name is trusted
    // with item names, counters, an acknowledgement or the port's connection: a damaged
    // frame's address, a neighbour's traffic and a forged or invented name are not.
    std::optional<std::string> sender;
    if (state == rlp::kRxOk) {
        msg->Received = NowSeconds();
        wanted = ApplyRouting(*msg, portServices_.Server.MasterID, portServices_.Server.ListenIDs, config_.PortName);
        const auto first = msg->FirstOpcode();
        if (first == op::Alert) {
            // An ALERT report names no station but an id, which the setup places.
            const auto block = TRLPBlockReader(msg->BodyBytes()).Next();
            const auto alert = block ? ReadAlert(block->Data) : std::nullopt;
            if (alert && Senders().AlertPlaced(alert->Id)) sender = GetUnits(portServices_.Setup, msg->SrcUnit);
        } else {
            sender = Senders().StationOf(msg->SrcUnit);
            if (sender && !FromStationAddress(runtime, *sender)) {
                sender.reset();
                wanted = false;
            }
        }
        msg->SrcStation = sender.value_or(std::string());
        if (!sender && wanted) {
            if (auto notice = Senders().DropNotice(msg->SrcUnit)) Log(*notice);
            wanted = false;
        }
        if (sender && first != op::Alert && runtime.CurrentStation.Name.empty()) {
            TStationSetup st;
            LoadStationSetup(portServices_.Setup, portServices_.Defaults, msg->SrcStation, st);
            runtime.Handler().SetStation(st, msg->Src, PortSetup.AckDelay, "");
            if (&runtime != this) {
                // A connection of its own serves one station: the one that spoke first on it.
                // Its requests go out over this connection from now on.
                runtime.CurrentStation = st;
                ReportStatus("CONNECT," + msg->SrcStation, "1");
                Trace(FormatList("Connected to: %p", {msg->SrcStation}));
            }
            // Only a line that is connected to one station at a time has a connection to
            // hold, and the holder is what ends it again. A radio or network port that made
            // every sender its current station would from then on serve that station only.
            else if (Handler().Capabilities().StationConnection) {
                ReportStatus("CONNECT," + msg->SrcStation, "1");
                Trace(FormatList("Connected to: %p", {msg->SrcStation}));
                HoldConnection(st);
            }
        }
    } else if (state == rlp::kRxTimeout && !msg->Src.empty()) {
        // A text line from the link names its sender: only a station of the setup is taken.
        if (const auto station = Senders().StationOf(msg->Src)) {
            msg->SrcStation = *station;
            TStationSetup st;
            LoadStationSetup(portServices_.Setup, portServices_.Defaults, msg->SrcStation, st);
            runtime.Handler().SetStation(st, msg->Src, PortSetup.AckDelay, "");
        }
    }

    TRxStatistics s;
    {
        std::lock_guard lock(statsMutex_);
        rx_.Port = config_.PortName;
        rx_.Time = NowSeconds();
        rx_.MsgNo = msg->MsgNo;
        rx_.Opcode = msg->FirstOpcode().value_or(0);
        rx_.State = state;
        rx_.Retries = 0;
        if (state == rlp::kRxOk) ++rx_.Good;
        if (state >= 13) ++rx_.Bad;
        if (state == 15) ++rx_.BadCrc;
        s = rx_;
    }
    // Statistics of a sender outside the setup (and of an ALERT id) stay on the port's list.
    const bool fromStation = state == rlp::kRxOk && sender && msg->FirstOpcode() != op::Alert;
    const std::string station = fromStation ? *sender : std::string();
    WriteQuality(station, "RX", s.Time, s.MsgNo, s.Opcode, s.State, s.Retries, s.Good, s.Bad, s.BadCrc, s.Port);

    if (!wanted) {
        Debug("--> Leaving GetRLPMessage");
        return nullptr;
    }
    if (!msg->Overheard) status_.RxCount(msg->SrcUnit);
    Debug("--> Leaving GetRLPMessage");
    return msg;
}

void TMonInfo::CheckQue() {
    try {
        {
            std::lock_guard lock(adoptMutex_);
            for (auto& d : adopted_) AdoptDialogue(std::move(d));
            adopted_.clear();
        }
        if (!hlr_) return;
        if (sockets_) sockets_->FreeFinished(false);
        if (!TendDevice()) {
            activeCount_ = PollingDialogues();
            return;
        }
        // While a dialogue's connect, send or disconnect is under way, the line is its own:
        // what arrives is for it, and a dial makes the modem ready itself. The port's own
        // operations have the line too: a modem's reset between calls, and a message being
        // read, whose rest arrives in this pass or a later one.
        const bool linkBusy = LinkBusy();
        if (!linkBusy && !link_->LineTaken()) link_->BeginPrepare();
        const bool prepared = link_->Prepared();
        const std::int32_t activeBefore = ActiveDialogues();
        const bool heldBefore = !CurrentStation.Name.empty();
        const TLinkCapabilities& caps = hlr_->Capabilities();
        const bool mayRead = !linkBusy && prepared &&
                             (!caps.StationConnection || !CurrentStation.Name.empty() || hlr_->LineUp());
        Debug("--> In RLPHlr.CheckQue");
        if (link_->Reading() || (mayRead && hlr_->CheckMessage())) {
            if (auto msg = ReceiveMessage()) Dispatch(nullptr, std::move(msg));
        }
        if (link_->LineTaken()) {
            // Not done yet: the next byte or the operation's time-out wakes the port.
        } else if (mayRead) {
            // A network port's replies arrive together; one read per pass would leave the
            // rest for the next tick. Only whole frames count, so this never spins.
            if (caps.WholeFrames && hlr_->DataWaiting() && hlr_->CheckMessage())
                WakeWorker();
        } else if (!linkBusy && hlr_->ReadReady()) {
            hlr_->PurgeInput();
        }
        const bool tookRequest = StartNextAndTick();
        if (sockets_) sockets_->ClientPasses();
        activeCount_ = PollingDialogues();
        // When this pass changed what the port may take next (a dialogue finished, a request
        // was taken, a held connection was dropped), the next queued request is looked at
        // now rather than at the next one-second tick: a finished poll lets the connection
        // holder drop the station in the following pass, and the pass after that starts the
        // next station. A pass that changed nothing does not wake the worker again, so a
        // request that cannot be taken yet never makes it spin.
        const bool changed = tookRequest || ActiveDialogues() < activeBefore ||
                             (heldBefore && CurrentStation.Name.empty());
        if (changed && portQueue_.Count() > 0) WakeWorker();
        Debug("--> Exiting RLPHlr.CheckQue");
    } catch (const std::exception& e) {
        Log(std::string("Port pass ended by an error: ") + e.what());
    } catch (...) {
        Log("Port pass ended by an error");
    }
}

bool TMonInfo::TendDevice() {
    const std::string device = hlr_->Port ? hlr_->Port->Device() : std::string();
    if (recovery_.State() == DeviceState::Present) {
        if (!hlr_->DeviceGone()) return true;
        goneLine_ = config_.PortName + ": device " + device + " is gone: " + hlr_->LossReason();
        status_.Log(goneLine_);
        // Nothing that was under way can end well; each request says why it failed.
        for (const auto& d : Dialogues())
            if (d->Request) Log(d->Request->Command + " failed: " + goneLine_);
        for (const auto& r : portQueue_.TakeAll()) FailRequest(r->Command);
        FailEverything();
        recovery_.Lost();
        Trace(config_.PortName + ": device " + DeviceStateName(recovery_.State()) + ", next try to open it in " +
              std::to_string(recovery_.Delay().count() / 1000) + " s");
    } else if (!hlr_->DeviceGone() && !hlr_->IsOpen()) {
        // The operator closed the port while its device was gone: it stays closed until
        // the operator opens it again, so the tries end here.
        recovery_.Back();
        goneLine_.clear();
        status_.Log(config_.PortName + ": port closed; no more tries to open " + device);
        return true;
    } else if (recovery_.TakeDue() || (!hlr_->DeviceGone() && hlr_->IsOpen())) {
        // Due by the back-off, or the operator opened the port again meanwhile.
        if (hlr_->ReopenPort()) {
            recovery_.Back();
            goneLine_.clear();
            status_.Log(config_.PortName + ": device " + device + " is back");
            return true;
        }
        recovery_.TryFailed();
        Trace(config_.PortName + ": " + device + " still missing, next try in " +
              std::to_string(recovery_.Delay().count() / 1000) + " s");
    }
    for (const auto& r : portQueue_.TakeAll()) FailRequest(r->Command);
    return false;
}

void TMonInfo::FailRequest(const std::string& command) {
    Log(command + " failed: " + goneLine_);
    SetCommandStatus(command, TCommandStatus::Failed);
}

bool TMonInfo::Enqueue(std::unique_ptr<TRtuMsg>&& request) {
    if (!request) return false;
    if (portQueue_.Add(std::move(request)) < 0) return false;
    WakeWorker();
    return true;
}

bool TMonInfo::AdoptDialogue(std::unique_ptr<TParser>&& dialogue) {
    if (!dialogue) return false;
    if (worker_->ProcessingLock().OwnedByCaller()) {
        TDialogueRuntime::AdoptDialogue(std::move(dialogue));
    } else {
        std::lock_guard lock(adoptMutex_);
        adopted_.push_back(std::move(dialogue));
    }
    WakeWorker();
    return true;
}

bool TMonInfo::CancelCommand(const std::string& command) {
    TSmartCriticalSection& processing = worker_->ProcessingLock();
    bool abortedEarly = false;
    if (!processing.TryAcquire(0)) {
        // A pass holds the lock, perhaps for a wait that only the automatic abort ends (the
        // wake-up handshake of a silent station, a dial): taking the lock first would wait
        // that out. A request no longer queued whose status still says it is under way is
        // the one being carried.
        portQueue_.RemoveCommand(command);
        std::string status;
        if (config_.Control && config_.Control->ReadValue(command, status) &&
            (status == WireText(TCommandStatus::Sending) || status == WireText(TCommandStatus::Connecting))) {
            SetAutoAbort(true);
            abortedEarly = true;
        }
        processing.Acquire();
    }
    const bool done = Cancel(command);
    // It ended meanwhile: the abort must not reach the next request.
    if (done && abortedEarly) SetAutoAbort(false);
    processing.Release();
    // The running dialogue's connect or send ends in the next pass, not at its next look.
    if (!done) WakeWorker();
    return done;
}

void TMonInfo::SetAbort(bool on) {
    if (!hlr_) return;
    // The flag is atomic and is what ends a read or wait the worker is in; taking the
    // processing lock first would wait for exactly that read to time out.
    hlr_->SetAbort(on);
    if (sockets_) sockets_->SetAbort(on);
    WakeWorker();
}

void TMonInfo::SetAutoAbort(bool on) {
    if (!hlr_) return;
    hlr_->SetAutoAbort(on);
    if (sockets_) sockets_->SetAutoAbort(on);
    WakeWorker();
}

bool TMonInfo::OpenFailed() const {
    if (!hlr_) return false;
    if (!hlr_->Capabilities().SerialLine) return false;
    // A device that went away is being waited for (its requests fail at once with the
    // reason); an operator's close comes with the abort switch on.
    return !hlr_->IsOpen() && !hlr_->DeviceGone() && !hlr_->Aborted();
}

int TMonInfo::PollingDialogues() {
    // A held connection is no poll: it only waits out the hold time, so a port left with
    // its holder alone counts as idle.
    int n = 0;
    for (const auto& d : Dialogues())
        if (d.get() != ConnectionDialogue) ++n;
    return n;
}

bool TMonInfo::Idle() {
    return portQueue_.Count() == 0 && activeCount_.load() == 0;
}

std::string TMonInfo::GetPortInfo(const std::string& name) {
    static constexpr std::string_view kKeys =
        "STATUS,ERROR,MESSAGE,DATASTORE,STATS,TX,RX,RXCOUNT,RXTOTAL,RXBAD,TXCOUNT,TXBAD,TXREPEAT,BERTGOOD,BERTBAD,"
        "BERTDIST,PROTOCOL,DECODE";
    const TPortCounters c = status_.Counters();
    switch (EnumIndex(kKeys, name)) {
    case 1: return pages_.Text(TPortPage::Status);
    case 2: return pages_.Text(TPortPage::Error);
    case 3:
        return JoinPageLines(queueLines_.Lines());
    case 5: {
        std::string s = FormatList("%B%B%L%L%L", {c.TxLight, c.RxLight, c.RxCount, c.RxTotal, c.RxBad});
        return AppendFormatList(s, "%L%L%L", {c.TxCount, c.TxBad, c.TxRepeat});
    }
    case 6: return FormatList("%B", {c.TxLight});
    case 7: return FormatList("%B", {c.RxLight});
    case 8: return FormatList("%L", {c.RxCount});
    case 9: return FormatList("%L", {c.RxTotal});
    case 10: return FormatList("%L", {c.RxBad});
    case 11: return FormatList("%L", {c.TxCount});
    case 12: return FormatList("%L", {c.TxBad});
    case 13: return FormatList("%L", {c.TxRepeat});
    default: return {};
    }
}

TRxStatistics TMonInfo::Rx() const {
    std::lock_guard lock(statsMutex_);
    return rx_;
}

TTxStatistics TMonInfo::Tx() const {
    std::lock_guard lock(statsMutex_);
    return tx_;
}

void TMonInfo::SetTracing(bool on, const std::string& logFile) {
    status_.SetTracing(on);
    if (on && !logFile.empty()) status_.OpenLogFile(logFile);
    if (!on) status_.CloseLogFile();
}

} // namespace zk
