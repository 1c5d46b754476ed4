/*
 * Carries setup change notices between servers over PostgreSQL LISTEN/NOTIFY. Each event is
 * compact JSON carrying a random per-process origin, so a bridge skips the notices it sent itself;
 * decoding refuses oversized or malformed payloads and unknown kinds. SetupEventBridge connects
 * and LISTENs, watches the socket with a QSocketNotifier, and on a lost connection drops it and
 * schedules Connect again with back-off through the executor. Publish sends through pg_notify and
 * then drains notices libpq already holds. ConnectPostgres and PostgresReachable add a 5 second
 * connect_timeout when the conninfo names none.
 */
#include "tools/zksetup/setup_events.h"

#include "tools/zksetup/pg_handles.h"

#include <libpq-fe.h>

#include <QByteArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QJsonValue>

#include <fcntl.h>
#include <sys/random.h>

#include <array>
#include <cstdio>
#include <iostream>
#include <vector>

namespace zk {
namespace {

using Result = PgResult;

// libpq error messages can span several lines; only the first is kept for report lines.
std::string FirstLine(std::string text) {
    const auto end = text.find('\n');
    if (end != std::string::npos) text.resize(end);
    return text;
}

// True when the conninfo (key=value text or URI) sets connect_timeout; a text libpq cannot
// parse is left for the connection attempt to refuse with its own message.
bool NamesConnectTimeout(const std::string& conninfo) {
    const auto settings = PgConnInfoSettings(conninfo);
    if (!settings) return false;
    // Any connect_timeout setting counts, whatever its value, so nothing is added next to it.
    for (const auto& [key, value] : *settings)
        if (key == "connect_timeout") return true;
    return false;
}

// The one name table for both SetupEventKindName and DecodeSetupEvent, so encoding and decoding
// agree on the names.
const std::array<std::pair<SetupEvent::Kind, std::string_view>, 4> kKinds{{
    {SetupEvent::Kind::Changed, "changed"},
    {SetupEvent::Kind::Shutdown, "shutdown"},
    {SetupEvent::Kind::User, "user"},
    {SetupEvent::Kind::Users, "users"},
}};

} // namespace

std::string_view SetupEventKindName(SetupEvent::Kind kind) {
    for (const auto& [k, name] : kKinds)
        if (k == kind) return name;
    // A kind missing from kKinds is named "?".
    return "?";
}

std::string_view SetupEventBridgeStateName(SetupEventBridge::State state) {
    return state == SetupEventBridge::State::Connected ? "Connected" : "Disconnected";
}

// Gives 16 random bytes as 32 lowercase hex characters. getrandom may return fewer bytes than
// asked, so the loop goes on until all are filled, retrying on EINTR and throwing on any other
// error.
std::string NewSetupEventOrigin() {
    std::array<unsigned char, 16> bytes{};
    std::size_t got = 0;
    while (got < bytes.size()) {
        const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
        if (n > 0) got += static_cast<std::size_t>(n);
        else if (errno != EINTR) throw std::runtime_error("getrandom failed");
    }
    std::string hex;
    for (unsigned char b : bytes) {
        char two[3];
        // Two hex digits plus the terminating NUL fill the three characters: the byte 10 gives
        // "0a".
        std::snprintf(two, sizeof two, "%02x", b);
        hex += two;
    }
    return hex;
}

std::string EncodeSetupEvent(const std::string& origin, const SetupEvent& event) {
    QJsonObject o;
    o[QStringLiteral("origin")] = QString::fromStdString(origin);
    o[QStringLiteral("kind")] = QString::fromUtf8(SetupEventKindName(event.kind).data(),
                                                  static_cast<qsizetype>(SetupEventKindName(event.kind).size()));
    o[QStringLiteral("identity")] = QString::fromStdString(event.identity);
    // Only User events carry user and access; access is base64, so any bytes survive as JSON text.
    if (event.kind == SetupEvent::Kind::User) {
        o[QStringLiteral("user")] = QString::fromStdString(event.user);
        o[QStringLiteral("access")] =
            QString::fromLatin1(QByteArray::fromStdString(event.access).toBase64());
    }
    return QJsonDocument(o).toJson(QJsonDocument::Compact).toStdString();
}

std::optional<DecodedSetupEvent> DecodeSetupEvent(std::string_view payload, std::string* why) {
    auto refuse = [&](const char* reason) -> std::optional<DecodedSetupEvent> {
        if (why) *why = reason;
        return std::nullopt;
    };
    // The length is checked before parsing, so an oversized payload is never parsed.
    if (payload.size() > kMaxSetupEventPayload) return refuse("longer than a notification can be");
    QJsonParseError error{};
    const auto doc = QJsonDocument::fromJson(
        QByteArray(payload.data(), static_cast<qsizetype>(payload.size())), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject()) return refuse("not a JSON object");
    const QJsonObject o = doc.object();
    auto text = [&](const char* key, std::string& out) {
        const QJsonValue v = o.value(QLatin1String(key));
        // An absent field leaves its output empty; a present field that is not a string refuses
        // the whole payload.
        if (v.isUndefined()) return true;
        if (!v.isString()) return false;
        out = v.toString().toStdString();
        return true;
    };
    DecodedSetupEvent d;
    std::string kind;
    std::string access;
    if (!text("origin", d.origin) || !text("kind", kind) || !text("identity", d.event.identity) ||
        !text("user", d.event.user) || !text("access", access))
        return refuse("a field is not text");
    // An empty origin is refused, since the origin is how a bridge recognises its own notices.
    if (d.origin.empty()) return refuse("no origin");
    bool known = false;
    for (const auto& [k, name] : kKinds)
        if (name == kind) {
            d.event.kind = k;
            known = true;
        }
    if (!known) return refuse("unknown kind");
    if (d.event.kind == SetupEvent::Kind::User) {
        // Strict decoding: any base64 error refuses the event instead of keeping partly decoded
        // bytes.
        const auto decoded = QByteArray::fromBase64Encoding(QByteArray::fromStdString(access),
                                                            QByteArray::AbortOnBase64DecodingErrors);
        if (!decoded) return refuse("access is not base64");
        d.event.access = decoded.decoded.toStdString();
    } else {
        // Other kinds drop any user text the payload carried; their access field is never decoded.
        d.event.user.clear();
    }
    return d;
}

void PgConnCloser::operator()(pg_conn* conn) const { PQfinish(conn); }

PgConnection ConnectPostgres(const std::string& conninfo) {
    PgConnection conn;
    if (NamesConnectTimeout(conninfo)) {
        conn.reset(PQconnectdb(conninfo.c_str()));
    } else {
        // Keywords after the expanded dbname override it, so the time-out is added to the
        // conninfo rather than replacing anything the operator wrote.
        const char* keys[] = {"dbname", "connect_timeout", nullptr};
        const char* values[] = {conninfo.c_str(), "5", nullptr};
        // With expand_dbname set to 1, the dbname value is read as a whole conninfo: "host=db
        // user=zk" becomes host=db user=zk connect_timeout=5.
        conn.reset(PQconnectdbParams(keys, values, 1));
    }
    // Only a working connection gets close-on-exec, so processes started later do not inherit its
    // socket.
    if (conn && PQstatus(conn.get()) == CONNECTION_OK) {
        const int fd = PQsocket(conn.get());
        const int flags = fd >= 0 ? ::fcntl(fd, F_GETFD) : -1;
        if (flags >= 0 && !(flags & FD_CLOEXEC)) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
    }
    return conn;
}

std::string PostgresError(pg_conn* conn) {
    // A null connection means libpq could not allocate one.
    if (!conn) return "out of memory";
    return FirstLine(PQerrorMessage(conn));
}

bool PostgresReachable(const std::string& conninfo) {
    // Uses the same time-out rule as ConnectPostgres; any ping answer other than PQPING_OK counts
    // as unreachable.
    if (NamesConnectTimeout(conninfo)) return PQping(conninfo.c_str()) == PQPING_OK;
    const char* keys[] = {"dbname", "connect_timeout", nullptr};
    const char* values[] = {conninfo.c_str(), "5", nullptr};
    return PQpingParams(keys, values, 1) == PQPING_OK;
}

SetupEventBridge::SetupEventBridge(std::string conninfo, IExecutor& executor, Hooks hooks, QObject* parent)
    : QObject(parent), conninfo_(std::move(conninfo)), executor_(executor), hooks_(std::move(hooks)),
      origin_(NewSetupEventOrigin()) {
    // A failed first attempt does not throw: Connect schedules its own retry.
    Connect();
}

SetupEventBridge::~SetupEventBridge() {
    // Cancelling the pending retry first keeps its lambda, which captures this, from running on a
    // destroyed bridge.
    retry_.Cancel();
    notifier_.reset();
}

void SetupEventBridge::Report(const std::string& line) {
    if (hooks_.report) hooks_.report(line);
    else std::cerr << "zksetup: " << line << "\n";
}

void SetupEventBridge::ReportJunk(const std::string& line) {
    // Lines of suppressed repeats are reported as summaries before the line itself, which is
    // written only when admitted.
    const LogFloodLimit::Verdict verdict = junkLines_.Admit(line, executor_.Clock().TickCount());
    for (const auto& summary : verdict.before) Report(summary);
    if (verdict.write) Report(line);
}

void SetupEventBridge::SetState(State state, const std::string& why) {
    // The state hook fires only on a change, not on every failed retry.
    if (state_ == state) return;
    state_ = state;
    if (hooks_.state) hooks_.state(state, why);
}

void SetupEventBridge::Connect() {
    // Cancels any pending retry, so a direct call such as ReconnectNow never leaves a second
    // attempt scheduled.
    retry_.Cancel();
    auto conn = ConnectPostgres(conninfo_);
    std::string why;
    if (!conn || PQstatus(conn.get()) != CONNECTION_OK) {
        why = PostgresError(conn.get());
    } else {
        Result r(PQexec(conn.get(), (std::string("LISTEN ") + kSetupEventChannel).c_str()));
        if (PQresultStatus(r.get()) != PGRES_COMMAND_OK) why = "LISTEN refused: " + PostgresError(conn.get());
    }
    if (!why.empty()) {
        // One line per outage, not one per attempt; an owner that follows the state says it itself.
        if (!hooks_.state && !quiet_)
            Report("setup events: cannot listen on the setup database (" + why + "); trying again with back-off");
        // quiet_ marks an outage already reported, so later failed attempts stay silent until the
        // connection is back.
        quiet_ = true;
        // Each failure asks the back-off for its next delay; a success resets it below.
        retry_ = executor_.Schedule(backoff_.Next(), [this] { Connect(); });
        return;
    }
    conn_ = std::move(conn);
    if (!hooks_.state && quiet_) Report("setup events: listening on the setup database again");
    quiet_ = false;
    backoff_.Reset();
    notifier_ = std::make_unique<QSocketNotifier>(PQsocket(conn_.get()), QSocketNotifier::Read);
    connect(notifier_.get(), &QSocketNotifier::activated, this, [this] { Read(); });
    SetState(State::Connected);
    // Draining here picks up notices that came in with the LISTEN answer, which the socket
    // notifier will not signal.
    Drain();
}

void SetupEventBridge::ReconnectNow() {
    // Only a disconnected bridge reconnects, so a working connection is never replaced.
    if (state_ == State::Disconnected) Connect();
}

void SetupEventBridge::Lose(const std::string& why) {
    // The notifier goes first so it stops watching a socket that is about to close.
    notifier_.reset();
    conn_.reset();
    if (!hooks_.state) Report("setup events: lost the setup database (" + why + "); listening again once it is back");
    quiet_ = true;
    SetState(State::Disconnected, why);
    // Resetting the back-off makes the first retry after a loss wait the shortest delay.
    backoff_.Reset();
    retry_ = executor_.Schedule(backoff_.Next(), [this] { Connect(); });
}

void SetupEventBridge::Read() {
    if (!conn_) return;
    // PQconsumeInput returns 0 when reading failed; a bad status after reading also counts as a
    // lost connection.
    if (PQconsumeInput(conn_.get()) == 0 || PQstatus(conn_.get()) != CONNECTION_OK) {
        Lose(PostgresError(conn_.get()));
        return;
    }
    Drain();
}

// Notifications that arrived with a statement's answer sit in libpq already, where the
// socket notifier cannot see them: every read and every statement ends here.
void SetupEventBridge::Drain() {
    while (conn_) {
        PGnotify* n = PQnotifies(conn_.get());
        if (!n) break;
        // Owning each notice frees it on every path, including the continues below.
        const std::unique_ptr<PGnotify, decltype(&PQfreemem)> owned(n, &PQfreemem);
        if (std::string_view(n->relname) != kSetupEventChannel) continue;
        const std::string_view payload(n->extra ? n->extra : "");
        std::string why;
        auto decoded = DecodeSetupEvent(payload, &why);
        if (!decoded) {
            ReportJunk("setup events: skipped a notification that is not a setup event (" + why + ", " +
                       std::to_string(payload.size()) + " bytes from process " + std::to_string(n->be_pid) + ")");
            continue;
        }
        // Notices this bridge published itself come back on its own LISTEN and are skipped here.
        if (decoded->origin == origin_) continue;
        if (hooks_.event) hooks_.event(decoded->event);
    }
}

bool SetupEventBridge::Publish(const SetupEvent& event) {
    // Without a connection the event is reported and dropped, not queued for later.
    if (!conn_) {
        Report(std::string("setup events: the ") + std::string(SetupEventKindName(event.kind)) +
               " event is not sent to the other servers: not connected to the setup database");
        return false;
    }
    const std::string payload = EncodeSetupEvent(origin_, event);
    const char* params[] = {payload.c_str()};
    // The one statement waits for its answer, a round trip on the site's network.
    Result r(PQexecParams(conn_.get(), "SELECT pg_notify('zkrtu_setup', $1)", 1, nullptr, params, nullptr, nullptr, 0));
    // SELECT pg_notify answers with one row, so success is PGRES_TUPLES_OK rather than COMMAND_OK.
    const bool sent = PQresultStatus(r.get()) == PGRES_TUPLES_OK;
    if (!sent) {
        const std::string why = PostgresError(conn_.get());
        // A refusal on a working connection is only reported; a broken connection goes through
        // Lose and its retries.
        if (PQstatus(conn_.get()) != CONNECTION_OK) {
            Lose(why);
        } else {
            Report(std::string("setup events: the ") + std::string(SetupEventKindName(event.kind)) +
                   " event was refused by the setup database: " + why);
        }
        return false;
    }
    // The statement's answer may have brought notices with it, which only a drain delivers.
    Drain();
    return true;
}

} // namespace zk
