#pragma once
// Operation codes of RLP message blocks and the names of the typed values carried in them.
// The short names appear in decoder lines and frame dumps; the long names in status texts
// such as "Sending %p to: %p".
#include <cstdint>
#include <optional>
#include <string_view>

namespace zk {

namespace op {
inline constexpr std::uint8_t Ack = 0;
inline constexpr std::uint8_t Nak = 1;
inline constexpr std::uint8_t CurdataReq = 2;
inline constexpr std::uint8_t Curdata = 3;
inline constexpr std::uint8_t TimeTagReq = 4;
inline constexpr std::uint8_t TimeTag = 5;
inline constexpr std::uint8_t TimeTagEnd = 6;
inline constexpr std::uint8_t SelfTest = 7;
inline constexpr std::uint8_t ClearStatus = 8;
inline constexpr std::uint8_t GetStatus = 9;
inline constexpr std::uint8_t SystemStatus = 10;
inline constexpr std::uint8_t StartKPL = 11;
inline constexpr std::uint8_t StopKPL = 12;
inline constexpr std::uint8_t StartTag = 13;
inline constexpr std::uint8_t EvalTag = 14;
inline constexpr std::uint8_t StopTag = 15;
inline constexpr std::uint8_t EOT = 16;
inline constexpr std::uint8_t SetClock = 17;
inline constexpr std::uint8_t Reset = 18;
inline constexpr std::uint8_t EraseSetup = 19;
inline constexpr std::uint8_t SetupReq = 20;
inline constexpr std::uint8_t SetupInvalid = 21;
inline constexpr std::uint8_t SetupChanged = 22;
inline constexpr std::uint8_t TagInfo = 23;
inline constexpr std::uint8_t TagData = 24;
inline constexpr std::uint8_t TagEnd = 25;
inline constexpr std::uint8_t SetupEnd = 26;
inline constexpr std::uint8_t ValueReq = 27;
inline constexpr std::uint8_t Value = 28;
inline constexpr std::uint8_t Alarm = 29;
inline constexpr std::uint8_t SelectControl = 30;
inline constexpr std::uint8_t BeginControl = 31;
inline constexpr std::uint8_t SWTableReady = 32;
inline constexpr std::uint8_t Illegal = 33;
inline constexpr std::uint8_t Restricted = 34;
inline constexpr std::uint8_t Login = 35;
inline constexpr std::uint8_t BadPassword = 36;
inline constexpr std::uint8_t PleaseLogin = 37;
inline constexpr std::uint8_t Logout = 38;
inline constexpr std::uint8_t AllValueReq = 39;
inline constexpr std::uint8_t AllValue = 40;
inline constexpr std::uint8_t Mail = 41;
inline constexpr std::uint8_t Stopped = 42;
inline constexpr std::uint8_t DDEPoke = 43;
inline constexpr std::uint8_t DDERequest = 44;
inline constexpr std::uint8_t DDEExecute = 45;
inline constexpr std::uint8_t DDEInitiate = 46;
inline constexpr std::uint8_t DDETerminate = 47;
inline constexpr std::uint8_t DDEAdvise = 48;
inline constexpr std::uint8_t DDEUnAdvise = 49;
inline constexpr std::uint8_t BertStatusReq = 50;
inline constexpr std::uint8_t BertStatus = 51;
inline constexpr std::uint8_t BertClear = 52;
inline constexpr std::uint8_t BertReq = 53;
inline constexpr std::uint8_t Bert = 54;
inline constexpr std::uint8_t Alert = 55;
inline constexpr std::uint8_t RDIReq = 56;
inline constexpr std::uint8_t RDI = 57;
inline constexpr std::uint8_t SpecialDataEnd = 131;
inline constexpr std::uint8_t LastCode = 131;
} // namespace op

// Short name of an operation code ("Ack", "CurdataReq", ...); codes above 131 are named as
// 33 "Illegal", the way the decoder shows them.
std::string_view OpcodeName(std::uint8_t code);
// Long name used in status texts ("Current Request", ...).
std::string_view OpcodeLongName(std::uint8_t code);
// The code whose short name equals the text (case-insensitive), for tools that take names.
std::optional<std::uint8_t> OpcodeByName(std::string_view name);

// Type bytes in front of every typed value.
enum class TValueType : std::uint8_t {
    Boolean = 0,
    Char = 1,
    Cardinal = 2,
    Integer = 3,
    Long = 4,
    Address = 5,
    Schedule = 6,
    Time = 7,
    Real = 8,
    String = 9,
    Pointer = 10,
    Alarm = 11,
    Nil = 12,
    LogPtr = 13,
    LongStr = 14,
};

// "Boolean" ... "LongStr"; an empty name for type bytes above 14.
std::string_view ValueTypeName(std::uint8_t type);

} // namespace zk
