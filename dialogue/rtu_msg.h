#pragma once
// One queued unit of work for one station (a poll, a tag transfer, a setup transfer, a
// connect...), with the routes over which the station can be reached.
#include <array>
#include <cstdint>
#include <functional>
#include <string>

namespace zk {

// Request priorities; a lower number is more urgent.
enum RtuPriority : std::uint8_t {
    priEmergency = 0,
    priOverride = 1,
    priHigh = 2,
    priMedium = 3,
    priLow = 4,
    priAutoPoll = 5,
    priOnPoll = 6,
    priAfterPoll = 7,
    priNone = 8,
};
inline constexpr int kPriorityCount = 9;

// Request types.
enum RtuMsgType : std::uint8_t {
    mtConnectRtu = 0,
    mtDisconnectRtu = 1,
    mtPollCurrent = 2,
    mtPollNoWait = 3,
    mtPollNewest = 4,
    mtPollDate = 5,
    mtPollManual = 6,
    mtPollWait = 7,
    mtSendSetup = 8,
    mtGetSetup = 9,
    mtSendMail = 10,
    mtSetClock = 11,
    mtSelectControl = 12,
    mtBeginControl = 13,
    mtSelfTest = 14,
    mtClearStatus = 15,
    mtGetStatus = 16,
    mtReset = 17,
    mtEraseSetup = 18,
    mtStart = 19,
    mtStop = 20,
    mtStartTag = 21,
    mtStopTag = 22,
    mtEvalTag = 23,
    mtDdeInitiate = 24,
    mtDdeAdvise = 25,
    mtDdePoke = 26,
    mtDdeData = 27,
    mtDdeRequest = 28,
    mtDdeExecute = 29,
    mtDdeUnAdvise = 30,
    mtDdeTerminate = 31,
    mtSendTag = 32,
    mtGetTag = 33,
    mtGetBertStatus = 34,
    mtClearBert = 35,
    mtGetBert = 36,
    mtSendBert = 37,
    mtSendRdiParms = 38,
    mtGetRdiParms = 39,
    mtGotData = 40,
    mtGotSetup = 41,
    mtNone = 42,
};
inline constexpr int kMsgTypeCount = 43;

// "Emergency" .. "None"; out-of-range values give "None".
const std::string& PriorityName(int priority);
// "Connect RTU" .. "None"; out-of-range values give "None".
const std::string& MsgTypeName(int msgType);

class TRtuMsg {
public:
    // Created is the current program time.
    TRtuMsg(int msgType, int priority, std::string station, std::string command, std::string data,
            std::string stationName, std::string portList, std::string addressList,
            std::string ackDelayList, std::string responseTimeoutList, std::string connectList);
    // Same with an explicit creation time (program seconds).
    TRtuMsg(int msgType, int priority, std::string station, std::string command, std::string data,
            std::string stationName, std::string portList, std::string addressList,
            std::string ackDelayList, std::string responseTimeoutList, std::string connectList,
            std::int32_t created);
    virtual ~TRtuMsg() = default;

    TRtuMsg(const TRtuMsg&) = default;
    TRtuMsg& operator=(const TRtuMsg&) = default;

    // "%t %p, %p, %p, %p": time of day of Created, station, priority name, type name, command.
    // Built once and cached until InvalidateDisplayText.
    virtual const std::string& GetDisplayText() const;
    void InvalidateDisplayText() { DisplayText.clear(); }

    // Recomputes Port .. ConnectString from the first field of each route list.
    void ParseRoute();

    // Drops the current route from all five lists. True when the dropped route's port runs
    // the RLP protocol and another route is left. The predicate answers whether a port runs
    // RLP (its "ComProtocol" setting).
    bool NextRoute(const std::function<bool(const std::string& port)>& portUsesRlp);

    std::string Station;
    std::uint8_t Priority = priNone;  // 0..8
    std::uint8_t MsgType = mtNone;    // 0..42
    std::string Command;
    std::string Data;                 // may hold binary bytes
    std::string StationName;
    std::string PortList;
    std::string AddressList;          // upper case
    std::string AckDelayList;         // seconds per route
    std::string ResponseTimeoutList;  // seconds per route
    std::string ConnectList;          // quoted strings per route
    std::string Port;
    std::string Address;
    std::int32_t AckDelayMs = 0;
    std::int32_t ResponseTimeoutMs = 0;
    std::string ConnectString;
    std::int32_t Created = 0;
    mutable std::string DisplayText;
};

// The 92-byte poll window record carried in Data by Poll Date and Poll Manual requests:
// start, end, interval or count (32-bit little-endian each), then an 80-byte zero-terminated
// log or sensor selection.
struct TPollWindow {
    static constexpr std::size_t kSize = 92;
    static constexpr std::size_t kNameSize = 80;

    std::int32_t Start = 0;
    std::int32_t End = 0;
    std::int32_t Interval = 0;
    std::string Name; // at most 79 characters are kept

    std::string Encode() const;
    // A Data field shorter than the record reads as the missing bytes being zero; a name
    // without its terminating zero ends at the record's end.
    static TPollWindow Decode(const std::string& data);
};

} // namespace zk
