#pragma once
// The tag databases: named text values with a time stamp, one database per topic (DATA,
// CONTROL, COMMAND, AUTO), plus the process-wide catalogue that addresses items as
// TOPIC.ITEM or by integer handle and the queue that carries advise data to the main thread.
//
// Worker threads write values (WriteValue, then Notify); the main thread reads and drains the
// advise queue. Every database operation takes the database's own lock; catalogue operations
// take the catalogue lock first and then a database's lock, never the other way round.
// Front ends (advise links, automation clients) are reached through the small interfaces
// below, which the application implements.
#include <atomic>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "core/item_handles.h"
#include "core/value_file.h"
#include "core/value_record.h"

namespace zk {

class IClock;

// One item's value. Which clients follow it is the front ends' business, kept in their own
// tables: the database only hands every change on while one of them follows the topic.
struct TDataItem {
    std::string name;
    std::string value;
    bool changed = false;              // set when a stored value differed; never cleared
    bool isTemplate = false;           // kept through save and load only
    Quality quality = Quality::NoValue;  // what the writer said of the value
    // Set over the value's own quality while its station is late or failing (or the value
    // came from the value file); cleared by the next write. Good: none.
    Quality stale = Quality::Good;
    double timeStamp = 0.0;            // server time: host date-time of creation or last write
    double sourceTime = 0.0;           // when the value was measured; 0: not known

    Quality EffectiveQuality() const { return stale != Quality::Good ? stale : quality; }
    std::optional<double> Number() const { return NumericValue(value); }
};

// The advise side of the service that publishes items to clients (the DDE-style service).
// AdviseData is called on the main thread only.
class IAdviseSink {
public:
    virtual ~IAdviseSink() = default;
    virtual std::string ServiceName() const = 0;
    virtual void AdviseData(const std::string& service, const std::string& topic,
                            const std::string& value, const std::string& item) = 0;
    // The same with the item's time stamp (host date-time of its last write), for sinks that
    // pass it on; the others need not override it.
    virtual void AdviseDataAt(const std::string& service, const std::string& topic, const std::string& value,
                              const std::string& item, double /*timeStamp*/) {
        AdviseData(service, topic, value, item);
    }
    // The whole change: source and server time, quality, and whether it is a history event
    // (an older measurement that did not become the item's value). Sinks that do not know
    // these get the value with its measurement time; history events only reach sinks that
    // override this, since to the others they would read as the item going back in time.
    virtual void AdviseEvent(const std::string& service, const std::string& topic, const TItemEvent& event) {
        if (!event.history) AdviseDataAt(service, topic, event.value, event.name, event.MeasuredAt());
    }
};

// Asks the main thread to drain the advise queue (TDataBaseCatalogue::DrainAllAdvise); called
// once per queued record, so a waker may let one pending drain stand for many. Called from
// worker threads; must not block.
class IMainThreadWaker {
public:
    virtual ~IMainThreadWaker() = default;
    virtual void PostAdviseDrain() = 0;
};

// Which automation interface a topic reports changes on.
enum class AutomationTopic { Data, Auto, Control, Command };

// The running automation object. It keeps which items its clients linked; the databases
// tell it of every change while it holds any link on the topic (from any thread).
class IAutomationNotifier {
public:
    virtual ~IAutomationNotifier() = default;
    // Whether any client linked an item of the topic: a cheap check before every change.
    virtual bool HasLinks(AutomationTopic topic) const = 0;
    // A changed item: true when it is not linked or the linked clients were told; false
    // when telling them failed.
    virtual bool SetItemChange(AutomationTopic topic, const std::string& item,
                               const std::string& value) = 0;
};

// One queued advise record.
struct TDDEItem {
    std::string service;
    std::string topic;
    TItemEvent event;
};

// Lock-protected FIFO of advise records produced off the main thread.
class TDDEEntry {
public:
    void Push(TDDEItem item);
    std::optional<TDDEItem> Pop();
    std::size_t Size() const;

private:
    mutable std::mutex mutex_;
    std::deque<TDDEItem> items_;
};

// The purge's question "Application running out of database memory." (caption "Memory
// Problem"). Abort: the application posts its own close request; the purge runs again.
enum class PurgeAnswer { Abort, Retry, Ignore };
using PurgeQuestion = std::function<PurgeAnswer()>;
inline constexpr const char* kPurgeMessage = "Application running out of database memory.";
inline constexpr const char* kPurgeCaption = "Memory Problem";

// Save progress: called with 0, 1, 2 ... (percent) as items are written.
using SaveProgress = std::function<void(int percent)>;

class TZKDataBase;

// Sees every item a database notifies or adds, whatever advise links exist (the operator's tag
// view). Called on the notifying thread, often a port worker, after the database lock is
// released, so it may read the database but must not block (hand the change on and return),
// nor notify, add items or add and remove observers itself: the calls hold the observer lock.
// RemoveItemObserver waits for calls in progress, so an observer may be destroyed right after.
class IItemObserver {
public:
    virtual ~IItemObserver() = default;
    virtual void ItemNotified(const TItemEvent& event) = 0;
    // The items were replaced or some were removed (Clear, a value file load, the purge):
    // whatever the observer holds should be read again.
    virtual void ItemsReplaced() = 0;
};

// The process-wide list of databases, the item handles and the advise queue.
class TDataBaseCatalogue {
public:
    TDataBaseCatalogue();  // the constructing thread counts as the main thread
    ~TDataBaseCatalogue();
    TDataBaseCatalogue(const TDataBaseCatalogue&) = delete;
    TDataBaseCatalogue& operator=(const TDataBaseCatalogue&) = delete;

    void SetMainThread(std::thread::id id);
    bool OnMainThread() const;
    void SetWaker(IMainThreadWaker* waker);
    void SetAutomation(IAutomationNotifier* automation);
    IAutomationNotifier* Automation() const;

    // Advise records produced off the main thread.
    TDDEEntry& AdviseQueue() { return adviseQueue_; }
    // Main thread, once per wake-up: hands the oldest record to the first advise sink any
    // database was given. Returns false when the queue was empty.
    bool DrainOneAdvise();
    std::size_t DrainAllAdvise();

    // Handle of TOPIC.ITEM (topic and item case-insensitive; the item part may contain
    // dots), 0 when the topic or the item does not exist. Handles are never reused.
    std::int32_t ItemHandle(std::string_view fullName);
    std::string HandleName(std::int32_t handle) const;
    bool ReadByHandle(std::int32_t handle, std::string& value, double& timeStamp);
    bool WriteByHandle(std::int32_t handle, std::string_view value);
    bool WriteByHandle(std::int32_t handle, std::string_view value, const TValueStamp& stamp);
    // The item's whole value; none for an unknown handle or item (never creates).
    std::optional<TItemEvent> EventByHandle(std::int32_t handle) const;

    std::vector<std::string> ListAllItems() const;   // TOPIC.ITEM, sorted
    std::vector<std::string> ListTopics() const;     // registration order
    bool TopicExists(std::string_view topic) const;
    bool ListTopicItems(std::string_view topic, std::vector<std::string>& items) const;

private:
    friend class TZKDataBase;
    void Register(TZKDataBase* db);
    void Unregister(TZKDataBase* db);
    void OfferAdviseSink(IAdviseSink* sink);
    TZKDataBase* FindTopicLocked(std::string_view topic) const;
    TZKDataBase* DatabaseOfHandleLocked(std::int32_t handle, std::string& item) const;

    mutable std::recursive_mutex mutex_;
    std::vector<TZKDataBase*> databases_;
    TItemHandles handles_;
    std::atomic<IAdviseSink*> firstSink_{nullptr};
    std::atomic<IMainThreadWaker*> waker_{nullptr};
    std::atomic<IAutomationNotifier*> automation_{nullptr};
    std::atomic<std::thread::id> mainThread_;
    TDDEEntry adviseQueue_;
};

// ASCII case-insensitive ordering of item names.
struct ItemNameLess {
    using is_transparent = void;
    bool operator()(std::string_view a, std::string_view b) const;
};

// One topic's database. Thread-safe: every operation holds the database lock for its whole
// duration, except that Notify calls out to the front ends after releasing it.
class TZKDataBase {
public:
    // Default purge threshold: the collection maximum less 128.
    static constexpr std::size_t kDefaultMaxItems = 536'870'783;

    TZKDataBase(std::size_t capacity, IAdviseSink* service, std::size_t growth,
                TDataBaseCatalogue& catalogue,
                const IClock* clock = nullptr);
    virtual ~TZKDataBase();
    TZKDataBase(const TZKDataBase&) = delete;
    TZKDataBase& operator=(const TZKDataBase&) = delete;

    void SetTopic(std::string_view topic);
    std::string Topic() const;
    std::string ServiceName() const;
    void SetAutoCreate(bool on, std::string_view defaultValue);

    // Inserts an item with an empty value; an existing name (any case) is kept as it is.
    bool AddItem(std::string_view name);
    bool ItemExists(std::string_view name) const;
    // Creating lookup; marks changed when the value differs, stamps the time either way.
    // Does not notify: writers call Notify after it. Without a stamp the value is good and
    // measured now.
    bool WriteValue(std::string_view name, std::string_view value);
    enum class WriteResult { Failed, Current, History };
    // With what the writer knows of it. A measurement older than the item's current one does
    // not replace it: the result is History and nothing is changed (see Publish).
    WriteResult WriteValue(std::string_view name, std::string_view value, const TValueStamp& stamp);
    // WriteValue and then Notify, or for an older measurement NotifyHistory. Returns whether
    // the value was taken (as the current value or as history).
    bool Publish(std::string_view name, std::string_view value, const TValueStamp& stamp);
    // Hands an older measurement of an existing item to observers and advise-all links with
    // its own time, leaving the item as it is.
    bool NotifyHistory(std::string_view name, std::string_view value, const TValueStamp& stamp);
    // Sets (or with Quality::Good clears) the stale quality of every item whose name starts
    // with `prefix` (case-insensitive), except station fields ("<prefix>$...") and items
    // without a value. Returns the names whose quality changed; the caller notifies them.
    std::vector<std::string> MarkStale(std::string_view prefix, Quality stale);
    // The item's whole value; none for a missing name (never creates).
    std::optional<TItemEvent> Event(std::string_view name) const;
    bool ReadValue(std::string_view name, std::string& value);
    // Reads an existing item only: false, and nothing created, for a missing name.
    bool PeekValue(std::string_view name, std::string& value) const;
    bool ReadValueAndTime(std::string_view name, std::string& value, double& timeStamp);
    // The item, created when it does not exist and the database creates items on demand
    // (a client asking to follow an item it names); false when there is none.
    bool EnsureItem(std::string_view name);
    // A front end follows the topic's changes (an advise link, an archive, a broker): while
    // at least one does, every notified item goes to the advise sink, items created later
    // included, and the front end picks what its clients asked for. Each start is ended by
    // exactly one stop.
    void AdviseAllStart();
    void AdviseAllStop();
    int AdviseAllCount() const { return adviseAll_.load(); }
    // Hands the value to the advise sink (directly on the main thread, through the advise
    // queue elsewhere) while a front end follows the topic. Returns whether the item exists.
    virtual bool Notify(std::string_view name);
    void Clear();

    std::size_t Count() const;
    std::vector<std::string> ItemNames() const;          // key order
    std::optional<TDataItem> Snapshot(std::string_view name) const;
    // Every item's value, in key order, taken under one lock.
    using TItemValue = TItemEvent;
    std::vector<TItemEvent> Values() const;

    // Writes the items to the value file `fileName` and its ".STR" companion (see
    // core/value_file.h). Each goes to a temporary file first and is renamed into place, so a
    // failed save leaves the previous pair intact. Returns whether the save completed.
    bool SaveDatabaseFile(const std::string& fileName, const SaveProgress& progress = {}) const;
    // Replaces all items with the sound ones of the file. A file that does not load cleanly
    // is moved aside so that no later save writes over it; the result says what happened
    // and converts to false when nothing could be read.
    ValueFileLoad LoadDatabaseFile(const std::string& fileName);

    // Observers of every notified item (see IItemObserver). Adding one twice adds it once.
    void AddItemObserver(IItemObserver* observer);
    void RemoveItemObserver(IItemObserver* observer);

    // How many items' names start with `prefix` (any case), counting no further than `stopAt`.
    std::size_t CountItemsWithPrefix(std::string_view prefix, std::size_t stopAt) const;
    // Grows with every write and every item added: a value file checkpoint compares it
    // with the count at its last save to know whether there is anything new to write.
    std::uint64_t WriteCount() const { return writes_.load(std::memory_order_relaxed); }

    void SetMaxItems(std::size_t maxItems);
    void SetPurgeQuestion(PurgeQuestion question);

    // Bus clients can make the database create items the server never registered (a
    // request of a missing DATA item, a CONTROL text that cannot run). Every such item costs
    // memory and, in DATA, a place in the value file reloaded at each start, so clients are
    // held to names of at most kMaxClientNameBytes and may add items only while they have
    // added fewer than the client item limit. The server's own items and writes are neither
    // limited nor counted: a site of 10,000 stations registers far more than the limit.
    static constexpr std::size_t kMaxClientNameBytes = 256;
    static constexpr std::size_t kDefaultClientItemLimit = 100'000;
    void SetClientItemLimit(std::size_t limit);
    std::size_t ClientItemLimit() const;
    // Empty when a client may reach `name` (the item exists, or it may be created);
    // otherwise why not, as a sentence for the client and the status window. A missing name
    // that may be created counts as one of the clients' items: every caller creates it next.
    std::string ClientCreateRefusal(std::string_view name);
    // Items counted so far (since creation or the last Clear).
    std::size_t ClientItemCount() const;
    // Values are held the same way: a client's value may have at most kMaxClientValueBytes,
    // and may make the topic's values grow only while they take less than the client value
    // budget in all (every value counts, the server's own included, so what a restart reloads
    // from the value file counts too). Empty when the write may go ahead; otherwise why not.
    static constexpr std::size_t kMaxClientValueBytes = 65'536;
    static constexpr std::size_t kDefaultClientValueBudget = 16 * 1024 * 1024;
    std::string ClientWriteRefusal(std::string_view name, std::size_t valueBytes) const;
    void SetClientValueBudget(std::size_t bytes);
    std::size_t ValueBytes() const;

protected:
    TDataBaseCatalogue& Catalogue() const { return catalogue_; }

    // The base notify behaviour, also giving the item's name and value when `wantValue` (for
    // the automation object), so a topic database needs one lookup only.
    struct NotifyOutcome {
        bool exists = false;
        std::string name;
        std::string value;
    };
    NotifyOutcome NotifyAdvise(std::string_view name, bool wantValue = false);
    // Hands one event to observers and advise links (a history event to observers and
    // advise-all links only), after the lock is released.
    void Dispatch(const TItemEvent& event, bool advise, std::string topic, bool purged);

private:
    using ItemMap = std::map<std::string, TDataItem, ItemNameLess>;
    TDataItem* FindLocked(std::string_view name);
    const TDataItem* FindLocked(std::string_view name) const;
    TDataItem* FindOrCreateLocked(std::string_view name);
    void PurgeLocked();
    bool PurgeOnceLocked();
    double Now() const;
    void TellObservers(const TItemEvent& event);
    static TItemEvent EventOf(const TDataItem& item);
    void TellObserversReplaced();

    TDataBaseCatalogue& catalogue_;
    const IClock* clock_;
    IAdviseSink* service_;
    std::string serviceName_;
    mutable std::mutex mutex_;
    ItemMap items_;
    std::string topic_;
    bool autoCreate_ = false;
    std::string defaultValue_;
    std::size_t maxItems_ = kDefaultMaxItems;
    std::size_t clientItemLimit_ = kDefaultClientItemLimit;
    std::size_t clientItems_ = 0;
    std::size_t clientValueBudget_ = kDefaultClientValueBudget;
    std::size_t valueBytes_ = 0;  // the sum of all values' sizes
    PurgeQuestion purgeQuestion_;
    std::minstd_rand random_;
    std::atomic<int> adviseAll_{0};
    std::atomic<std::uint64_t> writes_{0};
    // Its own lock, never taken under mutex_: observers are called without the item lock held.
    // A plain mutex, not a shared one: the observers serialize on their own hand-over anyway,
    // and glibc's reader-preferring rwlock could starve the GUI thread's remove for as long as
    // the port workers keep notifying.
    mutable std::mutex observersMutex_;
    std::vector<IItemObserver*> observers_;
    std::atomic<bool> observed_{false};
    bool purged_ = false;  // the purge removed items; observers are told after the lock is released
};

// The four topic databases. Each reports changed items that automation clients linked to
// the automation object, on top of the advise links of the base.
class TZKRtuTopicDatabase : public TZKDataBase {
public:
    bool Notify(std::string_view name) override;

protected:
    TZKRtuTopicDatabase(std::string_view topic, AutomationTopic automationTopic,
                        std::size_t capacity, IAdviseSink* service,
                        TDataBaseCatalogue& catalogue, const IClock* clock);

private:
    AutomationTopic automationTopic_;
};

class TZKRtuDataDatabase final : public TZKRtuTopicDatabase {
public:
    TZKRtuDataDatabase(IAdviseSink* service,
                                TDataBaseCatalogue& catalogue,
                                const IClock* clock = nullptr)
        : TZKRtuTopicDatabase("DATA", AutomationTopic::Data, 512, service, catalogue, clock) {}
};

class TZKRtuControlDatabase final : public TZKRtuTopicDatabase {
public:
    TZKRtuControlDatabase(IAdviseSink* service,
                                   TDataBaseCatalogue& catalogue,
                                   const IClock* clock = nullptr)
        : TZKRtuTopicDatabase("CONTROL", AutomationTopic::Control, 100, service, catalogue,
                              clock) {}
};

class TZKRtuCommandDatabase final : public TZKRtuTopicDatabase {
public:
    TZKRtuCommandDatabase(IAdviseSink* service,
                                   TDataBaseCatalogue& catalogue,
                                   const IClock* clock = nullptr)
        : TZKRtuTopicDatabase("COMMAND", AutomationTopic::Command, 100, service, catalogue,
                              clock) {}
};

class TZKRtuAutoDatabase final : public TZKRtuTopicDatabase {
public:
    TZKRtuAutoDatabase(IAdviseSink* service,
                                TDataBaseCatalogue& catalogue,
                                const IClock* clock = nullptr)
        : TZKRtuTopicDatabase("AUTO", AutomationTopic::Auto, 512, service, catalogue, clock) {}
};

} // namespace zk
