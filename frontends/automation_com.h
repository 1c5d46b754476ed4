#pragma once
// The automation object `TZKRtuCOM`: what programs of the suite that prefer automation to the
// DDE-style conversation call. It reads and writes a few fixed items of the DATA database,
// gives access to any single item, relays item-change and shutdown notices between client
// programs as events, sends the heartbeat event and triggers reinitialization and rating
// table resets.
//
// Plain C++: every member answers with a TComResult (success, or a D-Bus error name and a
// sentence), and events leave through IZKRtuDataCOMEvents. The bus side (automation_bus.h)
// only unpacks calls and packs answers, so the behaviour is tested without a bus as well.
#include "core/tag_database.h"

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace zk {

class IClock;
class IStatusSink;

// Names of the D-Bus error replies. The standard org.freedesktop.DBus.Error names are used
// for calls that do not fit the interface (unknown member, wrong argument types).
inline constexpr const char* kComErrorRefused = "org.zkrtu.ZKRtu.Automation1.Error.Refused";
inline constexpr const char* kComErrorItemLink = "org.zkrtu.ZKRtu.Automation1.Error.ItemLinkFailed";
inline constexpr const char* kComErrorNotReady = "org.zkrtu.ZKRtu.Automation1.Error.NotReady";
inline constexpr const char* kComErrorDataStore = "org.zkrtu.ZKRtu.Automation1.Error.DataStore";
inline constexpr const char* kComErrorDelivery = "org.zkrtu.ZKRtu.Automation1.Error.DeliveryFailed";
inline constexpr const char* kComErrorFailed = "org.zkrtu.ZKRtu.Automation1.Error.Failed";
inline constexpr const char* kDBusErrorInvalidArgs = "org.freedesktop.DBus.Error.InvalidArgs";
inline constexpr const char* kDBusErrorUnknownMethod = "org.freedesktop.DBus.Error.UnknownMethod";
inline constexpr const char* kDBusErrorUnknownInterface = "org.freedesktop.DBus.Error.UnknownInterface";
inline constexpr const char* kDBusErrorUnknownProperty = "org.freedesktop.DBus.Error.UnknownProperty";
inline constexpr const char* kDBusErrorReadOnly = "org.freedesktop.DBus.Error.PropertyReadOnly";

// What one member answers: an empty error name is success, with `value` the text result.
struct TComResult {
    std::string errorName;
    std::string errorText;
    std::string value;

    bool Ok() const { return errorName.empty(); }
    static TComResult Value(std::string v) { return {{}, {}, std::move(v)}; }
    static TComResult Error(const char* name, std::string text) { return {name, std::move(text), {}}; }
};

// The event interface clients subscribe to. Each call returns whether the event left this
// process (a client that has gone away simply does not receive it; that is no failure).
class IZKRtuDataCOMEvents {
public:
    virtual ~IZKRtuDataCOMEvents() = default;
    virtual bool OnItemChange(const std::string& appId, const std::string& item, const std::string& data) = 0;
    virtual bool OnAppShutdown(const std::string& appId) = 0;
    virtual bool OnHeartBeat(const std::string& appId, const std::string& timeStamp) = 0;
};

// The properties of IZKRtuDataCOM and the DATA items behind them.
struct TComProperty {
    const char* name;   // as clients spell it
    const char* item;   // DATA item
    bool writable;
};
const std::vector<TComProperty>& ComProperties();
const TComProperty* FindComProperty(std::string_view name);

// The server actions behind members that do more than touch an item. A hook returns an empty
// text when it did (or started) its work, otherwise the reason it could not, which the client
// receives as the error text.
struct TComHooks {
    // ResetParams / ResetAllParams: the main window's "Re&Initialize Params".
    std::function<std::string()> reinitialize;
    // ResetTables: empties the rating table cache.
    std::function<void()> clearTables;
    // PauseDataStore: pauses (true) or resumes (false) the data store program's storage.
    std::function<std::string(bool pause)> pauseDataStore;
};

// What the default PauseDataStore answers while no data store link is wired in.
inline constexpr const char* kNoDataStore = "data store not available";

// The members clients call (IZKRtuDataCOM; SetItemChange also stands for the one member of
// IZKRtuAutoCOM, IZKRtuControlCOM and IZKRtuCommandCOM).
class IZKRtuDataCOM {
public:
    virtual ~IZKRtuDataCOM() = default;
    // CURRENT, REALTIME, ALARM, TIMETAG, LASTUPDATE, QUALITY (get and put), IsPolling (get).
    virtual TComResult GetProperty(std::string_view name) = 0;
    virtual TComResult PutProperty(std::string_view name, const std::string& value) = 0;
    // SingleItem get and put.
    virtual TComResult GetSingleItem(const std::string& item) = 0;
    virtual TComResult PutSingleItem(const std::string& item, const std::string& value) = 0;
    virtual TComResult ResetParams() = 0;
    virtual TComResult ResetAllParams() = 0;
    virtual TComResult SetItemLink(const std::string& appId, const std::string& item) = 0;
    virtual TComResult SetItemChange(const std::string& appId, const std::string& item, const std::string& data) = 0;
    virtual TComResult IsAlive() = 0;
    virtual TComResult AppShutdown(const std::string& appId) = 0;
    virtual TComResult ResetTables() = 0;
    virtual TComResult PauseDataStore(bool pause) = 0;
};

class TZKRtuCOM final : public IZKRtuDataCOM, public IAutomationNotifier {
public:
    // Texts a client hands in are held to these sizes; the server's own items are not.
    static constexpr std::size_t kMaxAppIdBytes = 256;
    static constexpr std::size_t kMaxTextBytes = 1024 * 1024;

    // `appId` is the server's own application ID (sent with the events this server starts).
    // `data`, `status`, `clock` and `events` must outlive the object.
    TZKRtuCOM(std::string appId, TZKDataBase& data, IStatusSink& status, const IClock& clock,
              IZKRtuDataCOMEvents& events, TComHooks hooks = {});

    const std::string& AppId() const { return appId_; }

    // A property put stores the item and announces it (advise links and automation links
    // hear of it).
    TComResult GetProperty(std::string_view name) override;
    TComResult PutProperty(std::string_view name, const std::string& value) override;

    // Any DATA item, read without creating it ("ERROR" when it does not exist) and stored
    // without announcement.
    TComResult GetSingleItem(const std::string& item) override;
    TComResult PutSingleItem(const std::string& item, const std::string& value) override;

    TComResult ResetParams() override;
    TComResult ResetAllParams() override;
    TComResult SetItemLink(const std::string& appId, const std::string& item) override;
    TComResult SetItemChange(const std::string& appId, const std::string& item, const std::string& data) override;
    TComResult IsAlive() override;
    TComResult AppShutdown(const std::string& appId) override;
    TComResult ResetTables() override;
    TComResult PauseDataStore(bool pause) override;

    // The server's own events: the heartbeat timer and the start of an orderly shutdown.
    // Failures are not reported (the heartbeat ignores them; the shutdown goes on).
    void RaiseHeartBeat();
    bool AnnounceShutdown();

    // A changed DATA item that a client linked (from any thread): OnItemChange with the
    // server's application ID. Links are on DATA items only.
    bool HasLinks(AutomationTopic topic) const override;
    bool SetItemChange(AutomationTopic topic, const std::string& item, const std::string& value) override;
    // The clients that linked the item (no more than kMaxLinksPerItem are kept).
    std::size_t LinkCount(const std::string& item) const;

    // Only whether an item has links matters, so a client repeating SetItemLink (or many
    // clients linking one item) need not grow its link list without end; and the linked
    // items are the database's own, so their count is bounded by it, with a margin for items
    // a reinitialization dropped.
    static constexpr std::size_t kMaxLinksPerItem = 64;
    static constexpr std::size_t kMaxLinkedItems = 200'000;

    // Local time as "yyyy/mm/dd hh:mm:ss".
    static std::string TimeString(const IClock& clock);

private:
    TComResult CheckText(const char* what, const std::string& text, std::size_t limit) const;

    std::string appId_;
    TZKDataBase& data_;
    IStatusSink& status_;
    const IClock& clock_;
    IZKRtuDataCOMEvents& events_;
    TComHooks hooks_;
    // Item links, by upper-case DATA item name: the application IDs that asked. Set on the
    // bus thread, read by port workers' notifies.
    mutable std::mutex linksMutex_;
    std::unordered_map<std::string, std::vector<std::string>> links_;
    std::atomic<bool> linked_{false};
};

} // namespace zk
