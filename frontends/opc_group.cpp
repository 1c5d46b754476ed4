/*
 * Implements one OPC group: its item list, the item management, state, synchronous and
 * asynchronous I/O calls, and the periodic update cycle. Items sit in a vector ordered by server
 * handle, because handles only rise and are appended in order, so every lookup by handle is a
 * binary search. Each item and each queued asynchronous item entry is counted, through Take and
 * Return, against both the client's load and the load of all clients, and the destructor gives
 * back whatever the group still holds. Asynchronous calls only queue a request. UpdateCycle, run
 * by the pulse, completes the requests that fit the pulse's share, refreshes active items once per
 * update rate and sends the changed values to the data callback.
 */
#include "frontends/opc_group.h"

#include <algorithm>
#include <limits>

#include "frontends/opc_environment.h"
#include "frontends/opc_server.h"
#include "platform/clock.h"

namespace zk::opc {

// Rates of 199 ms or more are kept as asked; anything lower, 0 included, becomes 1000. For example
// 100 gives 1000 and 250 gives 250. SetState reports OPC_S_UNSUPPORTEDRATE whenever the two
// differ.
std::uint32_t ReviseUpdateRate(std::uint32_t requested) { return requested > 198 ? requested : 1000; }

// The ID in the client's own spelling when the item kept one, otherwise the ID as the handle table
// stores it.
std::string TOPCItem::ItemId(const TOpcEnvironment& env) const {
    if (const std::string* own = spelling.Own()) return *own;
    return env.StoredId(tagHandle);
}

// Returns true when the text, time stamp or quality differ from what the item held, and always on
// the item's first refresh.
bool TOPCItem::Refresh(const TOpcEnvironment& env) {
    // Compared with what the item held before, which is what the last refresh read: an item
    // keeps one value, not a second copy for the comparison (a client may hold 100,000 items).
    std::string text;
    // Starts from the held time stamp so that a read which does not set it leaves it as it was.
    double stamp = timeStamp;
    const std::uint16_t before = valueQuality;
    // ReadTag writes the new quality straight into valueQuality, which is why the old one was
    // saved above.
    if (!env.ReadTag(tagHandle, text, stamp, valueQuality)) {
        text.clear();
        stamp = timeStamp;   // the time stamp stays
        valueQuality = 0;    // bad: the tag is gone
    }
    // An inactive item keeps the quality it was given (out of service), and only its value quality
    // follows the tag.
    if (active) quality = valueQuality;
    const bool changed = !refreshed || text != value || stamp != timeStamp || valueQuality != before;
    value = std::move(text);
    refreshed = true;
    timeStamp = stamp;
    return changed;
}

// client_ is the load of the client that owns the server, shared with that client's other server
// objects and groups.
TOPCGroup::TOPCGroup(TDA3& server, TOpcEnvironment& env, TOPCGroupState state)
    : server_(server), env_(env), client_(server.ClientLoad()), state_(std::move(state)) {}

// Gives back every item and every queued item entry, so a freed group, a failed clone included,
// leaves the totals as they were before it.
TOPCGroup::~TOPCGroup() {
    Return(&TOpcLoad::items, items_.size());
    std::size_t pending = 0;
    for (const TAsyncIO2& request : pending_) pending += request.weight;
    Return(&TOpcLoad::pendingItems, pending);
}

// Both limits are checked before either counter moves, so a refusal counts nothing. Reached is
// told which limit stopped it. For example, with 99,990 items held by the client and a limit of
// 100,000, taking 20 is refused and both counters stay.
bool TOPCGroup::Take(std::size_t TOpcLoad::*field, std::size_t count, std::size_t perClient, const char* clientWhat,
                     std::size_t inAll, const char* allWhat) {
    std::size_t& mine = client_->Load().*field;
    std::size_t& all = env_.Load().*field;
    if (mine + count > perClient) {
        client_->Reached(clientWhat, perClient);
        return false;
    }
    if (all + count > inAll) {
        client_->Reached(allWhat, inAll);
        return false;
    }
    mine += count;
    all += count;
    return true;
}

// Subtracts with a floor of zero, so giving back more than is held leaves 0 rather than wrapping
// around.
void TOPCGroup::Return(std::size_t TOpcLoad::*field, std::size_t count) {
    for (std::size_t* held : {&(client_->Load().*field), &(env_.Load().*field)}) *held -= std::min(count, *held);
}

bool TOPCGroup::TakeItems(std::size_t count) {
    const TOpcLimits& limits = env_.Limits();
    return Take(&TOpcLoad::items, count, limits.itemsPerClient, "items in all its groups", limits.itemsInAll,
                "items of all clients together");
}

bool TOPCGroup::TakePending(std::size_t count) {
    const TOpcLimits& limits = env_.Limits();
    return Take(&TOpcLoad::pendingItems, count, limits.pendingItemsPerClient,
                "item reads and writes waiting in asynchronous requests", limits.pendingItemsInAll,
                "waiting asynchronous item reads and writes of all clients together");
}

TOPCItem* TOPCGroup::FindItem(std::uint32_t serverHandle) {
    auto at = IndexOf(serverHandle);
    return at ? &items_[*at] : nullptr;
}

// lower_bound needs items_ to be sorted by serverHandle. Handle 0, the value NextItemHandle gives
// once handles run out, never matches.
std::optional<std::size_t> TOPCGroup::IndexOf(std::uint32_t serverHandle) const {
    auto it = std::lower_bound(items_.begin(), items_.end(), serverHandle,
                               [](const TOPCItem& item, std::uint32_t handle) { return item.serverHandle < handle; });
    if (it == items_.end() || it->serverHandle != serverHandle || serverHandle == 0) return std::nullopt;
    return static_cast<std::size_t>(it - items_.begin());
}

// An empty array fails the whole call with E_INVALIDARG, and one longer than itemsPerCall fails it
// with E_OUTOFMEMORY, before any item is touched.
HRESULT TOPCGroup::CheckCount(std::size_t count) const {
    if (count == 0) return E_INVALIDARG;
    if (count > env_.Limits().itemsPerCall) return E_OUTOFMEMORY;
    return S_OK;
}

// The count check comes first, then argumentsValid (for example, arrays of different lengths), and
// errors is only sized after both pass, so a call refused outright returns an empty error array.
// An unknown handle gives OPC_E_INVALIDHANDLE, and any item error makes the call S_FALSE.
template <class Each>
HRESULT TOPCGroup::ForEachHandle(const std::vector<std::uint32_t>& serverHandles, bool argumentsValid,
                                 std::vector<HRESULT>& errors, Each&& each) {
    errors.clear();
    if (HRESULT hr = CheckCount(serverHandles.size()); hr != S_OK) return hr;
    if (!argumentsValid) return E_INVALIDARG;
    errors.resize(serverHandles.size(), S_OK);
    HRESULT call = S_OK;
    for (std::size_t i = 0; i < serverHandles.size(); ++i) {
        TOPCItem* item = FindItem(serverHandles[i]);
        errors[i] = item ? each(i, *item) : OPC_E_INVALIDHANDLE;
        if (errors[i] != S_OK) call = S_FALSE;
    }
    return call;
}

// ------------------------------------------------------------------ IOPCItemMgt

HRESULT TOPCGroup::AddItems(const std::vector<TOPCItemDef>& defs, std::vector<TOPCItemResult>& results,
                            std::vector<HRESULT>& errors) {
    results.clear();
    errors.clear();
    if (HRESULT hr = CheckCount(defs.size()); hr != S_OK) return hr;
    results.resize(defs.size());
    errors.resize(defs.size(), S_OK);
    HRESULT call = S_OK;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        const TOPCItemDef& def = defs[i];
        HRESULT& error = errors[i];
        std::int32_t tag = 0;
        // The first check that fails decides the item's error: empty ID, unresolved ID, type code
        // above VT_I8, group full, then the client or global item limit.
        if (def.itemId.empty()) error = OPC_E_INVALIDITEMID;
        else if ((tag = env_.Resolve(def.itemId)) == 0) error = OPC_E_UNKNOWNITEMID;
        else if (def.requestedType > VT_I8) error = OPC_E_BADTYPE;
        else if (items_.size() >= env_.Limits().itemsPerGroup) {
            client_->Reached("items per group", env_.Limits().itemsPerGroup);
            error = E_OUTOFMEMORY;
        } else if (!TakeItems(1)) {
            error = E_OUTOFMEMORY;
        }
        if (error != S_OK) {
            call = S_FALSE;
            continue;
        }
        // Handle 0 means the server's handles are used up; the item taken from the load just above
        // is handed back.
        const std::uint32_t handle = env_.NextItemHandle();
        if (handle == 0) {
            Return(&TOpcLoad::items, 1);
            client_->Reached("item handles of the server's lifetime", std::numeric_limits<std::uint32_t>::max() - 1);
            error = E_OUTOFMEMORY;
            call = S_FALSE;
            continue;
        }
        TOPCItem item;
        item.spelling.Keep(def.itemId, env_.StoredId(tag));
        item.serverHandle = handle;
        item.clientHandle = def.clientHandle;
        item.tagHandle = tag;
        item.active = def.active;
        item.quality = def.active ? OPC_QUALITY_GOOD : OPC_QUALITY_OUT_OF_SERVICE;
        // VT_EMPTY as the requested type is kept as VT_VARIANT, here and in SetDatatypes.
        item.requestedType = def.requestedType == VT_EMPTY ? std::uint16_t{VT_VARIANT} : def.requestedType;
        // Time stamped now until the first refresh reads the tag.
        item.timeStamp = env_.LocalNow();
        results[i] = {item.serverHandle, VT_VARIANT, kAccessReadWrite, 0};
        // Grown by a quarter at a time, and only for items taken: doubling left up to half of a
        // large group's vector unused (a client's 100,000 items held room for 131,072).
        if (items_.size() == items_.capacity())
            items_.reserve(items_.size() + std::max<std::size_t>(items_.size() / 4, 16));
        // Each new handle is higher than any before it, so appending keeps items_ sorted for
        // IndexOf.
        items_.push_back(std::move(item));
    }
    return call;
}

// Only resolves the IDs: nothing is stored or counted, and the result carries server handle 0. An
// empty ID resolves to 0, so here it is reported as OPC_E_INVALIDITEMID like any other unknown ID.
HRESULT TOPCGroup::ValidateItems(const std::vector<TOPCItemDef>& defs, std::vector<TOPCItemResult>& results,
                                 std::vector<HRESULT>& errors) const {
    results.clear();
    errors.clear();
    if (HRESULT hr = CheckCount(defs.size()); hr != S_OK) return hr;
    results.resize(defs.size());
    errors.resize(defs.size(), S_OK);
    HRESULT call = S_OK;
    for (std::size_t i = 0; i < defs.size(); ++i) {
        if (env_.Resolve(defs[i].itemId) != 0) {
            results[i] = {0, VT_VARIANT, kAccessReadWrite, 0};
        } else {
            errors[i] = OPC_E_INVALIDITEMID;
            call = S_FALSE;
        }
    }
    return call;
}

HRESULT TOPCGroup::RemoveItems(const std::vector<std::uint32_t>& serverHandles, std::vector<HRESULT>& errors) {
    // Marked aside, not by clearing the handle in place: the lookups of the rest of the call
    // search the list by handle, which must stay sorted until it closes up below.
    std::vector<bool> gone;
    const HRESULT call = ForEachHandle(serverHandles, true, errors, [&](std::size_t, TOPCItem& item) {
        // Sized on the first valid handle, so a call naming only unknown handles leaves gone empty
        // and skips the compaction.
        if (gone.empty()) gone.resize(items_.size(), false);
        const auto at = static_cast<std::size_t>(&item - items_.data());
        // Only the first naming removes the item; any later naming of the same handle in the call
        // gets OPC_E_INVALIDHANDLE.
        if (gone[at]) return OPC_E_INVALIDHANDLE;   // named twice in one call
        gone[at] = true;
        return S_OK;
    });
    if (!gone.empty()) {
        const std::size_t before = items_.size();
        std::size_t kept = 0;
        // The compaction keeps the survivors in order, so the list stays sorted. For example,
        // handles 5, 7, 9 with 7 removed become 5, 9.
        for (std::size_t i = 0; i < before; ++i)
            if (!gone[i]) {
                if (kept != i) items_[kept] = std::move(items_[i]);
                ++kept;
            }
        items_.resize(kept);
        // Exactly the number of items removed goes back to the load.
        Return(&TOpcLoad::items, before - kept);
    }
    return call;
}

HRESULT TOPCGroup::SetActiveState(const std::vector<std::uint32_t>& serverHandles, bool active,
                                  std::vector<HRESULT>& errors) {
    return ForEachHandle(serverHandles, true, errors, [&](std::size_t, TOPCItem& item) {
        item.active = active;
        // Reactivating shows the quality of the last read again; deactivating shows out of
        // service.
        item.quality = active ? item.valueQuality : OPC_QUALITY_OUT_OF_SERVICE;
        return S_OK;
    });
}

HRESULT TOPCGroup::SetClientHandles(const std::vector<std::uint32_t>& serverHandles,
                                    const std::vector<std::uint32_t>& clientHandles, std::vector<HRESULT>& errors) {
    // The two arrays must have the same length, otherwise the whole call answers E_INVALIDARG.
    return ForEachHandle(serverHandles, clientHandles.size() == serverHandles.size(), errors,
                         [&](std::size_t i, TOPCItem& item) {
                             item.clientHandle = clientHandles[i];
                             return S_OK;
                         });
}

HRESULT TOPCGroup::SetDatatypes(const std::vector<std::uint32_t>& serverHandles,
                                const std::vector<std::uint16_t>& requestedTypes, std::vector<HRESULT>& errors) {
    // A type out of range is reported for the item, but the call's result stays: the error
    // goes straight into `errors` rather than back through ForEachHandle.
    std::vector<std::size_t> badTypes;
    HRESULT call = ForEachHandle(serverHandles, requestedTypes.size() == serverHandles.size(), errors,
                                 [&](std::size_t i, TOPCItem& item) {
                                     if (requestedTypes[i] > VT_I8) badTypes.push_back(i);
                                     else item.requestedType = requestedTypes[i] == VT_EMPTY ? std::uint16_t{VT_VARIANT}
                                                                                             : requestedTypes[i];
                                     return S_OK;
                                 });
    // Set after the walk, over the S_OK that ForEachHandle recorded for these items.
    for (std::size_t i : badTypes) errors[i] = OPC_E_BADTYPE;
    return call;
}

// An empty group answers S_FALSE with an empty list.
HRESULT TOPCGroup::CreateEnumerator(std::vector<TOPCItemAttributes>& attributes) const {
    attributes.clear();
    if (items_.empty()) return S_FALSE;
    attributes.reserve(items_.size());
    for (const TOPCItem& item : items_) {
        TOPCItemAttributes a;
        a.itemId = item.ItemId(env_);
        a.active = item.active;
        a.clientHandle = item.clientHandle;
        a.serverHandle = item.serverHandle;
        a.requestedType = item.requestedType;
        attributes.push_back(std::move(a));
    }
    return S_OK;
}

// ------------------------------------------------------------------ IOPCGroupStateMgt

HRESULT TOPCGroup::SetState(std::optional<std::uint32_t> requestedRate, std::optional<bool> active,
                            std::optional<std::int32_t> timeBias, std::optional<float> percentDeadband,
                            std::optional<std::uint32_t> localeId, std::optional<std::uint32_t> clientGroup,
                            std::uint32_t& revisedRate) {
    // Only the fields that are given change; revisedRate reports the stored rate either way.
    HRESULT hr = S_OK;
    if (requestedRate) {
        state_.updateRate = ReviseUpdateRate(*requestedRate);
        if (state_.updateRate != *requestedRate) hr = OPC_S_UNSUPPORTEDRATE;
    }
    if (active) state_.active = *active;   // items keep their quality
    if (timeBias) state_.timeBias = *timeBias;
    if (percentDeadband) state_.percentDeadband = *percentDeadband;
    if (localeId) state_.localeId = *localeId;
    if (clientGroup) state_.clientGroup = *clientGroup;
    revisedRate = state_.updateRate;
    return hr;
}

HRESULT TOPCGroup::SetName(const std::string& name) {
    if (name.empty() || name.size() > env_.Limits().nameBytes) return E_INVALIDARG;
    // A rename to the group's current name is refused as a duplicate as well.
    if (server_.NameTaken(name)) return OPC_E_DUPLICATENAME;   // this group's own name too
    state_.name = name;
    return S_OK;
}

// Only the two named interfaces are accepted. A given name must be free, and a taken empty name is
// replaced by one FreeName finds. The clone starts inactive, gets a new server group handle, and
// copies the items with their server handles and the last cycle time, so it waits out the update
// rate from the original's last refresh.
HRESULT TOPCGroup::CloneGroup(const std::string& name, const std::string& riid, std::shared_ptr<TOPCGroup>* clone) {
    if (riid != "IOPCGroupStateMgt" && riid != "IUnknown") return E_NOINTERFACE;
    if (name.size() > env_.Limits().nameBytes) return E_INVALIDARG;
    std::string cloneName = name;
    if (!name.empty()) {
        if (server_.NameTaken(name)) return OPC_E_DUPLICATENAME;
    } else if (server_.NameTaken(name)) {
        auto free = server_.FreeName(name);
        if (!free) return E_FAIL;
        cloneName = *free;
    }
    TOPCGroupState state = state_;
    state.name = cloneName;
    state.active = false;
    state.serverGroup = env_.NextGroupHandle();
    auto copy = std::make_shared<TOPCGroup>(server_, env_, state);
    copy->lastCycle_ = lastCycle_;
    // The copied items are counted before they are copied. If Adopt fails, the copy's destructor
    // gives them back.
    if (!copy->TakeItems(items_.size())) return E_OUTOFMEMORY;
    copy->items_ = items_;
    if (!server_.Adopt(copy)) return E_OUTOFMEMORY;
    if (clone) *clone = std::move(copy);
    return S_OK;
}

// ------------------------------------------------------------------ IOPCSyncIO

TOpcItemState TOPCGroup::StateOf(const TOPCItem& item, FileTime stamp) const {
    TOpcItemState s;
    s.clientHandle = item.clientHandle;
    s.value = ConvertForClient(item.Value(), static_cast<VarType>(item.requestedType));
    s.quality = item.quality;
    s.timeStamp = stamp;
    return s;
}

// Any source other than Cache or Device answers E_INVALIDARG. values is only filled when the call
// succeeds (S_OK or S_FALSE), and an entry for an unknown handle stays a default state.
HRESULT TOPCGroup::Read(TDataSource source, const std::vector<std::uint32_t>& serverHandles,
                        std::vector<TOpcItemState>& values, std::vector<HRESULT>& errors) {
    values.clear();
    std::vector<TOpcItemState> states(serverHandles.size());
    const HRESULT call = ForEachHandle(
        serverHandles, source == TDataSource::Cache || source == TDataSource::Device, errors,
        [&](std::size_t i, TOPCItem& item) {
            // Both sources report the value of the last refresh; the source only decides the
            // quality, which the item keeps.
            if (source == TDataSource::Device) item.quality = item.valueQuality;
            else item.quality = item.active ? item.valueQuality : OPC_QUALITY_OUT_OF_SERVICE;
            states[i] = StateOf(item, LocalDateTimeToFileTime(item.timeStamp));
            // In a cache read of an inactive group every item reports out of service, whatever its
            // own state.
            if (source != TDataSource::Device && !state_.active) states[i].quality = OPC_QUALITY_OUT_OF_SERVICE;
            return S_OK;
        });
    if (call == S_OK || call == S_FALSE) values = std::move(states);
    return call;
}

HRESULT TOPCGroup::Write(const std::vector<std::uint32_t>& serverHandles, const std::vector<TOpcVariant>& values,
                         std::vector<HRESULT>& errors) {
    return ForEachHandle(serverHandles, values.size() == serverHandles.size(), errors,
                         [&](std::size_t i, TOPCItem& item) {
                             // An item that is not writable answers OPC_E_BADRIGHTS and nothing is
                             // written.
                             if (!item.writable) return OPC_E_BADRIGHTS;
                             // Copies: the write may reach the command handling, which may
                             // change the group (and move `item`).
                             const std::string id = item.ItemId(env_);
                             const std::int32_t tag = item.tagHandle;
                             env_.WriteItem(id, tag, values[i]);
                             return S_OK;
                         });
}

// ------------------------------------------------------------------ IOPCAsyncIO2

HRESULT TOPCGroup::Queue(TAsyncIO2 request, std::uint32_t& cancelId) {
    if (pending_.size() >= env_.Limits().pendingPerGroup) {
        client_->Reached("asynchronous requests waiting in one group", env_.Limits().pendingPerGroup);
        return E_OUTOFMEMORY;
    }
    // A refresh reads every item of the group when it runs.
    request.weight = request.kind == TAsyncKind::Refresh ? items_.size() : request.entries.size();
    if (!TakePending(request.weight)) return E_OUTOFMEMORY;
    request.cancelId = env_.NextCancelId();
    cancelId = request.cancelId;
    pending_.push_back(std::move(request));
    return S_OK;
}

HRESULT TOPCGroup::AsyncRead(const std::vector<std::uint32_t>& serverHandles, std::uint32_t transactionId,
                             std::uint32_t& cancelId, std::vector<HRESULT>& errors) {
    errors.clear();
    cancelId = 0;
    // Without a data callback there is nobody to complete to, so nothing is queued and cancelId
    // stays 0.
    if (!callback_) return CONNECT_E_NOCONNECTION;
    TAsyncIO2 request;
    request.kind = TAsyncKind::Read;
    request.source = TDataSource::Device;
    request.transactionId = transactionId;
    // Capped because the count is checked only inside ForEachHandle; an oversized call fails there
    // before any entry is added.
    request.entries.reserve(std::min(serverHandles.size(), env_.Limits().itemsPerCall));
    const HRESULT hr = ForEachHandle(serverHandles, true, errors, [&](std::size_t, TOPCItem& item) {
        request.entries.push_back({item.serverHandle, item.clientHandle});
        return S_OK;
    });
    if (hr != S_OK && hr != S_FALSE) return hr;
    // When no handle was valid, nothing is queued, and the call answers S_FALSE with cancelId 0.
    if (request.entries.empty()) return S_FALSE;
    return Queue(std::move(request), cancelId);
}

HRESULT TOPCGroup::AsyncWrite(const std::vector<std::uint32_t>& serverHandles, const std::vector<TOpcVariant>& values,
                              std::uint32_t transactionId, std::uint32_t& cancelId, std::vector<HRESULT>& errors) {
    errors.clear();
    cancelId = 0;
    if (!callback_) return CONNECT_E_NOCONNECTION;
    TAsyncIO2 request;
    request.kind = TAsyncKind::Write;
    request.transactionId = transactionId;
    const HRESULT hr = ForEachHandle(serverHandles, values.size() == serverHandles.size(), errors,
                                     [&](std::size_t i, TOPCItem& item) {
                                         request.entries.push_back({item.serverHandle, item.clientHandle});
                                         request.values.push_back(values[i]);
                                         return S_OK;
                                     });
    if (hr != S_OK && hr != S_FALSE) return hr;
    if (request.entries.empty()) return S_FALSE;
    return Queue(std::move(request), cancelId);
}

HRESULT TOPCGroup::Refresh2(TDataSource source, std::uint32_t transactionId, std::uint32_t& cancelId) {
    cancelId = 0;
    if (!callback_) return CONNECT_E_NOCONNECTION;
    if (source != TDataSource::Cache && source != TDataSource::Device) return E_INVALIDARG;
    // A refresh of an inactive group, or of one with no active item, fails with E_FAIL and queues
    // nothing.
    const bool anyActive = std::any_of(items_.begin(), items_.end(), [](const TOPCItem& i) { return i.active; });
    if (!state_.active || !anyActive) return E_FAIL;
    TAsyncIO2 request;
    request.kind = TAsyncKind::Refresh;
    request.source = source;
    request.transactionId = transactionId;
    return Queue(std::move(request), cancelId);
}

// Only marks the request. It still leaves the queue in a later cycle, where the client gets
// OnCancelComplete instead of the result. An ID already cancelled, already completed or unknown
// answers E_FAIL.
HRESULT TOPCGroup::Cancel2(std::uint32_t cancelId) {
    for (TAsyncIO2& request : pending_) {
        if (request.cancelId == cancelId && !request.cancelled) {
            request.cancelled = true;
            return S_OK;
        }
    }
    return E_FAIL;
}

HRESULT TOPCGroup::SetEnable(bool enable) {
    if (!callback_) return CONNECT_E_NOCONNECTION;
    asyncEnabled_ = enable;
    return S_OK;
}

HRESULT TOPCGroup::GetEnable(bool& enable) const {
    if (!callback_) return CONNECT_E_NOCONNECTION;
    enable = asyncEnabled_;
    return S_OK;
}

// ------------------------------------------------------------------ update cycle

namespace {

// S_FALSE as soon as one item's quality is not exactly good; an empty list counts as S_OK.
HRESULT MasterQuality(const std::vector<TOpcItemState>& items) {
    for (const TOpcItemState& s : items)
        if (s.quality != OPC_QUALITY_GOOD) return S_FALSE;
    return S_OK;
}

} // namespace

void TOPCGroup::RunRequest(const TAsyncIO2& request) {
    // Reads and refreshes complete through the pointer taken here; the write completion checks
    // callback_ again after its writes have run.
    IOPCDataCallback* callback = callback_;
    const std::uint32_t clientGroup = state_.clientGroup;
    switch (request.kind) {
    case TAsyncKind::Read: {
        std::vector<TOpcItemState> states;
        states.reserve(request.entries.size());
        HRESULT masterError = S_OK;
        for (const TAsyncIO2::TEntry& e : request.entries) {
            if (const TOPCItem* item = FindItem(e.serverHandle)) {
                states.push_back(StateOf(*item, LocalDateTimeToFileTime(item->timeStamp)));
            } else {
                // Removed since the read was asked for: said so, not replaced by another item.
                TOpcItemState gone;
                gone.clientHandle = e.clientHandle;
                gone.error = OPC_E_INVALIDITEMID;
                states.push_back(gone);
                masterError = S_FALSE;
            }
        }
        // The read reports the values of the last refresh: the tag is not read again here.
        callback->OnReadComplete(request.transactionId, clientGroup, MasterQuality(states), masterError, states);
        break;
    }
    case TAsyncKind::Write: {
        std::vector<std::uint32_t> handles;
        std::vector<HRESULT> errors;
        HRESULT masterError = S_OK;
        for (std::size_t k = 0; k < request.entries.size(); ++k) {
            const TAsyncIO2::TEntry& e = request.entries[k];
            // The completion names items by their client handles, in the order of the request.
            handles.push_back(e.clientHandle);
            const TOPCItem* item = FindItem(e.serverHandle);
            HRESULT error = S_OK;
            if (!item) error = OPC_E_INVALIDITEMID;
            else if (!item->writable) error = OPC_E_BADRIGHTS;
            if (error == S_OK) {
                const std::string id = item->ItemId(env_);
                const std::int32_t tag = item->tagHandle;
                env_.WriteItem(id, tag, request.values[k]);
            } else {
                masterError = S_FALSE;
            }
            errors.push_back(error);
        }
        if (callback_) callback_->OnWriteComplete(request.transactionId, clientGroup, masterError, handles, errors);
        break;
    }
    case TAsyncKind::Refresh: {
        // Only a device refresh with a nonzero transaction ID reads the active items again first;
        // otherwise it reports what the last refresh read, stamped with the current UTC time.
        if (request.source == TDataSource::Device && request.transactionId != 0)
            for (TOPCItem& item : items_)
                if (item.active) item.Refresh(env_);
        const FileTime now = env_.UtcNow();
        std::vector<TOpcItemState> states;
        for (const TOPCItem& item : items_)
            if (item.active) states.push_back(StateOf(item, now));
        callback->OnDataChange(request.transactionId, clientGroup, MasterQuality(states), S_OK, states);
        break;
    }
    case TAsyncKind::DataChange:
        break;
    }
}

// Runs once per pulse for each group. The requests run first, then the item refresh, which is
// gated by the update rate.
void TOPCGroup::UpdateCycle(std::uint32_t now) {
    // Pending requests run even when the group has no items left, so that every request
    // the client was given a cancel ID for comes to an end.
    // Those past the pulse's share of completions wait for the next pulse, in their order.
    if (!pending_.empty()) {
        std::size_t due = 0;
        while (due < pending_.size() && env_.TakeCompletions(pending_[due].weight)) ++due;
        std::vector<TAsyncIO2> requests(std::make_move_iterator(pending_.begin()),
                                        std::make_move_iterator(pending_.begin() + static_cast<std::ptrdiff_t>(due)));
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(due));
        std::size_t taken = 0;
        for (const TAsyncIO2& request : requests) taken += request.weight;
        // The load is given back before the callbacks run, including for requests that are then
        // dropped.
        Return(&TOpcLoad::pendingItems, taken);
        for (const TAsyncIO2& request : requests) {
            // If the callback goes away, every remaining request of this batch is dropped without
            // being completed.
            if (!callback_) break;   // nobody to tell: dropped without a callback
            if (request.cancelled) callback_->OnCancelComplete(request.transactionId, state_.clientGroup);
            else RunRequest(request);
        }
    }
    if (items_.empty()) return;
    // The first cycle always runs. For example, with a rate of 1000, a last cycle at tick 5000 and
    // now at 5800, only 800 have passed, so the refresh is skipped.
    if (lastCycle_ && TicksSince(*lastCycle_, now) < state_.updateRate) return;
    changed_.clear();
    for (std::size_t i = 0; i < items_.size(); ++i)
        if (items_[i].active && items_[i].Refresh(env_)) changed_.push_back(i);
    lastCycle_ = now;
    if (!state_.active || !callback_ || !asyncEnabled_ || changed_.empty()) return;
    std::vector<TOpcItemState> states;
    states.reserve(changed_.size());
    for (std::size_t i : changed_) states.push_back(StateOf(items_[i], LocalDateTimeToFileTime(items_[i].timeStamp)));
    // Transaction ID 0 marks the change as one found by the update cycle rather than as the answer
    // to a refresh.
    callback_->OnDataChange(0, state_.clientGroup, MasterQuality(states), S_OK, states);
}

} // namespace zk::opc
