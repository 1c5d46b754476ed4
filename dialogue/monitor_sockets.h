#pragma once
// The sockets of a VIRTUAL "tcp" port. Stations that connect to the port's LocalPort are
// accepted connections (TRLPSocketClient); a request for a station that is not connected
// goes out over a connection of its own to the station's IpAddress (TRLPSocketMaster). Each
// has its own handler (a TSocketHlr) and runtime, sharing the port's queue, dialogues,
// calculator and status pages. All of them are served by the port's one worker, so a
// thousand stations need no thousand threads. A pass visits the connections that have
// something to do (input arrived, a request queued for their station, their dialogue
// ended); visiting all of them on every pass made a round of polls cost the square of the
// stations. Once a second a pass visits every connection, for what no event announces (a
// request that becomes due with time, a connection that stays silent).
//
// Objects are created and freed only in the worker's passes (and when the port closes),
// never on the I/O thread: an accepted connection waits in a hand-over list until the next
// pass. A connection that closes while a dialogue on it is under way stays until that
// dialogue has ended.
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "dialogue/dialogue_runtime.h"
#include "dialogue/rlp_link.h"
#include "transport/ip_link.h"
#include "transport/socket_hlr.h"

namespace zk {

class TMonInfo;
class IoThread;

// What a port that accepts connections from the network holds to.
struct TSocketLimits {
    // Accepted connections at most; the next one is refused (closed at once) and logged.
    std::size_t MaxClients = 1000;
    // An accepted connection that has sent no frame of a station of the setup within this
    // time is closed (0: never).
    std::uint32_t IdleMs = 60000;
};

// The runtime of one connection: its own handler and connected station; queue, dialogues
// and command status are the port's.
class TSocketRuntime final : public TDialogueRuntime {
public:
    TSocketRuntime(TMonInfo& port, TSocketHlr& hlr);
    void ReportStatus(const std::string& name, const std::string& value) override;
    TRLPHlrLink& Link() { return link_; }
    // The last request carried on this connection failed ("2"), not yet followed by one
    // that was done.
    bool LastExchangeFailed() const { return lastFailed_; }

private:
    TMonInfo& port_;
    TRLPHlrLink link_;
    bool lastFailed_ = false;
};

// One accepted connection.
class TRLPSocketClient {
public:
    TRLPSocketClient(TMonInfo& port, IoThread& io, std::shared_ptr<TTcpLink> link, std::function<void()> wake,
                     std::uint32_t acceptedTick);
    ~TRLPSocketClient();

    TSocketHlr& Hlr() { return *hlr_; }
    TSocketRuntime& Runtime() { return *runtime_; }
    bool Closed() const { return hlr_->Closed(); }

    std::string Remote;             // the peer's address as text
    std::uint64_t Id = 0;           // order of acceptance, the order passes visit in
    std::uint32_t AcceptedTick = 0;
    bool ValidSeen = false;         // a frame of a station of the setup has arrived
    std::string Station;            // the station that logged in on it
    std::uint64_t ClaimOrder = 0;   // when it last proved itself as Station (larger: later)

private:
    TMonInfo& port_;
    std::unique_ptr<TSocketHlr> hlr_;
    std::unique_ptr<TSocketRuntime> runtime_;
};

// One outgoing connection, made for one request.
class TRLPSocketMaster {
public:
    TRLPSocketMaster(TMonInfo& port, IoThread& io, std::function<void()> wake);
    ~TRLPSocketMaster();

    TSocketHlr& Hlr() { return *hlr_; }
    TSocketRuntime& Runtime() { return *runtime_; }
    std::string Remote() const { return hlr_->RemoteIP; }

private:
    TMonInfo& port_;
    std::unique_ptr<TSocketHlr> hlr_;
    std::unique_ptr<TSocketRuntime> runtime_;
};

class TMonitorSockets {
public:
    TMonitorSockets(TMonInfo& port, IoThread& io, TSocketLimits limits);
    ~TMonitorSockets();

    // Listens on the port's LocalPort; false with the reason on the error page.
    bool Listen();
    std::uint16_t ListenPort() const { return listener_.Port(); }
    void StopListening() { listener_.Stop(); }

    // ---- the worker's pass (under its processing lock)
    // Frees closed connections and finished outgoing sockets whose dialogues have ended;
    // `forced` (closing the port): all of them, failing what their dialogues carried.
    void FreeFinished(bool forced);
    // Takes over accepted connections, then gives every connection its pass: messages
    // read and dispatched, the next request for its station started, idle ones closed.
    void ClientPasses();
    // A new outgoing connection's runtime to carry the request.
    TDialogueRuntime& Outgoing();
    bool StationOnClient(const std::string& station) const;

    // Reaches every connection's handler.
    void SetAbort(bool on);
    void SetAutoAbort(bool on);

    std::size_t ClientCount() const;
    std::size_t OutgoingCount() const;
    std::size_t Refused() const { return refused_.load(); }

private:
    void Accepted(std::shared_ptr<TTcpLink> link);   // I/O thread
    void AdoptAccepted();
    // True when the connection took a request.
    bool ClientPass(TRLPSocketClient& client, const std::unordered_set<const TDialogueRuntime*>& busy);
    // I/O thread or worker: the connection is visited by the next pass.
    void MarkDue(std::uint64_t id);
    // Worker: the connections due and not yet visited in this pass, in order of acceptance;
    // at the start of a pass, all of them when the sweep is due. Those due again after
    // their visit go to `later`, for the next pass.
    std::vector<TRLPSocketClient*> DueClients(const std::set<std::uint64_t>& visited, std::vector<std::uint64_t>& later);
    // After the queue changed: the connections that may take its next requests.
    void MarkQueuedStations();
    void ReadMessages(TSocketRuntime& runtime, TRLPSocketClient* client);
    void DropDialogues(TDialogueRuntime& runtime);
    void Forget(const std::string& station);
    // The connection has just proved itself as its station: it takes that station's
    // requests from now on, whatever connections claimed the station before.
    void Claim(TRLPSocketClient& client);
    bool Newest(const TRLPSocketClient& client) const;
    // After `gone` is freed: the latest other claimant of its station takes over.
    void HandOverClaim(const TRLPSocketClient& gone);
    bool ClaimedElsewhere(const TRLPSocketClient& client) const;

    TMonInfo& port_;
    IoThread& io_;
    TSocketLimits limits_;
    TTcpListener listener_;
    std::function<void()> wake_;

    std::mutex handOverMutex_;
    std::vector<std::shared_ptr<TTcpLink>> handOver_;
    std::atomic<std::size_t> live_{0};       // accepted and not yet freed, handed over included
    std::atomic<std::size_t> refused_{0};

    // Changed only by the worker; the lock lets the abort switches walk them from elsewhere.
    mutable std::mutex listMutex_;
    std::vector<std::unique_ptr<TRLPSocketClient>> clients_;
    std::vector<std::unique_ptr<TRLPSocketMaster>> outgoing_;
    // Logged-in stations (upper case) and their connections; read from other threads too.
    mutable std::mutex stationsMutex_;
    std::map<std::string, int> stations_;
    // Worker only: which connection takes each station's requests.
    std::map<std::string, TRLPSocketClient*> newest_;
    std::uint64_t claims_ = 0;

    // What the next pass visits. The set is filled from the I/O thread too.
    std::mutex dueMutex_;
    std::set<std::uint64_t> due_;
    // Worker only.
    std::uint64_t accepted_ = 0;
    std::map<std::uint64_t, TRLPSocketClient*> byId_;
    std::unordered_map<const TDialogueRuntime*, std::uint64_t> byRuntime_;
    std::unordered_set<const TDialogueRuntime*> wasBusy_;  // carriers of dialogues at the last pass
    std::uint64_t queueChanges_ = 0;                       // the queue's count of changes last seen
    std::optional<std::uint32_t> lastSweep_;
};

} // namespace zk
