/*
 * Serves the web console on Qt's HTTP server: pages from the resources under ":/www", JavaScript
 * packages from a folder, a JSON API under /api/, and a WebSocket live feed at /ws. TWebTcpServer
 * accepts connections and caps their number. It watches every socket's bytes with a TRequestWatch
 * before the library reads them, and writes refusals straight to the socket. TWebServer routes
 * requests and checks sessions, CSRF tokens and origins. On a timer it moves the shared batch of
 * item changes into each client's TWebClientFeed and sends what Take returns. A one-second sweep
 * ends slow and idle connections, expires sessions and closes sockets whose session has ended.
 */
#include "frontends/web/web_server.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QSslSocket>
#include <QTimer>
#include <QUrlQuery>

#include <algorithm>

#include "core/list_helpers.h"
#include "core/tag_database.h"
#include "frontends/command_status.h"
#include "frontends/web/web_json.h"

namespace zk {

namespace {

// The session cookie's name, read by CookieToken, set by Login and cleared by logout.
constexpr const char* kCookie = "zkweb";
// Checked only for files from the JavaScript folder.
constexpr qint64 kMaxStaticBytes = 16 * 1024 * 1024;
constexpr int kDefaultItemLimit = 1000;
constexpr int kMaxItemLimit = 100'000;
constexpr int kDefaultHistoryPoints = 5000;
constexpr int kMaxHistoryPoints = 200'000;
// The order in which the item feeds are created and in which /api/items lists topics for ALL.
const char* const kTopics[] = {"DATA", "CONTROL", "COMMAND", "AUTO"};

using Headers = std::vector<std::pair<QByteArray, QByteArray>>;

QByteArray ReasonPhrase(int status) {
    switch (status) {
    case 200: return "OK";
    case 202: return "Accepted";
    case 302: return "Found";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 413: return "Payload Too Large";
    case 429: return "Too Many Requests";
    case 500: return "Internal Server Error";
    case 503: return "Service Unavailable";
    // Any code not listed gets a generic phrase.
    default: return "Status";
    }
}

// Every answer carries its own Content-Length, no-cache and nosniff. Extra headers come after
// these.
void Send(QHttpServerResponder& r, int status, const QByteArray& type, const QByteArray& body, const Headers& extra = {}) {
    r.writeStatusLine(static_cast<QHttpServerResponder::StatusCode>(status));
    r.writeHeader("Content-Type", type);
    r.writeHeader("Content-Length", QByteArray::number(body.size()));
    r.writeHeader("Cache-Control", "no-cache");
    r.writeHeader("X-Content-Type-Options", "nosniff");
    for (const auto& [key, value] : extra) r.writeHeader(key, value);
    r.writeBody(body);
}

QByteArray JsonBytes(const QJsonObject& o) { return QJsonDocument(o).toJson(QJsonDocument::Compact); }

void SendJson(QHttpServerResponder& r, int status, const QJsonObject& o, const Headers& extra = {}) {
    Send(r, status, "application/json", JsonBytes(o), extra);
}

QJsonObject Error(const QString& text) { return {{QStringLiteral("error"), text}}; }
QJsonObject Error(const std::string& text) { return Error(QString::fromStdString(text)); }

// A whole answer written straight to a socket the library never got to answer.
QByteArray RawAnswer(int status, const std::string& error) {
    const QByteArray body = JsonBytes(Error(error));
    // Connection: close, since the socket is shut right after this answer.
    return "HTTP/1.1 " + QByteArray::number(status) + ' ' + ReasonPhrase(status) +
           "\r\nContent-Type: application/json\r\nContent-Length: " + QByteArray::number(body.size()) +
           "\r\nConnection: close\r\n\r\n" + body;
}

// The answer to a HEAD request: what a GET would have carried is never sent after it.
QByteArray HeadRefusal() {
    // Content-Length 0 and no body, so nothing follows this head on the wire.
    return "HTTP/1.1 405 " + QByteArray(ReasonPhrase(405)) +
           "\r\nAllow: GET, POST\r\nContent-Length: 0\r\nConnection: close\r\n\r\n";
}

QByteArray ContentType(const QString& path) {
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("html")) return "text/html; charset=utf-8";
    if (suffix == QLatin1String("css")) return "text/css; charset=utf-8";
    if (suffix == QLatin1String("js")) return "text/javascript; charset=utf-8";
    if (suffix == QLatin1String("json")) return "application/json";
    if (suffix == QLatin1String("svg")) return "image/svg+xml";
    if (suffix == QLatin1String("png")) return "image/png";
    if (suffix == QLatin1String("ico")) return "image/x-icon";
    if (suffix == QLatin1String("txt")) return "text/plain; charset=utf-8";
    return "application/octet-stream";
}

QByteArray NotFoundPage(const QString& path) {
    return "<!DOCTYPE html><html><head><meta charset=\"utf-8\"><title>Not found</title></head><body><h1>Not "
           "found</h1><p>There is no page " +
           path.toHtmlEscaped().toUtf8() + " here. <a href=\"/board.html\">The station board</a></p></body></html>";
}

// A path with a ".." or "." segment, a back-slash or a NUL is never a file of ours.
bool SafePath(const QString& path) {
    if (path.contains(QLatin1Char('\\')) || path.contains(QChar(0))) return false;
    // Only whole segments count: "/a/../b" is refused, but "/a..b" and empty segments from doubled
    // slashes pass.
    for (const QString& part : path.split(QLatin1Char('/')))
        if (part == QLatin1String("..") || part == QLatin1String(".")) return false;
    return true;
}

std::string CookieToken(const QByteArray& header) {
    for (const QByteArray& part : header.split(';')) {
        const QByteArray p = part.trimmed();
        // The first "zkweb=" part wins: "a=1; zkweb=XYZ" gives "XYZ". Without one the token is
        // empty.
        if (p.startsWith(QByteArray(kCookie) + '=')) return p.mid(static_cast<qsizetype>(std::strlen(kCookie)) + 1).toStdString();
    }
    return {};
}

// A followed command whose status becomes one of these values stops being followed in SendTo.
bool IsFinalStatus(const std::string& status) { return status == "1" || status == "2"; }

} // namespace

// ---------------------------------------------------------------- connections

struct TWebTcpServer::Watched {
    Watched(const TWebLimits& limits, std::uint32_t now) : watch(limits, now) {}
    TRequestWatch watch;
    QMetaObject::Connection reading;
    bool closing = false;   // answered and closing: whatever still arrives is dropped
    // The tick of the refusal. Sweep aborts a closing socket once requestTimeoutMs has passed
    // since then.
    std::uint32_t closingSince = 0;
};

TWebTcpServer::TWebTcpServer(const TWebLimits& limits, const IClock& clock, std::optional<QSslConfiguration> tls,
                             QObject* parent)
    : QTcpServer(parent), limits_(limits), clock_(clock), tls_(std::move(tls)) {}

TWebTcpServer::~TWebTcpServer() {
    // The destroyed handlers would otherwise erase from watched_ while this object is being torn
    // down.
    for (auto& [socket, w] : watched_) QObject::disconnect(socket, nullptr, this, nullptr);
}

void TWebTcpServer::incomingConnection(qintptr handle) {
    // WebSocket clients no longer watched here are counted through others_, which Listen sets to
    // the number of clients_.
    if (static_cast<int>(watched_.size()) + (others_ ? others_() : 0) >= limits_.maxConnections) {
        auto* socket = new QTcpSocket(this);
        if (!socket->setSocketDescriptor(handle)) {
            delete socket;
            return;
        }
        connect(socket, &QTcpSocket::disconnected, socket, &QObject::deleteLater);
        // Under TLS there is no answer without a handshake the cap is there to save.
        if (!tls_) socket->write(RawAnswer(429, "Too many connections; try again later"));
        socket->disconnectFromHost();
        // A socket already unconnected is scheduled for deletion here rather than waiting for a
        // disconnected signal.
        if (socket->state() == QAbstractSocket::UnconnectedState) socket->deleteLater();
        return;
    }
    QTcpSocket* socket = nullptr;
    QSslSocket* ssl = nullptr;
    if (tls_) {
        ssl = new QSslSocket(this);
        socket = ssl;
    } else {
        socket = new QTcpSocket(this);
    }
    if (!socket->setSocketDescriptor(handle)) {
        delete socket;
        return;
    }
    // The watch's idle clock starts now, so a connection that never sends is ended after
    // idleTimeoutMs.
    auto w = std::make_unique<Watched>(limits_, clock_.TickCount());
    // Connected before the library's own reader: the bytes are judged before it keeps them.
    w->reading = connect(socket, &QTcpSocket::readyRead, this, [this, socket] { Arrived(socket); });
    // The map entry lives exactly as long as the socket object.
    connect(socket, &QObject::destroyed, this, [this, socket] { watched_.erase(socket); });
    watched_.emplace(socket, std::move(w));
    if (ssl) {
        ssl->setSslConfiguration(*tls_);
        // A TLS socket reaches the library only after its handshake. Handshake errors abort it.
        connect(ssl, &QSslSocket::encrypted, this, [this, ssl] { addPendingConnection(ssl); });
        connect(ssl, &QSslSocket::sslErrors, ssl, [ssl](const QList<QSslError>&) { ssl->abort(); });
        connect(ssl, &QSslSocket::disconnected, ssl, [ssl] {
            // A socket that never got encrypted was never handed to the library, so it is deleted
            // here.
            if (!ssl->isEncrypted()) ssl->deleteLater();
        });
        ssl->startServerEncryption();
    } else {
        addPendingConnection(socket);
    }
}

void TWebTcpServer::Arrived(QTcpSocket* socket) {
    auto it = watched_.find(socket);
    if (it == watched_.end()) return;
    Watched& w = *it->second;
    if (w.closing) {
        // Nothing more for the library: it must not keep what a refused client still sends.
        if (socket->isTransactionStarted()) socket->commitTransaction();
        // Draining the buffer leaves the library nothing to read.
        socket->readAll();
        return;
    }
    // peek leaves the bytes in the socket for the library's reader, which runs after this slot.
    const QByteArray fresh = socket->peek(socket->bytesAvailable());
    const RequestVerdict verdict =
        w.watch.Feed(std::string_view(fresh.constData(), static_cast<std::size_t>(fresh.size())), clock_.TickCount());
    switch (verdict) {
    case RequestVerdict::Ok: return;
    case RequestVerdict::Upgraded:
        // The library cuts every connection of the socket as it hands it over: from here the
        // WebSocket clients are counted by the server that keeps them.
        QObject::disconnect(socket, nullptr, this, nullptr);
        watched_.erase(it);
        return;
    case RequestVerdict::TooLarge: Refuse(socket, 413, w.watch.Reason()); return;
    case RequestVerdict::HeadMethod: Refuse(socket, 405, {}); return;
    // Malformed, and any other verdict, is answered with 400.
    default: Refuse(socket, 400, w.watch.Reason()); return;
    }
}

void TWebTcpServer::Refuse(QTcpSocket* socket, int status, const std::string& text) {
    auto it = watched_.find(socket);
    if (it == watched_.end()) return;
    Watched& w = *it->second;
    // Set first, so later arrivals are drained by Arrived and never judged again.
    w.closing = true;
    w.closingSince = clock_.TickCount();
    if (socket->isTransactionStarted()) socket->commitTransaction();
    socket->readAll();
    // 405 gets the bodiless HeadRefusal. Status 0 closes without any answer, which is how idle
    // connections end.
    if (status == 405) socket->write(HeadRefusal());
    else if (status) socket->write(RawAnswer(status, text));
    socket->disconnectFromHost();
}

void TWebTcpServer::Sweep() {
    const std::uint32_t now = clock_.TickCount();
    // Due sockets are collected first and refused or aborted after the walk over watched_.
    std::vector<std::pair<QTcpSocket*, RequestVerdict>> due;
    for (auto& [socket, w] : watched_) {
        if (w->closing) {
            // A client that does not take its answer is not waited for.
            if (TicksSince(w->closingSince, now) >= limits_.requestTimeoutMs) due.emplace_back(socket, RequestVerdict::Malformed);
            continue;
        }
        const RequestVerdict v = w->watch.Check(now);
        if (v == RequestVerdict::TooSlow || v == RequestVerdict::Idle) due.emplace_back(socket, v);
    }
    for (auto& [socket, v] : due) {
        if (v == RequestVerdict::Malformed) {
            socket->abort();
        } else if (v == RequestVerdict::TooSlow) {
            // Whole seconds: a limit of 10'000 ms reads "10 s".
            Refuse(socket, 408, "The request did not arrive within " + std::to_string(limits_.requestTimeoutMs / 1000) + " s");
        } else {
            Refuse(socket, 0, {});
        }
    }
}

// ---------------------------------------------------------------- the server

struct TWebServer::Client {
    std::unique_ptr<QWebSocket> socket;
    TWebClientFeed feed;
    std::string token;               // the session's cookie; empty: anonymous
    // Filled when the client subscribes to a station, and keyed as Units returns them.
    std::map<QString, QString> units;   // of the followed station
};

TWebServer::TWebServer(IExecutor& executor, IWebHost& host, TWebOptions options, QObject* parent)
    : QAbstractHttpServer(parent),
      executor_(executor),
      host_(host),
      options_(std::move(options)),
      sessions_(executor.Clock(), options_.sessionIdleMs) {
    // A feed is made only for topics whose database exists now. Every feed writes into the one
    // batch_ that Flush empties.
    for (const char* topic : kTopics)
        if (TZKDataBase* db = host_.Database(topic)) feeds_.push_back(std::make_unique<TItemChangeFeed>(*db, batch_));
    connect(this, &QAbstractHttpServer::newWebSocketConnection, this, &TWebServer::NewWebSockets);
}

TWebServer::~TWebServer() {
    // The timers stop first so Flush and the sweep cannot run while the members are going.
    flushTimer_.Cancel();
    sweepTimer_.Cancel();
    feeds_.clear();
    // Signals are cut before the clients go, so destroying their sockets calls nothing back here.
    for (auto& [socket, client] : clients_) QObject::disconnect(socket, nullptr, this, nullptr);
    clients_.clear();
}

std::string TWebServer::Listen() {
    auto tcp = std::make_unique<TWebTcpServer>(options_.limits, executor_.Clock(), options_.tls);
    // On failure the server is freed and the error text returned. An empty string means success.
    if (!tcp->listen(options_.address, options_.port))
        return "cannot listen on " + options_.address.toString().toStdString() + " port " + std::to_string(options_.port) +
               ": " + tcp->errorString().toStdString();
    tcp->CountAlso([this] { return static_cast<int>(clients_.size()); });
    // Ownership passes to the library through bind. tcp_ only refers to it.
    tcp_ = tcp.release();
    bind(tcp_);   // the library takes it as its child
    flushTimer_ = ScheduleRepeating(executor_, std::chrono::milliseconds(kFlushMs), [this] { Flush(); });
    sweepTimer_ = ScheduleRepeating(executor_, std::chrono::seconds(1), [this] {
        if (tcp_) tcp_->Sweep();
        sessions_.Expire();
        // An open page keeps its session in use; a session that ended closes its sockets.
        std::vector<QPointer<QWebSocket>> ended;
        // Anonymous clients have an empty token and are never closed here.
        for (auto& [socket, client] : clients_)
            if (!client->token.empty() && !sessions_.Find(client->token)) ended.emplace_back(socket);
        CloseSockets(ended, QStringLiteral("The session ended"));
    });
    return {};
}

quint16 TWebServer::Port() const { return tcp_ ? tcp_->serverPort() : 0; }

QString TWebServer::Url() const {
    QString host = options_.address.toString();
    if (options_.address.protocol() == QAbstractSocket::IPv6Protocol) host = QLatin1Char('[') + host + QLatin1Char(']');
    return QStringLiteral("%1://%2:%3/").arg(options_.tls ? QStringLiteral("https") : QStringLiteral("http"), host).arg(Port());
}

TWebServer::Who TWebServer::Identify(const QByteArray& cookieHeader) {
    Who who;
    who.session = sessions_.Find(CookieToken(cookieHeader));
    // Reading is allowed with a valid session, or for anyone when anonymousRead is set.
    who.mayRead = who.session.has_value() || options_.anonymousRead;
    return who;
}

void TWebServer::missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) {
    QHttpServerResponder r = makeResponder(request, socket);
    Send(r, 404, "text/html; charset=utf-8", NotFoundPage(request.url().path()));
}

bool TWebServer::handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) {
    // Fully decoded, so "%2e%2e" reaches SafePath as "..".
    const QString path = request.url().path(QUrl::FullyDecoded);
    // The library asks before it hands a WebSocket upgrade over, and takes "true" without an
    // answer written as consent; the session and origin are checked once the socket is open.
    if (request.value("Upgrade").compare("websocket", Qt::CaseInsensitive) == 0) return path == QLatin1String("/ws");
    if (path.startsWith(QLatin1String("/api/")) || path == QLatin1String("/api")) {
        // "/api/items" gives "items". "/api" alone gives an empty path, which ends in "No such
        // API".
        Api(request, socket, path.mid(5));
        return true;
    }
    if (path == QLatin1String("/ws")) {
        QHttpServerResponder r = makeResponder(request, socket);
        SendJson(r, 400, Error(QStringLiteral("This address takes WebSocket connections only")));
        return true;
    }
    if (request.method() != QHttpServerRequest::Method::Get && request.method() != QHttpServerRequest::Method::Head) {
        QHttpServerResponder r = makeResponder(request, socket);
        Send(r, 405, "text/plain; charset=utf-8", "Only GET here", {{"Allow", "GET, HEAD"}});
        return true;
    }
    if (path.startsWith(QLatin1String("/javascript/"))) {
        // "/javascript/dygraph.js" gives "dygraph.js".
        JavaScript(request, socket, path.mid(12));
        return true;
    }
    Static(request, socket, path);
    return true;
}

void TWebServer::Static(const QHttpServerRequest& request, QTcpSocket* socket, const QString& path) {
    QHttpServerResponder r = makeResponder(request, socket);
    if (path == QLatin1String("/") || path.isEmpty()) {
        Send(r, 302, "text/plain; charset=utf-8", "/board.html", {{"Location", "/board.html"}});
        return;
    }
    QFile file(QStringLiteral(":/www") + path);
    // A file is opened only after the path has passed SafePath and does not end in '/'.
    if (!SafePath(path) || path.endsWith(QLatin1Char('/')) || !file.open(QIODevice::ReadOnly)) {
        Send(r, 404, "text/html; charset=utf-8", NotFoundPage(path));
        return;
    }
    Send(r, 200, ContentType(path), file.readAll());
}

void TWebServer::JavaScript(const QHttpServerRequest& request, QTcpSocket* socket, const QString& relative) {
    QHttpServerResponder r = makeResponder(request, socket);
    // The canonical path is empty when the folder does not exist, and every request then gets 404.
    const QString root = QDir(options_.javascriptFolder).canonicalPath();
    const QByteArray missing = "Not found: " + relative.toUtf8() +
                               " (the JavaScript packages of the system live in " + options_.javascriptFolder.toUtf8() +
                               "; the charts need the Debian package libjs-dygraphs)";
    if (root.isEmpty() || relative.isEmpty() || !SafePath(relative)) {
        Send(r, 404, "text/plain; charset=utf-8", missing);
        return;
    }
    // Links are followed, but what they lead to must still be inside the folder.
    const QFileInfo info(root + QLatin1Char('/') + relative);
    const QString real = info.canonicalFilePath();
    // The prefix includes the slash, so a sibling folder whose name merely starts the same is not
    // inside.
    if (real.isEmpty() || !real.startsWith(root + QLatin1Char('/')) || !QFileInfo(real).isFile()) {
        Send(r, 404, "text/plain; charset=utf-8", missing);
        return;
    }
    QFile file(real);
    if (file.size() > kMaxStaticBytes || !file.open(QIODevice::ReadOnly)) {
        Send(r, 404, "text/plain; charset=utf-8", missing);
        return;
    }
    Send(r, 200, ContentType(real), file.readAll());
}

void TWebServer::Api(const QHttpServerRequest& request, QTcpSocket* socket, const QString& path) {
    const bool get = request.method() == QHttpServerRequest::Method::Get;
    const bool post = request.method() == QHttpServerRequest::Method::Post;
    const Who who = Identify(request.value("Cookie"));
    // Each branch answers once, through its own responder.
    const auto answer = [&](int status, const QJsonObject& body, const Headers& extra = {}) {
        QHttpServerResponder r = makeResponder(request, socket);
        SendJson(r, status, body, extra);
    };
    const auto wrongMethod = [&](const char* allowed) {
        QHttpServerResponder r = makeResponder(request, socket);
        SendJson(r, 405, Error(QStringLiteral("Use %1 here").arg(QLatin1String(allowed))), {{"Allow", allowed}});
    };
    const QJsonObject logInFirst{{QStringLiteral("error"), QStringLiteral("Log in first")},
                                 {QStringLiteral("login"), QStringLiteral("/login.html")}};

    if (path == QLatin1String("login")) {
        // Login is the one POST taken without a session or CSRF token.
        if (!post) return wrongMethod("POST");
        Login(request, socket);
        return;
    }
    if (path == QLatin1String("session")) {
        if (!get) return wrongMethod("GET");
        // The page needs the csrf value to send back in X-CSRF-Token with every POST.
        if (who.session)
            return answer(200, {{QStringLiteral("user"), QString::fromStdString(who.session->user)},
                                {QStringLiteral("rights"), QLatin1String(WebRightsName(who.session->rights))},
                                {QStringLiteral("csrf"), QString::fromStdString(who.session->csrf)}});
        if (options_.anonymousRead)
            return answer(200, {{QStringLiteral("user"), QJsonValue::Null},
                                {QStringLiteral("rights"), QStringLiteral("read-only")},
                                {QStringLiteral("csrf"), QJsonValue::Null}});
        return answer(401, logInFirst);
    }
    if (post) {
        // Every other POST needs a session and its CSRF token before the path is even looked at.
        if (!who.session) return answer(401, logInFirst);
        if (!SameSecret(who.session->csrf, request.value("X-CSRF-Token").toStdString()))
            return answer(403, Error(QStringLiteral("Missing or wrong CSRF token")));
        if (path == QLatin1String("logout")) {
            // Closing the session frees what `who` points to: its token is copied first.
            const std::string token = who.session->token;
            sessions_.Close(token);
            std::vector<QPointer<QWebSocket>> ended;
            for (auto& [ws, client] : clients_)
                if (client->token == token) ended.emplace_back(ws);
            CloseSockets(ended, QStringLiteral("Logged out"));
            // Max-Age=0 makes the browser drop the cookie.
            return answer(200, {}, {{"Set-Cookie", QByteArray(kCookie) + "=; Path=/; Max-Age=0; HttpOnly; SameSite=Strict"}});
        }
        if (path == QLatin1String("commands")) {
            Commands(request, socket, who);
            return;
        }
        // Known GET paths answer 405 with Allow, not 404.
        if (path == QLatin1String("stations") || path.startsWith(QLatin1String("stations/")) || path == QLatin1String("items") ||
            path == QLatin1String("history") || path == QLatin1String("status") || path == QLatin1String("session"))
            return wrongMethod("GET");
        return answer(404, Error(QStringLiteral("No such API: /api/") + path));
    }
    if (!get) {
        if (path == QLatin1String("logout") || path == QLatin1String("commands")) return wrongMethod(path == QLatin1String("commands") ? "GET, POST" : "POST");
        return wrongMethod("GET");
    }
    if (path == QLatin1String("logout")) return wrongMethod("POST");
    // Read rights are checked only after the paths that need none, or that need a POST.
    if (!who.mayRead) return answer(401, logInFirst);
    // Until the DATA database exists, every read is answered with 503.
    if (!host_.Database("DATA")) return answer(503, Error(QStringLiteral("The server is starting; try again shortly")));

    if (path == QLatin1String("stations")) {
        QJsonArray stations;
        for (const std::string& name : host_.Stations())
            if (std::optional<QJsonObject> s = host_.Station(name)) stations.append(*s);
        return answer(200, {{QStringLiteral("stations"), stations}});
    }
    if (path.startsWith(QLatin1String("stations/"))) {
        // "stations/ST1" gives "ST1".
        const std::string name = path.mid(9).toStdString();
        const std::optional<QJsonObject> station = host_.Station(name);
        if (!station) return answer(404, Error("Unknown station " + name));
        return answer(200, StationWithValues(name, *station));
    }
    if (path == QLatin1String("items")) {
        int status = 200;
        const QByteArray body = Items(request.query(), status);
        QHttpServerResponder r = makeResponder(request, socket);
        return Send(r, status, "application/json", body);
    }
    if (path == QLatin1String("history")) {
        History(request, socket);
        return;
    }
    if (path == QLatin1String("status")) return answer(200, Status());
    if (path == QLatin1String("commands")) {
        // A GET reports the command's last status from the CONTROL database and never runs it.
        const std::string command = request.query().queryItemValue(QStringLiteral("command"), QUrl::FullyDecoded).toStdString();
        if (command.empty()) return answer(400, Error(QStringLiteral("Give the command: /api/commands?command=POLL,ST1,CURRENT")));
        const QJsonObject status = CommandStatus(command);
        if (status.isEmpty()) return answer(404, Error("No command " + command + " has run"));
        return answer(200, status);
    }
    return answer(404, Error(QStringLiteral("No such API: /api/") + path));
}

void TWebServer::Login(const QHttpServerRequest& request, QTcpSocket* socket) {
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body(), &error);
    QHttpServerResponder r = makeResponder(request, socket);
    // Bad JSON reports the parser's message. Valid JSON that is not an object gets the expected
    // shape instead.
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return SendJson(r, 400, Error(QStringLiteral("The request body is not a JSON object: ") +
                                      (doc.isNull() ? error.errorString() : QStringLiteral("expected {\"user\":..., \"password\":...}"))));
    const QJsonValue user = doc.object().value(QStringLiteral("user"));
    const QJsonValue password = doc.object().value(QStringLiteral("password"));
    // An empty password is passed on. An empty user name is refused.
    if (!user.isString() || !password.isString() || user.toString().isEmpty())
        return SendJson(r, 400, Error(QStringLiteral("Give \"user\" and \"password\" as texts")));
    const std::string source = "Web " + request.remoteAddress().toString().toStdString();
    const std::optional<WebRights> rights = host_.Login(user.toString().toStdString(), password.toString().toStdString(), source);
    std::optional<TWebSession> session;
    if (rights) session = sessions_.Open(user.toString().toStdString(), *rights);
    // The user was accepted, but Open could not make a session.
    if (rights && !session) return SendJson(r, 500, Error(QStringLiteral("No random numbers for a session; try again")));
    if (!session) {
        // Slowed down on the loop, never by blocking it: guessing costs the guesser time only.
        auto pending = std::make_shared<QHttpServerResponder>(std::move(r));
        QPointer<QTcpSocket> alive(socket);
        QTimer::singleShot(static_cast<int>(options_.failedLoginDelayMs), this, [pending, alive] {
            if (alive && alive->state() == QAbstractSocket::ConnectedState)
                SendJson(*pending, 401, Error(QStringLiteral("Wrong user name or password")));
        });
        return;
    }
    QByteArray cookie = QByteArray(kCookie) + '=' + QByteArray::fromStdString(session->token) + "; Path=/; HttpOnly; SameSite=Strict";
    // Under TLS the cookie is marked Secure.
    if (options_.tls) cookie += "; Secure";
    SendJson(r, 200,
             {{QStringLiteral("user"), user.toString()},
              {QStringLiteral("rights"), QLatin1String(WebRightsName(session->rights))},
              {QStringLiteral("csrf"), QString::fromStdString(session->csrf)}},
             {{"Set-Cookie", cookie}});
}

void TWebServer::Commands(const QHttpServerRequest& request, QTcpSocket* socket, const Who& who) {
    QHttpServerResponder r = makeResponder(request, socket);
    // Api calls this only once a session exists, so who.session is set.
    if (who.session->rights != WebRights::Operator)
        return SendJson(r, 403, Error(who.session->user + " may look only: running commands needs the poll right"));
    QJsonParseError error;
    const QJsonDocument doc = QJsonDocument::fromJson(request.body(), &error);
    if (error.error != QJsonParseError::NoError || !doc.isObject())
        return SendJson(r, 400, Error(QStringLiteral("The request body is not a JSON object: ") +
                                      (doc.isNull() ? error.errorString() : QStringLiteral("expected an object"))));
    const QJsonObject o = doc.object();
    std::string command;
    // The first of poll, pollGroup and command present in the body is used.
    if (o.value(QStringLiteral("poll")).isObject()) {
        const QJsonObject poll = o.value(QStringLiteral("poll")).toObject();
        const QString station = poll.value(QStringLiteral("station")).toString();
        const QString kind = poll.value(QStringLiteral("kind")).toString(QStringLiteral("CURRENT"));
        // A comma would add fields to the command text "POLL,station,kind", so either value
        // containing one is refused.
        if (station.isEmpty() || station.contains(QLatin1Char(',')) || kind.isEmpty() || kind.contains(QLatin1Char(',')))
            return SendJson(r, 400, Error(QStringLiteral("\"poll\" needs a \"station\" (and may give a \"kind\")")));
        if (!host_.Station(station.toStdString())) return SendJson(r, 404, Error("Unknown station " + station.toStdString()));
        command = "POLL," + station.toStdString() + "," + kind.toStdString();
    } else if (o.contains(QStringLiteral("pollGroup"))) {
        const QJsonValue group = o.value(QStringLiteral("pollGroup"));
        const double n = group.toDouble(-1);
        // A whole number from 1 to 1'000'000: 3 gives "POLLGROUP,3". 2.5, "3" and 0 are refused.
        if (!group.isDouble() || n < 1 || n > 1'000'000 || n != static_cast<double>(static_cast<int>(n)))
            return SendJson(r, 400, Error(QStringLiteral("\"pollGroup\" is a poll group's number")));
        command = "POLLGROUP," + std::to_string(static_cast<int>(n));
    } else if (o.value(QStringLiteral("command")).isString()) {
        command = o.value(QStringLiteral("command")).toString().trimmed().toStdString();
        if (command.empty()) return SendJson(r, 400, Error(QStringLiteral("\"command\" is empty")));
    } else {
        return SendJson(r, 400, Error(QStringLiteral("Give one of \"poll\", \"pollGroup\" or \"command\"")));
    }
    const TWebCommandAnswer result = host_.RunCommand(command);
    // A refused command answers 400 with the host's own text.
    if (!result.accepted) return SendJson(r, 400, Error(result.text));
    QJsonObject body = CommandStatus(command);
    // The status item may not exist yet, so the answer then names the command only.
    if (body.isEmpty()) body.insert(QStringLiteral("command"), QString::fromStdString(command));
    body.insert(QStringLiteral("text"), QString::fromStdString(result.text));
    SendJson(r, 202, body);
}

QJsonObject TWebServer::CommandStatus(const std::string& command) {
    TZKDataBase* control = host_.Database("CONTROL");
    if (!control) return {};
    // A command's status is the CONTROL item named by the command text itself.
    const std::optional<TItemEvent> e = control->Event(command);
    if (!e) return {};
    const char* word = CommandStatusWord(e->value);
    return {{QStringLiteral("command"), QString::fromStdString(command)},
            {QStringLiteral("status"), QString::fromStdString(e->value)},
            {QStringLiteral("statusText"), word ? QJsonValue(QLatin1String(word)) : QJsonValue(QJsonValue::Null)}};
}

QJsonObject TWebServer::StationWithValues(const std::string& name, const QJsonObject& station) {
    QJsonObject o = station;
    QJsonArray values;
    const std::map<QString, QString> units = host_.Units(name);
    if (TZKDataBase* data = host_.Database("DATA")) {
        for (const TItemEvent& e : data->Values()) {
            // The same test as a station subscription uses: only STATION.X, without case and not
            // "$".
            if (e.name.size() <= name.size() + 1 || e.name[name.size()] != '.' || e.name[name.size() + 1] == '$' ||
                !SameText(std::string_view(e.name).substr(0, name.size()), name))
                continue;
            // Units are keyed by the upper-case part after the station: "st1.stage" looks up
            // "STAGE".
            const auto u = units.find(QString::fromStdString(UpperCase(e.name.substr(name.size() + 1))));
            values.append(ValueJson("DATA", e, u == units.end() ? QString() : u->second));
        }
    }
    o.insert(QStringLiteral("values"), values);
    return o;
}

QByteArray TWebServer::Items(const QUrlQuery& query, int& status) {
    const QString topic = query.queryItemValue(QStringLiteral("topic"), QUrl::FullyDecoded).toUpper();
    const QString filter = query.queryItemValue(QStringLiteral("filter"), QUrl::FullyDecoded);
    // An absent value gives the fallback and leaves ok alone. A non-number, or one outside least
    // to most, clears ok.
    const auto number = [&](const char* key, int fallback, int least, int most, bool& ok) {
        const QString text = query.queryItemValue(QLatin1String(key));
        if (text.isEmpty()) return fallback;
        const int n = text.toInt(&ok);
        ok = ok && n >= least && n <= most;
        return n;
    };
    bool okOffset = true, okLimit = true;
    const int offset = number("offset", 0, 0, std::numeric_limits<int>::max(), okOffset);
    const int limit = number("limit", kDefaultItemLimit, 1, kMaxItemLimit, okLimit);
    std::vector<const char*> topics;
    for (const char* t : kTopics)
        if (topic.isEmpty() ? std::string_view(t) == "DATA" : (topic == QLatin1String("ALL") || topic == QLatin1String(t))) topics.push_back(t);
    if (topics.empty() || !okOffset || !okLimit) {
        status = 400;
        return JsonBytes(Error(topics.empty() ? QStringLiteral("Unknown topic %1; use DATA, CONTROL, COMMAND, AUTO or ALL").arg(topic)
                                              : QStringLiteral("offset is 0 or more; limit is 1 to %1").arg(kMaxItemLimit)));
    }
    const std::string pattern = filter.isEmpty() ? std::string("*") : filter.toStdString();
    // Written as text: a page of 100,000 items is tens of megabytes of JSON.
    QByteArray items;
    int total = 0;
    for (const char* t : topics) {
        TZKDataBase* db = host_.Database(t);
        if (!db) continue;
        for (const TItemEvent& e : db->Values()) {
            if (!WildcardMatch(pattern, e.name)) continue;
            // total counts every match across the topics, and only the window is written: offset
            // 1000 and limit 1000 write matches 1000 to 1999.
            if (total >= offset && total - offset < limit) {
                if (!items.isEmpty()) items += ',';
                items += ValueJsonText(t, e);
            }
            ++total;
        }
    }
    status = 200;
    return "{\"total\":" + QByteArray::number(total) + ",\"offset\":" + QByteArray::number(offset) + ",\"items\":[" + items + "]}";
}

void TWebServer::History(const QHttpServerRequest& request, QTcpSocket* socket) {
    const QUrlQuery q = request.query();
    const QString item = q.queryItemValue(QStringLiteral("item"), QUrl::FullyDecoded);
    const QString fromText = q.queryItemValue(QStringLiteral("from"), QUrl::FullyDecoded);
    const QString toText = q.queryItemValue(QStringLiteral("to"), QUrl::FullyDecoded);
    const QString maxText = q.queryItemValue(QStringLiteral("max"));
    // Shared, so the callback of the asynchronous History call can answer after this returns.
    auto r = std::make_shared<QHttpServerResponder>(makeResponder(request, socket));
    if (item.isEmpty()) return SendJson(*r, 400, Error(QStringLiteral("Give the item: /api/history?item=ST1.STAGE")));
    const qint64 now = std::chrono::duration_cast<std::chrono::milliseconds>(
                           executor_.Clock().WallNow().time_since_epoch()).count();
    const std::optional<qint64> to = toText.isEmpty() ? std::optional<qint64>(now) : ParseIsoTime(toText);
    const std::optional<qint64> from =
        fromText.isEmpty() ? (to ? std::optional<qint64>(*to - 24LL * 3600 * 1000) : std::nullopt) : ParseIsoTime(fromText);
    bool okMax = true;
    const int max = maxText.isEmpty() ? kDefaultHistoryPoints : maxText.toInt(&okMax);
    // from equal to to is allowed.
    if (!from || !to || *from > *to)
        return SendJson(*r, 400, Error(QStringLiteral("from and to are ISO-8601 times with a zone (2026-12-13T23:40:05.123Z), from before to")));
    if (!okMax || max < 1 || max > kMaxHistoryPoints)
        return SendJson(*r, 400, Error(QStringLiteral("max is 1 to %1").arg(kMaxHistoryPoints)));
    QPointer<QTcpSocket> alive(socket);
    host_.History(item, *from, *to, max, [r, alive](TWebHistoryAnswer a) {
        // The archive may answer after the client has left, and then nothing is written.
        if (alive && alive->state() == QAbstractSocket::ConnectedState) SendJson(*r, a.status, a.body);
    });
}

QJsonObject TWebServer::Status() {
    QJsonArray lines;
    for (const TWebStatusLine& l : host_.RecentLines())
        lines.append(QJsonObject{{QStringLiteral("time"), IsoTime(l.time)}, {QStringLiteral("text"), QString::fromStdString(l.text)}});
    return {{QStringLiteral("lines"), lines}, {QStringLiteral("ports"), host_.Ports()}};
}

// ---------------------------------------------------------------- the live feed

void TWebServer::NewWebSockets() {
    while (hasPendingWebSocketConnections()) {
        std::unique_ptr<QWebSocket> ws = nextPendingWebSocketConnection();
        if (!ws) break;
        const QNetworkRequest upgrade = ws->request();
        const Who who = Identify(upgrade.rawHeader("Cookie"));
        QString refusal;
        // A page of another site may open a socket here with the user's cookie; browsers
        // always say which site the page is from.
        const QString origin = ws->origin();
        if (!origin.isEmpty()) {
            const QUrl o(origin);
            const QByteArray host = upgrade.rawHeader("Host");
            const QString originHost = o.host() + (o.port() >= 0 ? QLatin1Char(':') + QString::number(o.port()) : QString());
            if (host.isEmpty() || QString::fromUtf8(host).compare(originHost, Qt::CaseInsensitive) != 0)
                refusal = QStringLiteral("The page's origin %1 is not this server").arg(origin);
        }
        if (refusal.isEmpty() && !who.mayRead) refusal = QStringLiteral("Log in first");
        if (!refusal.isEmpty()) {
            // The reason goes out as a message first, so a page sees it before the close.
            ws->sendTextMessage(QString::fromUtf8(JsonBytes({{QStringLiteral("type"), QStringLiteral("error")},
                                                             {QStringLiteral("error"), refusal}})));
            ws->close(QWebSocketProtocol::CloseCodePolicyViolated, refusal);
            // Released from ownership. The socket deletes itself on disconnect, or after one
            // second at the latest.
            QWebSocket* raw = ws.release();
            connect(raw, &QWebSocket::disconnected, raw, &QObject::deleteLater);
            QTimer::singleShot(1000, raw, &QObject::deleteLater);
            continue;
        }
        ws->setMaxAllowedIncomingMessageSize(options_.limits.maxWebSocketMessageBytes);
        ws->setMaxAllowedIncomingFrameSize(options_.limits.maxWebSocketMessageBytes);
        ws->setOutgoingFrameSize(64 * 1024);
        auto client = std::make_unique<Client>();
        // An empty token marks an anonymous client.
        client->token = who.session ? who.session->token : std::string();
        QWebSocket* socket = ws.get();
        client->socket = std::move(ws);
        // The raw pointer in the handlers stays valid because DropClient cuts the handlers before
        // it erases the client.
        Client* c = client.get();
        clients_.emplace(socket, std::move(client));
        connect(socket, &QWebSocket::textMessageReceived, this, [this, c](const QString& text) { ClientMessage(*c, text); });
        connect(socket, &QWebSocket::binaryMessageReceived, this, [this, c](const QByteArray&) {
            // A binary message is parsed as empty text, so the client gets the error message.
            ClientMessage(*c, QString());
        });
        // Queued: a socket may say it is gone from inside a write of the walk over the clients.
        connect(socket, &QWebSocket::disconnected, this, [this, socket] { DropClient(socket); }, Qt::QueuedConnection);
    }
}

// Closed after the walk over the clients: a close may drop its client at once.
void TWebServer::CloseSockets(const std::vector<QPointer<QWebSocket>>& sockets, const QString& why) {
    // QPointer skips sockets already destroyed.
    for (const QPointer<QWebSocket>& socket : sockets)
        if (socket) socket->close(QWebSocketProtocol::CloseCodePolicyViolated, why);
}

void TWebServer::DropClient(QWebSocket* socket) {
    auto it = clients_.find(socket);
    if (it == clients_.end()) return;
    QObject::disconnect(socket, nullptr, this, nullptr);
    // Deleted later, because this can run while the socket is still emitting its signals.
    it->second->socket.release()->deleteLater();
    clients_.erase(it);
}

void TWebServer::ClientMessage(Client& client, const QString& text) {
    const auto error = [&](const QString& why) {
        client.socket->sendTextMessage(
            QString::fromUtf8(JsonBytes({{QStringLiteral("type"), QStringLiteral("error")}, {QStringLiteral("error"), why}})));
    };
    QJsonParseError parse;
    const QJsonDocument doc = QJsonDocument::fromJson(text.toUtf8(), &parse);
    if (parse.error != QJsonParseError::NoError || !doc.isObject())
        return error(QStringLiteral("Messages are JSON objects: {\"subscribe\":\"stations\"}, ..."));
    const QJsonObject o = doc.object();
    TWebSubscriptions& subs = client.feed.Subscriptions();
    // In one message, follow is handled and subscribe is ignored.
    if (o.contains(QStringLiteral("follow"))) {
        const QString command = o.value(QStringLiteral("follow")).toString().trimmed();
        if (command.isEmpty()) return error(QStringLiteral("\"follow\" names a command: {\"follow\":\"POLL,ST1,CURRENT\"}"));
        subs.follow = command.toUpper().toStdString();
        if (TZKDataBase* control = host_.Database("CONTROL"))
            if (std::optional<TItemEvent> now = control->Event(subs.follow)) client.feed.Offer({"CONTROL", *now});
        return;
    }
    const QString kind = o.value(QStringLiteral("subscribe")).toString();
    // Subscriptions add up over messages. A new station replaces the previous one, along with its
    // units.
    if (kind == QLatin1String("stations")) {
        subs.stations = true;
    } else if (kind == QLatin1String("station")) {
        const std::string name = o.value(QStringLiteral("name")).toString().toStdString();
        if (!host_.Station(name)) return error(QString::fromStdString("Unknown station " + name));
        subs.station = UpperCase(name);
        client.units = host_.Units(name);
    } else if (kind == QLatin1String("items")) {
        const QString topic = o.value(QStringLiteral("topic")).toString(QStringLiteral("DATA")).toUpper();
        if (std::none_of(std::begin(kTopics), std::end(kTopics), [&](const char* t) { return topic == QLatin1String(t); }) &&
            topic != QLatin1String("ALL"))
            return error(QStringLiteral("Unknown topic %1; use DATA, CONTROL, COMMAND, AUTO or ALL").arg(topic));
        subs.items = true;
        subs.itemsTopic = topic.toStdString();
        subs.itemsFilter = o.value(QStringLiteral("filter")).toString(QStringLiteral("*")).toStdString();
        // An empty filter means every item.
        if (subs.itemsFilter.empty()) subs.itemsFilter = "*";
    } else if (kind == QLatin1String("status")) {
        subs.status = true;
    } else {
        return error(QStringLiteral("Unknown message; subscribe to stations, station, items or status, or follow a command"));
    }
}

void TWebServer::StatusLine(const TWebStatusLine& line) {
    // OfferLine keeps the line only for clients that subscribe to status.
    for (auto& [socket, client] : clients_) client->feed.OfferLine(line);
}

QJsonArray TWebServer::ChangedPorts() {
    QJsonArray changed;
    const QJsonArray ports = host_.Ports();
    for (const QJsonValue& p : ports) {
        const QJsonObject o = p.toObject();
        // A port with a new name compares unequal to the empty default and counts as changed.
        // Ports that drop out of the list keep their last entry.
        QJsonObject& last = lastPorts_[o.value(QStringLiteral("name")).toString()];
        if (last != o) {
            last = o;
            changed.append(o);
        }
    }
    return changed;
}

const QByteArray& TWebServer::Fragment(const TItemChange& change, const QString& units) {
    // The units are part of the key because they are written into the text.
    std::string key = change.topic + '\n' + change.event.name + '\n' + units.toStdString();
    auto it = fragments_.find(key);
    const TItemEvent& e = change.event;
    // The text is reused only while value, both times and quality are unchanged.
    if (it == fragments_.end() || it->second.event.serverTime != e.serverTime || it->second.event.value != e.value ||
        it->second.event.sourceTime != e.sourceTime || it->second.event.quality != e.quality) {
        CachedFragment f{e, ValueJsonText(change.topic, e, units)};
        it = fragments_.insert_or_assign(std::move(key), std::move(f)).first;
    }
    return it->second.text;
}

void TWebServer::Flush() {
    // A change most clients follow is written once per turn, not once per client.
    fragments_.clear();
    TItemChangeBatch::Taken taken = batch_.Take();
    for (auto& [socket, client] : clients_) {
        // Marked before the changes are offered, so Offer ignores this batch's changes for that
        // client.
        if (taken.reload) client->feed.MarkReload();
        for (const TItemChange& change : taken.changes) client->feed.Offer(change);
    }
    // The ports' counters are compared once a second, and only while someone looks.
    static constexpr int kFlushesPerPortLook = 1000 / kFlushMs;
    // ChangedPorts runs only while some client subscribes to status, so lastPorts_ is not updated
    // otherwise.
    if (++flushes_ % kFlushesPerPortLook == 0 &&
        std::any_of(clients_.begin(), clients_.end(), [](const auto& c) { return c.second->feed.Subscriptions().status; }) &&
        !ChangedPorts().isEmpty())
        for (auto& [socket, client] : clients_) client->feed.OfferPortsChanged();
    for (auto& [socket, client] : clients_) SendTo(*client);
}

std::vector<TWebServer::ClientLoad> TWebServer::ClientLoads() const {
    std::vector<ClientLoad> loads;
    // For each client: bytes still queued in its socket, and values waiting in its feed.
    for (const auto& [socket, client] : clients_) loads.push_back({socket->bytesToWrite(), client->feed.PendingValues()});
    return loads;
}

void TWebServer::SendTo(Client& client) {
    QWebSocket& ws = *client.socket;
    // Nothing is taken, so changes keep merging in the feed until the socket drains below the
    // limit.
    if (!client.feed.HasPending() || ws.state() != QAbstractSocket::ConnectedState) return;
    // A client that does not read keeps its newest values in the feed, not in the socket.
    if (static_cast<std::size_t>(ws.bytesToWrite()) >= options_.limits.webSocketBacklogBytes) return;
    TWebClientFeed::Taken t = client.feed.Take();
    const auto send = [&](const QJsonObject& o) { ws.sendTextMessage(QString::fromUtf8(JsonBytes(o))); };
    if (t.reload) {
        // Only the reload is sent. The stations, values, lines and command taken with it are
        // dropped, since the client reads everything again.
        send({{QStringLiteral("type"), QStringLiteral("reload")}});
        return;
    }
    const TWebSubscriptions& subs = client.feed.Subscriptions();
    if (!t.stations.empty()) {
        QJsonArray all;
        for (const std::string& name : t.stations) {
            std::optional<QJsonObject> s = host_.Station(name);
            if (!s) continue;
            if (subs.stations) all.append(*s);
            // A station in both subscriptions produces both messages.
            if (SameText(name, subs.station)) send({{QStringLiteral("type"), QStringLiteral("station")}, {QStringLiteral("station"), *s}});
        }
        if (!all.isEmpty()) send({{QStringLiteral("type"), QStringLiteral("stations")}, {QStringLiteral("stations"), all}});
    }
    if (!t.values.empty()) {
        QByteArray message = "{\"type\":\"values\",\"values\":[";
        bool first = true;
        for (const TItemChange& c : t.values) {
            QString units;
            // Units apply only to DATA items and come from the followed station's table.
            if (!subs.station.empty() && c.topic == "DATA" && c.event.name.size() > subs.station.size() + 1) {
                const auto u = client.units.find(QString::fromStdString(UpperCase(c.event.name.substr(subs.station.size() + 1))));
                if (u != client.units.end()) units = u->second;
            }
            if (!first) message += ',';
            first = false;
            // All values go out in one message, built from the shared fragments.
            message += Fragment(c, units);
        }
        message += "]}";
        ws.sendTextMessage(QString::fromUtf8(message));
    }
    if (!t.lines.empty() || t.ports) {
        QJsonArray lines;
        for (const TWebStatusLine& l : t.lines)
            lines.append(QJsonObject{{QStringLiteral("time"), IsoTime(l.time)}, {QStringLiteral("text"), QString::fromStdString(l.text)}});
        send({{QStringLiteral("type"), QStringLiteral("status")},
              {QStringLiteral("lines"), lines},
              {QStringLiteral("ports"), t.ports ? host_.Ports() : QJsonArray()}});
    }
    if (t.command) {
        const char* word = CommandStatusWord(t.command->value);
        send({{QStringLiteral("type"), QStringLiteral("command")},
              {QStringLiteral("command"), QString::fromStdString(t.command->name)},
              {QStringLiteral("status"), QString::fromStdString(t.command->value)},
              {QStringLiteral("statusText"), word ? QJsonValue(QLatin1String(word)) : QJsonValue(QJsonValue::Null)}});
        // Until the command's status is final, each change of it is sent. After that the command
        // is no longer followed.
        if (IsFinalStatus(t.command->value)) client.feed.Subscriptions().follow.clear();
    }
}

} // namespace zk
