/*
 * Implements the per-topic tag store, the catalogue that finds databases by topic name or integer
 * handle, and the queue that carries advise records from worker threads to the main thread. A
 * write goes into a database's case-insensitive item map under that database's lock. Notify then
 * builds an event, releases the lock, calls the observers, and either calls the advise sink
 * directly on the main thread or queues a record and wakes the main thread, which later runs
 * DrainAllAdvise. The catalogue keeps raw database pointers that each database adds in its
 * constructor and removes in its destructor, and it forwards handle calls under its own recursive
 * lock before the database lock is taken. Item growth is held back by a random purge of unchanged
 * items and by client limits on name length, item count and value bytes, while a value file load
 * swaps a freshly read map in whole.
 */
#include "core/tag_database.h"

#include <algorithm>
#include <utility>

#include "core/list_helpers.h"
#include "core/program_time.h"
#include "platform/clock.h"

namespace zk {

// ---------------------------------------------------------------- advise queue

void TDDEEntry::Push(TDDEItem item) {
    // Only the queue's own lock is taken here, so pushing needs neither a database nor the
    // catalogue lock.
    std::lock_guard lock(mutex_);
    items_.push_back(std::move(item));
}

// Oldest record first; the nullopt of an empty queue is what ends the loop in DrainAllAdvise.
std::optional<TDDEItem> TDDEEntry::Pop() {
    std::lock_guard lock(mutex_);
    if (items_.empty()) return std::nullopt;
    TDDEItem item = std::move(items_.front());
    items_.pop_front();
    return item;
}

// A snapshot only: other threads may push or pop as soon as the lock is released.
std::size_t TDDEEntry::Size() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// ---------------------------------------------------------------- catalogue

TDataBaseCatalogue::TDataBaseCatalogue() : mainThread_(std::this_thread::get_id()) {}
TDataBaseCatalogue::~TDataBaseCatalogue() = default;

// Moves the thread on which Dispatch calls the advise sink directly; until this is called, that is
// the constructing thread.
void TDataBaseCatalogue::SetMainThread(std::thread::id id) { mainThread_ = id; }
bool TDataBaseCatalogue::OnMainThread() const { return mainThread_.load() == std::this_thread::get_id(); }
void TDataBaseCatalogue::SetWaker(IMainThreadWaker* waker) { waker_ = waker; }
void TDataBaseCatalogue::SetAutomation(IAutomationNotifier* automation) { automation_ = automation; }
IAutomationNotifier* TDataBaseCatalogue::Automation() const { return automation_.load(); }

// Only the first non-null sink ever offered is kept, because the exchange succeeds only while the
// slot is still null. Later databases with other sinks leave it as it is, so every queued record
// drains to that one sink.
void TDataBaseCatalogue::OfferAdviseSink(IAdviseSink* sink) {
    IAdviseSink* expected = nullptr;
    if (sink) firstSink_.compare_exchange_strong(expected, sink);
}

// A record popped while no sink was ever offered is dropped, but it still counts as drained, so
// the loop goes on.
bool TDataBaseCatalogue::DrainOneAdvise() {
    auto item = adviseQueue_.Pop();
    if (!item) return false;
    if (IAdviseSink* sink = firstSink_.load()) {
        // A failing client must not stop the drain of the records behind it.
        try {
            sink->AdviseEvent(item->service, item->topic, item->event);
        } catch (...) {
        }
    }
    return true;
}

// Runs until the queue is empty, including records pushed while draining, and returns how many
// were popped.
std::size_t TDataBaseCatalogue::DrainAllAdvise() {
    std::size_t n = 0;
    while (DrainOneAdvise()) ++n;
    return n;
}

// Each database calls this from its constructor and calls Unregister from its destructor.
void TDataBaseCatalogue::Register(TZKDataBase* db) {
    std::lock_guard lock(mutex_);
    databases_.push_back(db);
}

void TDataBaseCatalogue::Unregister(TZKDataBase* db) {
    std::lock_guard lock(mutex_);
    std::erase(databases_, db);
}

// Linear scan with the case-insensitive comparison, so "data" finds the DATA database; with two
// databases of one topic, the first registered wins.
TZKDataBase* TDataBaseCatalogue::FindTopicLocked(std::string_view topic) const {
    for (TZKDataBase* db : databases_)
        if (SameText(db->Topic(), topic)) return db;
    return nullptr;
}

// Splits the handle's stored name at its first dot, so the item part keeps any further dots:
// "DATA.NT1.FLOW" gives topic "DATA" and item "NT1.FLOW". An unknown handle or a name without a
// dot gives nullptr.
TZKDataBase* TDataBaseCatalogue::DatabaseOfHandleLocked(std::int32_t handle, std::string& item) const {
    const std::string* name = handles_.Name(handle);
    if (!name) return nullptr;
    const std::string& full = *name;
    auto dot = full.find('.');
    if (dot == std::string::npos) return nullptr;
    item = full.substr(dot + 1);
    return FindTopicLocked(std::string_view(full).substr(0, dot));
}

// Never creates: the item must already exist, even in a database that creates items on demand. A
// nonzero handle from Find is reused, so a name keeps its first handle. A name without a dot gives
// 0 before any lock is taken.
std::int32_t TDataBaseCatalogue::ItemHandle(std::string_view fullName) {
    auto dot = fullName.find('.');
    if (dot == std::string_view::npos) return 0;
    std::lock_guard lock(mutex_);
    TZKDataBase* db = FindTopicLocked(fullName.substr(0, dot));
    if (!db || !db->ItemExists(fullName.substr(dot + 1))) return 0;
    if (const std::int32_t known = handles_.Find(fullName)) return known;
    return handles_.Add(fullName);
}

// Empty text for an unknown handle.
std::string TDataBaseCatalogue::HandleName(std::int32_t handle) const {
    std::lock_guard lock(mutex_);
    const std::string* name = handles_.Name(handle);
    return name ? *name : std::string();
}

// ReadValueAndTime may create the item again, in a database that creates items on demand, when it
// no longer exists after Clear, a load or the purge.
bool TDataBaseCatalogue::ReadByHandle(std::int32_t handle, std::string& value, double& timeStamp) {
    std::lock_guard lock(mutex_);
    std::string item;
    TZKDataBase* db = DatabaseOfHandleLocked(handle, item);
    return db && db->ReadValueAndTime(item, value, timeStamp);
}

// WriteValue and then Notify, both under the catalogue lock; because that lock is recursive, a
// sink reached on this thread may call back into the catalogue.
bool TDataBaseCatalogue::WriteByHandle(std::int32_t handle, std::string_view value) {
    std::lock_guard lock(mutex_);
    std::string item;
    TZKDataBase* db = DatabaseOfHandleLocked(handle, item);
    if (!db || !db->WriteValue(item, value)) return false;
    db->Notify(item);
    return true;
}

// Publish decides between current value and history and notifies in either case.
bool TDataBaseCatalogue::WriteByHandle(std::int32_t handle, std::string_view value, const TValueStamp& stamp) {
    std::lock_guard lock(mutex_);
    std::string item;
    TZKDataBase* db = DatabaseOfHandleLocked(handle, item);
    return db && db->Publish(item, value, stamp);
}

// Never creates, unlike ReadByHandle.
std::optional<TItemEvent> TDataBaseCatalogue::EventByHandle(std::int32_t handle) const {
    std::lock_guard lock(mutex_);
    std::string item;
    TZKDataBase* db = DatabaseOfHandleLocked(handle, item);
    if (!db) return std::nullopt;
    return db->Event(item);
}

// Sorted on the whole TOPIC.ITEM text, case-insensitively, not in registration order.
std::vector<std::string> TDataBaseCatalogue::ListAllItems() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> all;
    for (TZKDataBase* db : databases_) {
        std::string prefix = db->Topic() + ".";
        for (auto& name : db->ItemNames()) all.push_back(prefix + name);
    }
    std::sort(all.begin(), all.end(), ItemNameLess{});
    return all;
}

std::vector<std::string> TDataBaseCatalogue::ListTopics() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> topics;
    for (TZKDataBase* db : databases_) topics.push_back(db->Topic());
    return topics;
}

bool TDataBaseCatalogue::TopicExists(std::string_view topic) const {
    std::lock_guard lock(mutex_);
    return FindTopicLocked(topic) != nullptr;
}

// On false the vector is left as it was; on true its contents are replaced by the names in key
// order.
bool TDataBaseCatalogue::ListTopicItems(std::string_view topic, std::vector<std::string>& items) const {
    std::lock_guard lock(mutex_);
    TZKDataBase* db = FindTopicLocked(topic);
    if (!db) return false;
    items = db->ItemNames();
    return true;
}

// ---------------------------------------------------------------- database

bool ItemNameLess::operator()(std::string_view a, std::string_view b) const {
    // Only the sign of CompareText is used; names that compare equal here are one and the same
    // item to every lookup of the map.
    return CompareText(a, b) < 0;
}

// The capacity and growth arguments are unused. The service name is read once here. The sink is
// offered to the catalogue, where it is kept only if it is the first. The database is registered
// before any derived constructor sets the topic, so Topic() is empty until then.
TZKDataBase::TZKDataBase(std::size_t /*capacity*/, IAdviseSink* service, std::size_t /*growth*/,
                         TDataBaseCatalogue& catalogue, const IClock* clock)
    : catalogue_(catalogue), clock_(clock), service_(service),
      serviceName_(service ? service->ServiceName() : std::string()),
      random_(std::random_device{}()) {
    catalogue_.OfferAdviseSink(service);
    catalogue_.Register(this);
}

TZKDataBase::~TZKDataBase() { catalogue_.Unregister(this); }

// Host date-time from the injected clock, or from the program clock when none was given.
double TZKDataBase::Now() const { return DateTimeNow(clock_ ? *clock_ : ProgramClock()); }

void TZKDataBase::SetTopic(std::string_view topic) {
    std::lock_guard lock(mutex_);
    topic_ = topic;
}

std::string TZKDataBase::Topic() const {
    std::lock_guard lock(mutex_);
    return topic_;
}

std::string TZKDataBase::ServiceName() const { return serviceName_; }

void TZKDataBase::SetAutoCreate(bool on, std::string_view defaultValue) {
    std::lock_guard lock(mutex_);
    autoCreate_ = on;
    defaultValue_ = defaultValue;
}

void TZKDataBase::SetMaxItems(std::size_t maxItems) {
    std::lock_guard lock(mutex_);
    maxItems_ = maxItems;
}

void TZKDataBase::SetClientItemLimit(std::size_t limit) {
    std::lock_guard lock(mutex_);
    clientItemLimit_ = limit;
}

std::size_t TZKDataBase::ClientItemLimit() const {
    std::lock_guard lock(mutex_);
    return clientItemLimit_;
}

// No refusal when the item exists, or when the database does not create items: nothing is created
// then, so nothing is counted. Length is checked before the count, and only a name that passes
// both checks is counted. With the limit at 100,000, once 100,000 names are counted, every further
// new name is refused.
std::string TZKDataBase::ClientCreateRefusal(std::string_view name) {
    std::lock_guard lock(mutex_);
    if (FindLocked(name) || !autoCreate_) return {};
    if (name.size() > kMaxClientNameBytes)
        return "an item name may be at most " + std::to_string(kMaxClientNameBytes) + " bytes long (this one has " +
               std::to_string(name.size()) + ")";
    if (clientItems_ >= clientItemLimit_)
        return "clients have added " + std::to_string(clientItems_) + " items to " + topic_ +
               "; clients may not add more (limit " + std::to_string(clientItemLimit_) + ")";
    ++clientItems_;
    return {};
}

std::size_t TZKDataBase::ClientItemCount() const {
    std::lock_guard lock(mutex_);
    return clientItems_;
}

std::size_t TZKDataBase::CountItemsWithPrefix(std::string_view prefix, std::size_t stopAt) const {
    std::lock_guard lock(mutex_);
    std::size_t count = 0;
    // Names with the prefix sort together, right from the prefix itself.
    for (auto it = items_.lower_bound(prefix); it != items_.end() && count < stopAt; ++it) {
        // Stops at the first name that is shorter than the prefix or does not start with it. With
        // prefix "NT1.", "nt1.A" and "NT1.B" count, and "NT2.A" ends the scan.
        if (it->first.size() < prefix.size() || CompareText(std::string_view(it->first).substr(0, prefix.size()), prefix) != 0)
            break;
        ++count;
    }
    return count;
}

void TZKDataBase::SetClientValueBudget(std::size_t bytes) {
    std::lock_guard lock(mutex_);
    clientValueBudget_ = bytes;
}

std::size_t TZKDataBase::ValueBytes() const {
    std::lock_guard lock(mutex_);
    return valueBytes_;
}

std::string TZKDataBase::ClientWriteRefusal(std::string_view name, std::size_t valueBytes) const {
    // The per-value limit needs no lock, so it is checked first.
    if (valueBytes > kMaxClientValueBytes)
        return "a value may be at most " + std::to_string(kMaxClientValueBytes) + " bytes long (this one has " +
               std::to_string(valueBytes) + ")";
    std::lock_guard lock(mutex_);
    const TDataItem* item = FindLocked(name);
    // A missing item counts as holding 0 bytes. With the default budget of 16,777,216 bytes and
    // 16,777,200 in use, rewriting a 10-byte value with 30 bytes grows the total by 20 to
    // 16,777,220 and is refused, while a value of 10 bytes or fewer is accepted.
    const std::size_t old = item ? item->value.size() : 0;
    // A client may always keep or shrink what it holds; only growth counts against the budget.
    if (valueBytes > old && valueBytes_ + (valueBytes - old) > clientValueBudget_)
        return topic_ + " values take " + std::to_string(valueBytes_) + " bytes; clients may not add more (limit " +
               std::to_string(clientValueBudget_) + ")";
    return {};
}

void TZKDataBase::SetPurgeQuestion(PurgeQuestion question) {
    std::lock_guard lock(mutex_);
    purgeQuestion_ = std::move(question);
}

// Exact map lookup, made case-insensitive by ItemNameLess.
TDataItem* TZKDataBase::FindLocked(std::string_view name) {
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
}

const TDataItem* TZKDataBase::FindLocked(std::string_view name) const {
    auto it = items_.find(name);
    return it == items_.end() ? nullptr : &it->second;
}

// Deletes random unchanged items until there is room for 128 more; false when 20,000
// picks in a row hit changed items.
bool TZKDataBase::PurgeOnceLocked() {
    // Room means size + 128 < maxItems_: with maxItems_ at 1,000, deletion goes on until at most
    // 871 items remain. Items marked changed are never deleted, and each pick that lands on one
    // counts as a miss.
    int failed = 0;
    while (items_.size() + 128 >= maxItems_ && !items_.empty() && failed < 20000) {
        // A fresh distribution each round, because the map shrinks after every deletion.
        std::uniform_int_distribution<std::size_t> pick(0, items_.size() - 1);
        auto it = std::next(items_.begin(), static_cast<std::ptrdiff_t>(pick(random_)));
        if (it->second.changed) {
            ++failed;
        } else {
            valueBytes_ -= it->second.value.size();
            items_.erase(it);
            // Observers are told later, by whichever notifying call next takes purged_ after the
            // lock is released.
            purged_ = true;
        }
    }
    // True when there is room or nothing is left to delete; false only after 20,000 misses in a
    // row.
    return items_.size() + 128 < maxItems_ || items_.empty();
}

void TZKDataBase::PurgeLocked() {
    while (!PurgeOnceLocked()) {
        // Runs with the database lock held, so the question must not call into this database.
        // Without a question the answer is Ignore, and the map stays above the threshold. Abort
        // and Retry both start another purge round.
        PurgeAnswer answer = purgeQuestion_ ? purgeQuestion_() : PurgeAnswer::Ignore;
        if (answer == PurgeAnswer::Ignore) return;
    }
}

// Purges only at maxItems_ itself, but then down to 128 below it, so most creations skip the
// purge. The lower bound serves both as a case-insensitive match ("nt1.flow" finds "NT1.FLOW") and
// as the insert hint; the first spelling stays as key and name.
TDataItem* TZKDataBase::FindOrCreateLocked(std::string_view name) {
    if (items_.size() >= maxItems_) PurgeLocked();
    auto it = items_.lower_bound(name);
    if (it != items_.end() && CompareText(it->first, name) == 0) return &it->second;
    if (!autoCreate_) return nullptr;
    try {
        TDataItem item;
        item.name = name;
        item.value = defaultValue_;
        // A non-empty default is marked changed, so the purge never deletes such an item.
        item.changed = !defaultValue_.empty();
        item.timeStamp = Now();
        // The default value stands for "nothing written yet", as the empty text does.
        auto ins = items_.emplace_hint(it, std::string(name), std::move(item));
        valueBytes_ += defaultValue_.size();
        return &ins->second;
    } catch (...) {
        return nullptr;
    }
}

bool TZKDataBase::AddItem(std::string_view name) {
    // stamp and purged are taken under the lock and used after it is released, because observers
    // must not be called with the database lock held.
    double stamp = 0.0;
    bool purged = false;
    {
        std::lock_guard lock(mutex_);
        try {
            if (items_.size() >= maxItems_) PurgeLocked();
            // Consuming the flag here means the replacement notice goes out at most once per
            // purge.
            purged = std::exchange(purged_, false);
            auto it = items_.lower_bound(name);
            // An existing name, in any case, is left untouched and nothing is notified.
            if (it != items_.end() && CompareText(it->first, name) == 0) return true;
            TDataItem item;
            item.name = name;
            item.timeStamp = stamp = Now();
            items_.emplace_hint(it, std::string(name), std::move(item));
            writes_.fetch_add(1, std::memory_order_relaxed);
        } catch (...) {
            return false;
        }
    }
    // Registered items are shown before their first value arrives.
    if (observed_.load(std::memory_order_relaxed)) {
        if (purged) TellObserversReplaced();
        // For observers only: the event carries the name and the creation time but no value, and
        // no advise sink hears of it.
        TItemEvent event;
        event.name = name;
        event.serverTime = stamp;
        TellObservers(event);
    }
    return true;
}

bool TZKDataBase::ItemExists(std::string_view name) const {
    std::lock_guard lock(mutex_);
    return FindLocked(name) != nullptr;
}

bool TZKDataBase::WriteValue(std::string_view name, std::string_view value) {
    return WriteValue(name, value, TValueStamp{}) != WriteResult::Failed;
}

TZKDataBase::WriteResult TZKDataBase::WriteValue(std::string_view name, std::string_view value,
                                                 const TValueStamp& stamp) {
    // Both times are read before the lock is taken; a write without a source time counts as
    // measured now.
    const double now = Now();
    const double measured = stamp.sourceTime > 0.0 ? stamp.sourceTime : now;
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return WriteResult::Failed;
    // Only a measurement whose writer gave its time and that is older than the current one is
    // history; the same time again (a record polled twice) is the current value written once
    // more. A write without a time is current by definition, so a station clock running ahead
    // cannot hold the item's current values back.
    if (stamp.sourceTime > 0.0 && item->quality != Quality::NoValue && measured < item->sourceTime)
        return WriteResult::History;
    // Rewriting the same value still counts as a write, and still refreshes both times and the
    // quality below.
    writes_.fetch_add(1, std::memory_order_relaxed);
    if (item->value != value) {
        item->changed = true;
        // Adding before subtracting keeps the unsigned total from wrapping, since the total always
        // includes the old value's size.
        valueBytes_ += value.size();
        valueBytes_ -= item->value.size();
        item->value.assign(value);
    }
    item->timeStamp = now;
    item->sourceTime = measured;
    item->quality = stamp.quality;
    // Any current write ends the stale marking left by MarkStale or a load.
    item->stale = Quality::Good;
    return WriteResult::Current;
}

bool TZKDataBase::Publish(std::string_view name, std::string_view value, const TValueStamp& stamp) {
    // Every WriteResult has a case; the final return is reached by none of them.
    switch (WriteValue(name, value, stamp)) {
    case WriteResult::Failed: return false;
    case WriteResult::Current: Notify(name); return true;
    case WriteResult::History: return NotifyHistory(name, value, stamp);
    }
    return false;
}

// The item must exist and is left unchanged. The event takes its stored spelling and changed flag
// with the caller's value and times, and is marked history, so sinks that do not override
// AdviseEvent drop it.
bool TZKDataBase::NotifyHistory(std::string_view name, std::string_view value, const TValueStamp& stamp) {
    TItemEvent event;
    std::string topic;
    bool purged = false;
    const double now = Now();
    {
        std::lock_guard lock(mutex_);
        const TDataItem* item = FindLocked(name);
        if (!item) return false;
        event.name = item->name;
        event.changed = item->changed;
        topic = topic_;
        purged = std::exchange(purged_, false);
    }
    event.value.assign(value);
    event.serverTime = now;
    event.sourceTime = stamp.sourceTime > 0.0 ? stamp.sourceTime : now;
    event.quality = stamp.quality;
    event.history = true;
    // Advise links hear it only while some front end holds advise-all; observers get it whenever
    // any are registered.
    Dispatch(event, adviseAll_.load() > 0, std::move(topic), purged);
    return true;
}

std::vector<std::string> TZKDataBase::MarkStale(std::string_view prefix, Quality stale) {
    std::vector<std::string> marked;
    std::lock_guard lock(mutex_);
    // The items of one station are neighbours in key order: start at the prefix.
    for (auto it = items_.lower_bound(prefix); it != items_.end(); ++it) {
        const std::string& key = it->first;
        if (key.size() < prefix.size() || CompareText(std::string_view(key).substr(0, prefix.size()), prefix) != 0) break;
        TDataItem& item = it->second;
        // With prefix "NT1.", "NT1.$HEALTH" is a station field and keeps its quality, while
        // "NT1.FLOW" is marked.
        if (key.size() > prefix.size() && key[prefix.size()] == '$') continue;
        // Items never written stay NoValue, and items already at this stale quality are not listed
        // again, so the caller notifies each change only once.
        if (item.quality == Quality::NoValue || item.stale == stale) continue;
        item.stale = stale;
        marked.push_back(item.name);
    }
    return marked;
}

// The event's quality is the effective one, so a stale marking hides what the writer said.
TItemEvent TZKDataBase::EventOf(const TDataItem& item) {
    TItemEvent e;
    e.name = item.name;
    e.value = item.value;
    e.sourceTime = item.sourceTime;
    e.serverTime = item.timeStamp;
    e.quality = item.EffectiveQuality();
    e.changed = item.changed;
    return e;
}

std::optional<TItemEvent> TZKDataBase::Event(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const TDataItem* item = FindLocked(name);
    if (!item) return std::nullopt;
    return EventOf(*item);
}

// Unlike PeekValue, this may create the item with the default value when the database creates
// items on demand.
bool TZKDataBase::ReadValue(std::string_view name, std::string& value) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return false;
    value = item->value;
    return true;
}

bool TZKDataBase::PeekValue(std::string_view name, std::string& value) const {
    std::lock_guard lock(mutex_);
    const TDataItem* item = FindLocked(name);
    if (!item) return false;
    value = item->value;
    return true;
}

// timeStamp is the server time of the last write or of creation, not the measurement time.
bool TZKDataBase::ReadValueAndTime(std::string_view name, std::string& value, double& timeStamp) {
    std::lock_guard lock(mutex_);
    TDataItem* item = FindOrCreateLocked(name);
    if (!item) return false;
    value = item->value;
    timeStamp = item->timeStamp;
    return true;
}

bool TZKDataBase::EnsureItem(std::string_view name) {
    std::lock_guard lock(mutex_);
    return FindOrCreateLocked(name) != nullptr;
}

// Builds the event under the lock and dispatches it after the lock is released. Returns early,
// with only exists set, when no advise-all link, no value request and no observer would use the
// event, which saves the copy.
TZKDataBase::NotifyOutcome TZKDataBase::NotifyAdvise(std::string_view name, bool wantValue) {
    NotifyOutcome outcome;
    bool advise = false;
    std::string topic;
    TItemEvent event;
    bool purged = false;
    // Read once before the lock: an observer added meanwhile misses this event, while Dispatch
    // checks the flag again before calling any observer.
    const bool observed = observed_.load(std::memory_order_relaxed);
    {
        std::lock_guard lock(mutex_);
        const TDataItem* item = FindLocked(name);
        if (!item) return outcome;
        outcome.exists = true;
        advise = adviseAll_.load() > 0;
        if (!advise && !wantValue && !observed) return outcome;
        event = EventOf(*item);
        outcome.name = item->name;
        outcome.value = item->value;
        // Only a call that goes on to Dispatch consumes the purge flag, so an early return leaves
        // it for a later notify.
        purged = std::exchange(purged_, false);
        if (advise) topic = topic_;
    }
    Dispatch(event, advise, std::move(topic), purged);
    return outcome;
}

// Observers first, on this thread, then the advise side; the topic is copied only when advise is
// true.
void TZKDataBase::Dispatch(const TItemEvent& event, bool advise, std::string topic, bool purged) {
    if (observed_.load(std::memory_order_relaxed)) {
        if (purged) TellObserversReplaced();
        TellObservers(event);
    }
    if (!advise) return;
    // The advise side of the service lives on the main thread; other threads queue and
    // wake it. The lock is released first so a sink may call back into the database.
    if (catalogue_.OnMainThread()) {
        if (service_) {
            try {
                service_->AdviseEvent(serviceName_, topic, event);
            } catch (...) {
            }
        }
    } else {
        // The record carries its own copy of the event, and one wake-up is posted for each record.
        catalogue_.AdviseQueue().Push({serviceName_, std::move(topic), event});
        if (IMainThreadWaker* waker = catalogue_.waker_.load()) waker->PostAdviseDrain();
    }
}

// Advise side and observers only; TZKRtuTopicDatabase adds the automation object on top.
bool TZKDataBase::Notify(std::string_view name) { return NotifyAdvise(name).exists; }

void TZKDataBase::AdviseAllStart() { ++adviseAll_; }

void TZKDataBase::AdviseAllStop() {
    // Never below zero: a stray stop must not switch off a link somebody else holds.
    int held = adviseAll_.load();
    // compare_exchange_weak reloads held on failure, so the loop retries with the current count
    // and stops at 0. With the count at 1, two racing stops leave 0, not -1.
    while (held > 0 && !adviseAll_.compare_exchange_weak(held, held - 1)) {
    }
}

// Resets the client item count and the value bytes along with the items; the advise-all count and
// the observers are kept. Observers hear of it even when the map was already empty.
void TZKDataBase::Clear() {
    {
        std::lock_guard lock(mutex_);
        items_.clear();
        clientItems_ = 0;
        valueBytes_ = 0;
        purged_ = false;
    }
    TellObserversReplaced();
}

// observed_ is set under the observer lock so it matches the list; notifiers read it to skip that
// lock while nobody observes.
void TZKDataBase::AddItemObserver(IItemObserver* observer) {
    if (!observer) return;
    std::lock_guard lock(observersMutex_);
    if (std::find(observers_.begin(), observers_.end(), observer) == observers_.end()) observers_.push_back(observer);
    observed_ = true;
}

void TZKDataBase::RemoveItemObserver(IItemObserver* observer) {
    // Observers are called under this lock: returns only once no notifying thread is inside
    // the observer any more.
    std::lock_guard lock(observersMutex_);
    std::erase(observers_, observer);
    observed_ = !observers_.empty();
}

// Each observer's exceptions are swallowed, so one failing observer does not keep the rest from
// the event.
void TZKDataBase::TellObservers(const TItemEvent& event) {
    std::lock_guard lock(observersMutex_);
    for (IItemObserver* observer : observers_) {
        try {
            observer->ItemNotified(event);
        } catch (...) {
        }
    }
}

// The cheap flag check comes first, so Clear, a load or a purge takes no lock while nobody
// observes.
void TZKDataBase::TellObserversReplaced() {
    if (!observed_.load(std::memory_order_relaxed)) return;
    std::lock_guard lock(observersMutex_);
    for (IItemObserver* observer : observers_) {
        try {
            observer->ItemsReplaced();
        } catch (...) {
        }
    }
}

std::size_t TZKDataBase::Count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

// Names in the spelling each item was first created with, in case-insensitive key order.
std::vector<std::string> TZKDataBase::ItemNames() const {
    std::lock_guard lock(mutex_);
    std::vector<std::string> names;
    names.reserve(items_.size());
    for (auto& [key, item] : items_) names.push_back(item.name);
    return names;
}

// One lock for the whole copy, so all values come from the same moment.
std::vector<TItemEvent> TZKDataBase::Values() const {
    std::lock_guard lock(mutex_);
    std::vector<TItemEvent> values;
    values.reserve(items_.size());
    for (const auto& [key, item] : items_) values.push_back(EventOf(item));
    return values;
}

// A copy: later writes do not change it.
std::optional<TDataItem> TZKDataBase::Snapshot(std::string_view name) const {
    std::lock_guard lock(mutex_);
    const TDataItem* item = FindLocked(name);
    if (!item) return std::nullopt;
    return *item;
}

// ---------------------------------------------------------------- value file

bool TZKDataBase::SaveDatabaseFile(const std::string& fileName, const SaveProgress& progress) const {
    try {
        ValueFileWriter writer;
        {
            std::lock_guard lock(mutex_);
            const std::size_t count = items_.size();
            // Progress is called about once per percent. 250 items give step 3, with calls 0 to 83
            // at items 0, 3, 6 and so on; fewer than 100 items give one call per item, numbered by
            // item.
            const std::size_t step = count < 100 ? 1 : (count + 99) / 100;
            std::size_t i = 0;
            for (auto& [key, item] : items_) {
                writer.Add(item.name, item.value, item.changed, item.isTemplate, item.sourceTime,
                           QualityName(item.EffectiveQuality()));
                if (progress && i % step == 0) progress(static_cast<int>(i / step));
                ++i;
            }
        }
        // The files are written after the lock is released, so writers wait only while the records
        // are collected.
        return writer.Commit(fileName);
    } catch (...) {
        return false;
    }
}

ValueFileLoad TZKDataBase::LoadDatabaseFile(const std::string& fileName) {
    // The items are read into a fresh collection and swapped in at the end, so readers on
    // other threads see either the old items or the complete new set.
    ItemMap loaded;
    ValueFileLoad result;
    try {
        const double now = Now();
        auto insert = [&](ValueRecord&& r) {
            // Records without a name are skipped.
            if (r.name.empty()) return;
            auto it = loaded.lower_bound(r.name);
            if (it != loaded.end() && CompareText(it->first, r.name) == 0) return;  // the first one stays
            TDataItem item;
            item.name = r.name;
            item.value = std::move(r.value);
            item.changed = r.changed;
            item.isTemplate = r.isTemplate;
            // Server time is the load time; the measurement time comes from the file.
            item.timeStamp = now;
            item.sourceTime = r.sourceTime;
            // A file from before qualities were kept: a value is a value, an empty text none.
            const std::optional<Quality> quality = r.quality ? QualityFromName(*r.quality) : std::nullopt;
            item.quality = quality ? *quality : (item.value.empty() ? Quality::NoValue : Quality::Good);
            // Nothing kept over a restart is fresh: good values are the last usable ones until
            // their station answers again.
            if (LevelOf(item.quality) == QualityLevel::Good) item.stale = Quality::UncertainLastUsable;
            loaded.emplace_hint(it, std::move(r.name), std::move(item));
        };
        const IClock& clock = clock_ ? *clock_ : ProgramClock();
        result = LoadValueFile(fileName, insert, clock.WallNow());
    } catch (...) {
        // After any exception, the records collected so far still replace the items, and the
        // result is marked unreadable.
        result.state = ValueFileState::Unreadable;
        result.problem = "unexpected failure";
    }
    // The count and byte total come from the new map, before it is swapped in and outside the
    // lock.
    result.items = loaded.size();
    std::size_t bytes = 0;
    for (const auto& [key, item] : loaded) bytes += item.value.size();
    {
        std::lock_guard lock(mutex_);
        // After the swap, `loaded` holds the old items, which are freed when the function returns,
        // outside the lock.
        items_.swap(loaded);
        valueBytes_ = bytes;
        purged_ = false;
    }
    TellObserversReplaced();
    return result;
}

// ---------------------------------------------------------------- topic databases

TZKRtuTopicDatabase::TZKRtuTopicDatabase(std::string_view topic, AutomationTopic automationTopic,
                                         std::size_t capacity, IAdviseSink* service,
                                         TDataBaseCatalogue& catalogue, const IClock* clock)
    : TZKDataBase(capacity, service, capacity, catalogue, clock), automationTopic_(automationTopic) {
    // The capacity goes in as both unused size arguments; the topic is set only after the base
    // constructor has registered the database.
    SetTopic(topic);
}

bool TZKRtuTopicDatabase::Notify(std::string_view name) {
    // The automation object keeps its clients' links and says whether a linked one heard.
    IAutomationNotifier* automation = Catalogue().Automation();
    // Without a link on this topic, the automation object is skipped entirely, and NotifyAdvise is
    // not asked for the name and value.
    if (automation && !automation->HasLinks(automationTopic_)) automation = nullptr;
    NotifyOutcome outcome = NotifyAdvise(name, automation != nullptr);
    // A missing item is reported before the automation object is told anything.
    if (!outcome.exists) return false;
    if (!automation) return true;
    try {
        // The stored spelling and current value go to the automation object. Its false, or an
        // exception from it, makes Notify return false even though the advise side has already
        // run.
        return automation->SetItemChange(automationTopic_, outcome.name, outcome.value);
    } catch (...) {
        return false;
    }
}

} // namespace zk
