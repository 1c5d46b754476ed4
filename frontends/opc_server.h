#pragma once
// The OPC Data Access server object `TDA3`: one per connected client. It browses the tag
// databases as a two-level address space (branch = topic, leaf = item), answers status,
// locale and error texts, reads and writes items by ID, serves the two item properties, and
// owns the client's groups.
//
// Plain C++ on the main thread. The D-Bus layer creates one per CreateServer call and frees
// it when the client leaves the bus.
#include "frontends/opc_group.h"
#include "frontends/opc_types.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace zk::opc {

class TOpcEnvironment;

enum class TBrowseDirection : std::uint32_t { Up = 1, Down = 2, To = 3 };
enum class TBrowseType : std::uint32_t { Branch = 1, Leaf = 2, Flat = 3 };
inline constexpr std::uint32_t OPC_NS_HIERARCHIAL = 1;
inline constexpr std::uint32_t OPC_STATUS_RUNNING = 1;
inline constexpr std::uint32_t OPC_BROWSE_HASCHILDREN = 1;
inline constexpr std::uint32_t OPC_BROWSE_ISITEM = 2;
enum TEnumScope : std::uint32_t {
    OPC_ENUM_PRIVATE_CONNECTIONS = 1,
    OPC_ENUM_PUBLIC_CONNECTIONS = 2,
    OPC_ENUM_ALL_CONNECTIONS = 3,
    OPC_ENUM_PRIVATE = 4,
    OPC_ENUM_PUBLIC = 5,
    OPC_ENUM_ALL = 6,
};
inline constexpr std::uint32_t kLocaleSystemDefault = 2048;
inline constexpr std::uint32_t kLocaleUserDefault = 1024;
inline constexpr std::uint32_t kPropertyValue = 0;
inline constexpr std::uint32_t kPropertyName = 1;

struct TOpcServerStatus {
    FileTime startTime = 0;
    FileTime currentTime = 0;
    FileTime lastUpdateTime = 0;
    std::uint32_t serverState = OPC_STATUS_RUNNING;
    std::uint32_t groupCount = 0;
    std::uint32_t bandWidth = 100;
    std::uint16_t majorVersion = 1;
    std::uint16_t minorVersion = 2;
    std::uint16_t buildNumber = 5;
    std::string vendorInfo = "TARNOVA";
};

struct TOpcPropertyInfo {
    std::uint32_t id = 0;
    std::string description;
    std::uint16_t type = VT_EMPTY;
};

// One property of an item as IOPCBrowse hands it out.
struct TOpcItemProperty {
    std::uint16_t type = VT_EMPTY;
    TOpcVariant value;
    std::uint32_t id = 0;
    std::string description;
    std::string itemId;
    HRESULT error = S_OK;
};

struct TOpcItemProperties {
    HRESULT error = S_OK;
    std::vector<TOpcItemProperty> properties;
};

struct TOpcBrowseElement {
    std::string name;
    std::string itemId;
    std::uint32_t flags = 0;
    TOpcItemProperties properties;
};

// The group interfaces a group object answers; anything else is E_NOINTERFACE.
bool IsGroupInterface(const std::string& riid);

class TDA3 {
public:
    explicit TDA3(TOpcEnvironment& env);
    ~TDA3();
    TDA3(const TDA3&) = delete;
    TDA3& operator=(const TDA3&) = delete;

    // The load of the client this server object belongs to, shared by all its server objects;
    // set right after construction, before any group exists.
    void SetClientLoad(std::shared_ptr<TOpcClientLoad> load) { clientLoad_ = std::move(load); }
    const std::shared_ptr<TOpcClientLoad>& ClientLoad() const { return clientLoad_; }

    // IOPCServer
    HRESULT AddGroup(const std::string& name, bool active, std::uint32_t requestedRate, std::uint32_t clientGroup,
                     std::optional<std::int32_t> timeBias, std::optional<float> percentDeadband, std::uint32_t localeId,
                     std::uint32_t& serverGroup, std::uint32_t& revisedRate, const std::string& riid = "IUnknown",
                     std::shared_ptr<TOPCGroup>* group = nullptr);
    HRESULT GetErrorString(HRESULT code, std::uint32_t localeId, std::string& text) const;
    HRESULT GetGroupByName(const std::string& name, const std::string& riid, std::shared_ptr<TOPCGroup>* group) const;
    HRESULT GetStatus(TOpcServerStatus& status) const;
    HRESULT RemoveGroup(std::uint32_t serverGroup, bool force);
    // riid "IEnumString" gives names, "IEnumUnknown" groups; others E_NOINTERFACE.
    HRESULT CreateGroupEnumerator(std::uint32_t scope, const std::string& riid,
                                  std::vector<std::shared_ptr<TOPCGroup>>& groups) const;

    // IOPCCommon
    HRESULT SetLocaleID(std::uint32_t localeId);
    HRESULT GetLocaleID(std::uint32_t& localeId) const;
    HRESULT QueryAvailableLocaleIDs(std::vector<std::uint32_t>& ids) const;
    HRESULT SetClientName(const std::string& name);
    const std::string& ClientName() const { return clientName_; }

    // IOPCServerPublicGroups
    HRESULT GetPublicGroupByName(const std::string&, const std::string&) const { return OPC_E_NOTFOUND; }
    HRESULT RemovePublicGroup(std::uint32_t, bool) { return S_OK; }

    // IOPCBrowseServerAddressSpace
    HRESULT QueryOrganization(std::uint32_t& organization) const;
    // `name` null means a null pointer (OPC_BROWSE_TO the root).
    HRESULT ChangeBrowsePosition(std::uint32_t direction, const std::string* name);
    HRESULT BrowseOPCItemIDs(std::uint32_t browseType, std::vector<std::string>& ids);
    HRESULT GetItemID(const std::string& dataId, std::string& itemId) const;
    HRESULT BrowseAccessPaths(const std::string&, std::vector<std::string>&) const { return E_NOTIMPL; }
    const std::string& BrowsePosition() const { return position_; }

    // IOPCItemProperties
    HRESULT QueryAvailableProperties(const std::string& itemId, std::vector<TOpcPropertyInfo>& properties) const;
    HRESULT GetItemProperties(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                              std::vector<TOpcVariant>& values, std::vector<HRESULT>& errors) const;
    HRESULT LookupItemIDs(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                          std::vector<std::string>& itemIds, std::vector<HRESULT>& errors) const;

    // IOPCBrowse
    HRESULT GetProperties(const std::vector<std::string>& itemIds, bool returnValues,
                          const std::vector<std::uint32_t>& ids, std::vector<TOpcItemProperties>& result) const;
    HRESULT Browse(const std::string* itemId, std::uint32_t maxElements, bool returnAll, bool returnValues,
                   const std::vector<std::uint32_t>& ids, std::string& continuation, bool& moreElements,
                   std::vector<TOpcBrowseElement>& elements) const;

    // IOPCItemIO
    HRESULT Read(const std::vector<std::string>& itemIds, std::vector<TOpcVariant>& values,
                 std::vector<std::uint16_t>& qualities, std::vector<FileTime>& timeStamps,
                 std::vector<HRESULT>& errors) const;
    HRESULT WriteVQT(const std::vector<std::string>& itemIds, const std::vector<TOpcVariant>& values,
                     std::vector<HRESULT>& errors);

    // IPersistFile, IPersist: nothing is kept in files.
    static HRESULT Persist() { return S_FALSE; }

    // The pulse: sets the last update time and runs every group's update cycle.
    void UpdateTick(double localNow, std::uint32_t tick);

    std::size_t GroupCount() const { return privateGroups_.size(); }
    const std::vector<std::shared_ptr<TOPCGroup>>& Groups() const { return privateGroups_; }
    bool NameTaken(const std::string& name) const;
    // A free name for `base` (AddGroup's and CloneGroup's tick count rule), or nothing.
    std::optional<std::string> FreeName(const std::string& base) const;
    // Enters a group made by CloneGroup; false when the server holds as many as it may.
    bool Adopt(std::shared_ptr<TOPCGroup> group);
    void MarkUpdated() { lastUpdate_ = DateTimeNowOf(); }
    TOpcEnvironment& Environment() const { return env_; }

private:
    double DateTimeNowOf() const;
    TOpcItemProperties PropertiesOf(std::int32_t tag, const std::string& itemId, bool all,
                                     const std::vector<std::uint32_t>& ids, bool returnValues) const;
    std::optional<std::string> BranchNamed(const std::string& name) const;

    TOpcEnvironment& env_;
    std::string position_;   // empty at the root, else the branch name
    double startTime_ = 0;
    double lastUpdate_ = 0;  // the zero date-time until the first pulse or group
    std::uint32_t localeId_ = kLocaleSystemDefault;
    std::string clientName_;
    std::shared_ptr<TOpcClientLoad> clientLoad_ = std::make_shared<TOpcClientLoad>();
    std::vector<std::shared_ptr<TOPCGroup>> privateGroups_;
    std::vector<std::shared_ptr<TOPCGroup>> publicGroups_;   // always empty: groups never become public
};

} // namespace zk::opc
