#pragma once
// An OPC group (`TOPCGroup`) with its items (`TOPCItem`) and pending asynchronous requests
// (`TAsyncIO2`): item management, group state, synchronous and asynchronous I/O, and the
// update cycle that refreshes active items from the tag databases and reports changes to
// the client's data callback.
//
// Plain C++ on the main thread: client calls and the pulse's update cycle never overlap.
// Callbacks are made from the update cycle only; a callback may call back into the group.
#include "frontends/opc_client_load.h"
#include "frontends/opc_types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <unordered_map>
#include <vector>

namespace zk::opc {

class TOpcEnvironment;
class TDA3;

enum class TDataSource : std::uint32_t { Cache = 1, Device = 2 };   // OPC_DS_CACHE, OPC_DS_DEVICE

inline constexpr std::uint32_t kAccessReadWrite = 3;   // OPC_READABLE | OPC_WRITEABLE

// One item of a data change, read completion or refresh.
struct TOpcItemState {
    std::uint32_t clientHandle = 0;
    TOpcVariant value;
    std::uint16_t quality = 0;
    FileTime timeStamp = 0;
    HRESULT error = S_OK;
};

// The client's IOPCDataCallback.
class IOPCDataCallback {
public:
    virtual ~IOPCDataCallback() = default;
    virtual void OnDataChange(std::uint32_t transactionId, std::uint32_t clientGroup, HRESULT masterQuality,
                              HRESULT masterError, const std::vector<TOpcItemState>& items) = 0;
    virtual void OnReadComplete(std::uint32_t transactionId, std::uint32_t clientGroup, HRESULT masterQuality,
                                HRESULT masterError, const std::vector<TOpcItemState>& items) = 0;
    virtual void OnWriteComplete(std::uint32_t transactionId, std::uint32_t clientGroup, HRESULT masterError,
                                 const std::vector<std::uint32_t>& clientHandles,
                                 const std::vector<HRESULT>& errors) = 0;
    virtual void OnCancelComplete(std::uint32_t transactionId, std::uint32_t clientGroup) = 0;
};

struct TOPCItemDef {
    std::string accessPath;   // ignored
    std::string itemId;
    bool active = true;
    std::uint32_t clientHandle = 0;
    std::uint16_t requestedType = VT_EMPTY;
};

struct TOPCItemResult {
    std::uint32_t serverHandle = 0;
    std::uint16_t canonicalType = VT_EMPTY;
    std::uint32_t accessRights = 0;
    std::uint32_t blobSize = 0;
};

// A snapshot of one item for the attribute enumerator.
struct TOPCItemAttributes {
    std::string accessPath;
    std::string itemId;
    bool active = false;
    std::uint32_t clientHandle = 0;
    std::uint32_t serverHandle = 0;
    std::uint32_t accessRights = kAccessReadWrite;
    std::uint32_t blobSize = 0;
    std::uint16_t requestedType = VT_VARIANT;
    std::uint16_t canonicalType = VT_VARIANT;
    std::uint32_t euType = 0;   // OPC_NOENUM
};

// The item ID as a client spelled it, kept only when it differs from the catalogue's spelling
// of the same tag (item IDs are not case-sensitive): nearly every item is added as the tag is
// named, and a client may hold 100,000 of them.
class TItemSpelling {
public:
    TItemSpelling() = default;
    TItemSpelling(const TItemSpelling& other) : own_(other.own_ ? std::make_unique<std::string>(*other.own_) : nullptr) {}
    TItemSpelling(TItemSpelling&&) noexcept = default;
    TItemSpelling& operator=(const TItemSpelling& other) {
        if (this != &other) own_ = other.own_ ? std::make_unique<std::string>(*other.own_) : nullptr;
        return *this;
    }
    TItemSpelling& operator=(TItemSpelling&&) noexcept = default;

    void Keep(const std::string& asAdded, const std::string& stored) {
        own_ = asAdded == stored ? nullptr : std::make_unique<std::string>(asAdded);
    }
    const std::string* Own() const { return own_.get(); }

private:
    std::unique_ptr<std::string> own_;
};

// Laid out for size: 72 bytes, of which the value text is 32.
struct TOPCItem {
    std::string value;           // the tag's text at the last refresh
    TItemSpelling spelling;
    double timeStamp = 0;        // local date-time; the creation time until the first refresh
    std::uint32_t serverHandle = 0;
    std::uint32_t clientHandle = 0;
    std::int32_t tagHandle = 0;
    std::uint16_t quality = OPC_QUALITY_GOOD;      // as reported: the value's, or out of service
    std::uint16_t valueQuality = OPC_QUALITY_GOOD; // the tag value's own, at the last refresh
    std::uint16_t requestedType = VT_VARIANT;
    bool active = true;
    bool writable = true;
    bool refreshed = false;      // no value before the first refresh, so that it is a change

    // The value as read: empty before the first refresh.
    TOpcVariant Value() const { return refreshed ? TOpcVariant::Text(value) : TOpcVariant{}; }
    // The item ID as the client added it.
    std::string ItemId(const TOpcEnvironment& env) const;
    // Reads the tag; true when the value or the time stamp differs from the previous ones.
    bool Refresh(const TOpcEnvironment& env);
};

enum class TAsyncKind { Read = 1, Write = 2, Refresh = 3, DataChange = 4 };

// A request of IOPCAsyncIO2 waiting for the group's next update cycle. Items are held by
// server handle with the client handle they had when asked for, so an item removed in the
// meantime is reported as such instead of another item taking its place.
struct TAsyncIO2 {
    struct TEntry {
        std::uint32_t serverHandle = 0;
        std::uint32_t clientHandle = 0;
    };
    TAsyncKind kind = TAsyncKind::Read;
    TDataSource source = TDataSource::Device;
    std::uint32_t transactionId = 0;
    std::uint32_t cancelId = 0;
    bool cancelled = false;
    std::vector<TEntry> entries;
    // Writes only, one per entry: reads, which clients ask for by the hundred thousand, carry
    // no room for a value (48 bytes an entry).
    std::vector<TOpcVariant> values;
    std::size_t weight = 0;   // item entries it counts against the pending limits
};

struct TOPCGroupState {
    std::uint32_t updateRate = 0;
    bool active = false;
    std::string name;
    std::int32_t timeBias = 0;
    float percentDeadband = 0;
    std::uint32_t localeId = 0;
    std::uint32_t clientGroup = 0;
    std::uint32_t serverGroup = 0;
};

// The rate rule: above 198 ms the requested rate stands; 198 ms or less (0 included) becomes
// 1000 ms.
std::uint32_t ReviseUpdateRate(std::uint32_t requested);

class TOPCGroup {
public:
    TOPCGroup(TDA3& server, TOpcEnvironment& env, TOPCGroupState state);
    ~TOPCGroup();
    TOPCGroup(const TOPCGroup&) = delete;
    TOPCGroup& operator=(const TOPCGroup&) = delete;

    const std::string& Name() const { return state_.name; }
    std::uint32_t ServerHandle() const { return state_.serverGroup; }
    bool Active() const { return state_.active; }
    std::size_t ItemCount() const { return items_.size(); }
    std::size_t PendingCount() const { return pending_.size(); }
    const std::vector<TOPCItem>& Items() const { return items_; }
    TDA3& Server() const { return server_; }

    // IOPCItemMgt
    HRESULT AddItems(const std::vector<TOPCItemDef>& defs, std::vector<TOPCItemResult>& results,
                     std::vector<HRESULT>& errors);
    HRESULT ValidateItems(const std::vector<TOPCItemDef>& defs, std::vector<TOPCItemResult>& results,
                          std::vector<HRESULT>& errors) const;
    HRESULT RemoveItems(const std::vector<std::uint32_t>& serverHandles, std::vector<HRESULT>& errors);
    HRESULT SetActiveState(const std::vector<std::uint32_t>& serverHandles, bool active, std::vector<HRESULT>& errors);
    HRESULT SetClientHandles(const std::vector<std::uint32_t>& serverHandles,
                             const std::vector<std::uint32_t>& clientHandles, std::vector<HRESULT>& errors);
    HRESULT SetDatatypes(const std::vector<std::uint32_t>& serverHandles,
                         const std::vector<std::uint16_t>& requestedTypes, std::vector<HRESULT>& errors);
    HRESULT CreateEnumerator(std::vector<TOPCItemAttributes>& attributes) const;

    // IOPCGroupStateMgt
    TOPCGroupState GetState() const { return state_; }
    HRESULT SetState(std::optional<std::uint32_t> requestedRate, std::optional<bool> active,
                     std::optional<std::int32_t> timeBias, std::optional<float> percentDeadband,
                     std::optional<std::uint32_t> localeId, std::optional<std::uint32_t> clientGroup,
                     std::uint32_t& revisedRate);
    HRESULT SetName(const std::string& name);
    // The clone is entered in the server's private list; `clone` receives it.
    HRESULT CloneGroup(const std::string& name, const std::string& riid, std::shared_ptr<TOPCGroup>* clone);
    // IOPCGroupStateMgt2, IOPCPublicGroupStateMgt
    HRESULT SetKeepAlive(std::uint32_t) { return E_FAIL; }
    HRESULT GetKeepAlive(std::uint32_t&) { return E_FAIL; }
    HRESULT GetPublicState(bool& isPublic) const {
        isPublic = false;
        return S_OK;
    }
    HRESULT MoveToPublic() { return E_FAIL; }

    // IOPCSyncIO
    HRESULT Read(TDataSource source, const std::vector<std::uint32_t>& serverHandles,
                 std::vector<TOpcItemState>& values, std::vector<HRESULT>& errors);
    HRESULT Write(const std::vector<std::uint32_t>& serverHandles, const std::vector<TOpcVariant>& values,
                  std::vector<HRESULT>& errors);
    // IOPCSyncIO2, IOPCAsyncIO3 and IOPCItemDeadbandMgt are not offered: every method E_FAIL.
    static HRESULT Unsupported() { return E_FAIL; }

    // IOPCAsyncIO2
    HRESULT AsyncRead(const std::vector<std::uint32_t>& serverHandles, std::uint32_t transactionId,
                      std::uint32_t& cancelId, std::vector<HRESULT>& errors);
    HRESULT AsyncWrite(const std::vector<std::uint32_t>& serverHandles, const std::vector<TOpcVariant>& values,
                       std::uint32_t transactionId, std::uint32_t& cancelId, std::vector<HRESULT>& errors);
    HRESULT Refresh2(TDataSource source, std::uint32_t transactionId, std::uint32_t& cancelId);
    HRESULT Cancel2(std::uint32_t cancelId);
    HRESULT SetEnable(bool enable);
    HRESULT GetEnable(bool& enable) const;

    // The data callback connection point: the most recent connection is kept; any
    // disconnection clears it. The callback must outlive its connection.
    void ConnectCallback(IOPCDataCallback* callback) { callback_ = callback; }
    void DisconnectCallback() { callback_ = nullptr; }
    bool HasCallback() const { return callback_ != nullptr; }

    // One update cycle at tick `now` (milliseconds of the environment's monotonic clock).
    void UpdateCycle(std::uint32_t now);

private:
    TOPCItem* FindItem(std::uint32_t serverHandle);
    std::optional<std::size_t> IndexOf(std::uint32_t serverHandle) const;
    TOpcItemState StateOf(const TOPCItem& item, FileTime stamp) const;
    HRESULT Queue(TAsyncIO2 request, std::uint32_t& cancelId);
    void RunRequest(const TAsyncIO2& request);
    HRESULT CheckCount(std::size_t count) const;
    // The client's and all clients' totals: false (and the limit reported) when `count`
    // more would pass one; otherwise they are counted.
    bool TakeItems(std::size_t count);
    bool TakePending(std::size_t count);
    bool Take(std::size_t TOpcLoad::*field, std::size_t count, std::size_t perClient, const char* clientWhat,
              std::size_t inAll, const char* allWhat);
    void Return(std::size_t TOpcLoad::*field, std::size_t count);
    // The frame of the calls that take server handles: the count, then `argumentsValid` (the
    // paired arrays as long as the handles, a known source) else E_INVALIDARG; `errors` gets
    // one entry per handle. `each(i, item)` runs for every handle of an item of this group
    // and returns that item's error; an unknown handle is OPC_E_INVALIDHANDLE. Any item
    // error makes the call S_FALSE.
    template <class Each>
    HRESULT ForEachHandle(const std::vector<std::uint32_t>& serverHandles, bool argumentsValid,
                          std::vector<HRESULT>& errors, Each&& each);

    TDA3& server_;
    TOpcEnvironment& env_;
    std::shared_ptr<TOpcClientLoad> client_;   // the server object's client; outlives it if need be
    TOPCGroupState state_;
    bool asyncEnabled_ = true;
    IOPCDataCallback* callback_ = nullptr;
    std::optional<std::uint32_t> lastCycle_;   // none until the first cycle ran
    // In rising server handle order (handles are issued rising and the list only ever closes
    // up), so that no index is needed: an index cost 45 bytes an item, 40 % of the item.
    std::vector<TOPCItem> items_;
    std::vector<TAsyncIO2> pending_;
    std::vector<std::size_t> changed_;   // positions changed in the current cycle
};

} // namespace zk::opc
