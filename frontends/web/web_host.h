#pragma once
// What the web console asks of the running server: logins against the users store, the
// stations with their health and place, the databases, the ports, the status lines, commands
// and the archive. The application implements it; every call is on the main thread.
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "frontends/web/web_feed.h"
#include "frontends/web/web_sessions.h"

namespace zk {

class TZKDataBase;

struct TWebCommandAnswer {
    bool accepted = false;
    std::string text;   // the command service's own words
};

struct TWebHistoryAnswer {
    int status = 200;
    QJsonObject body;   // {"item","points","truncated"} or {"error"}
};

class IWebHost {
public:
    virtual ~IWebHost() = default;
    // The user's rights, or none when refused (the refusal is counted and logged by the store).
    virtual std::optional<WebRights> Login(const std::string& user, const std::string& password,
                                           const std::string& source) = 0;
    // The stations of the setup, in its order.
    virtual std::vector<std::string> Stations() = 0;
    // {"name","health","lastGood","nextPoll","lastFailure","failReason","failures","port","route"};
    // none for a station the setup does not have.
    virtual std::optional<QJsonObject> Station(const std::string& name) = 0;
    // Units by the item's part after the station, upper case.
    virtual std::map<QString, QString> Units(const std::string& station) = 0;
    // "DATA", "CONTROL", "COMMAND", "AUTO"; null before the databases exist.
    virtual TZKDataBase* Database(std::string_view topic) = 0;
    // [{"name","state","counters":{...},"lines":[...]}]
    virtual QJsonArray Ports() = 0;
    virtual std::vector<TWebStatusLine> RecentLines() = 0;
    // A CONTROL command, as a client's poke of the DDE-style service.
    virtual TWebCommandAnswer RunCommand(const std::string& command) = 0;
    // The archive's values of `item`; `done` runs later on this thread, exactly once.
    virtual void History(const QString& item, qint64 fromMs, qint64 toMs, int maxPoints,
                         std::function<void(TWebHistoryAnswer)> done) = 0;
    virtual void PostStatus(const std::string& line) = 0;
};

} // namespace zk
