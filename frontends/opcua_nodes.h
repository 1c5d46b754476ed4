#pragma once
// How the items of the tag databases look to OPC UA clients: their node ids, their values as
// variants, their quality as a status code and their times as OPC UA date-times. Plain
// functions, so the rules are tested without a server.
//
// Node ids are strings in namespace 1 and never change while the item exists:
//   Objects/ZKRtu                                   the server object (methods Poll, Execute)
//   Objects/ZKRtu/Stations/<station>/<sensor>       a DATA item "<station>.<sensor>"
//   Objects/ZKRtu/Topics/<TOPIC>/<item>             every item of DATA, CONTROL, COMMAND, AUTO
#include <open62541.h>

#include <array>
#include <optional>
#include <string>
#include <string_view>

#include "core/value_record.h"

namespace zk {

inline constexpr std::array<const char*, 4> kOpcUaTopics{"DATA", "CONTROL", "COMMAND", "AUTO"};
inline constexpr const char* kOpcUaRoot = "Objects/ZKRtu";

std::string OpcUaNamespaceUri(const std::string& host);
std::string OpcUaStationsFolder();
std::string OpcUaStationFolder(std::string_view station);
std::string OpcUaTopicsFolder();
std::string OpcUaTopicFolder(std::string_view topic);
std::string OpcUaTopicNode(std::string_view topic, std::string_view item);

// The station and sensor of a DATA item "<station>.<sensor>"; none for a server-wide item
// ("$ISPOLLING") or a name with an empty part.
struct TStationItem {
    std::string station;
    std::string sensor;
};
std::optional<TStationItem> StationItemOf(std::string_view item);
std::string OpcUaStationNode(const TStationItem& item);

// The status code a client sees for a value of this quality.
UA_StatusCode OpcUaStatusOf(Quality quality);
// A host date-time (local, days since 1899-12-30) as an OPC UA date-time (UTC); 0 stays 0.
UA_DateTime OpcUaTimeOf(double hostDateTime);

// The value a client reads: a Double when the text is a number, a String otherwise (the
// variables are of BaseDataType, so a station that sends "N/A" for once is no type error),
// with status code, source time (the server time when not known) and server time.
void FillDataValue(const TItemEvent& event, UA_DataValue& out);

// The text a client's written value pokes: a String as it is, a number as its shortest
// decimal form ("10", "2.5"); none for other types.
std::optional<std::string> WrittenText(const UA_Variant& value);

} // namespace zk
