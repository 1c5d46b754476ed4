/*
 * Implements the server object: it registers with the environment when built and leaves it when
 * destroyed, holds private and public lists of groups, and answers the server, locale, browse,
 * item-property and item-I/O calls against the environment's tag catalogue, tag reads and tag
 * writes. Adding a group checks the interface name, the name length and the per-server group
 * limit, settles a name, then takes a group handle from the environment and revises the update
 * rate. Browsing keeps one level of position: empty at the root, or the catalogue's spelling of
 * one topic. UpdateTick, driven by the pulse, stamps the last update time and runs each group's
 * update cycle, private groups first.
 */
#include "frontends/opc_server.h"

#include <algorithm>
#include <set>

#include "core/list_helpers.h"
#include "core/tag_database.h"
#include "frontends/opc_environment.h"
#include "platform/clock.h"

namespace zk::opc {

namespace {

// The two properties any resolvable item reports: its value as any variant type and its name as a
// string.
const TOpcPropertyInfo kValueProperty{kPropertyValue, "Value", VT_VARIANT};
const TOpcPropertyInfo kNameProperty{kPropertyName, "Name", VT_BSTR};

// Leaf and flat browsing and the Browse call all order item names with ItemNameLess, so every
// listing of names shares one order.
void SortNoCase(std::vector<std::string>& names) { std::sort(names.begin(), names.end(), ItemNameLess{}); }

} // namespace

// AddGroup and GetGroupByName use this check before handing out a group, so an interface name
// outside the set yields E_NOINTERFACE; the set is built once, on the first call.
bool IsGroupInterface(const std::string& riid) {
    static const std::set<std::string> kInterfaces = {
        "IUnknown", "IOPCGroup", "IOPCItemMgt", "IOPCGroupStateMgt", "IOPCGroupStateMgt2", "IOPCPublicGroupStateMgt",
        "IOPCSyncIO", "IOPCSyncIO2", "IOPCAsyncIO2", "IOPCAsyncIO3", "IOPCItemDeadbandMgt", "IConnectionPointContainer"};
    return kInterfaces.count(riid) != 0;
}

// The start time taken here is what GetStatus reports; Enter is paired with Leave in the
// destructor.
TDA3::TDA3(TOpcEnvironment& env) : env_(env), startTime_(env.LocalNow()) { env_.Enter(this); }

TDA3::~TDA3() { env_.Leave(this); }

double TDA3::DateTimeNowOf() const { return env_.LocalNow(); }

// ------------------------------------------------------------------ IOPCServer

bool TDA3::NameTaken(const std::string& name) const {
    // Names compare as exact strings, and both lists are searched, so a name is unique across
    // private and public groups.
    auto same = [&name](const std::shared_ptr<TOPCGroup>& g) { return g->Name() == name; };
    return std::any_of(privateGroups_.begin(), privateGroups_.end(), same) ||
           std::any_of(publicGroups_.begin(), publicGroups_.end(), same);
}

// Each attempt appends to the name built so far: with base "5000" and ticks 5000, then 5001, the
// tries are "50005000", then "500050005001". After 10 taken names it gives up, which AddGroup
// reports as OPC_E_DUPLICATENAME.
std::optional<std::string> TDA3::FreeName(const std::string& base) const {
    std::string name = base;
    // A further tick count is appended while the name is taken, at most 10 times.
    for (int attempt = 0; attempt < 10; ++attempt) {
        name += std::to_string(env_.Clock().TickCount());
        if (!NameTaken(name)) return name;
    }
    return std::nullopt;
}

bool TDA3::Adopt(std::shared_ptr<TOPCGroup> group) {
    // Applies the same per-server limit as AddGroup but reports nothing to the client load; false
    // means the group was not stored.
    if (privateGroups_.size() >= env_.Limits().groupsPerServer) return false;
    privateGroups_.push_back(std::move(group));
    return true;
}

HRESULT TDA3::AddGroup(const std::string& name, bool active, std::uint32_t requestedRate, std::uint32_t clientGroup,
                       std::optional<std::int32_t> timeBias, std::optional<float> percentDeadband,
                       std::uint32_t localeId, std::uint32_t& serverGroup, std::uint32_t& revisedRate,
                       const std::string& riid, std::shared_ptr<TOPCGroup>* group) {
    // Zeroed first so that every failing return leaves both outputs at 0.
    serverGroup = 0;
    revisedRate = 0;
    // The interface and the name length are checked before the group limit, so only a call that
    // would otherwise proceed is counted as reaching the limit.
    if (!IsGroupInterface(riid)) return E_NOINTERFACE;
    if (name.size() > env_.Limits().nameBytes) return E_INVALIDARG;
    if (privateGroups_.size() >= env_.Limits().groupsPerServer) {
        // Records on the client's load that the limit was reached; the client sees E_OUTOFMEMORY.
        clientLoad_->Reached("groups per server object", env_.Limits().groupsPerServer);
        return E_OUTOFMEMORY;
    }
    std::string groupName = name;
    // An empty name becomes the current tick count, extended by FreeName if taken; a name the
    // client chose that is taken fails at once.
    if (groupName.empty()) {
        groupName = std::to_string(env_.Clock().TickCount());
        if (NameTaken(groupName)) {
            auto free = FreeName(groupName);
            if (!free) return OPC_E_DUPLICATENAME;
            groupName = *free;
        }
    } else if (NameTaken(groupName)) {
        return OPC_E_DUPLICATENAME;
    }
    TOPCGroupState state;
    state.name = groupName;
    state.serverGroup = env_.NextGroupHandle();
    state.active = active;
    state.clientGroup = clientGroup;
    state.localeId = localeId;
    state.percentDeadband = percentDeadband.value_or(0.0f);
    // With no bias given the environment's time-zone bias is used; a missing deadband is 0.
    state.timeBias = timeBias ? *timeBias : env_.TimeZoneBias();
    // Rates of 198 ms or less become 1000 ms.
    state.updateRate = ReviseUpdateRate(requestedRate);
    auto created = std::make_shared<TOPCGroup>(*this, env_, state);
    privateGroups_.push_back(created);
    // Creating a group also moves the last update time that GetStatus reports.
    lastUpdate_ = env_.LocalNow();
    serverGroup = state.serverGroup;
    revisedRate = state.updateRate;
    // The pointer is optional; the group is kept in the private list either way.
    if (group) *group = std::move(created);
    // A requested 500 stays 500 and gives S_OK; a requested 100 or 0 becomes 1000 and gives
    // OPC_S_UNSUPPORTEDRATE.
    return revisedRate != requestedRate ? OPC_S_UNSUPPORTEDRATE : S_OK;
}

// The locale argument is ignored; an unknown code gives E_INVALIDARG with the text emptied.
HRESULT TDA3::GetErrorString(HRESULT code, std::uint32_t, std::string& text) const {
    auto found = ErrorString(code);
    if (!found) {
        text.clear();
        return E_INVALIDARG;
    }
    text = *found;
    return S_OK;
}

// Only private groups are searched, and the interface is checked only once a name matches, so an
// unknown name gives E_INVALIDARG whatever the interface.
HRESULT TDA3::GetGroupByName(const std::string& name, const std::string& riid, std::shared_ptr<TOPCGroup>* group) const {
    for (const auto& g : privateGroups_) {
        if (g->Name() != name) continue;
        if (!IsGroupInterface(riid)) return E_NOINTERFACE;
        if (group) *group = g;
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT TDA3::GetStatus(TOpcServerStatus& status) const {
    status = TOpcServerStatus{};
    status.startTime = LocalDateTimeToFileTime(startTime_);
    status.currentTime = LocalDateTimeToFileTime(env_.LocalNow());
    status.lastUpdateTime = LocalDateTimeToFileTime(lastUpdate_);
    // Counts both lists, though the other calls here touch only private groups.
    status.groupCount = static_cast<std::uint32_t>(privateGroups_.size() + publicGroups_.size());
    return S_OK;
}

HRESULT TDA3::RemoveGroup(std::uint32_t serverGroup, bool) {
    // No client holds a group reference of its own here (a group is an object path), so a
    // group is never "in use" and bForce changes nothing.
    auto it = std::find_if(privateGroups_.begin(), privateGroups_.end(),
                           [serverGroup](const auto& g) { return g->ServerHandle() == serverGroup; });
    // An unknown handle still returns S_OK. Erasing drops only this list's reference: a copy held
    // elsewhere, such as UpdateTick's, keeps the group alive until it is released.
    if (it != privateGroups_.end()) privateGroups_.erase(it);
    return S_OK;
}

HRESULT TDA3::CreateGroupEnumerator(std::uint32_t scope, const std::string& riid,
                                    std::vector<std::shared_ptr<TOPCGroup>>& groups) const {
    groups.clear();
    bool privateOnes = false, publicOnes = false;
    // The scope is checked before the interface name, so a bad scope gives E_INVALIDARG even when
    // the interface is also unknown; each connection scope acts like its plain scope.
    switch (scope) {
    case OPC_ENUM_PRIVATE_CONNECTIONS: case OPC_ENUM_PRIVATE: privateOnes = true; break;
    case OPC_ENUM_PUBLIC_CONNECTIONS: case OPC_ENUM_PUBLIC: publicOnes = true; break;
    case OPC_ENUM_ALL_CONNECTIONS: case OPC_ENUM_ALL: privateOnes = publicOnes = true; break;
    default: return E_INVALIDARG;
    }
    if (riid != "IEnumString" && riid != "IEnumUnknown") return E_NOINTERFACE;
    if (privateOnes) groups.insert(groups.end(), privateGroups_.begin(), privateGroups_.end());
    if (publicOnes) groups.insert(groups.end(), publicGroups_.begin(), publicGroups_.end());
    return S_OK;
}

// ------------------------------------------------------------------ IOPCCommon

HRESULT TDA3::SetLocaleID(std::uint32_t localeId) {
    // Only the system and user default locales are accepted; any other leaves the locale
    // unchanged.
    if (localeId != kLocaleSystemDefault && localeId != kLocaleUserDefault) return E_INVALIDARG;
    localeId_ = localeId;
    return S_OK;
}

HRESULT TDA3::GetLocaleID(std::uint32_t& localeId) const {
    localeId = localeId_;
    return S_OK;
}

HRESULT TDA3::QueryAvailableLocaleIDs(std::vector<std::uint32_t>& ids) const {
    ids = {kLocaleSystemDefault, kLocaleUserDefault};
    return S_OK;
}

HRESULT TDA3::SetClientName(const std::string& name) {
    if (name.size() > env_.Limits().nameBytes) return E_INVALIDARG;
    clientName_ = name;
    // The name is stored here and on the client's load record.
    clientLoad_->SetName(name);
    return S_OK;
}

// ------------------------------------------------------------------ IOPCBrowseServerAddressSpace

HRESULT TDA3::QueryOrganization(std::uint32_t& organization) const {
    // The tree has two levels only: topics are branches and their items are leaves.
    organization = OPC_NS_HIERARCHIAL;
    return S_OK;
}

// Returns the catalogue's own spelling of the first topic SameText matches, so the browse position
// holds only catalogue names.
std::optional<std::string> TDA3::BranchNamed(const std::string& name) const {
    for (const std::string& topic : env_.Catalogue().ListTopics())
        if (SameText(topic, name)) return topic;
    return std::nullopt;
}

HRESULT TDA3::ChangeBrowsePosition(std::uint32_t direction, const std::string* name) {
    // Up from a topic returns to the root and fails at the root; Down works only from the root; To
    // with no name goes to the root, else straight to a topic. Any other direction reaches
    // E_INVALIDARG below.
    switch (static_cast<TBrowseDirection>(direction)) {
    case TBrowseDirection::Up:
        if (position_.empty()) return E_FAIL;
        position_.clear();
        return S_OK;
    case TBrowseDirection::Down: {
        if (!position_.empty() || !name) return E_INVALIDARG;
        auto branch = BranchNamed(*name);
        if (!branch) return E_INVALIDARG;
        position_ = *branch;
        return S_OK;
    }
    case TBrowseDirection::To: {
        if (!name) {
            position_.clear();
            return S_OK;
        }
        auto branch = BranchNamed(*name);
        if (!branch) return E_INVALIDARG;
        position_ = *branch;
        return S_OK;
    }
    }
    return E_INVALIDARG;
}

HRESULT TDA3::BrowseOPCItemIDs(std::uint32_t browseType, std::vector<std::string>& ids) {
    ids.clear();
    // Branch lists topics only at the root and Leaf lists items only inside a topic; otherwise
    // each returns an empty list with S_OK. Flat also moves the position back to the root.
    switch (static_cast<TBrowseType>(browseType)) {
    case TBrowseType::Branch:
        if (position_.empty()) ids = env_.Catalogue().ListTopics();
        return S_OK;
    case TBrowseType::Leaf:
        if (!position_.empty()) {
            env_.Catalogue().ListTopicItems(position_, ids);
            SortNoCase(ids);
        }
        return S_OK;
    case TBrowseType::Flat:
        position_.clear();
        ids = env_.Catalogue().ListAllItems();
        SortNoCase(ids);
        return S_OK;
    }
    return E_INVALIDARG;
}

HRESULT TDA3::GetItemID(const std::string& dataId, std::string& itemId) const {
    itemId.clear();
    // An empty data ID gives an empty item ID with S_OK.
    if (dataId.empty()) return S_OK;
    // At position "Line1", data ID "Temp" is resolved as "Line1.Temp"; the catalogue's stored
    // spelling of that tag is returned, not the text built here.
    const std::string full = position_.empty() ? dataId : position_ + "." + dataId;
    const std::int32_t tag = env_.Resolve(full);
    if (tag == 0) return OPC_E_UNKNOWNITEMID;
    itemId = env_.StoredId(tag);
    return S_OK;
}

// ------------------------------------------------------------------ IOPCItemProperties

HRESULT TDA3::QueryAvailableProperties(const std::string& itemId, std::vector<TOpcPropertyInfo>& properties) const {
    properties.clear();
    // Throughout, a resolved tag of 0 means the item ID names no tag.
    if (env_.Resolve(itemId) == 0) return OPC_E_INVALIDITEMID;
    properties = {kValueProperty, kNameProperty};
    return S_OK;
}

HRESULT TDA3::GetItemProperties(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                                std::vector<TOpcVariant>& values, std::vector<HRESULT>& errors) const {
    values.clear();
    errors.clear();
    const std::int32_t tag = env_.Resolve(itemId);
    if (tag == 0) return OPC_E_INVALIDITEMID;
    // The list size is checked only after the item resolves, so an unknown item is reported before
    // an oversized list.
    if (ids.size() > env_.Limits().itemsPerCall) return E_OUTOFMEMORY;
    values.resize(ids.size());
    errors.resize(ids.size(), S_OK);
    HRESULT call = S_OK;
    for (std::size_t i = 0; i < ids.size(); ++i) {
        std::string text;
        double stamp = 0;
        // Ids other than value and name, and a value whose tag read fails, get OPC_E_INVALID_PID
        // and make the call S_FALSE.
        if (ids[i] == kPropertyValue && env_.ReadTag(tag, text, stamp)) values[i] = TOpcVariant::Text(std::move(text));
        else if (ids[i] == kPropertyName) values[i] = TOpcVariant::Text(itemId);
        else errors[i] = OPC_E_INVALID_PID;
        if (errors[i] != S_OK) call = S_FALSE;
    }
    return call;
}

HRESULT TDA3::LookupItemIDs(const std::string& itemId, const std::vector<std::uint32_t>& ids,
                            std::vector<std::string>& itemIds, std::vector<HRESULT>& errors) const {
    itemIds.clear();
    errors.clear();
    if (env_.Resolve(itemId) == 0) return OPC_E_INVALIDITEMID;
    if (ids.size() > env_.Limits().itemsPerCall) return E_OUTOFMEMORY;
    HRESULT call = S_OK;
    for (std::uint32_t id : ids) {
        itemIds.push_back(itemId);
        // Only the value property maps to an item ID, the item itself; every other id, the name
        // included, gets OPC_E_UNKNOWNITEMID.
        errors.push_back(id == kPropertyValue ? S_OK : OPC_E_UNKNOWNITEMID);
        if (errors.back() != S_OK) call = S_FALSE;
    }
    return call;
}

// ------------------------------------------------------------------ IOPCBrowse

TOpcItemProperties TDA3::PropertiesOf(std::int32_t tag, const std::string& itemId, bool all,
                                      const std::vector<std::uint32_t>& ids, bool returnValues) const {
    TOpcItemProperties out;
    // With `all` set the given ids are ignored and both known properties are returned.
    const std::vector<std::uint32_t> wanted = all ? std::vector<std::uint32_t>{kPropertyValue, kPropertyName} : ids;
    for (std::uint32_t id : wanted) {
        TOpcItemProperty p;
        p.id = id;
        if (id == kPropertyValue || id == kPropertyName) {
            const TOpcPropertyInfo& info = id == kPropertyValue ? kValueProperty : kNameProperty;
            p.type = info.type;
            p.description = info.description;
            // Only the value property carries the item's ID.
            if (id == kPropertyValue) p.itemId = itemId;
            if (returnValues) {
                std::string text;
                double stamp = 0;
                if (id == kPropertyName) p.value = TOpcVariant::Text(itemId);
                else if (env_.ReadTag(tag, text, stamp)) p.value = TOpcVariant::Text(std::move(text));
                else p.error = OPC_E_UNKNOWNITEMID;
            }
        } else {
            // An unknown property id is marked here, and any error marks the whole item S_FALSE
            // below.
            p.error = OPC_E_INVALIDITEMID;
        }
        if (p.error != S_OK) out.error = S_FALSE;
        out.properties.push_back(std::move(p));
    }
    return out;
}

HRESULT TDA3::GetProperties(const std::vector<std::string>& itemIds, bool returnValues,
                            const std::vector<std::uint32_t>& ids, std::vector<TOpcItemProperties>& result) const {
    result.clear();
    // Both the item list and the property id list are bounded by the per-call limit.
    if (itemIds.size() > env_.Limits().itemsPerCall || ids.size() > env_.Limits().itemsPerCall) return E_OUTOFMEMORY;
    result.resize(itemIds.size());
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        const std::int32_t tag = env_.Resolve(itemIds[i]);
        // With three items whose second is unknown: the first is filled, the second gets
        // OPC_E_INVALIDITEMID, the third E_FAIL, and the call returns E_FAIL.
        if (tag == 0) {
            result[i].error = OPC_E_INVALIDITEMID;
            // The items after it were never looked at.
            for (std::size_t j = i + 1; j < itemIds.size(); ++j) result[j].error = E_FAIL;
            return E_FAIL;
        }
        // An empty id list asks for all properties.
        result[i] = PropertiesOf(tag, itemIds[i], ids.empty(), ids, returnValues);
    }
    return S_OK;
}

HRESULT TDA3::Browse(const std::string* itemId, std::uint32_t maxElements, bool returnAll, bool returnValues,
                     const std::vector<std::uint32_t>& ids, std::string& continuation, bool& moreElements,
                     std::vector<TOpcBrowseElement>& elements) const {
    elements.clear();
    continuation.clear();
    moreElements = false;
    if (ids.size() > env_.Limits().itemsPerCall) return E_OUTOFMEMORY;
    std::vector<TOpcBrowseElement> all;
    // No item ID or an empty one lists the topics as branches; otherwise the ID must name a topic.
    if (!itemId || itemId->empty()) {
        for (const std::string& topic : env_.Catalogue().ListTopics()) {
            TOpcBrowseElement e;
            e.name = topic;
            e.itemId = topic;
            e.flags = OPC_BROWSE_HASCHILDREN;
            all.push_back(std::move(e));
        }
    } else {
        auto branch = BranchNamed(*itemId);
        if (!branch) return OPC_E_UNKNOWNITEMID;
        std::vector<std::string> names;
        env_.Catalogue().ListTopicItems(*branch, names);
        SortNoCase(names);
        const bool withProperties = returnAll || !ids.empty();
        for (std::string& name : names) {
            TOpcBrowseElement e;
            // Built from the client's spelling of the topic, e.g. "line1" and "Temp" give
            // "line1.Temp", which is then resolved for the properties.
            e.itemId = *itemId + "." + name;
            e.flags = OPC_BROWSE_ISITEM;
            if (withProperties) {
                const std::int32_t tag = env_.Resolve(e.itemId);
                e.properties = PropertiesOf(tag, e.itemId, returnAll, ids, returnValues);
            }
            e.name = std::move(name);
            all.push_back(std::move(e));
        }
    }
    // A maximum of 0 means no limit; with 250 leaves and a maximum of 100, the first 100 are kept,
    // the rest dropped, and moreElements is set.
    if (maxElements != 0 && all.size() > maxElements) {
        all.resize(maxElements);
        moreElements = true;
    }
    elements = std::move(all);
    return S_OK;
}

// ------------------------------------------------------------------ IOPCItemIO

HRESULT TDA3::Read(const std::vector<std::string>& itemIds, std::vector<TOpcVariant>& values,
                   std::vector<std::uint16_t>& qualities, std::vector<FileTime>& timeStamps,
                   std::vector<HRESULT>& errors) const {
    values.clear();
    qualities.clear();
    timeStamps.clear();
    errors.clear();
    // An empty list is invalid, and the size limit is checked before any item is looked at.
    if (itemIds.empty()) return E_INVALIDARG;
    if (itemIds.size() > env_.Limits().itemsPerCall) return E_OUTOFMEMORY;
    values.resize(itemIds.size());
    qualities.resize(itemIds.size(), 0);
    timeStamps.resize(itemIds.size(), 0);
    errors.resize(itemIds.size(), S_OK);
    HRESULT call = S_OK;
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        const std::int32_t tag = env_.Resolve(itemIds[i]);
        std::string text;
        double stamp = 0;
        std::uint16_t quality = OPC_QUALITY_GOOD;
        // An unknown tag and a failed read both give OPC_E_UNKNOWNITEMID; that entry keeps an
        // empty value, quality 0 and time stamp 0.
        if (tag == 0 || !env_.ReadTag(tag, text, stamp, quality)) {
            errors[i] = OPC_E_UNKNOWNITEMID;
            call = S_FALSE;
            continue;
        }
        values[i] = TOpcVariant::Text(std::move(text));
        qualities[i] = quality;
        timeStamps[i] = LocalDateTimeToFileTime(stamp);
    }
    return call;
}

HRESULT TDA3::WriteVQT(const std::vector<std::string>& itemIds, const std::vector<TOpcVariant>& values,
                       std::vector<HRESULT>& errors) {
    errors.clear();
    if (itemIds.empty()) return E_INVALIDARG;
    if (itemIds.size() > env_.Limits().itemsPerCall) return E_OUTOFMEMORY;
    // Lengths must match; this is checked after the size limit.
    if (values.size() != itemIds.size()) return E_INVALIDARG;
    errors.resize(itemIds.size(), S_OK);
    HRESULT call = S_OK;
    for (std::size_t i = 0; i < itemIds.size(); ++i) {
        const std::int32_t tag = env_.Resolve(itemIds[i]);
        if (tag == 0) {
            errors[i] = OPC_E_UNKNOWNITEMID;
            call = S_FALSE;
            continue;
        }
        // An empty value leaves the tag untouched yet still counts as success; values are stored
        // as their text.
        if (values[i].Type() != VT_EMPTY) env_.StoreTag(tag, VariantText(values[i]));
    }
    return call;
}

// ------------------------------------------------------------------ pulse

void TDA3::UpdateTick(double localNow, std::uint32_t tick) {
    // This is the last update time GetStatus reports.
    lastUpdate_ = localNow;
    // A callback may remove groups; the copies keep each group alive for its own cycle.
    const std::vector<std::shared_ptr<TOPCGroup>> groups = privateGroups_;
    for (const auto& g : groups) g->UpdateCycle(tick);
    // The public list is copied only after every private group has run, so changes a callback
    // makes to it in the meantime are seen.
    const std::vector<std::shared_ptr<TOPCGroup>> publicGroups = publicGroups_;
    for (const auto& g : publicGroups) g->UpdateCycle(tick);
}

} // namespace zk::opc
