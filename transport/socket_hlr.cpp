/*
 * Runs the RLP link over IP. TBaseHlr sends each frame whole through SendFrame and reads from the
 * receive buffer Rx through a message scanner; TSocketHlr supplies a TCP link, either one it
 * connects itself or one a station opened; TVirtualHlr supplies a UDP socket bound to the local
 * port. Bytes arrive on the I/O thread in link callbacks, which call DataAvail and wake_, while
 * the worker scans Rx in CheckMessage and ReadMessage. A connection is made by ConnectTask and
 * then confirmed by LoginTask. AddIpLinks registers both handlers with the link factory.
 */
#include "transport/socket_hlr.h"

#include <algorithm>
#include <cctype>

#include "protocol/rlp_body.h"
#include "transport/link_factory.h"
#include "protocol/rlp_frame.h"

namespace zk {

namespace {

// Block opcodes: LoginTask and LogoutTask send login and logout, and LoginTask expects opcode 0 in
// the station's answer.
constexpr std::uint8_t kOpAck = 0;
constexpr std::uint8_t kOpLogin = 35;
constexpr std::uint8_t kOpLogout = 38;

// ASCII upper case; the cast to unsigned char keeps bytes above 0x7F from reaching toupper as
// negative values.
std::string Upper(std::string s) {
    for (char& c : s) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    return s;
}

// What is left of a wait that ends at tick `deadline` (0 once it is over).
std::uint32_t TicksLeft(std::uint32_t deadline, std::uint32_t now) {
    // The signed difference survives the tick counter wrapping: deadline 5 and now 0xFFFFFFFE give
    // 7 ticks left, while a now 3 ticks past the deadline gives -3, so 0.
    const std::int32_t left = static_cast<std::int32_t>(deadline - now);   // wraps like the ticks
    return left > 0 ? static_cast<std::uint32_t>(left) : 0;
}

} // namespace

// Lower-cases the protocol and trims spaces only, not tabs: " UDP " becomes "udp", and a setting
// of only spaces becomes "".
std::string IpProtocol(const TComSetup& setup) {
    std::string p = setup.Protocol;
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    const auto b = p.find_first_not_of(' ');
    const auto e = p.find_last_not_of(' ');
    return b == std::string::npos ? std::string() : p.substr(b, e - b + 1);
}

// ------------------------------------------------------------------------------------ TBaseHlr

TBaseHlr::TBaseHlr(const TComSetup& setup, std::string portName, IoThread& io, HlrTime time, MessageNumbers* numbers)
    : TRLPHlr(nullptr, setup, std::move(portName), nullptr, std::move(time), numbers), Io(io) {
    // The capabilities are reset first so that only these two are set for every IP handler;
    // subclasses add their own.
    Caps = {};
    Caps.ConnectsToStation = true;
    Caps.WholeFrames = true;
}

// The connect string is ignored. The address is upper-cased so it matches the upper-case form used
// when frames are sent and compared.
bool TBaseHlr::SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                          const std::string&) {
    Station = station;
    Address = Upper(address);
    ReplyTimeoutMs = timeoutMs;
    RemoteIP = station.IpAddress;
    return true;
}

void TBaseHlr::SocketError(const std::string& prefix, const std::string& what) {
    Info().Trace(prefix + "Error 222: Socket error - " + what);
}

// Bytes are counted only when SendFrame succeeds; the TX light is switched off on both paths.
bool TBaseHlr::WritePort(std::span<const std::uint8_t> bytes) {
    Info().SetTxActive(true);
    ShowSentBytes(bytes);
    std::string error;
    const bool ok = SendFrame(bytes, error);
    if (ok) {
        TraceIf([&] { return "Sending bytes : " + std::to_string(bytes.size()); });
        TxBytes += static_cast<std::int32_t>(bytes.size());
    } else {
        SocketError(WritePortErrorPrefix(), error);
    }
    Info().SetTxActive(false);
    return ok;
}

// The scanner keeps a partly scanned message between calls. It holds one complete message at most,
// which ReadMessage takes. Bytes after that message stay unread in Rx for the next look.
bool TBaseHlr::CheckMessage() {
    // Bytes the receive buffer dropped (a purge, a new connection) drop the scanner's too.
    if (const std::uint32_t g = Rx.Generation(); g != scannedGeneration_) {
        scannedGeneration_ = g;
        scanner_.Clear();
    }
    scanner_.Probes = &Info();
    if (PushedBack != 0) {
        // PushedBack stores a byte plus 0x100, so 0 means nothing is pushed back; for example, a
        // stored 0x110 feeds 0x10. It is fed before Rx because it came off the line first.
        scanner_.Feed(static_cast<std::uint8_t>(PushedBack - 0x100));
        PushedBack = 0;
    }
    constexpr std::size_t kSlice = 4096;
    // Peeks 4096 bytes at a time and skips only as many as FeedUntilReady used. The loop ends once
    // a message is ready or Rx holds nothing more.
    while (!scanner_.Ready()) {
        const std::vector<std::uint8_t> held = Rx.Peek(kSlice);
        if (held.empty()) break;
        Rx.Skip(scanner_.FeedUntilReady(held));
    }
    // What was scanned goes, without moving the unread rest on every look.
    constexpr std::size_t kCompactFrom = 64 * 1024;
    // Compacts when the buffer is empty, which costs nothing, or when more than 64 KiB have been
    // read past.
    if (Rx.Unread() == 0 || Rx.Index() > kCompactFrom) Rx.Compact();
    return scanner_.Ready();
}

// The outputs are cleared first, so a timeout returns empty fields.
std::uint8_t TBaseHlr::ReadMessage(std::string& dest, std::string& src, std::uint32_t& msgNo,
                                   std::vector<std::uint8_t>& body) {
    dest.clear();
    src.clear();
    msgNo = 0;
    body.clear();
    if (!CheckMessage()) return rlp::kRxTimeout;
    Info().SetRxActive(true);
    rlp::MessageScanner::Message m = scanner_.Take();
    std::uint8_t state = m.State;
    if (m.IsAlert) {
        dest = "*";
        // An alert has no RLP addresses: the destination is "*", the source is the alert id in
        // decimal cut to 8 characters, and the message number is the current tick.
        src = std::to_string(m.Alert.Id).substr(0, 8);
        msgNo = Now();
        body = rlp::AlertBody(m.Alert);
        TraceIf("--> Done reading Alert Message");
    } else {
        dest = std::move(m.Frame.Dest);
        src = std::move(m.Frame.Src);
        msgNo = m.Frame.MsgNo;
        body = std::move(m.Frame.Body);
        TraceIf("--> Done reading RLP Message");
    }
    CountReceived(state, dest, src, msgNo, body);
    Info().SetRxActive(false);
    return state;
}

// checkCTS and bertPattern are ignored: an IP frame needs no handshake and sends no probe pattern.
// An invalid address fails before anything is written.
TLinkTask<std::uint8_t> TBaseHlr::SendTask(std::string dest, std::string src, std::vector<std::uint8_t> body,
                                           std::uint32_t msgNo, bool, bool) {
    Info().SetTxActive(true);
    SetTimeout(0, false, false);
    if (Setup.IpSendDelay > 0) co_await Pause(static_cast<std::uint32_t>(Setup.IpSendDelay));
    bool failed = false;
    bool sendFailed = false;
    TxFrame.clear();
    Writer.SetState(rlp::kTxHeader);
    if (!rlp::ValidAddress(dest) || !rlp::ValidAddress(src)) {
        Info().Trace("Invalid RLP address: " + dest + "/" + src);
        failed = true;
    } else {
        StartMessage();
        WriteHeader(dest, src, msgNo);
        WriteRLP(body);
        EndMessage();
        std::string error;
        ShowSentBytes(TxFrame);
        if (!SendFrame(TxFrame, error)) {
            SocketError("WriteMessage - ", error);
            failed = sendFailed = true;
        } else {
            TraceIf([&] { return "Sending bytes : " + std::to_string(TxFrame.size()); });
            TxBytes += static_cast<std::int32_t>(TxFrame.size());
        }
    }
    TxFrame.clear();
    // Taken before the pause: nothing during it may change what this send says it did.
    const std::uint8_t state = TxState();
    // After a failed socket write, the pause holds the handler back for 2 s before it reports.
    if (sendFailed) co_await Pause(2000);
    if (failed || state != rlp::kTxOk) Info().TxBad(dest);
    else Info().TxCount(dest);
    if (!failed) ShowDecoded(src, dest, std::string(rlp::TxStateName(state)), msgNo, body);
    Info().SetTxActive(false);
    // A failed send never reports OK. A frame the writer completed (kTxOk) whose socket write
    // failed returns kTxTrailer instead.
    co_return failed && state == rlp::kTxOk ? std::uint8_t{rlp::kTxTrailer} : state;
}

// Returns true once a complete message is held. A ms of 0 makes exactly one CheckMessage look
// before it returns.
TLinkTask<bool> TBaseHlr::WholeMessageWithin(std::uint32_t ms) {
    const std::uint32_t deadline = Now() + ms;
    for (;;) {
        if (CheckMessage()) co_return true;
        if (Aborted() || DeviceGone()) co_return false;
        const std::uint32_t left = TicksLeft(deadline, Now());
        if (left == 0) co_return false;
        // Bytes end the wait; a part of a frame is taken in by CheckMessage and waited on.
        co_await InputWithin(left);
    }
}

// With timeoutMs at 0 or below, only what has already arrived is read. The result of the wait is
// not used: ReadMessage decides, returning kRxTimeout when no complete message is held.
TLinkTask<std::uint8_t> TBaseHlr::ReadTask(std::int32_t timeoutMs, TReceivedFrame& frame) {
    if (timeoutMs > 0) {
        co_await WholeMessageWithin(static_cast<std::uint32_t>(timeoutMs));
    }
    frame.State = ReadMessage(frame.Dest, frame.Src, frame.MsgNo, frame.Body);
    co_return frame.State;
}

// Logs in only when the station requires it and has a name; otherwise it succeeds without sending
// anything. The login block carries the user and the password as two WriteZText fields.
TLinkTask<bool> TBaseHlr::LoginTask() {
    TraceIf("--> Entering Login");
    bool ok = true;
    if (Station.LoginRequired && !Station.Name.empty()) {
        TRLPBodyWriter w;
        w.BeginBlock(kOpLogin);
        w.WriteZText(Station.LoginUser);
        w.WriteZText(Station.LoginPassword);
        w.EndBlock();
        const ByteSpan login = w.Bytes();
        const std::uint8_t sent = co_await SendTask(Address, MasterId, std::vector<std::uint8_t>(login.begin(), login.end()),
                                                    NextMessageNumber(), false, false);
        ok = sent == rlp::kTxOk;
        if (ok) {
            std::string d, s;
            std::uint32_t no = 0;
            std::vector<std::uint8_t> reply;
            // Only a complete frame is read: the answer is waited for until one has arrived.
            // Another sender's frame does not restart the wait for the station's answer.
            const std::uint32_t deadline = Now() + static_cast<std::uint32_t>(std::max(0, ReplyTimeoutMs));
            ok = false;
            for (;;) {
                const std::uint32_t left = TicksLeft(deadline, Now());
                if (left == 0) break;
                // The handler's timeout is renewed on each pass with the ticks still left.
                SetTimeout(static_cast<std::int32_t>(left), false, false);
                const bool ready = co_await WholeMessageWithin(left);
                // Any read result other than kRxOk ends the wait; only a frame read whole is
                // looked at.
                if (!ready || Aborted() || ReadMessage(d, s, no, reply) != rlp::kRxOk) break;
                // Another sender's frame logs nobody in; the station's answer may still come.
                if (!ReadFromStation()) continue;
                const auto block = TRLPBlockReader(reply).Next();
                // Success needs the first block to be an ACK whose first data byte is 0x23.
                ok = block && block->Opcode == kOpAck && !block->Data.empty() && block->Data[0] == 0x23;
                break;
            }
        }
    }
    TraceIf("--> Exiting Login");
    co_return ok;
}

// The logout block carries no data, and the send result is not checked: logout always reports
// true.
TLinkTask<bool> TBaseHlr::LogoutTask() {
    TraceIf("--> Entering Logout");
    TRLPBodyWriter w;
    w.BeginBlock(kOpLogout);
    w.EndBlock();
    const ByteSpan logout = w.Bytes();
    co_await SendTask(Address, MasterId, std::vector<std::uint8_t>(logout.begin(), logout.end()), NextMessageNumber(),
                      false, false);
    TraceIf("--> Exiting Logout");
    co_return true;
}

// ------------------------------------------------------------------------------------ TSocketHlr

TSocketHlr::TSocketHlr(const TComSetup& setup, std::string portName, IoThread& io,
                       std::shared_ptr<TTcpLink> accepted, HlrTime time, MessageNumbers* numbers)
    : TBaseHlr(setup, std::move(portName), io, std::move(time), numbers),
      accepted_(accepted != nullptr),
      link_(std::move(accepted)) {
    // accepted_ is true when the station opened the connection. peer_ keeps the peer address so
    // that PeerIP still answers after the link is dropped.
    PortType = kPortSocket;
    // A connection of its own is made again for a resend; an accepted one is the station's.
    Caps.ConnectionOriented = !accepted_;
    if (link_) peer_ = link_->PeerAddress();
}

TSocketHlr::~TSocketHlr() {
    // The link's callbacks capture this (see Attach), so the link is detached and closed here with
    // the handler.
    if (link_) {
        link_->Detach();
        link_->Close();
    }
}

// Without a link this does nothing. Outbound links are attached in ConnectTask once they are
// connected; accepted ones through StartAccepted.
void TSocketHlr::Attach() {
    if (!link_) return;
    link_->Start(
        [this](std::span<const std::uint8_t> bytes) {
            // I/O thread: into the receive buffer, and a peer that sends more than the
            // worker takes is read no further until the worker has caught up. (The RX light
            // belongs to the worker's thread; it is not switched from here.)
            TraceIf([&] { return "TCP Bytes received : " + std::to_string(bytes.size()); });
            DataAvail(bytes);
            // Reading pauses above kMaxUnread and resumes in PrepareLine at half of it or less.
            // The gap stops the link from pausing and resuming on every piece.
            if (Rx.Unread() > kMaxUnread) link_->PauseReading();
            if (wake_) wake_();
        },
        [this](const std::string&) {
            // A closed link wakes the worker as well, so a pass that is waiting sees the close.
            if (onClosed_) onClosed_();
            if (wake_) wake_();
        });
}

void TSocketHlr::StartAccepted() {
    if (accepted_) Attach();
}

bool TSocketHlr::Initialize() {
    AckSeen = false;
    HandshakeFailed = false;
    Rx.Clear();
    // The socket's number stands for the COM number; any value above 0 lets the base read.
    ComNumber = link_ && link_->LocalPort() ? link_->LocalPort() : 1;
    return true;
}

bool TSocketHlr::SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                            const std::string& connectString) {
    TBaseHlr::SetStation(station, address, timeoutMs, connectString);
    // An accepted connection already has its station. It succeeds only while the link is open,
    // whatever the station's address is.
    if (accepted_) return IsOpen();
    if (IpAddressMissing(RemoteIP)) {
        Info().Log("Error 729: Invalid IP address for " + station.Name);
        return false;
    }
    return true;
}

bool TSocketHlr::LineUp() { return link_ && link_->State() == TSocketState::Connected; }

bool TSocketHlr::Closed() const { return !link_ || link_->State() == TSocketState::Closed; }

std::string TSocketHlr::PeerIP() const { return link_ ? link_->PeerAddress() : peer_; }

std::string TSocketHlr::CloseReason() const { return link_ ? link_->Reason() : std::string(); }

TLinkTask<bool> TSocketHlr::ConnectTask() {
    // An accepted link is never reconnected, and a link that is already connected returns true
    // without logging in again.
    if (accepted_) co_return LineUp();
    if (LineUp()) co_return true;
    HandshakeFailed = false;
    const auto port = ParseIpPort(Setup.RemotePort);
    if (!port) {
        SocketError("SocketHlr.Connect - ", "invalid remote port \"" + Setup.RemotePort + "\"");
        co_return false;
    }
    if (IpAddressMissing(RemoteIP)) {
        Info().Log("Error 729: Invalid IP address for " + Station.Name);
        co_return false;
    }
    // The old link is detached and closed before it is replaced. Clearing Rx drops its unread
    // bytes, and CheckMessage then drops the scanner's bytes too.
    if (link_) {
        link_->Detach();
        link_->Close();
    }
    link_ = TTcpLink::Create(Io);
    Rx.Clear();
    PushedBack = 0;
    // The connect settles on the I/O thread; its end wakes the port's passes.
    link_->Connect(RemoteIP, *port, [this] {
        if (wake_) wake_();
    });
    SetTimeout(Setup.ConnectTimeout, false, true);
    const std::uint32_t deadline = Now() + static_cast<std::uint32_t>(std::max(0, Setup.ConnectTimeout));
    // Ends when the link leaves Connecting, the handler's timeout fires, or the send is aborted.
    while (link_->State() == TSocketState::Connecting && !IsTimedOut() && !Aborted()) {
        // The socket settles in real time; the handler's time decides when to give up, to
        // the tick.
        const std::uint32_t look =
            Setup.ConnectTimeout > 0 ? std::clamp<std::uint32_t>(TicksLeft(deadline, Now()), 1, kConnectLookMs)
                                     : kConnectLookMs;
        co_await Pause(look);
    }
    if (link_->State() != TSocketState::Connected) {
        std::string why = link_->Reason();
        // A link still Connecting has no reason of its own, so the abort or the timeout is named
        // instead.
        if (link_->State() == TSocketState::Connecting)
            why = Aborted() ? "connect aborted" : "connect timed out after " + std::to_string(Setup.ConnectTimeout) + " ms";
        SocketError("SocketHlr.Connect - ", why + " (" + RemoteIP + ":" + std::to_string(*port) + ")");
        connectFailed_ = true;
        link_->Close();
        SetTimeout(0, false, false);
        co_return false;
    }
    SetTimeout(0, false, false);
    connectFailed_ = false;
    peer_ = link_->PeerAddress();
    Attach();
    // Connected is not enough: the result is the login's.
    const bool loggedIn = co_await LoginTask();
    co_return loggedIn;
}

bool TSocketHlr::DisConnect() {
    // Unlike ClosePort, this also runs the base link's disconnect before the socket closes.
    TRLPHlr::DisConnect();
    if (link_) link_->Close();
    peer_.clear();
    return true;
}

bool TSocketHlr::ClosePort() {
    if (link_) link_->Close();
    peer_.clear();
    return true;
}

void TSocketHlr::PrepareLine() {
    // Reading resumes once the worker has taken what a fast peer sent.
    if (link_ && link_->ReadingPaused() && Rx.Unread() <= kMaxUnread / 2) link_->ResumeReading();
}

bool TSocketHlr::SendFrame(std::span<const std::uint8_t> frame, std::string& error) {
    if (!link_) {
        error = "not connected";
        return false;
    }
    return link_->Send(frame, error);
}

// ------------------------------------------------------------------------------------ TVirtualHlr

TVirtualHlr::TVirtualHlr(const TComSetup& setup, std::string portName, IoThread& io, HlrTime time,
                         MessageNumbers* numbers)
    : TBaseHlr(setup, std::move(portName), io, std::move(time), numbers) {
    // A virtual port serves several stations at once, since each exchange is a datagram or a
    // connection of its own.
    PortType = kPortVirtual;
    // Every exchange is a datagram or a connection of its own.
    Caps.StationsInParallel = true;
    const std::string protocol = IpProtocol(setup);
    Caps.SharedDatagram = protocol == "udp";
    Caps.AcceptsConnections = protocol == "tcp";
}

TVirtualHlr::~TVirtualHlr() {
    if (udpLink_) udpLink_->Close();
}

// Returns no sender once datagrams from two senders are mixed in the unread bytes. That mark
// clears only when Rx has been read empty.
std::optional<std::string> TVirtualHlr::SenderOfRead() {
    std::lock_guard lock(senderMutex_);
    std::optional<std::string> sender;
    if (!mixedSenders_) sender = lastSender_;
    if (Rx.Unread() == 0) mixedSenders_ = false;
    return sender;
}

bool TVirtualHlr::ReadFromStation() {
    // Over TCP, or with a station address that is not numeric, every frame counts as coming from
    // the station.
    if (!udp_ || !IpAddressNumeric(RemoteIP)) return true;
    const std::optional<std::string> from = SenderOfRead();
    return from && *from == RemoteIP;
}

std::string TVirtualHlr::LastSender() const {
    std::lock_guard lock(senderMutex_);
    return lastSender_;
}

bool TVirtualHlr::Initialize() {
    AckSeen = false;
    HandshakeFailed = false;
    Rx.Clear();
    RemoteIP = "0.0.0.0";
    const std::string protocol = IpProtocol(Setup);
    udp_ = protocol == "udp";
    tcp_ = protocol == "tcp";
    // A remote port that is invalid or below 1 gives ComNumber 1.
    ComNumber = ParseIpPort(Setup.RemotePort).value_or(0);
    if (ComNumber < 1) ComNumber = 1;
    if (!udp_ && !tcp_) return true;
    return OpenPort();
}

bool TVirtualHlr::OpenUdp(std::string& error) {
    const auto port = ParseIpPort(Setup.LocalPort);
    if (!port) {
        error = "invalid local port \"" + Setup.LocalPort + "\"";
        return false;
    }
    // The UDP link is created once and reopened on later calls.
    if (!udpLink_) udpLink_ = std::make_unique<TUdpLink>(Io);
    return udpLink_->Open(*port,
                          [this](std::span<const std::uint8_t> piece, const std::string& from) {
                              TraceIf([&] { return "UDP Bytes received : " + std::to_string(piece.size()); });
                              {
                                  std::lock_guard lock(senderMutex_);
                                  // The sender is recorded under the mutex before the bytes are
                                  // added. For example, if A's bytes are still unread when B's
                                  // datagram arrives, the buffer is marked mixed.
                                  if (from != lastSender_ && Rx.Unread() > 0) mixedSenders_ = true;
                                  lastSender_ = from;
                              }
                              DataAvail(piece);
                          },
                          error);
}

bool TVirtualHlr::BindUdp() {
    if (!udp_) return true;   // TCP: the port's listener belongs to its monitor sockets
    std::string error;
    if (OpenUdp(error)) return true;
    SocketError("OpenPort - ", error + " (UDP port " + Setup.LocalPort + ")");
    return false;
}

TLinkTask<bool> TVirtualHlr::OpenPortTask() {
    if (BindUdp()) co_return true;
    // A failed bind pauses 2 s before it reports, so retries are spaced out.
    co_await Pause(2000);
    co_return false;
}

bool TVirtualHlr::ClosePort() {
    if (udpLink_) udpLink_->Close();
    return true;
}

bool TVirtualHlr::SetStation(const TStationSetup& station, const std::string& address, std::int32_t timeoutMs,
                             const std::string& connectString) {
    TBaseHlr::SetStation(station, address, timeoutMs, connectString);
    if (IpAddressMissing(RemoteIP)) {
        Info().Log("Error 729: Invalid IP address for " + station.Name);
        return false;
    }
    return true;
}

// Only UDP has a line; a TCP virtual port is never up.
bool TVirtualHlr::LineUp() { return udp_ && udpLink_ && udpLink_->IsOpen(); }

TLinkTask<bool> TVirtualHlr::ConnectTask() {
    HandshakeFailed = false;
    // UDP needs no connection: the datagram goes to the station's address. Over TCP every
    // exchange has a connection of its own (the port's monitor sockets).
    if (!udp_) co_return false;
    // The socket is bound when needed, and then the login decides.
    if (!LineUp()) {
        const bool opened = co_await OpenPortTask();
        if (!opened) co_return false;
    }
    const bool loggedIn = co_await LoginTask();
    co_return loggedIn;
}

bool TVirtualHlr::DisConnect() {
    TRLPHlr::DisConnect();
    return true;
}

bool TVirtualHlr::SendFrame(std::span<const std::uint8_t> frame, std::string& error) {
    if (!udp_ || !udpLink_) {
        error = "no UDP socket";
        return false;
    }
    // The remote port is parsed on every send, so a bad setting fails each send with its own
    // error.
    const auto port = ParseIpPort(Setup.RemotePort);
    if (!port) {
        error = "invalid remote port \"" + Setup.RemotePort + "\"";
        return false;
    }
    // A station without an address of its own is answered where its datagram came from.
    const std::string to = IpAddressMissing(RemoteIP) ? LastSender() : RemoteIP;
    // This is empty when the station has no address and no datagram has arrived yet.
    if (to.empty()) {
        error = "no address for " + (Station.Name.empty() ? Address : Station.Name);
        return false;
    }
    return udpLink_->SendTo(to, *port, frame, error);
}

// ------------------------------------------------------------------------------------ factory

void AddIpLinks(TLinkFactory& factory) {
    factory.Add(kPortVirtual, [](const TLinkContext& c) {
        TLinkParts parts;
        auto hlr = std::make_unique<TVirtualHlr>(c.Setup, c.PortName, *c.Io, c.Time, c.Numbers);
        // A non-empty MasterID from the context replaces the handler's default MasterId.
        if (!c.MasterID.empty()) hlr->MasterId = c.MasterID;
        parts.Hlr = std::move(hlr);
        return parts;
    });
    factory.Add(kPortSocket, [](const TLinkContext& c) {
        TLinkParts parts;
        // No accepted link is given, so this handler makes its own connection in ConnectTask.
        auto hlr = std::make_unique<TSocketHlr>(c.Setup, c.PortName, *c.Io, nullptr, c.Time, c.Numbers);
        if (!c.MasterID.empty()) hlr->MasterId = c.MasterID;
        parts.Hlr = std::move(hlr);
        return parts;
    });
}

} // namespace zk
