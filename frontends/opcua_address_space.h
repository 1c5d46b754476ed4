#pragma once
// The part of the OPC UA address space that mirrors the tag databases, kept by the server's
// own thread: a node per item under Topics/<TOPIC>, a second one under Stations/<station>
// for DATA items of a station, the station folders as their items come and go. The nodes
// read their value from the item kept here, so a change costs one assignment and the
// monitored items see it at their next sample.
//
// Only the server thread calls in; the node callbacks run there too.
#include <open62541.h>

#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "core/item_change_batch.h"

namespace zk {

class TOpcUaAddressSpace {
public:
    // A client wrote `text` into the CONTROL item `item` (the server thread, inside the
    // write service): the status code the client gets.
    using ControlWrite = std::function<UA_StatusCode(const UA_NodeId& session, void* sessionContext,
                                                     const std::string& item, const std::string& text)>;

    TOpcUaAddressSpace(UA_Server& server, UA_UInt16 ns, ControlWrite write);
    TOpcUaAddressSpace(const TOpcUaAddressSpace&) = delete;
    TOpcUaAddressSpace& operator=(const TOpcUaAddressSpace&) = delete;

    // The fixed folders: Objects/ZKRtu, its Stations and Topics, the four topic folders.
    UA_StatusCode AddFolders();
    UA_NodeId RootId() const;

    // One item changed or appeared.
    void Apply(const TItemChange& change);
    // The databases' whole contents: items not in `all` leave (with their nodes and, when
    // empty, their station's folder); the others are applied. Nodes of items that stay are
    // kept, and so are the clients' monitored items on them.
    void Reload(const std::vector<TItemChange>& all);

    std::size_t ItemCount() const { return items_.size(); }
    std::size_t StationCount() const { return stations_.size(); }

    // The read and write of every item node; public for the C callbacks only.
    struct Item {
        TOpcUaAddressSpace* owner = nullptr;
        std::string topic;
        TItemEvent event;
        std::string topicNode;     // node ids, from the name as first seen
        std::string stationNode;   // empty: no station node
        std::string station;       // upper case, as the station folders are kept
    };
    static UA_StatusCode ReadItem(UA_Server*, const UA_NodeId*, void*, const UA_NodeId*, void* nodeContext,
                                  UA_Boolean includeSourceTimeStamp, const UA_NumericRange* range, UA_DataValue* value);
    static UA_StatusCode WriteItem(UA_Server*, const UA_NodeId* sessionId, void* sessionContext, const UA_NodeId*,
                                   void* nodeContext, const UA_NumericRange* range, const UA_DataValue* value);

private:
    struct Station {
        std::string name;   // as first seen
        std::size_t items = 0;
    };
    UA_NodeId Id(const std::string& path) const;
    UA_StatusCode AddFolder(const std::string& path, const std::string& parent, std::string_view name, bool object);
    void AddNodes(Item& item);
    void RemoveNodes(Item& item);
    UA_StatusCode AddVariable(const std::string& path, const std::string& parent, std::string_view name, Item& item);
    static std::string Key(std::string_view topic, std::string_view item);

    UA_Server& server_;
    UA_UInt16 ns_;
    ControlWrite write_;
    std::map<std::string, Item> items_;         // "TOPIC\nUPPER-CASE ITEM" -> item (stable addresses)
    std::map<std::string, Station> stations_;   // upper-case station name
};

} // namespace zk
