/*
 * Builds and maintains the OPC UA nodes that mirror the tag items: AddFolders makes the fixed
 * root, Stations and Topics tree, then Apply and Reload add, update or remove item nodes keyed by
 * topic and upper-case item name. Each variable node carries a pointer to its Item in items_ as
 * node context, so ReadItem answers from the newest event and WriteItem hands CONTROL writes to
 * the ControlWrite callback through the item's owner. DATA items whose name splits into station
 * and sensor get a second node under a station folder, counted in stations_ so the folder goes
 * with its last item. AddFolders has to run before items are applied, because item nodes are added
 * under the topic folders.
 */
#include "frontends/opcua_address_space.h"

#include <set>

#include "core/list_helpers.h"
#include "frontends/opcua_nodes.h"

namespace zk {

namespace {

// A UA_String over the text's own bytes, with nothing copied: it is valid only while the source
// lives, and const is cast away only to fit the struct's field type.
UA_String View(std::string_view text) {
    return UA_String{text.size(), reinterpret_cast<UA_Byte*>(const_cast<char*>(text.data()))};
}

// Only the text is set; the locale stays null.
UA_LocalizedText Text(std::string_view text) { return UA_LocalizedText{UA_STRING_NULL, View(text)}; }

} // namespace

TOpcUaAddressSpace::TOpcUaAddressSpace(UA_Server& server, UA_UInt16 ns, ControlWrite write)
    : server_(server), ns_(ns), write_(std::move(write)) {}

UA_NodeId TOpcUaAddressSpace::Id(const std::string& path) const {
    // A view into `path`: only passed to calls that copy what they keep.
    return UA_NodeId{ns_, UA_NODEIDTYPE_STRING, {.string = View(path)}};
}

UA_NodeId TOpcUaAddressSpace::RootId() const {
    // Kept in a static string because Id returns a view into its argument, so a temporary would
    // leave the node id pointing at freed memory.
    static const std::string root = kOpcUaRoot;
    return Id(root);
}

// The topic is used as given and the item is upper-cased, with a newline between them: topic
// "DATA" and item "st1.temp" give "DATA\nST1.TEMP", and "St1.Temp" lands on the same entry.
std::string TOpcUaAddressSpace::Key(std::string_view topic, std::string_view item) {
    std::string key(topic);
    key += '\n';
    key += UpperCase(item);
    return key;
}

// An empty parent puts the node under the standard Objects folder; `object` makes it a
// BaseObjectType node instead of a FolderType one, which AddFolders uses only for the root.
UA_StatusCode TOpcUaAddressSpace::AddFolder(const std::string& path, const std::string& parent, std::string_view name,
                                            bool object) {
    UA_ObjectAttributes attr = UA_ObjectAttributes_default;
    attr.displayName = Text(name);
    const UA_NodeId parentId = parent.empty() ? UA_NODEID_NUMERIC(0, UA_NS0ID_OBJECTSFOLDER) : Id(parent);
    const UA_NodeId type = UA_NODEID_NUMERIC(0, object ? UA_NS0ID_BASEOBJECTTYPE : UA_NS0ID_FOLDERTYPE);
    return UA_Server_addObjectNode(&server_, Id(path), parentId, UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                   UA_QualifiedName{ns_, View(name)}, type, attr, nullptr, nullptr);
}

// The status codes are OR-ed together, so the result is good only when every add returned good.
UA_StatusCode TOpcUaAddressSpace::AddFolders() {
    UA_StatusCode rc = AddFolder(kOpcUaRoot, {}, "ZKRtu", true);
    rc |= AddFolder(OpcUaStationsFolder(), kOpcUaRoot, "Stations", false);
    rc |= AddFolder(OpcUaTopicsFolder(), kOpcUaRoot, "Topics", false);
    for (const char* topic : kOpcUaTopics) rc |= AddFolder(OpcUaTopicFolder(topic), OpcUaTopicsFolder(), topic, false);
    return rc;
}

// The node context is `&item`, an element of the std::map items_, whose address holds until Reload
// erases it, and Reload deletes its nodes before doing so.
UA_StatusCode TOpcUaAddressSpace::AddVariable(const std::string& path, const std::string& parent, std::string_view name,
                                              Item& item) {
    UA_VariableAttributes attr = UA_VariableAttributes_default;
    attr.displayName = Text(name);
    attr.dataType = UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATATYPE);
    attr.valueRank = UA_VALUERANK_SCALAR;
    // Only a CONTROL item takes writes: writing it runs the command. The session's own
    // rights narrow this further (the access control).
    attr.accessLevel = UA_ACCESSLEVELMASK_READ;
    if (item.topic == "CONTROL") attr.accessLevel |= UA_ACCESSLEVELMASK_WRITE;
    attr.userAccessLevel = attr.accessLevel;
    // The value comes from these callbacks instead of being stored in the node, so Apply only has
    // to replace the item's event.
    UA_CallbackValueSource source{};
    source.read = &TOpcUaAddressSpace::ReadItem;
    source.write = &TOpcUaAddressSpace::WriteItem;
    return UA_Server_addCallbackValueSourceVariableNode(&server_, Id(path), Id(parent), UA_NODEID_NUMERIC(0, UA_NS0ID_ORGANIZES),
                                               UA_QualifiedName{ns_, View(name)},
                                               UA_NODEID_NUMERIC(0, UA_NS0ID_BASEDATAVARIABLETYPE), attr, source, &item,
                                               nullptr);
}

void TOpcUaAddressSpace::AddNodes(Item& item) {
    const std::string& name = item.event.name;
    item.topicNode = OpcUaTopicNode(item.topic, name);
    AddVariable(item.topicNode, OpcUaTopicFolder(item.topic), name, item);
    if (item.topic != "DATA") return;
    const std::optional<TStationItem> at = StationItemOf(name);
    if (!at) return;
    item.station = UpperCase(at->station);
    // The entry is inserted with a count of 0 only the first time, and only then is the folder
    // made; the station keeps the spelling first seen.
    auto [it, fresh] = stations_.try_emplace(item.station, Station{at->station, 0});
    if (fresh) AddFolder(OpcUaStationFolder(it->second.name), OpcUaStationsFolder(), it->second.name, false);
    ++it->second.items;
    // Under the station folder's own spelling, so a station's items stay together.
    item.stationNode = OpcUaStationNode({it->second.name, at->sensor});
    AddVariable(item.stationNode, OpcUaStationFolder(it->second.name), at->sensor, item);
}

// Deletes the topic node and, when present, the station node; the station folder and its entry go
// only when the count drops to zero.
void TOpcUaAddressSpace::RemoveNodes(Item& item) {
    UA_Server_deleteNode(&server_, Id(item.topicNode), true);
    if (item.stationNode.empty()) return;
    UA_Server_deleteNode(&server_, Id(item.stationNode), true);
    auto it = stations_.find(item.station);
    if (it == stations_.end() || --it->second.items > 0) return;
    UA_Server_deleteNode(&server_, Id(OpcUaStationFolder(it->second.name)), true);
    stations_.erase(it);
}

// A new key gets its owner, topic, event and nodes; a known key only takes the new event, keeping
// the name its node ids were built from: "st1.temp" and then "ST1.Temp" leave the node named
// "st1.temp".
void TOpcUaAddressSpace::Apply(const TItemChange& change) {
    auto [it, fresh] = items_.try_emplace(Key(change.topic, change.event.name));
    Item& item = it->second;
    if (fresh) {
        item.owner = this;
        item.topic = change.topic;
        item.event = change.event;
        AddNodes(item);
        return;
    }
    // The node keeps the name it was made with; the value is the newest.
    const std::string name = std::move(item.event.name);
    item.event = change.event;
    item.event.name = name;
}

// First removes every item whose key is absent from `all`, moving on with the iterator erase
// returns; then applies every change, which adds the new items and updates the ones that stayed.
void TOpcUaAddressSpace::Reload(const std::vector<TItemChange>& all) {
    std::set<std::string> present;
    for (const TItemChange& change : all) present.insert(Key(change.topic, change.event.name));
    for (auto it = items_.begin(); it != items_.end();) {
        if (present.count(it->first)) {
            ++it;
            continue;
        }
        RemoveNodes(it->second);
        it = items_.erase(it);
    }
    for (const TItemChange& change : all) Apply(change);
}

// An index range on a scalar is answered in the value's own status while the call returns good;
// the source time stamp is dropped when the client did not ask for it.
UA_StatusCode TOpcUaAddressSpace::ReadItem(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* nodeContext,
                                           UA_Boolean includeSourceTimeStamp, const UA_NumericRange* range,
                                           UA_DataValue* value) {
    if (range) {
        value->hasStatus = true;
        value->status = UA_STATUSCODE_BADINDEXRANGEINVALID;
        return UA_STATUSCODE_GOOD;
    }
    const auto* item = static_cast<const Item*>(nodeContext);
    FillDataValue(item->event, *value);
    if (!includeSourceTimeStamp) value->hasSourceTimestamp = false;
    return UA_STATUSCODE_GOOD;
}

// Checks run in order: a CONTROL item with a callback set, no index range, a value present, text
// WrittenText accepts; the callback gets the item's first-seen name and its status code goes back
// to the client.
UA_StatusCode TOpcUaAddressSpace::WriteItem(UA_Server*, const UA_NodeId* sessionId, void* sessionContext,
                                            const UA_NodeId*, void* nodeContext, const UA_NumericRange* range,
                                            const UA_DataValue* value) {
    auto* item = static_cast<Item*>(nodeContext);
    if (item->topic != "CONTROL" || !item->owner->write_) return UA_STATUSCODE_BADNOTWRITABLE;
    if (range) return UA_STATUSCODE_BADINDEXRANGEINVALID;
    if (!value->hasValue) return UA_STATUSCODE_BADTYPEMISMATCH;
    const std::optional<std::string> text = WrittenText(value->value);
    if (!text) return UA_STATUSCODE_BADTYPEMISMATCH;
    return item->owner->write_(*sessionId, sessionContext, item->event.name, *text);
}

} // namespace zk
