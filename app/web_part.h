#pragma once
// The web console as a part of the server: off unless the registry's [Web] section switches
// it on. It serves the pages and the JSON API through frontends/web on the main thread's
// loop, checks user names and passwords against the users store of the desktop login, runs
// commands as CONTROL pokes of the DDE-style service and reads the archive from zkdatastore.
//
//   [Web]
//   Enabled=1                    ; off when absent
//   Address=127.0.0.1            ; listens on loopback unless configured
//   Port=8080
//   Certificate=/path/cert.pem   ; both set: HTTPS and wss (Secure cookies)
//   Key=/path/key.pem
//   AnonymousRead=0              ; 1: pages and GETs without login (read only)
//   JavaScript=/usr/share/javascript
//   MaxConnections=200
#include <QDBusConnection>
#include <QString>

#include <deque>
#include <map>
#include <memory>
#include <string>

#include "app/listen_retry.h"
#include "app/server_parts.h"
#include "app/station_place.h"
#include "app/web_archive.h"
#include "frontends/web/web_server.h"

namespace zk {

class DdeServicePart;
class IExecutor;
class StationHealthPart;
class StatusRouter;

struct WebSettings {
    bool enabled = false;
    TWebOptions server;
    QString certificate;
    QString key;
    std::string problem;   // a setting that could not be used (the part stays off)
};
WebSettings LoadWebSettings(const QString& registryPath);

class WebPart final : public IServerPart, public IWebHost {
public:
    static constexpr std::size_t kKeptLines = 200;

    // `dde` runs the commands, `health` knows the stations (may be null), `router` the status
    // lines; all outlive the part. `bus` reaches zkdatastore.
    WebPart(IExecutor& executor, WebSettings settings, DdeServicePart& dde, StationHealthPart* health,
            StatusRouter& router, QDBusConnection bus);
    ~WebPart() override;

    // IServerPart
    void Start(RtuLifecycle& lifecycle) override;
    void Pulse() override;
    void ShutdownStarting(const std::string& serverIdentity) override;

    // IWebHost (main thread)
    std::optional<WebRights> Login(const std::string& user, const std::string& password, const std::string& source) override;
    std::vector<std::string> Stations() override;
    std::optional<QJsonObject> Station(const std::string& name) override;
    std::map<QString, QString> Units(const std::string& station) override;
    TZKDataBase* Database(std::string_view topic) override;
    QJsonArray Ports() override;
    std::vector<TWebStatusLine> RecentLines() override;
    TWebCommandAnswer RunCommand(const std::string& command) override;
    void History(const QString& item, qint64 fromMs, qint64 toMs, int maxPoints,
                 std::function<void(TWebHistoryAnswer)> done) override;
    void PostStatus(const std::string& line) override;

    TWebServer* Server() { return server_.get(); }

private:
    void TryListen();
    // The setup's facts of the stations, read again when the setup changed.
    void RefreshSetupFacts();

    IExecutor& executor_;
    WebSettings settings_;
    DdeServicePart& dde_;
    StationHealthPart* health_;
    StatusRouter& router_;
    QDBusConnection bus_;
    RtuLifecycle* lifecycle_ = nullptr;
    std::unique_ptr<TWebServer> server_;
    std::unique_ptr<TWebArchive> archive_;
    int observer_ = 0;
    std::deque<TWebStatusLine> lines_;
    bool listening_ = false;
    ListenRetry retry_;
    int setupGeneration_ = -1;
    std::map<std::string, TStationPlace> places_;                 // upper-case station
    std::map<std::string, std::map<QString, QString>> units_;    // upper-case station
};

} // namespace zk
