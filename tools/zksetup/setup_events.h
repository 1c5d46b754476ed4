#pragma once
// Setup events between the zksetup of several machines that share one PostgreSQL database:
// a change, a shutdown or a login on one machine is sent with NOTIFY on one channel and
// raised as the local bus signal on every other machine.
#include "app/log_flood_limit.h"

#include <QObject>
#include <QSocketNotifier>

#include "platform/executor.h"

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

struct pg_conn;

namespace zk {

inline constexpr const char* kSetupEventChannel = "zkrtu_setup";
// PostgreSQL refuses longer payloads; anything longer on the channel is not ours.
inline constexpr std::size_t kMaxSetupEventPayload = 8000;

struct SetupEvent {
    // Users: the site's login users changed (zkusers on the shared database).
    enum class Kind { Changed, Shutdown, User, Users };
    Kind kind = Kind::Changed;
    std::string identity;
    std::string user;    // User only
    std::string access;  // User only: the enciphered access text
    bool operator==(const SetupEvent&) const = default;
};

std::string_view SetupEventKindName(SetupEvent::Kind kind);

// A random 128-bit id in hex, one per zksetup run: tells its own notifications from others'.
std::string NewSetupEventOrigin();

// The payload: {"origin":…,"kind":"changed"|"shutdown"|"user"|"users","identity":…,"user":…,"access":…}
// with access as base64 of its bytes (the enciphered text need not be valid UTF-8).
std::string EncodeSetupEvent(const std::string& origin, const SetupEvent& event);

struct DecodedSetupEvent {
    std::string origin;
    SetupEvent event;
};
// Anyone with access to the database may write to the channel: anything that is not a
// well-formed event answers nullopt with the reason in `why`.
std::optional<DecodedSetupEvent> DecodeSetupEvent(std::string_view payload, std::string* why = nullptr);

// The conninfo with connect_timeout=5 when it names none, so an unreachable host never holds
// zksetup for long. Opens a connection (check PQstatus); the descriptor is close-on-exec.
struct PgConnCloser {
    void operator()(pg_conn* conn) const;
};
using PgConnection = std::unique_ptr<pg_conn, PgConnCloser>;
PgConnection ConnectPostgres(const std::string& conninfo);
// The first line of the connection's last error, for a status line.
std::string PostgresError(pg_conn* conn);
// Whether the server answers at all (a refused statement is not an outage).
bool PostgresReachable(const std::string& conninfo);

// 1 s, doubling up to 60 s; Reset after a success.
class ReconnectBackoff {
public:
    std::chrono::milliseconds Next() {
        const auto now = next_;
        next_ = std::min(next_ * 2, kMax);
        return now;
    }
    void Reset() { next_ = kFirst; }

private:
    static constexpr std::chrono::milliseconds kFirst{1000};
    static constexpr std::chrono::milliseconds kMax{60000};
    std::chrono::milliseconds next_ = kFirst;
};

// One connection of its own that LISTENs on the channel, read from the Qt event loop
// through a socket notifier. A lost connection is tried again with back-off on the
// executor, and LISTENs again once it is back.
class SetupEventBridge : public QObject {
public:
    enum class State { Connected, Disconnected };
    struct Hooks {
        std::function<void(const SetupEvent&)> event;     // another zksetup's event
        // The connection came or went; with this hook the owner reports it, the bridge does not.
        std::function<void(State, const std::string& why)> state;
        std::function<void(const std::string&)> report;   // a line for stderr
    };

    // Connects at once; when that fails it keeps trying on the executor.
    SetupEventBridge(std::string conninfo, IExecutor& executor, Hooks hooks, QObject* parent = nullptr);
    ~SetupEventBridge() override;

    const std::string& Origin() const { return origin_; }
    State CurrentState() const { return state_; }
    // Sends the event to every zksetup on the database; false (reported) when it cannot.
    bool Publish(const SetupEvent& event);
    // Tries now instead of at the next back-off step (the store found the database back).
    void ReconnectNow();

private:
    void Connect();
    void Read();
    void Drain();
    void Lose(const std::string& why);
    void SetState(State state, const std::string& why = {});
    void Report(const std::string& line);
    // Anyone with rights on the database can write to the channel: what is not an event is
    // said, but a flood of it is counted rather than written line by line.
    void ReportJunk(const std::string& line);

    std::string conninfo_;
    IExecutor& executor_;
    LogFloodLimit junkLines_;
    Hooks hooks_;
    std::string origin_;
    PgConnection conn_;
    std::unique_ptr<QSocketNotifier> notifier_;
    State state_ = State::Disconnected;
    ReconnectBackoff backoff_;
    Timer retry_;
    bool quiet_ = false;  // the outage is reported; retries say nothing more
};

std::string_view SetupEventBridgeStateName(SetupEventBridge::State state);

} // namespace zk
