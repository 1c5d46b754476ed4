/*
 * Runs one dialogue on a port's line, either a request sent to a station or an exchange begun by a
 * message received from one. StartRequest builds the outgoing message and picks the first state,
 * while OnMessage either relays a received message or hands it to the runtime's
 * received-processing service. On each pass the worker calls Tick, which looks the state up in
 * RowOf's table and runs a step: send, wait for an ack or response with retries, or send an
 * acknowledgement. Tick then renews the message for a retry. Connects, writes and disconnects are
 * started on the runtime's handler and polled through OperationResult over later passes. TakeLink,
 * ReleaseLink and LinkFreeFor make other dialogues wait while one has the line. NextDeadline tells
 * the worker when to look again.
 */
#include "dialogue/parser.h"

#include "core/setup_server.h"
#include "core/status_sink.h"
#include "core/text_format.h"
#include "core/value_conversion.h"
#include "dialogue/route_list.h"
#include "dialogue/setup_files.h"
#include "protocol/rlp_frame.h"

#include <algorithm>

namespace zk {
namespace {

// Linear search of the short list; true when v is one of its values.
bool IsOneOf(std::uint8_t v, std::initializer_list<std::uint8_t> set) {
    return std::find(set.begin(), set.end(), v) != set.end();
}

// Formats a millisecond count with FormatList's %1.1m form; the time-out log lines put " sec"
// after it.
std::string Seconds1(std::int64_t ms) { return FormatList("%1.1m", {ms}); }

// Copies each character into one byte, with no terminator and no conversion.
Bytes ToBytes(const std::string& s) { return Bytes(s.begin(), s.end()); }

} // namespace

// StartTick is set here so Elapsed counts from creation until the first send or message restarts
// it. The time-outs start from the port's values; StartRequest replaces each one whose request
// value is non-zero.
TParser::TParser(TDialogueRuntime& runtime) : PortSetup(runtime.PortSetup), runtime_(&runtime) {
    StartTick = Now();
    AckDelayMs = PortSetup.AckDelay;
    ResponseTimeoutMs = PortSetup.ResponseTimeout;
}

// A dialogue with no Request, parked in HoldConnection, that keeps the line open to `station`.
// Tick sends it to HoldConnection(). It is never Activated, so it is not counted in
// ActiveDialogues, which its own hold check reads to see whether other dialogues still work.
std::unique_ptr<TParser> TParser::ConnectionHolder(TDialogueRuntime& runtime, const TStationSetup& station) {
    auto holder = std::make_unique<TParser>(runtime);
    holder->state_ = TDialogueState::HoldConnection;
    holder->received_.StationSetup = station;
    holder->Partner = station.RtuName;
    return holder;
}

// Ends any line operation still under way, so the line is not left taken by a freed dialogue. It
// then takes this dialogue's Activate calls off the master runtime's count, which is clamped at 0.
TParser::~TParser() {
    EndLinkOperation();
    if (ActiveCount == 0) return;
    TDialogueRuntime& master = runtime_->Master();
    master.ActiveDialogues() -= ActiveCount;
    if (master.ActiveDialogues() < 0) master.ActiveDialogues() = 0;
}

void TParser::SetRuntime(TDialogueRuntime& runtime) {
    // An operation under way belongs to the old port's line.
    EndLinkOperation();
    runtime_ = &runtime;
}

// linkOperation_ records which multi-pass operation this dialogue has under way. The next Tick
// then resumes it through OperationResult instead of starting a new one, and TakeLink claims the
// line for this dialogue.
void TParser::BeginLinkOperation(LinkOperation operation) {
    linkOperation_ = operation;
    runtime_->TakeLink(this);
}

// Called on every path that ends an operation and from the destructor. The line is released so
// that dialogues held back by LinkFreeFor can go on.
void TParser::EndLinkOperation() {
    linkOperation_ = LinkOperation::None;
    runtime_->ReleaseLink(this);
}

// Counted both here (for the destructor to undo) and on the runtime, whose count HoldConnection
// and NextDeadline read to keep the line up while any dialogue works.
void TParser::Activate() {
    ++ActiveCount;
    ++runtime_->ActiveDialogues();
}

// True only for a dialogue begun by a received message (no Request) that is still exchanging with
// its station. New, finished, connection-holder and relay dialogues are not answers.
bool TParser::Answering() const {
    if (Request) return false;
    switch (state_) {
    case TDialogueState::New:
    case TDialogueState::Finished:
    case TDialogueState::HoldConnection:
    case TDialogueState::RelayMessage: return false;
    default: return true;
    }
}

// Milliseconds since StartTick. StartTick is restarted on each send, on an ack that goes back to
// waiting and on each processed message, so this measures the current wait.
std::uint32_t TParser::Elapsed() const { return TicksSince(StartTick, Now()); }

// Only a request has a command to report on; dialogues begun by received messages report nothing.
void TParser::Report(TCommandStatus status) {
    if (Request) runtime_->SetCommandStatus(Request->Command, status);
}

// The connection's own status is kept under the command "CONNECT,<station>", apart from the
// request's command.
void TParser::ReportConnect(const std::string& station, TCommandStatus status) {
    runtime_->SetCommandStatus("CONNECT," + station, status);
}

// Fills received_.StationSetup from the server's setup and defaults. Every request type except the
// wait poll on a connected line uses this.
void TParser::LoadStation(const std::string& station) {
    TDialogueServices& s = runtime_->Services();
    LoadStationSetup(s.Setup, s.Defaults, station, received_.StationSetup);
}

// ---------------------------------------------------------------------------------------
// Messages

void TParser::MakeOutMsg(Bytes body) {
    // Requires Request. The message is addressed from the request, with the source being the
    // server's MasterID and a fresh number from the handler.
    OutMsg = std::make_unique<TRLPMsg>();
    OutMsg->Dest = Request->Address;
    OutMsg->DestStation = Request->StationName;
    OutMsg->Station = Request->Station;
    OutMsg->ConnectString = Request->ConnectString;
    OutMsg->Src = runtime_->Services().Server.MasterID;
    OutMsg->SrcStation = Request->Station;
    OutMsg->MsgNo = runtime_->Handler().NextMessageNumber();
    OutMsg->SetBody(std::move(body));
    // The request's station came from the setup: its answer is expected from the address.
    runtime_->Senders().Expect(Request->Address, Request->Station);
}

void TParser::RenewOutMsg(Bytes body) {
    // A rebuilt message is a new message for the station: it gets a number of its own.
    if (!OutMsg) return;
    // Callers are the retries in Tick and the next setup part in OnMessage. Addressing stays as
    // MakeOutMsg set it.
    OutMsg->SetBody(std::move(body));
    OutMsg->MsgNo = runtime_->Handler().NextMessageNumber();
}

// A received dialogue has no request and reads as mtNone.
std::uint8_t TParser::RequestType() const { return Request ? Request->MsgType : static_cast<std::uint8_t>(mtNone); }

// Sends the answer back where `to` came from: Dest is its Src, and Station and SrcStation are both
// its SrcStation. Any earlier AckMsg is replaced.
void TParser::Acknowledge(const TRLPMsg& to, std::uint8_t code) {
    AckMsg = std::make_unique<TRLPMsg>();
    AckMsg->Dest = to.Src;
    AckMsg->DestStation = to.SrcUnit;
    AckMsg->Station = to.SrcStation;
    AckMsg->Src = runtime_->Services().Server.MasterID;
    AckMsg->SrcStation = to.SrcStation;
    AckMsg->MsgNo = runtime_->Handler().NextMessageNumber();
    AckMsg->SetBody(BuildAck(code));
}

// Built like an ack, so the addressing and the number are the same, then the body is replaced by a
// NAK with the same code.
void TParser::Reject(const TRLPMsg& to, std::uint8_t code) {
    Acknowledge(to, code);
    AckMsg->SetBody(BuildNak(code));
}

// Manual polls use the window decoded from Data, and an End of 0 means up to now. For the others,
// take LastPoll 1000, Interval 300 and now 2000: 1000+300 < 2000, so the window is 1000..1300 and
// ExpectedEnd is 1300. With now 1200, 1300 is not below 1200, so the window is 1000..1200 and
// ExpectedEnd stays 0.
void TParser::ComputePollWindow() {
    const ProgramTime now = runtime_->NowSeconds();
    if (Request->MsgType == mtPollManual) {
        received_.WindowStart = PollWindow.Start;
        received_.WindowEnd = PollWindow.End != 0 ? PollWindow.End : now;
        return;
    }
    // Date and wait polls continue from the station's last poll; a span limits how much
    // history one poll asks for, and the limited end is remembered for the next poll.
    received_.WindowStart = received_.StationSetup.LastPoll;
    received_.WindowEnd = now;
    received_.ExpectedEnd = 0;
    if (PollWindow.Interval > 0 && static_cast<std::int64_t>(received_.WindowStart) + PollWindow.Interval < now) {
        received_.WindowEnd = received_.WindowStart + PollWindow.Interval;
        received_.ExpectedEnd = received_.WindowEnd;
    }
}

// Current and no-wait polls send a current-data poll, and newest polls their own request. All
// others send a time-tag request over the window ComputePollWindow left in received_, with the
// station's time zone. A retry calls this again with the same window.
Bytes TParser::BuildPoll() {
    switch (Request->MsgType) {
    case mtPollCurrent:
    case mtPollNoWait:
        return BuildPollCurrent();
    case mtPollNewest:
        return BuildPollNewest();
    default:
        return BuildTimeTagReq(received_.WindowStart, received_.WindowEnd, received_.StationSetup.TimeZone, PollWindow.Name);
    }
}

// ---------------------------------------------------------------------------------------
// Setup files

std::string TParser::SetupFolder() const { return runtime_->Services().General.SetupPath; }

// With empty Data the image is the text of the data item "<station>.$SETUP", read through the
// ReadDataItem hook. It is accepted only when non-empty and beginning with 'F'. With "*" the file
// named by the station setup is used, and otherwise Data itself is the file name, resolved under
// the setup folder. Failures are logged and leave `image` untouched.
bool TParser::ReadSetupSource(Bytes& image) {
    const std::string& data = Request->Data;
    std::string error;
    if (data.empty()) {
        auto& read = runtime_->Services().ReadDataItem;
        const std::optional<std::string> text = read ? read(Request->Station + ".$SETUP") : std::nullopt;
        if (text && !text->empty() && (*text)[0] == 'F') {
            image = ToBytes(*text);
            return true;
        }
        runtime_->Log("Send setup failed, no setup in " + Request->Station + ".$SETUP");
        return false;
    }
    const std::string name = data == "*" ? received_.StationSetup.SetupFile : data;
    const auto path = setup_files::Resolve(SetupFolder(), name, error);
    if (path) {
        if (auto bytes = setup_files::ReadImage(*path, error)) {
            image = std::move(*bytes);
            return true;
        }
    }
    runtime_->Log("Send setup failed, " + error);
    return false;
}

// The counterpart of ReadSetupSource for a received setup, taking its runtime and request as
// arguments. Without a request, or with "*", the station setup's file is written. Empty Data
// writes the data item "<station>.$SETUP" through the WriteDataItem hook, and a missing or failing
// hook is logged with the item's name.
bool WriteReceivedSetup(TDialogueRuntime& runtime, const TRtuMsg* request, const TStationSetup& setup,
                        const Bytes& image, const std::string& station) {
    std::string target;
    if (request && request->Data.empty()) {
        auto& write = runtime.Services().WriteDataItem;
        const std::string item = station + ".$SETUP";
        if (write && write(item, std::string(image.begin(), image.end()))) return true;
        target = item;
    } else {
        const std::string name = !request || request->Data == "*" ? setup.SetupFile : request->Data;
        std::string error;
        const auto path = setup_files::Resolve(runtime.Services().General.SetupPath, name, error);
        if (path && setup_files::WriteImage(*path, image, error)) return true;
        target = name + " (" + error + ")";
    }
    runtime.Log("Could not write setup to a file: " + target);
    return false;
}

// On failure the dialogue moves to AckThenFail: the station still gets its acknowledgement, and
// the command is reported failed after it.
bool TParser::StoreSetupImage(const Bytes& image, const std::string& station) {
    if (WriteReceivedSetup(*runtime_, Request.get(), received_.StationSetup, image, station)) return true;
    state_ = TDialogueState::AckThenFail;
    return false;
}

// ---------------------------------------------------------------------------------------
// Starting a request

std::uint16_t TParser::StartRequest(std::unique_ptr<TRtuMsg>&& request) {
    // Only a New dialogue takes a request. Otherwise the caller keeps the request, since it is
    // moved only on the next line.
    if (state_ != TDialogueState::New || !request) return dr::kNothing;
    Request = std::move(request);
    // Kept by every case that does not call `activate`, that is refusals and a disconnect from a
    // station that is not connected: the request is consumed and freed and the dialogue is done.
    std::uint16_t result = dr::kConsumedFreeRequestDone;
    Partner = Request->StationName;
    // Zero in the request means the port's value stays.
    if (Request->AckDelayMs != 0) AckDelayMs = Request->AckDelayMs;
    if (Request->ResponseTimeoutMs != 0) ResponseTimeoutMs = Request->ResponseTimeoutMs;
    const std::string& station = Request->Station;
    const std::string& data = Request->Data;
    // Moves to the first state, counts the dialogue as active and tells the caller the dialogue
    // has started.
    auto activate = [&](TDialogueState state) {
        state_ = state;
        Activate();
        result = dr::kStarted;
    };
    // Logs, then marks the command failed; the result stays "consumed, done".
    auto refuse = [&](const std::string& text) {
        runtime_->Log(text);
        Report(TCommandStatus::Failed);
    };

    switch (Request->MsgType) {
    case mtConnectRtu:
        activate(TDialogueState::ConnectRequest);
        break;
    case mtDisconnectRtu:
        Report(TCommandStatus::Disconnecting);
        // Only the station the runtime is connected to can be disconnected. For any other, the
        // status goes to Disconnecting and at once to Failed.
        if (!runtime_->CurrentStation.Name.empty() && route_list::SameText(runtime_->CurrentStation.Name, station)) {
            // A logout and a modem's hang-up take their time in the passes that follow.
            activate(TDialogueState::DisconnectRequest);
            break;
        }
        Report(TCommandStatus::Failed);
        runtime_->Trace(FormatList("Disconnected From: %s", {station}));
        break;
    case mtPollCurrent:
    case mtPollNoWait:
    case mtPollNewest:
    case mtPollDate:
    case mtPollManual:
    case mtPollWait:
        // A wait poll on a connected line takes the setup the runtime holds for the connected
        // station; every other poll loads the named station's setup.
        if (Request->MsgType == mtPollWait && !runtime_->CurrentStation.Name.empty())
            received_.StationSetup = runtime_->CurrentStation;
        else
            LoadStation(station);
        // For mtPollDate and the types numbered above it, Data is decoded into a window before the
        // poll is built.
        if (Request->MsgType >= mtPollDate) {
            PollWindow = TPollWindow::Decode(data);
            ComputePollWindow();
        }
        MakeOutMsg(BuildPoll());
        activate(TDialogueState::SendPoll);
        break;
    case mtSendSetup:
        // The station setup names the file for "*", so it is loaded before the file is read.
        LoadStation(station);
        if (!ReadSetupSource(SetupImage)) {
            Report(TCommandStatus::Failed);
            break;
        }
        // M420 sites get 256 as the packet size and all others the server's PacketSize. The
        // lengths of the address and the MasterID are passed to Upload with it, and the first part
        // goes out at once.
        Upload.emplace(SetupImage, SiteType() == site::M420 ? 256 : runtime_->Services().Server.PacketSize,
                       Request->Address.size(), runtime_->Services().Server.MasterID.size());
        MakeOutMsg(Upload->NextMessage());
        activate(TDialogueState::SendSetupPart);
        break;
    case mtGetSetup:
        LoadStation(station);
        MakeOutMsg(BuildBlock(op::SetupReq));
        activate(TDialogueState::SendGetSetup);
        break;
    case mtSelectControl:
        LoadStation(station);
        if (auto body = BuildValueMessage(data, SiteType(), op::SelectControl)) {
            MakeOutMsg(std::move(*body));
            activate(TDialogueState::SendSelectControl);
        } else {
            refuse(FormatList("Error 727: Bad Select Control: %p , %p", {station, data}));
        }
        break;
    case mtGetStatus:
        LoadStation(station);
        MakeOutMsg(BuildBlock(op::GetStatus));
        activate(TDialogueState::SendGetStatus);
        break;
    case mtStartTag:
    case mtStopTag:
    case mtEvalTag:
        LoadStation(station);
        // The operation code comes from the request type; a null body (no valid tags in Data)
        // refuses the request.
        if (auto body = BuildTagCommand(OperationCodeForRequestType(Request->MsgType), data)) {
            MakeOutMsg(std::move(*body));
            activate(TDialogueState::SendCommand);
        } else {
            refuse(FormatList("Error 728: Bad %p sensors not specified for to %p", {MsgTypeName(Request->MsgType), station}));
        }
        break;
    case mtDdePoke:
    case mtDdeData:
    case mtDdeRequest:
    case mtGotData:
    case mtGotSetup:
    case mtNone:
        // Nobody waits forever on a request the engine does not carry out.
        refuse("Request not processed: " + MsgTypeName(Request->MsgType) + ", " + station);
        break;
    case mtSendTag:
        LoadStation(station);
        if (auto body = BuildValueMessage(data, SiteType(), op::Value)) {
            MakeOutMsg(std::move(*body));
            activate(TDialogueState::SendTag);
        } else {
            refuse(FormatList("Error 723: Bad Send Tag: %p , %p", {station, data}));
        }
        break;
    case mtGetTag: {
        LoadStation(station);
        // Tag names travel in upper case, whatever the producer wrote.
        std::string tags = route_list::UpperCase(data);
        if (auto body = BuildValueReq(tags, SiteType(), op::ValueReq)) {
            // Starts as every tag asked for. Tick and Fail read it later to ask again for, or log,
            // the ones still missing.
            received_.MissingTags = std::move(tags);
            MakeOutMsg(std::move(*body));
            activate(TDialogueState::SendGetTag);
        } else {
            refuse(FormatList("Error 724: Bad Get Tag: %p , %p", {station, data}));
        }
        break;
    }
    case mtGetBertStatus:
        LoadStation(station);
        MakeOutMsg(BuildBlock(op::BertStatusReq));
        activate(TDialogueState::SendGetBertStatus);
        break;
    case mtSendRdiParms:
        LoadStation(station);
        // The RDI parameters come from the station setup, not from Data.
        MakeOutMsg(BuildRDI(received_.StationSetup.RdiBaseTime, received_.StationSetup.RdiInterval, received_.StationSetup.RdiDwell));
        activate(TDialogueState::SendRdi);
        break;
    case mtGetRdiParms:
        LoadStation(station);
        MakeOutMsg(BuildBlock(op::RDIReq));
        activate(TDialogueState::SendGetRdi);
        break;
    case mtSetClock:
        LoadStation(station);
        MakeOutMsg(BuildSetClock());
        activate(TDialogueState::SendCommand);
        break;
    default: {
        // The limit is 65532 bytes: 65533 or more are refused.
        if (data.size() > 0xFFFF - 3) {
            // The block length is 16 bits: a longer payload would reach the station garbled.
            refuse(MsgTypeName(Request->MsgType) + " data too long for one message to " + station);
            break;
        }
        LoadStation(station);
        const Bytes payload = ToBytes(data);
        // Any other type sends Data as a raw block, with the operation code taken from the request
        // type.
        MakeOutMsg(BuildBlock(OperationCodeForRequestType(Request->MsgType), payload));
        // Passed to BeginWrite with every send of this dialogue.
        BertMode = Request->MsgType == mtSendBert;
        activate(TDialogueState::SendCommand);
        break;
    }
    }
    // kStarted once a state was entered; otherwise the default kept above.
    return result;
}

// ---------------------------------------------------------------------------------------
// Connecting and sending

TParser::ConnectOutcome TParser::MakeConnection(bool forConnect, bool mayConnect, const std::string& station,
                                                const std::string& address, const std::string& connectString) {
    // A connect or drop already under way is polled, not started again.
    if (linkOperation_ == LinkOperation::Connect) return FinishConnection(forConnect, station);
    if (linkOperation_ == LinkOperation::DropAfterFailedConnect) return FinishDrop();
    // Another dialogue's operation, or the port's own, has the line: this one waits its turn.
    if (!runtime_->LinkFreeFor(this)) return ConnectOutcome::Pending;
    ILinkHandler& h = runtime_->Handler();
    runtime_->Debug("--> Entering Parser.MakeConnection");
    couldNotConnect_ = false;
    // An overheard dialogue sends nothing, so the line counts as connected.
    if (ListenOnly) return ConnectOutcome::Connected;
    const TLinkCapabilities caps = h.Capabilities();
    if (caps.DialUp) h.RestartTimer();
    // A busy serial line gives "not connected" for now, and SendMessage tries again in a later
    // pass.
    if (caps.SerialLine && h.HasActivity()) return ConnectOutcome::NotConnected;

    TStationSetup& current = runtime_->CurrentStation;
    // A station is already on the line. The same station is reused and its hold raised to at least
    // ConnectHold or AutoConnectHold; any other station gets "not connected".
    if (!current.Name.empty()) {
        if (!route_list::SameText(current.Name, station)) return ConnectOutcome::NotConnected;
        ReportConnect(station, TCommandStatus::Done);
        runtime_->LastActivityTick = Now();
        runtime_->HoldTime = std::max(runtime_->HoldTime, forConnect ? PortSetup.ConnectHold : PortSetup.AutoConnectHold);
        return ConnectOutcome::Connected;
    }
    // A station-connection link dials only for a connect request or when the caller allows it.
    // couldNotConnect_ then makes SendMessage fail without waiting out the line.
    if (caps.StationConnection && !(forConnect || mayConnect)) {
        couldNotConnect_ = true;
        return ConnectOutcome::NotConnected;
    }
    ReportConnect(station, TCommandStatus::Connecting);
    Report(TCommandStatus::Connecting);
    // Links that connect to a station are told which station, address and connect string to use.
    if (caps.StationConnection || caps.ConnectsToStation) {
        LoadStation(station);
        h.SetStation(received_.StationSetup, address, PortSetup.AckDelay, connectString);
    }
    if (caps.StationConnection) runtime_->Trace(FormatList("Connecting: %s", {station}));
    // Dialling and a login script take their time in the passes that follow.
    BeginLinkOperation(LinkOperation::Connect);
    // FinishConnection is asked at once in case the handler already has a result.
    h.BeginConnect();
    return FinishConnection(forConnect, station);
}

// No result yet means the connect is still going. A non-zero result means connected, and on a
// station connection the runtime then holds the station, its activity times and a hold time. A
// failure is dropped first on links that connect; on others it only sets couldNotConnect_.
TParser::ConnectOutcome TParser::FinishConnection(bool forConnect, const std::string& station) {
    ILinkHandler& h = runtime_->Handler();
    const std::optional<std::int32_t> result = h.OperationResult();
    if (!result) return ConnectOutcome::Pending;
    EndLinkOperation();
    const TLinkCapabilities caps = h.Capabilities();
    const bool connected = *result != 0;
    if (connected) {
        if (caps.StationConnection) {
            runtime_->Trace(FormatList("Connected: %s", {station}));
            ReportConnect(station, TCommandStatus::Done);
            runtime_->LastActivityTick = Now();
            runtime_->LastActivityTime = runtime_->NowSeconds();
            runtime_->HoldConnection(received_.StationSetup);
            runtime_->HoldTime = forConnect ? PortSetup.ConnectHold : PortSetup.AutoConnectHold;
        } else {
            ReportConnect(station, TCommandStatus::Done);
            runtime_->Trace(FormatList("Connected: %s", {station}));
        }
    } else if (caps.StationConnection || caps.ConnectsToStation) {
        // What the failed call left (a modem off hook, a half-made connection) is dropped
        // first; a modem's hang-up has pauses of its own.
        BeginLinkOperation(LinkOperation::DropAfterFailedConnect);
        h.BeginDisConnect();
        return FinishDrop();
    } else {
        // A radio channel and the like has no connection to drop.
        couldNotConnect_ = true;
    }
    runtime_->Debug("--> Exiting Parser.MakeConnection");
    return connected ? ConnectOutcome::Connected : ConnectOutcome::NotConnected;
}

// Any result ends the drop. The connect counts as one that could not be made, so SendMessage fails
// at once.
TParser::ConnectOutcome TParser::FinishDrop() {
    if (!runtime_->Handler().OperationResult()) return ConnectOutcome::Pending;
    EndLinkOperation();
    couldNotConnect_ = true;
    runtime_->Debug("--> Exiting Parser.MakeConnection");
    return ConnectOutcome::NotConnected;
}

// Line free: connect if needed, then start the write and poll it. While the line cannot be had,
// the send stays pending until LineWaitMs has passed since StartTick.
TParser::SendOutcome TParser::SendMessage(TRLPMsg& msg, bool mayOpen) {
    if (linkOperation_ == LinkOperation::Write) return FinishWrite(msg);
    // Another dialogue's connect or send is under way on the line: this one waits its turn.
    if (!runtime_->LinkFreeFor(this)) return SendOutcome::Pending;
    failure_ = SendFailure::None;
    const ConnectOutcome connection = MakeConnection(false, mayOpen, msg.Station, msg.Dest, msg.ConnectString);
    if (connection == ConnectOutcome::Pending) return SendOutcome::Pending;
    if (connection == ConnectOutcome::Connected) {
        // A planned line retry is dropped once connected, so LineDeadline goes back to "now".
        lineRetryAt_.reset();
        Report(TCommandStatus::Sending);
        const auto code = msg.FirstOpcode();
        runtime_->Trace(FormatList("Sending %p to: %p", {std::string(OpcodeLongName(code.value_or(op::Illegal))), msg.Dest}));
        // A set-clock body gets the current time in the station's time zone just before it goes
        // out, so each retry carries a fresh time.
        if (code == op::SetClock) StampSetClock(msg.Body, runtime_->NowSeconds(), received_.StationSetup.TimeZone);
        if (ListenOnly) return SendOutcome::Sent;
        // Key-up, guard pauses and the wake-up handshake take their time in the passes that follow.
        BeginLinkOperation(LinkOperation::Write);
        runtime_->Handler().BeginWrite(route_list::UpperCase(msg.Dest), route_list::UpperCase(msg.Src),
                                       msg.BodyBytes(), msg.MsgNo, true, BertMode);
        return FinishWrite(msg);
    }
    const bool aborted = runtime_->Handler().Aborted();
    // Retried only when not aborted, the wait is 0 or more and not yet used up, and the connect
    // was not refused outright. With a wait of 10000 ms and 4000 used, the send is pending until
    // now+kLineRetryMs; at 10000 it fails as a connect time-out.
    if (!aborted && LineWaitMs() >= 0 && Elapsed() < static_cast<std::uint32_t>(LineWaitMs()) &&
        !couldNotConnect_) {
        lineRetryAt_ = Now() + kLineRetryMs;
        return SendOutcome::Pending;
    }
    lineRetryAt_.reset();
    ReportConnect(msg.Station, TCommandStatus::Failed);
    if (aborted)
        runtime_->Trace(FormatList("Connect Aborted: %s", {msg.Station}));
    else
        runtime_->Trace(FormatList("Error 722: Connect Failed: %p", {msg.Station}));
    // LogSendFailure picks its text from this.
    failure_ = couldNotConnect_ ? SendFailure::CouldNotConnect : SendFailure::ConnectTimeout;
    return SendOutcome::Failed;
}

// TxMsgNo is set whatever the result. kTxNoCts is the only result read as a failure; any other
// counts as sent.
TParser::SendOutcome TParser::FinishWrite(const TRLPMsg& msg) {
    const std::optional<std::int32_t> tx = runtime_->Handler().OperationResult();
    if (!tx) return SendOutcome::Pending;
    EndLinkOperation();
    runtime_->TxMsgNo = msg.MsgNo;
    if (*tx == rlp::kTxNoCts) {
        failure_ = SendFailure::NoCts;
        return SendOutcome::Failed;
    }
    return SendOutcome::Sent;
}

// ---------------------------------------------------------------------------------------
// Steps

bool TParser::Step(TStepAction action, TDialogueState next, const std::string& label) {
    // True means the state moved on and Tick may fix up the next message; false leaves result_ for
    // Tick to return.
    switch (action) {
    case TStepAction::Send:
        return StepSend(next, label);
    case TStepAction::AwaitAck:
    case TStepAction::AwaitResponse:
        return StepWait(action, next, label);
    default:
        return StepAck(action, next, label);
    }
}

void TParser::LogSendFailure(const std::string& label, const std::string& what, const TRLPMsg& msg) {
    // An abort is reported elsewhere, so nothing is logged for it here.
    if (runtime_->Handler().Aborted()) return;
    switch (failure_) {
    case SendFailure::ConnectTimeout:
        runtime_->Log(label + " CSMA timeout " + what + msg.Station + ", NoConnectTimeout is " +
                      Seconds1(LineWaitMs()) + " sec, Used " + Seconds1(Elapsed()) + " sec");
        break;
    case SendFailure::NoCts:
        runtime_->Log(label + " CTS timeout " + what + msg.Station);
        break;
    default:
        runtime_->Log(label + " could not connect " + what + msg.Station);
        break;
    }
}

// With no message to send the dialogue fails at once.
bool TParser::StepSend(TDialogueState next, const std::string& label) {
    result_ = dr::kNothing;
    if (!OutMsg) {
        Fail();
        return false;
    }
    if (pauseUntil_) {
        // A connection-oriented link gets half a second to drop its connection before the resend.
        if (TicksSince(*pauseUntil_, Now()) > 0x7FFFFFFFu) return false;
        pauseUntil_.reset();
    }
    runtime_->TxRetries = 0;
    // Only the first try may open a connection; DDE unadvise and terminate never do.
    const bool mayOpen = RetryCount == 0 &&
                         !(Request && (Request->MsgType == mtDdeUnAdvise || Request->MsgType == mtDdeTerminate));
    switch (SendMessage(*OutMsg, mayOpen)) {
    case SendOutcome::Sent:
        // The wait for the answer counts from this send.
        StartTick = Now();
        runtime_->LastActivityTick = StartTick;
        runtime_->LastActivityTime = runtime_->NowSeconds();
        state_ = next;
        return true;
    case SendOutcome::Pending:
        return false;
    case SendOutcome::Failed:
        LogSendFailure(label, "sending msg to: ", *OutMsg);
        Fail();
        return false;
    }
    return false;
}

bool TParser::StepWait(TStepAction action, TDialogueState next, const std::string& label) {
    result_ = dr::kNothing;
    ILinkHandler& h = runtime_->Handler();
    // The drop started before a resend has ended: the resend waits 500 ms (pauseUntil_, read by
    // StepSend) and the state moves to the row's send state.
    if (linkOperation_ == LinkOperation::DropBeforeResend) {
        if (!h.OperationResult()) return false;
        EndLinkOperation();
        pauseUntil_ = Now() + 500;
        state_ = next;
        return true;
    }
    if (h.Aborted()) {
        Report(TCommandStatus::Failed);
        result_ = dr::kDone;
        return false;
    }
    const bool forAck = action == TStepAction::AwaitAck;
    const std::int32_t timeout = forAck ? AckDelayMs : ResponseTimeoutMs;
    const std::uint32_t used = Elapsed();
    // With AckDelayMs 3000, a wait of 2500 ms returns false, while 3100 retries or fails.
    if (static_cast<std::int64_t>(used) < timeout) return false;
    const std::string station = OutMsg ? OutMsg->Station : Partner;
    const std::string dest = OutMsg ? OutMsg->DestStation : Partner;
    // Only requests retry. With Retries 2 the message goes out twice more, and the third time-out
    // fails.
    if (Request && RetryCount < PortSetup.Retries) {
        // Only ack waits on connection-oriented links drop the connection before resending.
        const bool dropFirst = forAck && h.Capabilities().ConnectionOriented;
        // The drop is an operation on the line: another dialogue's send ends first.
        if (dropFirst && !runtime_->LinkFreeFor(this)) return false;
        ++RetryCount;
        runtime_->TxRetries = RetryCount;
        h.TxBad(dest);
        if (dropFirst) {
            // The connection is dropped, then left half a second before the resend.
            BeginLinkOperation(LinkOperation::DropBeforeResend);
            h.BeginDisConnect();
            // Called again so that a drop that has already ended moves on in this pass.
            return StepWait(action, next, label);
        }
        // `next` is the row's send state, so the same message goes out again; Tick renews it for
        // some states first.
        state_ = next;
        return true;
    }
    runtime_->TxRetries = PortSetup.Retries;
    h.TxBad(dest);
    if (forAck)
        runtime_->Log(label + " timed out, waiting for an ack from: " + station + ", AckDelay is " + Seconds1(timeout) +
                      " sec, Used " + Seconds1(used) + " sec and " + std::to_string(RetryCount) + " retries");
    else
        runtime_->Log(label + " timed out, waiting for a response from: " + station + ", ResponseTimeout is " +
                      Seconds1(timeout) + " sec, Used " + Seconds1(used) + " sec and " + std::to_string(RetryCount) +
                      " retries");
    Fail();
    return false;
}

bool TParser::StepAck(TStepAction action, TDialogueState next, const std::string& label) {
    result_ = dr::kNothing;
    if (!AckMsg) {
        Fail();
        return false;
    }
    // Acknowledgements never open a connection.
    switch (SendMessage(*AckMsg, false)) {
    case SendOutcome::Pending:
        return false;
    case SendOutcome::Failed:
        runtime_->Handler().TxBad(AckMsg->DestStation);
        LogSendFailure(label, "sending ack/nak to: ", *AckMsg);
        Fail();
        return false;
    case SendOutcome::Sent:
        break;
    }
    // A received dialogue moves on after its ack (to Finished, or back to waiting in its row).
    if (!Request) {
        state_ = next;
        return true;
    }
    switch (action) {
    case TStepAction::AckThenDone:
        Report(TCommandStatus::Done);
        result_ = dr::kDone;
        return false;
    case TStepAction::AckThenFail:
        Report(TCommandStatus::Failed);
        result_ = dr::kDone;
        return false;
    case TStepAction::AckBadReply:
        Report(TCommandStatus::Failed);
        runtime_->Log("Bad reply to request: " + Request->Command);
        result_ = dr::kDone;
        return false;
    default: // back to waiting, with a fresh time-out
        state_ = next;
        StartTick = Now();
        return true;
    }
}

// With a Request, Fail tries the next route first, unless aborted. The port must use RLP,
// according to the runtime. The request moves to rerouted_ and the result is kDoneReroute, and the
// command is not reported failed here.
void TParser::Fail() {
    result_ = dr::kDone;
    if (state_ == TDialogueState::WaitGetTagReply || state_ == TDialogueState::WaitRdi) {
        if (!received_.MissingTags.empty() && Request)
            runtime_->Log("Get tag missed tags: " + received_.MissingTags + " Requested: " + Request->Command);
    }
    if (!Request) return;
    const bool aborted = runtime_->Handler().Aborted();
    if (!aborted && Request->NextRoute([this](const std::string& port) { return runtime_->PortUsesRlp(port); })) {
        if (OutMsg) runtime_->Handler().PriTxBad(OutMsg->DestStation);
        runtime_->Trace(FormatList("Error 720: Message to %p failed, trying %p", {Request->Station, Request->Port}));
        rerouted_ = std::move(Request);
        result_ = dr::kDoneReroute;
        return;
    }
    Report(TCommandStatus::Failed);
}

// ---------------------------------------------------------------------------------------
// Ticks

void TParser::Disconnect(const std::string& station) {
    // The disconnect is started once and then polled. When it ends, the runtime forgets the
    // station and its holder, the CONNECT item goes to Failed and the dialogue is done.
    ILinkHandler& h = runtime_->Handler();
    if (linkOperation_ != LinkOperation::Disconnect) {
        // Another dialogue's send (an acknowledgement) goes out first.
        if (!runtime_->LinkFreeFor(this)) {
            result_ = dr::kNothing;
            return;
        }
        ReportConnect(station, TCommandStatus::Disconnecting);
        runtime_->Trace(FormatList("Disconnecting: %s", {station}));
        // A logout and a modem's hang-up take their time in the passes that follow.
        BeginLinkOperation(LinkOperation::Disconnect);
        h.BeginDisConnect();
    }
    if (!h.OperationResult()) {
        result_ = dr::kNothing;
        return;
    }
    EndLinkOperation();
    runtime_->Trace(FormatList("Disconnected: %s", {station}));
    ReportConnect(station, TCommandStatus::Failed);
    runtime_->CurrentStation = TStationSetup{};
    if (runtime_->ConnectionDialogue == this) runtime_->ConnectionDialogue = nullptr;
    runtime_->ScheduledUse = false;
    result_ = dr::kDone;
}

// The line is kept while idle time is below HoldTime or any dialogue is active. With HoldTime
// 30000 and 20000 ms idle nothing happens; at 31000 with none active it disconnects. Aborts, a
// dropped line or a failed handshake disconnect at once.
void TParser::HoldConnection() {
    TStationSetup& current = runtime_->CurrentStation;
    if (linkOperation_ == LinkOperation::Disconnect) {
        Disconnect(current.Name);
        return;
    }
    // The line was ended elsewhere: the holder lets go and is done.
    if (current.Name.empty()) {
        if (runtime_->ConnectionDialogue == this) runtime_->ConnectionDialogue = nullptr;
        result_ = dr::kDone;
        return;
    }
    ILinkHandler& h = runtime_->Handler();
    const std::string station = current.Name;
    if (h.Aborted() || !h.LineUp() || h.HandshakeFailed()) {
        Disconnect(station);
        return;
    }
    const std::uint32_t idle = TicksSince(runtime_->LastActivityTick, Now());
    if (static_cast<std::int64_t>(idle) < runtime_->HoldTime || runtime_->ActiveDialogues() > 0) {
        result_ = dr::kNothing;
        return;
    }
    Disconnect(station);
}

// A connect request. Not connected means retry every kLineRetryMs until NoConnectTimeout (never,
// when negative) unless aborted, then try the next route, and last of all fail with Error 722.
void TParser::ConnectRequest() {
    const ConnectOutcome connection =
        MakeConnection(true, true, Request->Station, Request->Address, Request->ConnectString);
    if (connection == ConnectOutcome::Pending) {
        result_ = dr::kNothing;
        return;
    }
    if (connection == ConnectOutcome::Connected) {
        result_ = dr::kDone;
        return;
    }
    if (runtime_->Handler().Aborted()) {
        Report(TCommandStatus::Failed);
        runtime_->Trace(FormatList("Connect Aborted: %s", {Request->Station}));
        result_ = dr::kDone;
        return;
    }
    if (PortSetup.NoConnectTimeout < 0 || Elapsed() < static_cast<std::uint32_t>(PortSetup.NoConnectTimeout)) {
        lineRetryAt_ = Now() + kLineRetryMs;
        result_ = dr::kNothing;
        return;
    }
    const std::string station = Request->Station;
    if (Request->NextRoute([this](const std::string& port) { return runtime_->PortUsesRlp(port); })) {
        if (OutMsg) runtime_->Handler().PriTxBad(OutMsg->DestStation);
        runtime_->Trace(FormatList("Error 721: Connect to %p failed, trying %p", {station, Request->Port}));
        rerouted_ = std::move(Request);
        result_ = dr::kDoneReroute;
        return;
    }
    Report(TCommandStatus::Failed);
    const std::string text = FormatList("Error 722: Connect Failed: %p", {station});
    runtime_->Trace(text);
    runtime_->Log(text);
    result_ = dr::kDone;
}

// Nothing to do when no disconnect is running and the line holds no station or another one.
// Otherwise the line is dropped and the holder, if another dialogue, is finished.
void TParser::DisconnectRequest() {
    const std::string station = Request->Station;
    // The connection holder's own hold may have ended the line meanwhile.
    if (linkOperation_ != LinkOperation::Disconnect &&
        (runtime_->CurrentStation.Name.empty() || !route_list::SameText(runtime_->CurrentStation.Name, station))) {
        result_ = dr::kDone;
    } else {
        TParser* holder = runtime_->ConnectionDialogue;
        // The CONNECT item follows the line, as when the connection holder lets go.
        Disconnect(station);
        // The disconnect is still going: try again next pass.
        if (result_ != dr::kDone) return;
        if (holder && holder != this) {
            holder->state_ = TDialogueState::Finished;
            if (runtime_->ConnectionDialogue == holder) runtime_->ConnectionDialogue = nullptr;
        }
    }
    // Reached on either path, so the disconnect request ends its command as Failed.
    Report(TCommandStatus::Failed);
    runtime_->Trace(FormatList("Disconnected From: %s", {station}));
    state_ = TDialogueState::Finished;
}

// The table of step-driven states: the action, the state reached when the step succeeds, and the
// log label. Send rows lead to their wait, wait rows lead back to their send for a retry, and a
// null label means the request type's name. States not listed are handled in Tick's own switch.
std::optional<TParser::Row> TParser::RowOf(TDialogueState state) const {
    using enum TDialogueState;
    using A = TStepAction;
    switch (state) {
    case NakThenFail: return Row{A::AckBadReply, Finished, ""};
    case AckThenFail: return Row{A::AckThenFail, Finished, ""};
    case RelayMessage: return Row{A::Send, Finished, "Send/Repeat RLP"};
    case SendTag: return Row{A::Send, WaitSendTagAck, "Send Tag"};
    case WaitSendTagAck: return Row{A::AwaitAck, SendTag, "Send Tag"};
    case SendGetTag: return Row{A::Send, WaitGetTagReply, "Get Tag"};
    case WaitGetTagReply: return Row{A::AwaitAck, SendGetTag, "Get Tag"};
    case AckGetTagReply: return Row{A::AckThenDone, Finished, "Get Tag"};
    case SendPoll: return Row{A::Send, WaitPollReply, "Poll"};
    // A current poll is answered at once; the history polls may take their time.
    case WaitPollReply: return Row{Request && Request->MsgType == mtPollCurrent ? A::AwaitAck : A::AwaitResponse, SendPoll, "Poll"};
    case AckPollPart: return Row{A::AckThenWait, WaitPollReply, "Poll"};
    case AckPollEnd: return Row{A::AckThenDone, Finished, "Poll"};
    case SendSetupPart: return Row{A::Send, WaitSetupPartAck, "Send Setup"};
    case WaitSetupPartAck: return Row{A::AwaitAck, SendSetupPart, "Send Setup"};
    case SendGetSetup: return Row{A::Send, WaitSetupPart, "Get Setup"};
    case WaitSetupPart: return Row{A::AwaitResponse, SendGetSetup, "Get Setup"};
    case AckSetupPart: return Row{A::AckThenWait, WaitSetupPart, "Get Setup"};
    case AckSetupEnd: return Row{A::AckThenDone, Finished, "Get Setup"};
    case AckAlarm: return Row{A::AckThenDone, Finished, "Got Alarm"};
    case AckCurdata: return Row{A::AckThenDone, Finished, "Got Curdata"};
    case AckMail: return Row{A::AckThenDone, Finished, "Got Mail"};
    case AckTimeTagData: return Row{A::AckThenDone, Finished, "Got Time Tag Data"};
    case SendCommand: return Row{A::Send, WaitCommandAck, nullptr};
    case WaitCommandAck: return Row{A::AwaitAck, SendCommand, nullptr};
    case SendGetStatus: return Row{A::Send, WaitStatus, "Get Status"};
    case WaitStatus: return Row{A::AwaitAck, SendGetStatus, "Get Status"};
    case SendSelectControl: return Row{A::Send, WaitSelectControlAck, "Select Control"};
    case WaitSelectControlAck: return Row{A::AwaitAck, SendSelectControl, "Select Control"};
    case SendGetBertStatus: return Row{A::Send, WaitBertStatus, "Get Bert Status"};
    case WaitBertStatus: return Row{A::AwaitAck, SendGetBertStatus, "Get Bert Status"};
    case SendRdi: return Row{A::Send, WaitRdiAck, "Send RDI"};
    case WaitRdiAck: return Row{A::AwaitAck, SendRdi, "Send RDI"};
    case SendGetRdi: return Row{A::Send, WaitRdi, "Get RDI"};
    case WaitRdi: return Row{A::AwaitAck, SendGetRdi, "Get RDI"};
    default: return std::nullopt;
    }
}

// result_ starts as kDone, so states with no row and no handler end the dialogue.
std::uint16_t TParser::Tick() {
    result_ = dr::kDone;
    const TDialogueState from = state_;
    const auto row = RowOf(from);
    if (!row) {
        switch (from) {
        case TDialogueState::AckLogout:
        case TDialogueState::AckLogin:
            // Login and logout are answered once; the station does not wait for more.
            if (AckMsg) {
                const SendOutcome sent = SendMessage(*AckMsg, false);
                // Pending waits for the next pass; sent or failed, the dialogue is done.
                result_ = sent == SendOutcome::Pending ? dr::kNothing : dr::kDone;
            }
            break;
        case TDialogueState::HoldConnection: HoldConnection(); break;
        case TDialogueState::ConnectRequest: ConnectRequest(); break;
        case TDialogueState::DisconnectRequest: DisconnectRequest(); break;
        default: break; // no row: the dialogue is over
        }
        return result_;
    }
    // missedLogged_ keeps the missing-tags line to one per dialogue, even if the ack is retried.
    if (from == TDialogueState::AckGetTagReply && !received_.MissingTags.empty() && Request && !missedLogged_) {
        // The station answered, but not with every tag asked for: say which ones are missing.
        runtime_->Log("Get tag missed tags: " + received_.MissingTags + " Requested: " + Request->Command);
        missedLogged_ = true;
    }
    // The request's own name labels the generic exchanges.
    const std::string label = row->label ? std::string(row->label)
                                         : (Request ? MsgTypeName(Request->MsgType) : std::string());
    // False leaves the step's result (pending, done, reroute); true means the state moved on, and
    // the fix-ups below depend on where it came from.
    if (!Step(row->action, row->next, label)) return result_;
    switch (from) {
    // Leaving WaitGetTagReply on success means a time-out retry.
    case TDialogueState::WaitGetTagReply:
        if (Request) {
            // Ask again only for what has not come yet.
            const std::string& refs = received_.MissingTags.empty() ? Request->Data : received_.MissingTags;
            if (auto body = BuildValueReq(route_list::UpperCase(refs), SiteType(), op::ValueReq)) RenewOutMsg(std::move(*body));
        }
        break;
    case TDialogueState::SendPoll:
        // A no-wait poll is done once the poll has gone out.
        if (Request && Request->MsgType == mtPollNoWait) {
            Report(TCommandStatus::Done);
            result_ = dr::kDone;
        }
        break;
    case TDialogueState::WaitPollReply:
        // A retried poll is rebuilt with the same window.
        if (Request) RenewOutMsg(BuildPoll());
        break;
    // Before waiting for setup parts, any partial download is cleared, so a resent request starts
    // afresh.
    case TDialogueState::SendGetSetup: received_.Download.Clear(); break;
    case TDialogueState::SendCommand:
        if (Request) {
            const std::uint8_t t = Request->MsgType;
            // These commands expect no ack: a set-clock when the port's SetClockAck is off, clear
            // status, get and send BERT.
            if ((t == mtSetClock && !PortSetup.SetClockAck) || t == mtClearStatus || t == mtGetBert || t == mtSendBert) {
                Report(TCommandStatus::Done);
                result_ = dr::kDone;
            }
        }
        break;
    // Retries of status, BERT status and RDI requests go out with fresh message numbers.
    case TDialogueState::WaitStatus: RenewOutMsg(BuildBlock(op::GetStatus)); break;
    case TDialogueState::WaitBertStatus: RenewOutMsg(BuildBlock(op::BertStatusReq)); break;
    case TDialogueState::WaitRdi:
        if (Request) {
            if (auto body = BuildValueReq(route_list::UpperCase(Request->Data), SiteType(), op::RDIReq)) RenewOutMsg(std::move(*body));
        }
        break;
    default: break;
    }
    return result_;
}

// ---------------------------------------------------------------------------------------
// Deadlines

namespace {

// The earlier of two ticks, seen from `now` so that the wrap of the tick count is harmless.
std::uint32_t Earlier(std::uint32_t now, std::uint32_t a, std::uint32_t b) {
    // With now 0xFFFFFFF0, a 0x10 and b 0xFFFFFFFF, a-now is 32 and b-now is 15, so b is earlier
    // although it is larger.
    return static_cast<std::int32_t>(a - now) <= static_cast<std::int32_t>(b - now) ? a : b;
}

// A negative time counts as 0, so the deadline is `start` itself.
std::uint32_t After(std::uint32_t start, std::int32_t ms) { return start + static_cast<std::uint32_t>(std::max(ms, 0)); }

} // namespace

std::optional<std::uint32_t> TParser::LineDeadline() const {
    // Waiting for the line: it is looked at again now and then, and given up on when the
    // port's NoConnectTimeout has passed (a negative one never gives up).
    const std::uint32_t now = Now();
    // No line retry planned: look at once.
    if (!lineRetryAt_) return now;
    if (LineWaitMs() < 0) return *lineRetryAt_;
    // The next retry or the end of the wait, whichever comes first.
    return Earlier(now, *lineRetryAt_, After(StartTick, LineWaitMs()));
}

// Requests wait the port's NoConnectTimeout. Answers wait the larger of AckDelay and kLineRetryMs,
// and no longer than NoConnectTimeout when it is 0 or more. With AckDelay 2000 above kLineRetryMs
// and NoConnectTimeout 30000 or -1, an answer waits 2000 ms.
std::int32_t TParser::LineWaitMs() const {
    const std::int32_t wait = PortSetup.NoConnectTimeout;
    if (Request) return wait;
    const std::int32_t ack = std::max<std::int32_t>(PortSetup.AckDelay, static_cast<std::int32_t>(kLineRetryMs));
    return wait < 0 ? ack : std::min(wait, ack);
}

std::optional<std::uint32_t> TParser::NextDeadline() const {
    const std::uint32_t now = Now();
    // A connect or send under way wants a look when its wait ends; bytes arriving wake the
    // port anyway. A dialogue waiting for another's operation looks once the line is free.
    if (linkOperation_ != LinkOperation::None) return runtime_->Handler().OperationDue();
    if (!runtime_->LinkFreeFor(this)) return std::nullopt;
    if (const auto row = RowOf(state_)) {
        switch (row->action) {
        case TStepAction::Send:
            if (pauseUntil_) return *pauseUntil_;
            return LineDeadline();
        // Wait deadlines count from the send, since StartTick is restarted there.
        case TStepAction::AwaitAck: return After(StartTick, AckDelayMs);
        case TStepAction::AwaitResponse: return After(StartTick, ResponseTimeoutMs);
        default: return LineDeadline(); // sending an acknowledgement
        }
    }
    switch (state_) {
    case TDialogueState::AckLogout:
    case TDialogueState::AckLogin: return AckMsg ? LineDeadline() : now;
    case TDialogueState::ConnectRequest: return LineDeadline();
    // Disconnects run at once on the next pass.
    case TDialogueState::DisconnectRequest: return now;
    case TDialogueState::HoldConnection:
        if (runtime_->CurrentStation.Name.empty()) return now;
        // While any dialogue works the line is kept whatever the hold says; the holder looks
        // again after the pass in which the last one ends.
        if (runtime_->ActiveDialogues() > 0) return std::nullopt;
        return After(runtime_->LastActivityTick, runtime_->HoldTime);
    default: return now; // over: the next tick removes it
    }
}

// ---------------------------------------------------------------------------------------
// Received messages

std::uint16_t TParser::Process(const TRLPMsg& message) {
    // Without a processing service the message is consumed and freed and the dialogue is done.
    // Either way the wait restarts from now.
    IReceivedProcessing* p = runtime_->Services().Processing;
    IReceivedDialogue& self = *this;
    const std::uint16_t r = p ? p->ParseMessage(self, message) : dr::kConsumedFreeMessageDone;
    StartTick = Now();
    runtime_->LastActivityTime = runtime_->NowSeconds();
    return r;
}

std::uint16_t TParser::AnswerAckNak(const TRLPMsg& message, std::uint8_t expected, const std::string& nakText) {
    const auto code = message.FirstOpcode();
    // Only an ack or nak of the expected operation ends the wait; anything else returns kNothing
    // and leaves the message.
    if (code != op::Ack && code != op::Nak) return dr::kNothing;
    if (message.AckedOpcode() != expected) return dr::kNothing;
    if (code == op::Nak) {
        runtime_->Log(nakText + (Request ? Request->Command : std::string()));
        Report(TCommandStatus::Failed);
    } else {
        Report(TCommandStatus::Done);
    }
    return dr::kConsumedFreeMessageDone;
}

// Takes the message over, readdresses it from its relay fields and sends it on in RelayMessage
// (Send, then Finished). MovePort records the port it is to go out on.
std::uint16_t TParser::Relay(std::unique_ptr<TRLPMsg>& message) {
    TRLPMsg& m = *message;
    runtime_->Handler().TxRepeat(m.SrcUnit, m.DestStation);
    state_ = TDialogueState::RelayMessage;
    Partner = m.SrcUnit;
    MovePort = m.RelayPort;
    OutMsg = std::move(message);
    OutMsg->DestStation = OutMsg->SrcUnit;
    OutMsg->Dest = OutMsg->RelayDest;
    OutMsg->Src = OutMsg->RelaySrc;
    OutMsg->Station = OutMsg->RelayNext;
    OutMsg->SrcStation = runtime_->Services().Server.MasterID;
    return dr::kConsumedMove;
}

std::uint16_t TParser::OnMessage(std::unique_ptr<TRLPMsg>& message) {
    if (!message) return dr::kNothing;
    const TRLPMsg& m = *message;
    if (state_ == TDialogueState::New) {
        if (!m.RelayDest.empty()) return Relay(message);
        Partner = m.SrcUnit;
        ListenOnly = m.Overheard;
        LoadStation(m.SrcStation);
        const std::uint16_t r = Process(m);
        // Stored but not answered: the Keep bit is cleared and Done set, so the dialogue ends
        // without an acknowledgement.
        if ((r & dr::Keep) && !MayAcknowledge) {
            // Stored, but the station already has an answer under way (or the port as many
            // as it takes): it sends again if it still wants one.
            runtime_->Trace(FormatList("Not acknowledged now: %p, answers already under way", {m.SrcUnit}));
            return static_cast<std::uint16_t>((r & ~dr::Keep) | dr::Done);
        }
        if (r & dr::Keep) Activate();
        return r;
    }
    // Once under way, only messages sent directly by the partner station count.
    if (m.Overheard || !route_list::SameText(m.SrcUnit, Partner)) return dr::kNothing;
    const auto code = m.FirstOpcode();
    if (!code) return dr::kNothing;
    const std::uint8_t type = Request ? Request->MsgType : static_cast<std::uint8_t>(mtNone);

    switch (state_) {
    case TDialogueState::WaitSendTagAck:
        return AnswerAckNak(m, op::Value, "Send tag failed, recieved a nak: ");
    case TDialogueState::WaitGetTagReply:
        if (*code != op::Value) return dr::kNothing;
        Process(m);
        // Stations repeat a Value until it is acknowledged, so the reply is acknowledged
        // (AckGetTagReply) whether or not every tag came; the acknowledgement reports "1".
        if (AckMsg && state_ == TDialogueState::AckGetTagReply) return dr::kConsumedFreeMessage;
        Report(TCommandStatus::Done);
        return dr::kConsumedFreeMessageDone;
    case TDialogueState::WaitPollReply: {
        // Types numbered from mtPollNewest to mtPollWait take time-tag data; current polls take
        // current data.
        const bool timeTagPoll = type >= mtPollNewest && type <= mtPollWait;
        const bool accepted = (timeTagPoll && (*code == op::TimeTag || *code == op::TimeTagEnd)) ||
                              (type == mtPollCurrent && *code == op::Curdata);
        if (!accepted) return dr::kNothing;
        runtime_->TxRetries = RetryCount;
        const std::uint16_t r = Process(m);
        // The command is done only when processing says the dialogue is done, since a poll answer
        // may come in several parts.
        if (r & dr::Done) Report(TCommandStatus::Done);
        return r;
    }
    case TDialogueState::WaitSetupPartAck: {
        if (*code != op::Ack && *code != op::Nak) return dr::kNothing;
        const auto acked = m.AckedOpcode();
        // Only acks of setup parts count.
        if (!acked || !IsOneOf(*acked, {op::TagInfo, op::TagData, op::TagEnd, op::SetupEnd})) return dr::kNothing;
        if (*code == op::Nak) {
            runtime_->Log("Send setup failed, recieved a nak: " + (Request ? Request->Command : std::string()));
            Report(TCommandStatus::Failed);
            return dr::kConsumedFreeMessageDone;
        }
        // The end was acked, or there is nothing left to send: the upload is done.
        if (*acked == op::SetupEnd || !Upload || Upload->Done()) {
            Report(TCommandStatus::Done);
            return dr::kConsumedFreeMessageDone;
        }
        // The next part starts with fresh retries and a new message number.
        RetryCount = 0;
        runtime_->TxRetries = 0;
        RenewOutMsg(Upload->NextMessage());
        state_ = TDialogueState::SendSetupPart;
        return dr::kConsumedFreeMessage;
    }
    case TDialogueState::WaitSetupPart:
        if (!IsOneOf(*code, {op::TagInfo, op::TagData, op::TagEnd, op::SetupEnd})) return dr::kNothing;
        // Each part received restarts the retries; processing decides when the setup is complete.
        RetryCount = 0;
        runtime_->TxRetries = 0;
        return Process(m);
    case TDialogueState::WaitCommandAck:
        return AnswerAckNak(m, OperationCodeForRequestType(type), MsgTypeName(type) + " failed, recieved a nak: ");
    case TDialogueState::WaitStatus:
    case TDialogueState::WaitBertStatus:
    case TDialogueState::WaitRdi: {
        const std::uint8_t want = state_ == TDialogueState::WaitStatus       ? op::SystemStatus
                                  : state_ == TDialogueState::WaitBertStatus ? op::BertStatus
                                                                            : op::RDI;
        if (*code != want) return dr::kNothing;
        const std::uint16_t r = Process(m);
        Report(TCommandStatus::Done);
        // One answer ends these requests, whatever processing returned.
        return r | dr::Done | dr::Consumed;
    }
    case TDialogueState::WaitSelectControlAck:
        return AnswerAckNak(m, op::SelectControl, "Select control failed, recieved a nak: ");
    case TDialogueState::WaitRdiAck:
        return AnswerAckNak(m, op::RDI, "Send RDI failed, recieved a nak: ");
    default:
        return dr::kNothing;
    }
}

} // namespace zk
