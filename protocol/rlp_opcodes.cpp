/*
 * Maps RLP operation codes and value-type bytes to their display names and back. Three constant
 * tables are indexed directly by the code or type byte: short names for decoder lines, long names
 * for status texts, and value-type names. The lookups never index past a table: OpcodeName and
 * OpcodeLongName redirect any code above op::LastCode to the "Illegal" entry, and ValueTypeName
 * returns an empty view instead. OpcodeByName searches the short-name table without regard to
 * case, and the position it finds is the code.
 */
#include "protocol/rlp_opcodes.h"

#include <array>
#include <cctype>

namespace zk {
namespace {

// Entry i is the short name of operation code i, so the order must follow the op:: constants
// exactly. Entry 33 is "Illegal", which OpcodeName also uses for codes outside the table. The 132
// entries cover codes 0 to op::LastCode (131).
constexpr std::array<std::string_view, 132> kShortNames = {
    "Ack", "Nak", "CurdataReq", "Curdata", "TimeTagReq", "TimeTag",
    "TimeTagEnd", "SelfTest", "ClearStatus", "GetStatus", "SystemStatus", "StartKPL",
    "StopKPL", "StartTag", "EvalTag", "StopTag", "EOT", "SetClock",
    "Reset", "EraseSetup", "SetupReq", "SetupInvalid", "SetupChanged", "TagInfo",
    "TagData", "TagEnd", "SetupEnd", "ValueReq", "Value", "Alarm",
    "SelectControl", "BeginControl", "SWTableReady", "Illegal", "Restricted", "Login",
    "BadPassword", "PleaseLogin", "Logout", "AllValueReq", "AllValue", "Mail",
    "Stopped", "DDEPoke", "DDERequest", "DDEExecute", "DDEInitiate", "DDETerminate",
    "DDEAdvise", "DDEUnAdvise", "BertStatusReq", "BertStatus", "BertClear", "BertReq",
    "Bert", "Alert", "RDIReq", "RDI", "ScreenDeltaReq", "ScreenDelta",
    "SendKey", "SendMouse", "SocketOpen", "SocketOpenAck", "SocketOpenNak", "SocketWrite",
    "SocketWriteAck", "SocketWriteNak", "SocketClose", "FileReq", "FileStart", "FileData",
    "FileEnd", "Dir", "Ping", "DeleteFile", "RemoveDir", "Run",
    "MakeDir", "Rename", "Packet", "Data", "ComOpen", "ComClose",
    "ComLock", "ComUnLock", "ComData", "ComDataWait", "ComPacket", "ComPacketWait",
    "ComControl", "ComGetStatus", "ComStatus", "ComCapture", "ComGetPortList", "ComPortList",
    "ComRunHook", "ComGetOptions", "ComOptions", "ComSetOptions", "ComGetCommState", "ComCommState",
    "ComSetCommState", "ComSetExtendedCmds", "ComRunCommand", "GetRLPStat", "RLPStat", "ClearRLPStat",
    "DebugMessage", "SetDebugFilter", "SendMail", "GetMailBox", "MailBox", "GetVersionInfo",
    "VersionInfo", "StartWatchDog", "StopWatchDog", "CheckWatchDog", "ComRequest", "ComWaitMessage",
    "ComReply", "SaveSetup", "ScreenDetect", "Screen2", "ScreenDelta2", "ComRestart",
    "SetPacketSize", "GetAccessLevel", "AccessLevel", "SpecialCmd", "SpecialData", "SpecialDataEnd",
};

// Long names in the same code order as kShortNames. Several are identical to the short name, but
// the two tables must keep the same length and order because one code indexes both.
constexpr std::array<std::string_view, 132> kLongNames = {
    "Ack", "Nak", "Current Request", "Current Data", "TimeTag Request",
    "TimeTag Data", "TimeTag End Data", "Self Test", "Clear Status", "Get Status",
    "System Status", "Start KPL", "Stop KPL", "Start Tag", "Eval Tag",
    "Stop Tag", "EOT", "Set Clock", "Reset", "Erase Setup",
    "Setup Request", "Setup Invalid", "Setup Changed", "TagInfo", "TagData",
    "TagEnd", "Setup End", "Value Request", "Value", "Alarm",
    "Select Control", "Begin Control", "SWTableReady", "Illegal", "Restricted",
    "Login", "Bad Password", "Please Login", "Logout", "All Value Req",
    "All Values", "Mail", "Stopped", "DDEPoke", "DDERequest",
    "DDEExecute", "DDEInitiate", "DDETerminate", "DDEAdvise", "DDEUnAdvise",
    "BertStatusReq", "BertStatus", "BertClear", "BertReq", "Bert",
    "Alert", "RDI Parms Request", "RDI Data", "ScreenDeltaReq", "ScreenDelta",
    "SendKey", "SendMouse", "SocketOpen", "SocketOpenAck", "SocketOpenNak",
    "SocketWrite", "SocketWriteAck", "SocketWriteNak", "SocketClose", "FileReq",
    "FileStart", "FileData", "FileEnd", "Dir", "Ping",
    "DeleteFile", "RemoveDir", "Run", "MakeDir", "Rename",
    "Packet", "Data", "ComOpen", "ComClose", "ComLock",
    "ComUnLock", "ComData", "ComDataWait", "ComPacket", "ComPacketWait",
    "ComControl", "ComGetStatus", "ComStatus", "ComCapture", "ComGetPortList",
    "ComPortList", "ComRunHook", "ComGetOptions", "ComOptions", "ComSetOptions",
    "ComGetCommState", "ComCommState", "ComSetCommState", "ComSetExtendedCmds", "ComRunCommand",
    "GetRLPStat", "RLPStat", "ClearRLPStat", "DebugMessage", "SetDebugFilter",
    "SendMail", "GetMailBox", "MailBox", "GetVersionInfo", "VersionInfo",
    "StartWatchDog", "StopWatchDog", "CheckWatchDog", "ComRequest", "ComWaitMessage",
    "ComReply", "SaveSetup", "ScreenDetect", "Screen2", "ScreenDelta2",
    "ComRestart", "SetPacketSize", "GetAccessLevel", "AccessLevel", "SpecialCmd",
    "SpecialData", "SpecialDataEnd",
};

// Indexed by the TValueType byte: 0 "Boolean" up to 14 "LongStr".
constexpr std::array<std::string_view, 15> kTypeNames = {
    "Boolean", "Char", "Cardinal", "Integer", "Long", "Address", "Schedule", "Time",
    "Real",    "String", "Pointer", "Alarm",  "Nil",  "LogPtr",  "LongStr",
};

// Compares two texts for equality without regard to ASCII case. Texts of different lengths never
// match, so "ack" matches "Ack" but not "Acks".
bool EqualsNoCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        // Casting to unsigned char first keeps bytes above 127 in the range std::toupper accepts.
        if (std::toupper(static_cast<unsigned char>(a[i])) !=
            std::toupper(static_cast<unsigned char>(b[i])))
            return false;
    }
    return true;
}

} // namespace

// Any byte from 132 to 255 is shown as code 33, so the name always comes from the table.
std::string_view OpcodeName(std::uint8_t code) {
    return kShortNames[code <= op::LastCode ? code : op::Illegal];
}

// Uses the same out-of-range rule as OpcodeName, applied to the long-name table.
std::string_view OpcodeLongName(std::uint8_t code) {
    return kLongNames[code <= op::LastCode ? code : op::Illegal];
}

// Searches linearly from code 0 and returns the first case-insensitive match. A text that matches
// no short name, the empty text included, gives nullopt.
std::optional<std::uint8_t> OpcodeByName(std::string_view name) {
    for (std::size_t i = 0; i < kShortNames.size(); ++i) {
        // The table index is the code. Every index is below 132, so the narrowing cast cannot
        // wrap.
        if (EqualsNoCase(kShortNames[i], name)) return static_cast<std::uint8_t>(i);
    }
    return std::nullopt;
}

// Type bytes 15 and above get an empty name rather than "Illegal", unlike the opcode lookups.
std::string_view ValueTypeName(std::uint8_t type) {
    return type < kTypeNames.size() ? kTypeNames[type] : std::string_view{};
}

} // namespace zk
