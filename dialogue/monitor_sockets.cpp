#include "dialogue/monitor_sockets.h"

#include <algorithm>

#include "dialogue/mon_info.h"
#include "dialogue/parser.h"
#include "dialogue/route_list.h"
#include "platform/io_thread.h"

namespace zk {

namespace {

// Messages read from one connection in one pass: a station that sends without pause gets
// its share, and then the next connection has its turn.
constexpr int kMessagesPerPass = 8;

// How often a pass visits every connection, whether due or not.
constexpr std::uint32_t kSweepMs = 1000;

std::string Upper(const std::string& s) { return route_list::UpperCase(s); }

// A connection's traffic shows where the port's shows: its Protocol Analyzer and RLP Decoder
// (with the dropped-frame lines), as the windows open and close.
void ShareViews(TMonInfo& port, TSocketHlr& hlr) {
    const TRLPHlr* own = port.Hlr();
    if (!own) return;
    if (hlr.Analyzer() != own->Analyzer()) hlr.SetAnalyzer(own->Analyzer());
    if (hlr.Decoder != own->Decoder) hlr.SetDecoder(own->Decoder);
}

std::unique_ptr<TSocketHlr> MakeHlr(TMonInfo& port, IoThread& io, std::shared_ptr<TTcpLink> link,
                                   std::function<void()> wake) {
    auto hlr = std::make_unique<TSocketHlr>(port.PortSetup, port.PortName(), io, std::move(link), port.HandlerTime(),
                                            port.Numbers());
    // The port's status object counts and shows the connection's traffic, and its abort
    // switches hold for every connection.
    hlr->SetInfo(&port.Status());
    if (port.Hlr()) {
        hlr->MasterId = static_cast<TBaseHlr*>(port.Hlr())->MasterId;
        if (port.Hlr()->Aborted()) port.Hlr()->AbortIsAuto ? hlr->SetAutoAbort(true) : hlr->SetAbort(true);
    }
    ShareViews(port, *hlr);
    hlr->SetWake(std::move(wake));
    hlr->Initialize();
    hlr->RxBytes = 0;
    hlr->TxBytes = 0;
    return hlr;
}

} // namespace

// ------------------------------------------------------------------------------------ runtime

TSocketRuntime::TSocketRuntime(TMonInfo& port, TSocketHlr& hlr)
    : TDialogueRuntime(link_, port.Queue(), port.Clock(), port.Services(), port.TraceSink(), port.LogSink(), &port),
      port_(port),
      link_(hlr) {
    PortSetup = port.PortSetup;
    // A connection of its own holds nothing after an exchange: its next request may go at once.
    HoldTime = 0;
}

void TSocketRuntime::ReportStatus(const std::string& name, const std::string& value) {
    if (value == WireText(TCommandStatus::Failed)) lastFailed_ = true;
    else if (value == WireText(TCommandStatus::Done)) lastFailed_ = false;
    port_.ReportStatus(name, value);
}

// ------------------------------------------------------------------------------------ connections

TRLPSocketClient::TRLPSocketClient(TMonInfo& port, IoThread& io, std::shared_ptr<TTcpLink> link,
                                   std::function<void()> wake, std::uint32_t acceptedTick)
    : AcceptedTick(acceptedTick), port_(port) {
    Remote = link->PeerAddress();
    hlr_ = MakeHlr(port, io, std::move(link), std::move(wake));
    runtime_ = std::make_unique<TSocketRuntime>(port, *hlr_);
    if (Remote.empty()) port_.Trace("SocketClient Connect failed to start.");
    else port_.Trace("Remote " + Remote + " connected");
    hlr_->StartAccepted();
}

TRLPSocketClient::~TRLPSocketClient() {
    // A connection that ended by an error (not by either side closing it) says which.
    const std::string why = hlr_->CloseReason();
    if (!why.empty() && why != "closed" && why != "closed by peer")
        port_.Log("ClientPortDataAvailable - Error 222: Socket error - " + why + " (" + Remote + ")");
    port_.Trace("Remote " + Remote + " disconnected");
    hlr_->SetAbort(true);
    hlr_->ForceTimeout();
    runtime_.reset();
    hlr_.reset();
}

TRLPSocketMaster::TRLPSocketMaster(TMonInfo& port, IoThread& io, std::function<void()> wake) : port_(port) {
    hlr_ = MakeHlr(port, io, nullptr, std::move(wake));
    runtime_ = std::make_unique<TSocketRuntime>(port, *hlr_);
}

TRLPSocketMaster::~TRLPSocketMaster() {
    if (!hlr_->RemoteIP.empty() && !IpAddressMissing(hlr_->RemoteIP) && hlr_->Link())
        port_.Trace("Remote " + hlr_->RemoteIP +
                    (hlr_->ConnectFailed() ? ": connect failed, no connection was made" : " disconnected"));
    hlr_->SetAbort(true);
    hlr_->ForceTimeout();
    runtime_.reset();
    hlr_.reset();
}

// ------------------------------------------------------------------------------------ the sockets

TMonitorSockets::TMonitorSockets(TMonInfo& port, IoThread& io, TSocketLimits limits)
    : port_(port), io_(io), limits_(limits), listener_(io), wake_([&port] { port.WakeWorker(); }) {}

TMonitorSockets::~TMonitorSockets() {
    listener_.Stop();
    FreeFinished(true);
}

bool TMonitorSockets::Listen() {
    const auto port = ParseIpPort(port_.PortSetup.LocalPort);
    std::string error;
    if (!port) {
        error = "invalid local port \"" + port_.PortSetup.LocalPort + "\"";
    } else if (listener_.Listen(*port, [this](std::shared_ptr<TTcpLink> link) { Accepted(std::move(link)); }, error)) {
        port_.Trace(port_.PortName() + ": listening for stations on TCP port " + std::to_string(listener_.Port()));
        return true;
    }
    port_.Log("OpenPort - Error 222: Socket error - " + error + " (TCP port " + port_.PortSetup.LocalPort + ")");
    return false;
}

void TMonitorSockets::Accepted(std::shared_ptr<TTcpLink> link) {
    // I/O thread: count, refuse over the cap, or hand over to the next pass.
    if (live_.load() >= limits_.MaxClients) {
        ++refused_;
        const std::string peer = link->PeerAddress();
        link->Close();
        port_.Log("Remote " + peer + " refused: " + std::to_string(limits_.MaxClients) +
                  " connections already, the most this port accepts");
        return;
    }
    ++live_;
    {
        std::lock_guard lock(handOverMutex_);
        handOver_.push_back(std::move(link));
    }
    wake_();
}

void TMonitorSockets::AdoptAccepted() {
    std::vector<std::shared_ptr<TTcpLink>> taken;
    {
        std::lock_guard lock(handOverMutex_);
        taken.swap(handOver_);
    }
    if (taken.empty()) return;
    const std::uint32_t now = port_.NowTick();
    std::lock_guard lock(listMutex_);
    for (auto& link : taken) {
        const std::uint64_t id = ++accepted_;
        // What arrives on the connection makes it due for the next pass, then wakes the port.
        auto wake = [this, id] {
            MarkDue(id);
            wake_();
        };
        clients_.push_back(std::make_unique<TRLPSocketClient>(port_, io_, std::move(link), std::move(wake), now));
        TRLPSocketClient& client = *clients_.back();
        client.Id = id;
        byId_[id] = &client;
        byRuntime_[&client.Runtime()] = id;
        MarkDue(id);
    }
}

void TMonitorSockets::MarkDue(std::uint64_t id) {
    std::lock_guard lock(dueMutex_);
    due_.insert(id);
}

void TMonitorSockets::DropDialogues(TDialogueRuntime& runtime) {
    auto& dialogues = port_.Dialogues();
    for (auto it = dialogues.begin(); it != dialogues.end();) {
        if ((*it)->Carrier() != &runtime) {
            ++it;
            continue;
        }
        if ((*it)->Request) port_.SetCommandStatus((*it)->Request->Command, TCommandStatus::Failed);
        if (port_.ConnectionDialogue == it->get()) port_.ConnectionDialogue = nullptr;
        it = dialogues.erase(it);
    }
}

void TMonitorSockets::Forget(const std::string& station) {
    if (station.empty()) return;
    std::lock_guard lock(stationsMutex_);
    const auto it = stations_.find(station);
    if (it != stations_.end() && --it->second <= 0) stations_.erase(it);
}

void TMonitorSockets::Claim(TRLPSocketClient& client) {
    client.ClaimOrder = ++claims_;
    newest_[client.Station] = &client;
}

bool TMonitorSockets::Newest(const TRLPSocketClient& client) const {
    const auto it = newest_.find(client.Station);
    return it != newest_.end() && it->second == &client;
}

bool TMonitorSockets::ClaimedElsewhere(const TRLPSocketClient& client) const {
    std::lock_guard lock(stationsMutex_);
    const auto it = stations_.find(client.Station);
    return it != stations_.end() && it->second > 1;
}

void TMonitorSockets::HandOverClaim(const TRLPSocketClient& gone) {
    const auto it = newest_.find(gone.Station);
    if (it == newest_.end() || it->second != &gone) return;
    TRLPSocketClient* next = nullptr;
    for (auto& c : clients_)
        if (c.get() != &gone && c->Station == gone.Station && !c->Closed() && (!next || c->ClaimOrder > next->ClaimOrder))
            next = c.get();
    if (next) {
        it->second = next;
        MarkDue(next->Id);  // it takes the station's waiting requests from now on
    } else {
        newest_.erase(it);
    }
}

void TMonitorSockets::FreeFinished(bool forced) {
    if (forced) {
        std::vector<std::shared_ptr<TTcpLink>> taken;
        {
            std::lock_guard lock(handOverMutex_);
            taken.swap(handOver_);
        }
        for (auto& link : taken) {
            link->Close();
            --live_;
        }
    }
    std::unordered_set<const TDialogueRuntime*> busy;
    for (const auto& d : port_.Dialogues()) busy.insert(d->Carrier());
    std::vector<std::unique_ptr<TRLPSocketClient>> goneClients;
    std::vector<std::unique_ptr<TRLPSocketMaster>> goneOutgoing;
    {
        std::lock_guard lock(listMutex_);
        for (auto it = outgoing_.begin(); it != outgoing_.end();) {
            if (forced || !busy.count(&(*it)->Runtime())) {
                goneOutgoing.push_back(std::move(*it));
                it = outgoing_.erase(it);
            } else {
                ++it;
            }
        }
        for (auto it = clients_.begin(); it != clients_.end();) {
            // A connection that closed mid-dialogue stays until the dialogue has ended.
            if (forced || ((*it)->Closed() && !busy.count(&(*it)->Runtime()))) {
                Forget((*it)->Station);
                byId_.erase((*it)->Id);
                byRuntime_.erase(&(*it)->Runtime());
                wasBusy_.erase(&(*it)->Runtime());
                goneClients.push_back(std::move(*it));
                it = clients_.erase(it);
                HandOverClaim(*goneClients.back());
            } else {
                ++it;
            }
        }
    }
    for (auto& o : goneOutgoing) {
        if (forced) DropDialogues(o->Runtime());
        o.reset();
    }
    for (auto& c : goneClients) {
        if (forced) DropDialogues(c->Runtime());
        c.reset();
        --live_;
    }
}

TDialogueRuntime& TMonitorSockets::Outgoing() {
    auto socket = std::make_unique<TRLPSocketMaster>(port_, io_, wake_);
    TDialogueRuntime& runtime = socket->Runtime();
    std::lock_guard lock(listMutex_);
    outgoing_.push_back(std::move(socket));
    return runtime;
}

bool TMonitorSockets::StationOnClient(const std::string& station) const {
    std::lock_guard lock(stationsMutex_);
    return stations_.count(Upper(station)) != 0;
}

void TMonitorSockets::ReadMessages(TSocketRuntime& runtime, TRLPSocketClient* client) {
    // While a dialogue's send is under way on the connection, what arrives is for it.
    if (runtime.LinkBusy()) return;
    TSocketHlr& hlr = static_cast<TSocketHlr&>(runtime.Link().Handler());
    // A connection reports only whole frames, so its reads end at once; one that did not
    // would go on in the next pass.
    for (int n = 0; n < kMessagesPerPass && (runtime.Link().Reading() || hlr.CheckMessage()); ++n) {
        const bool hadStation = !runtime.CurrentStation.Name.empty();
        std::unique_ptr<TRLPMsg> msg = port_.ReceiveFrom(runtime.Link(), runtime);
        if (runtime.Link().Reading()) break;
        if (client && !hadStation && !runtime.CurrentStation.Name.empty()) {
            client->ValidSeen = true;
            client->Station = Upper(runtime.CurrentStation.Name);
            {
                std::lock_guard lock(stationsMutex_);
                ++stations_[client->Station];
            }
            Claim(*client);
        } else if (client && msg && !client->Station.empty() && Upper(msg->SrcStation) == client->Station &&
                   !Newest(*client)) {
            Claim(*client);   // a station that speaks again on an older connection proves it anew
        }
        if (!msg) continue;
        hlr.MessageAccepted();
        if (client) client->ValidSeen = true;
        runtime.Dispatch(nullptr, std::move(msg));
    }
    // More than a frame's worth of bytes that make no frame, whether skipped as junk or
    // held as a frame that never ends: nobody speaks RLP there.
    if (hlr.BytesWithoutMessage() > TBaseHlr::kMaxUnread && !hlr.Closed()) {
        port_.Log("Remote " + (client ? client->Remote : hlr.RemoteIP) + " sent " +
                  std::to_string(hlr.BytesWithoutMessage()) + " bytes that make no frame; connection closed");
        hlr.ClosePort();
    }
}

bool TMonitorSockets::ClientPass(TRLPSocketClient& client, const std::unordered_set<const TDialogueRuntime*>& busy) {
    TSocketRuntime& runtime = client.Runtime();
    TSocketHlr& hlr = client.Hlr();
    ShareViews(port_, hlr);
    hlr.PrepareLine();
    ReadMessages(runtime, &client);
    if (client.Closed()) return false;
    if (!client.ValidSeen && limits_.IdleMs > 0 &&
        TicksSince(client.AcceptedTick, port_.NowTick()) >= limits_.IdleMs) {
        port_.Log("Remote " + client.Remote + " sent no frame of a station in " +
                  std::to_string(limits_.IdleMs / 1000) + " s; connection closed");
        hlr.ClosePort();
        return false;
    }
    if (runtime.CurrentStation.Name.empty() || busy.count(&runtime)) return false;
    // Another connection speaks for the station and this one's exchange failed: a stale
    // claimant (a station that reconnected, or a peer that took its name) goes.
    if (runtime.LastExchangeFailed() && ClaimedElsewhere(client)) {
        port_.Trace("Remote " + client.Remote + ": an exchange with " + runtime.CurrentStation.Name +
                    " failed and another connection speaks for it; connection closed");
        hlr.ClosePort();
        return false;
    }
    // Only the connection that last proved itself as the station carries its requests.
    if (!Newest(client)) return false;
    std::unique_ptr<TRtuMsg> request = runtime.TakeNextRequest();
    if (!request) return false;
    runtime.Dispatch(std::move(request), nullptr);
    return true;
}

void TMonitorSockets::MarkQueuedStations() {
    // A connection takes a request of its station when it is the queue's first or an
    // emergency one (TakeNextRequest looks there): those stations' connections are due
    // whenever the queue changed.
    std::vector<std::string> stations;
    port_.Queue().Locked([&](TRtuMsgQueImpl& q) {
        if (q.Changes() == queueChanges_) return;
        queueChanges_ = q.Changes();
        for (int i = 0; i < q.Count(); ++i) {
            const TRtuMsg& request = *q.At(i);
            if (stations.empty() || !route_list::SameText(stations.back(), request.Station))
                stations.push_back(request.Station);
            if (request.Priority != priEmergency) break;
        }
    });
    for (const std::string& station : stations)
        if (const auto it = newest_.find(Upper(station)); it != newest_.end()) MarkDue(it->second->Id);
}

std::vector<TRLPSocketClient*> TMonitorSockets::DueClients(const std::set<std::uint64_t>& visited,
                                                          std::vector<std::uint64_t>& later) {
    MarkQueuedStations();
    std::set<std::uint64_t> due;
    {
        std::lock_guard lock(dueMutex_);
        due.swap(due_);
    }
    std::vector<TRLPSocketClient*> clients;
    const std::uint32_t now = port_.NowTick();
    if (visited.empty() && (!lastSweep_ || TicksSince(*lastSweep_, now) >= kSweepMs)) {
        lastSweep_ = now;
        // The lists change only on this thread; the lock is for the abort switches.
        std::lock_guard lock(listMutex_);
        clients.reserve(clients_.size());
        for (auto& c : clients_) clients.push_back(c.get());
        return clients;
    }
    clients.reserve(due.size());
    for (const std::uint64_t id : due) {
        // Due again after its visit in this pass (input that arrived meanwhile): next pass.
        if (visited.count(id)) later.push_back(id);
        else if (const auto it = byId_.find(id); it != byId_.end()) clients.push_back(it->second);
    }
    return clients;
}

void TMonitorSockets::ClientPasses() {
    AdoptAccepted();
    std::unordered_set<const TDialogueRuntime*> busy;
    for (const auto& d : port_.Dialogues()) busy.insert(d->Carrier());
    // A connection whose dialogue has ended may take its station's next request.
    for (const TDialogueRuntime* runtime : wasBusy_)
        if (!busy.count(runtime))
            if (const auto it = byRuntime_.find(runtime); it != byRuntime_.end()) MarkDue(it->second);
    wasBusy_ = busy;
    std::vector<TRLPSocketMaster*> outgoing;
    {
        std::lock_guard lock(listMutex_);
        for (auto& o : outgoing_) outgoing.push_back(o.get());
    }
    // Each connection is visited at most once a pass. A request taken makes the queue's
    // next one takeable, maybe by a connection not yet visited: the pass goes on with the
    // connections that became due meanwhile, as a pass over all of them in order would.
    std::set<std::uint64_t> visited;
    std::vector<std::uint64_t> again;
    for (std::vector<TRLPSocketClient*> clients = DueClients(visited, again); !clients.empty();
         clients = DueClients(visited, again)) {
        for (TRLPSocketClient* c : clients) {
            visited.insert(c->Id);
            try {
                const bool took = ClientPass(*c, busy);
                // Stays due: after a request was taken (its dialogue may end within the pass,
                // and the next request of the station waits), with messages left for the next
                // pass (a pass reads a few per connection), or with reading held back until
                // the worker has caught up.
                TSocketHlr& hlr = c->Hlr();
                if (!c->Closed() && (took || hlr.CheckMessage() || (hlr.Link() && hlr.Link()->ReadingPaused())))
                    again.push_back(c->Id);
            } catch (const std::exception& e) {
                port_.Log("Remote " + c->Remote + ": pass ended by an error: " + e.what());
            }
        }
    }
    // What became due during the pass for connections visited already waits for the next.
    {
        std::lock_guard lock(dueMutex_);
        due_.insert(again.begin(), again.end());
    }
    for (TRLPSocketMaster* o : outgoing) {
        try {
            ShareViews(port_, o->Hlr());
            o->Hlr().PrepareLine();
            ReadMessages(o->Runtime(), nullptr);
        } catch (const std::exception& e) {
            port_.Log("Remote " + o->Remote() + ": pass ended by an error: " + e.what());
        }
    }
}

void TMonitorSockets::SetAbort(bool on) {
    std::lock_guard lock(listMutex_);
    for (auto& c : clients_) c->Hlr().SetAbort(on);
    for (auto& o : outgoing_) o->Hlr().SetAbort(on);
}

void TMonitorSockets::SetAutoAbort(bool on) {
    std::lock_guard lock(listMutex_);
    for (auto& c : clients_) c->Hlr().SetAutoAbort(on);
    for (auto& o : outgoing_) o->Hlr().SetAutoAbort(on);
}

std::size_t TMonitorSockets::ClientCount() const {
    std::lock_guard lock(listMutex_);
    return clients_.size();
}

std::size_t TMonitorSockets::OutgoingCount() const {
    std::lock_guard lock(listMutex_);
    return outgoing_.size();
}

} // namespace zk
