#pragma once
// The web console's HTTP and WebSocket server on the main thread's event loop: the pages from
// the program's resources, the JavaScript packages of the system, the JSON API and one live
// feed per page. No thread per client: every connection is a socket on the loop, watched for
// size and time (web_limits.h) before the HTTP library buffers what it sends.
#include <QAbstractHttpServer>
#include <QHostAddress>
#include <QHttpServerRequest>
#include <QHttpServerResponder>
#include <QPointer>
#include <QSslConfiguration>
#include <QTcpServer>
#include <QWebSocket>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <unordered_map>
#include <string>
#include <vector>

#include "core/item_change_batch.h"
#include "frontends/web/web_feed.h"
#include "frontends/web/web_host.h"
#include "frontends/web/web_limits.h"
#include "frontends/web/web_sessions.h"
#include "platform/executor.h"

namespace zk {

struct TWebOptions {
    QHostAddress address = QHostAddress::LocalHost;
    quint16 port = 8080;
    std::optional<QSslConfiguration> tls;   // set: HTTPS and wss, Secure cookies
    bool anonymousRead = false;
    QString javascriptFolder = QStringLiteral("/usr/share/javascript");
    TWebLimits limits;
    std::uint32_t sessionIdleMs = TWebSessions::kDefaultIdleMs;
    std::uint32_t failedLoginDelayMs = 1000;
};

// Accepts connections for the HTTP library, refusing those past the cap and watching each
// until it becomes a WebSocket or closes.
class TWebTcpServer final : public QTcpServer {
    Q_OBJECT
public:
    TWebTcpServer(const TWebLimits& limits, const IClock& clock, std::optional<QSslConfiguration> tls,
                  QObject* parent = nullptr);
    ~TWebTcpServer() override;
    // Ends requests that took too long and connections idle too long.
    void Sweep();
    // Connections watched here (WebSockets have left).
    int Connections() const { return static_cast<int>(watched_.size()); }
    // The connections that left for WebSockets, counted against the cap too.
    void CountAlso(std::function<int()> others) { others_ = std::move(others); }

protected:
    void incomingConnection(qintptr handle) override;

private:
    struct Watched;
    void Arrived(QTcpSocket* socket);
    void Refuse(QTcpSocket* socket, int status, const std::string& text);

    const TWebLimits& limits_;
    const IClock& clock_;
    std::optional<QSslConfiguration> tls_;
    std::map<QTcpSocket*, std::unique_ptr<Watched>> watched_;
    std::function<int()> others_;
};

class TWebServer final : public QAbstractHttpServer {
    Q_OBJECT
public:
    static constexpr int kFlushMs = 250;   // live pushes at most this often per client

    // The databases of `host` must exist and outlive the server.
    TWebServer(IExecutor& executor, IWebHost& host, TWebOptions options, QObject* parent = nullptr);
    ~TWebServer() override;

    // Empty when listening; otherwise why not.
    std::string Listen();
    bool Listening() const { return tcp_ != nullptr; }
    QString Url() const;
    quint16 Port() const;

    // A status line for the clients following the status.
    void StatusLine(const TWebStatusLine& line);
    // Live: sends what waits to the clients whose sockets drain (tests call it directly).
    void Flush();
    int WebSocketClients() const { return static_cast<int>(clients_.size()); }
    // What each WebSocket client holds: bytes its socket has not sent, values waiting.
    struct ClientLoad {
        qint64 unsent = 0;
        std::size_t waiting = 0;
    };
    std::vector<ClientLoad> ClientLoads() const;
    TWebTcpServer* Tcp() { return tcp_; }

protected:
    bool handleRequest(const QHttpServerRequest& request, QTcpSocket* socket) override;
    void missingHandler(const QHttpServerRequest& request, QTcpSocket* socket) override;

private:
    struct Client;
    struct Who {
        std::optional<TWebSession> session;
        bool mayRead = false;
    };
    Who Identify(const QByteArray& cookieHeader);
    void Api(const QHttpServerRequest& request, QTcpSocket* socket, const QString& path);
    void Static(const QHttpServerRequest& request, QTcpSocket* socket, const QString& path);
    void JavaScript(const QHttpServerRequest& request, QTcpSocket* socket, const QString& path);
    void Login(const QHttpServerRequest& request, QTcpSocket* socket);
    void Commands(const QHttpServerRequest& request, QTcpSocket* socket, const Who& who);
    void History(const QHttpServerRequest& request, QTcpSocket* socket);
    QJsonObject StationWithValues(const std::string& name, const QJsonObject& station);
    QByteArray Items(const QUrlQuery& query, int& status);
    QJsonObject Status();
    QJsonObject CommandStatus(const std::string& command);

    void NewWebSockets();
    void ClientMessage(Client& client, const QString& text);
    void SendTo(Client& client);
    void DropClient(QWebSocket* socket);
    void CloseSockets(const std::vector<QPointer<QWebSocket>>& sockets, const QString& why);
    QJsonArray ChangedPorts();
    // The JSON of a change, written once per flush whoever sends it.
    const QByteArray& Fragment(const TItemChange& change, const QString& units);
    struct CachedFragment {
        TItemEvent event;
        QByteArray text;
    };
    std::unordered_map<std::string, CachedFragment> fragments_;

    IExecutor& executor_;
    IWebHost& host_;
    TWebOptions options_;
    TWebSessions sessions_;
    TWebTcpServer* tcp_ = nullptr;   // owned by this QObject once bound
    TItemChangeBatch batch_;
    std::vector<std::unique_ptr<TItemChangeFeed>> feeds_;
    std::map<QWebSocket*, std::unique_ptr<Client>> clients_;
    std::map<QString, QJsonObject> lastPorts_;   // by port name, as last pushed
    int flushes_ = 0;
    Timer flushTimer_;
    Timer sweepTimer_;
};

} // namespace zk
