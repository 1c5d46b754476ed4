#pragma once
// The server's answers to the DDE service's events: which topics connect, what a request
// reads, what a poke writes or executes, which advise links are allowed. The main window owns
// one and hands it to the service; plain C++, so it runs without a bus as well.
#include "frontends/dde_events.h"

#include <functional>
#include <string>

namespace zk {

class IStatusSink;
class TCommandDispatcher;
class TZKDataBase;

class TDdeTopicHandlers final : public IDdeServerEvents {
public:
    struct TDatabases {
        TZKDataBase& data;
        TZKDataBase& control;
        TZKDataBase& command;
        TZKDataBase& autoDb;
    };
    // `clearTables` empties the rating table cache; `bringStatusToFront` raises the status
    // window after a layer error (either may be empty).
    TDdeTopicHandlers(std::string ownService, TDatabases databases, TCommandDispatcher& dispatcher,
                      IStatusSink& status, std::function<void()> clearTables,
                      std::function<void()> bringStatusToFront = {});

    bool ConnectReceived(const std::string& service, const std::string& topic) override;
    std::optional<std::string> RequestReceived(const std::string& service, const std::string& topic,
                                               const std::string& item, int format) override;
    bool PokeReceived(const std::string& service, const std::string& topic,
                      const std::string& item, const std::string& text) override;
    std::string PokeNotExecutedReason() override { return pokeNotExecuted_; }
    std::string RefusalReason() override { return refusal_; }
    bool AdviseStartReceived(const std::string& service, const std::string& topic,
                             const std::string& item, int format) override;
    void AdviseStopReceived(const std::string& service, const std::string& topic,
                            const std::string& item) override;
    bool ExecuteReceived(const std::string& service, const std::string& topic,
                         const std::string& command) override;
    bool AdviseAllReceived(const std::string& service, const std::string& topic, bool on) override;
    std::optional<std::vector<TItemState>> RequestAllReceived(const std::string& service,
                                                             const std::string& topic) override;
    void Error(int code, const std::string& message) override;

private:
    // The database of an item topic (DATA, CONTROL, COMMAND, AUTO), or null.
    TZKDataBase* ItemTopic(const std::string& topic) const;
    bool OwnService(const std::string& service) const;
    // Whether a client may reach the item; a refusal is kept for RefusalReason.
    bool MayReach(TZKDataBase& db, const std::string& topic, const std::string& item);

    std::string ownService_;
    TDatabases db_;
    TCommandDispatcher& dispatcher_;
    IStatusSink& status_;
    std::function<void()> clearTables_;
    std::function<void()> bringStatusToFront_;
    std::string pokeNotExecuted_;  // of the last poke only
    std::string refusal_;          // of the last request, poke or advise start only
};

} // namespace zk
