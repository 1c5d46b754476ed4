/*
 * Implements queued station requests: the name tables, a request holding five parallel route
 * lists, and the fixed-size poll window record. The constructor clamps priority and type,
 * upper-cases the address list and parses the first route. NextRoute pops one field from every
 * list in step and reparses, so the current port, address, delays and connect string always come
 * from the same position. The display line is built on first use and cached until
 * InvalidateDisplayText.
 */
#include "dialogue/rtu_msg.h"

#include "dialogue/route_list.h"
#include "core/program_time.h"

#include <cstdio>
#include <cstring>

namespace zk {
namespace {

const std::array<std::string, kPriorityCount> kPriorityNames = {
    "Emergency", "Override", "High", "Medium", "Low", "Auto Poll", "On Poll", "After Poll", "None"};

const std::array<std::string, kMsgTypeCount> kMsgTypeNames = {
    "Connect RTU",   "Disconnect RTU", "Poll Current",   "Poll No Wait",  "Poll Newest",
    "Poll Date",     "Poll Manual",    "Poll Wait",      "Send Setup",    "Get Setup",
    "Send Mail",     "Set Clock",      "Select Control", "Begin Control", "Self Test",
    "Clear Status",  "Get Status",     "Reset",          "Erase Setup",   "Start",
    "Stop",          "Start Tag",      "Stop Tag",       "Eval Tag",      "DDE Initiate",
    "DDE Advise",    "DDE Poke",       "DDE Data",       "DDE Request",   "DDE Execute",
    "DDE UnAdvise",  "DDE Terminate",  "Send Tag",       "Get Tag",       "Get Bert Status",
    "Clear Bert",    "Get Bert",       "Send Bert",      "Send RDI Parms", "Get RDI Parms",
    "Got Data",      "Got Setup",      "None"};

// Clamp(12, kPriorityCount) and Clamp(-1, kPriorityCount) both give 8.
std::uint8_t Clamp(int value, int count) {
    // An out-of-range priority or type would index the counters and name tables past their
    // end; it is taken as the table's last entry ("None").
    return static_cast<std::uint8_t>(value < 0 || value >= count ? count - 1 : value);
}

// Least significant byte first: 0x01020304 is written as 04 03 02 01.
void PutLe32(std::string& out, std::int32_t v) {
    const auto u = static_cast<std::uint32_t>(v);
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((u >> (8 * i)) & 0xFF));
}

std::int32_t GetLe32(const std::string& in, std::size_t at) {
    std::uint32_t u = 0;
    for (int i = 0; i < 4; ++i) {
        const std::size_t p = at + static_cast<std::size_t>(i);
        // Bytes past the end of the input read as zero, so a short Data field yields zero for its
        // missing bytes or values.
        const std::uint32_t b = p < in.size() ? static_cast<unsigned char>(in[p]) : 0u;
        u |= b << (8 * i);
    }
    return static_cast<std::int32_t>(u);
}

} // namespace

const std::string& PriorityName(int priority) { return kPriorityNames[Clamp(priority, kPriorityCount)]; }
const std::string& MsgTypeName(int msgType) { return kMsgTypeNames[Clamp(msgType, kMsgTypeCount)]; }

TRtuMsg::TRtuMsg(int msgType, int priority, std::string station, std::string command, std::string data,
                 std::string stationName, std::string portList, std::string addressList,
                 std::string ackDelayList, std::string responseTimeoutList, std::string connectList)
    : TRtuMsg(msgType, priority, std::move(station), std::move(command), std::move(data),
              std::move(stationName), std::move(portList), std::move(addressList), std::move(ackDelayList),
              std::move(responseTimeoutList), std::move(connectList), SecondsNow()) {}

TRtuMsg::TRtuMsg(int msgType, int priority, std::string station, std::string command, std::string data,
                 std::string stationName, std::string portList, std::string addressList,
                 std::string ackDelayList, std::string responseTimeoutList, std::string connectList,
                 std::int32_t created)
    : Station(std::move(station)),
      Priority(Clamp(priority, kPriorityCount)),
      MsgType(Clamp(msgType, kMsgTypeCount)),
      Command(std::move(command)),
      Data(std::move(data)),
      StationName(std::move(stationName)),
      PortList(std::move(portList)),
      AddressList(route_list::UpperCase(addressList)),
      AckDelayList(std::move(ackDelayList)),
      ResponseTimeoutList(std::move(responseTimeoutList)),
      ConnectList(std::move(connectList)),
      Created(created) {
    // Runs after all five lists are stored, so the current route is ready as soon as the request
    // exists.
    ParseRoute();
}

const std::string& TRtuMsg::GetDisplayText() const {
    // An empty cache means not yet built; a built line is never empty because it always starts
    // with the time.
    if (DisplayText.empty()) {
        // Time of day as hh:mm:ss, then the four fields separated by a comma and a blank.
        std::int32_t tod = Created % 86400;
        std::string line;
        // A negative Created leaves a negative remainder, so the sign is written separately:
        // Created -61 shows as "-00:01:01" and 3725 as "01:02:05".
        if (tod < 0) {
            line = "-";
            tod = -tod;
        }
        char buf[16];
        std::snprintf(buf, sizeof buf, "%02d:%02d:%02d", tod / 3600, (tod / 60) % 60, tod % 60);
        line += buf;
        line += ' ';
        line += Station + ", " + PriorityName(Priority) + ", " + MsgTypeName(MsgType) + ", " + Command;
        DisplayText = std::move(line);
    }
    return DisplayText;
}

void TRtuMsg::ParseRoute() {
    Port = route_list::FirstField(PortList);
    Address = route_list::FirstField(AddressList);
    // A route with no address field is addressed by the station name.
    if (Address.empty()) Address = StationName;
    AckDelayMs = route_list::SecondsFieldToMs(route_list::FirstField(AckDelayList));
    ResponseTimeoutMs = route_list::SecondsFieldToMs(route_list::FirstField(ResponseTimeoutList));
    ConnectString = route_list::FirstQuotedField(ConnectList);
}

bool TRtuMsg::NextRoute(const std::function<bool(const std::string& port)>& portUsesRlp) {
    // All five lists lose their first field together, so their fields stay aligned by route.
    const std::string dropped = route_list::PopField(PortList);
    route_list::PopField(AddressList);
    route_list::PopField(AckDelayList);
    route_list::PopField(ResponseTimeoutList);
    route_list::PopQuotedField(ConnectList);
    ParseRoute();
    // A missing predicate counts the dropped port as RLP. The result is false once the port list
    // is empty, whatever the protocol.
    const bool rlp = portUsesRlp ? portUsesRlp(dropped) : true;
    return rlp && !PortList.empty();
}

std::string TPollWindow::Encode() const {
    std::string out;
    out.reserve(kSize);
    PutLe32(out, Start);
    PutLe32(out, End);
    PutLe32(out, Interval);
    // At most 79 name bytes are kept, so the 80-byte field always ends in a zero. "LOG1" becomes 4
    // bytes plus 76 zeros, for 12 + 80 = 92 bytes.
    std::string name = Name.substr(0, kNameSize - 1);
    out += name;
    out.append(kNameSize - name.size(), '\0');
    return out;
}

TPollWindow TPollWindow::Decode(const std::string& data) {
    TPollWindow w;
    w.Start = GetLe32(data, 0);
    w.End = GetLe32(data, 4);
    w.Interval = GetLe32(data, 8);
    if (data.size() > 12) {
        const std::string tail = data.substr(12, kNameSize);
        // With no zero, find gives npos and the min keeps the whole tail, up to 80 bytes, as the
        // name.
        w.Name = tail.substr(0, std::min(tail.find('\0'), tail.size()));
    }
    return w;
}

} // namespace zk
