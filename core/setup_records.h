#pragma once
// The setup records ZKRtu receives from the setup server, as plain value types.
//
// A record travels as a flat array of variants; the element at index Pos holds one field
// with a fixed type. Fields without a name of their own ("CarriedN", N = Pos) belong to
// other programs of the suite: they are kept so that a record written back holds exactly
// what the setup server sent. Member order follows the record's packed memory layout where
// that differs from the array order; only the array order matters on the wire.
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace zk {

// Element types of a record array, in the order of the variant alternatives:
// text, bool, byte, uint16, int32, single.
using SetupVariant = std::variant<std::string, bool, std::uint8_t, std::uint16_t, std::int32_t, float>;
using SetupArray = std::vector<SetupVariant>;

enum class SetupFieldType : std::uint8_t { Text = 0, Bool = 1, Byte = 2, UInt16 = 3, Int32 = 4, Single = 5 };

// Type of one element of an array (the alternative held).
inline SetupFieldType TypeOf(const SetupVariant& v) { return static_cast<SetupFieldType>(v.index()); }
// "text", "bool", "byte", "uint16", "int32", "single".
std::string_view SetupFieldTypeName(SetupFieldType t);

enum class SetupRecordKind : std::uint8_t { General, Server, DataServer, Station, Com, Sensor, PollGroup };

// "General", "Server", "DataServer", "Station", "Com", "Sensor", "PollGroup".
std::string_view SetupRecordKindName(SetupRecordKind kind);

struct SetupFieldInfo {
    int Pos;
    std::string_view Name;  // the member name; carried fields are "CarriedN"
    SetupFieldType Type;
};

// Every field of a record kind in array order (element i has Pos i).
std::span<const SetupFieldInfo> SetupFields(SetupRecordKind kind);
// Index of a field by name (case-insensitive), or -1.
int SetupFieldIndex(SetupRecordKind kind, std::string_view name);
// Whether an array has exactly the length and element types of the record kind.
bool IsValidSetupArray(SetupRecordKind kind, const SetupArray& array);

// What the defaults depend on: the home folder (ends with '/'), the current program time
// for stamps, and the general record's ServerName for a poll group's Server.
struct SetupDefaults {
    std::string Home;
    std::int32_t Now = 0;
    std::string ServerName;
};

struct TGeneralSetup {
    std::string Carried0;
    std::string Carried1;
    std::string SetupPath;
    std::string TablePath;
    std::string LogPath;   // default home + "LOG/"
    std::string RawPath;   // default home + "RAW/"
    std::string Stations;  // comma list of all station names
    bool Carried7 = false;
    std::uint16_t Carried8 = 60000;
    std::uint16_t Carried9 = 60000;
    std::int32_t Carried10 = 180000;
    std::int32_t Carried11 = 2000;
    bool Carried23 = false;
    bool Carried24 = false;
    std::int32_t Carried12 = 0;
    bool Carried13 = false;
    bool Carried14 = false;
    bool Carried15 = false;
    bool Carried16 = false;
    bool Carried17 = false;
    bool Carried18 = false;
    bool Carried19 = false;
    std::string Carried20;
    std::string Carried21;
    bool MissingCheck = false;
    std::int32_t MissingValue = 998877;
    bool StoreMissing = false;
    std::string Carried22;
    std::string ServerName;
    bool Carried29 = false;
    bool Carried30 = false;
    bool Carried31 = false;
    bool Carried32 = false;
    bool Carried33 = false;
    std::int32_t Carried34 = 0;
    bool Carried35 = false;
    std::int32_t Stamp = 0;

    bool operator==(const TGeneralSetup&) const = default;
};

// The server's own setup (the record the parameter editor shows).
struct TVUVAzevarSetup {
    std::string MasterID = "TARNOVA";
    std::string ListenIDs;
    std::string Ports;       // comma list of the ports this server runs
    std::string PollGroups;  // comma list of poll group numbers
    std::string Carried4;
    std::string RunPrograms;
    std::int32_t Carried6 = 10000;
    std::int32_t Carried7 = 60000;
    std::int32_t AutoPoll = 0;
    std::int32_t AutoUpdate = 0;
    std::int32_t RePollLimit = 3600;
    std::uint16_t PacketSize = 1024;
    bool ListenUpdate = false;
    bool SaveItems = false;
    bool StoreQuality = false;
    std::string QualityPath;  // default home + "LOG/"
    std::string QualityFile = "RTUQLyymmdd.Log";
    bool FinishPollsBeforeReinit = false;
    std::uint16_t ModbusPacketSize = 1024;
    std::int32_t Stamp = 0;

    bool operator==(const TVUVAzevarSetup&) const = default;
};

struct TDataServerSetup {
    std::string DataStore;  // not empty: a data store is configured
    std::string Carried1 = "ZK_DATA1";
    std::string Carried2 = "DS";
    std::string Carried3;
    std::uint8_t Carried4 = 4;
    std::int32_t Stamp = 0;

    bool operator==(const TDataServerSetup&) const = default;
};

struct TComSetup {
    std::string Name;
    std::uint8_t PortType = 0;  // 0 not used, 1 direct, 2 radio, 3 modem, 4 virtual, 5 SMS modem, 6 socket
    std::int32_t Baud = 9600;
    std::uint16_t Redials = 0;
    std::uint16_t Retries = 2;
    std::uint16_t RingCount = 2;
    std::uint16_t MaxDialogues = 16;
    std::int32_t KeyUpDelay = 1000;
    std::int32_t PreambleMs = 0;
    std::int32_t KeyDownDelay = 500;
    std::int32_t PreSendDelay = 0;
    std::int32_t ConnectHold = 30000;
    std::int32_t NoConnectTimeout = 60000;
    std::int32_t ConnectTimeout = 60000;
    std::int32_t AutoConnectHold = 1000;
    std::int32_t AckDelay = 10000;
    std::int32_t ResponseTimeout = 30000;
    std::int32_t LoginDelay = 0;
    bool Handshake = true;
    bool RtsCtsFlow = false;
    bool ToneDial = true;
    bool AllowConcurrent = false;
    bool AdoptBaud = false;
    std::string ModemLine = "DEFAULT";
    std::string ModemInit;
    std::string ModemHangup;
    std::int32_t HangupDelay = 0;
    std::string RemotePort = "600";
    std::string LocalPort = "500";
    std::string Protocol = "UDP";
    std::int32_t IpSendDelay = 0;
    std::int32_t FrameTimeout = 0;
    std::uint8_t Carried32 = 1;
    std::int32_t Carried33 = 0;
    std::uint8_t Carried34 = 1;
    std::uint8_t Carried35 = 1;
    std::int32_t Carried36 = 1;
    bool Carried37 = false;
    std::string Carried38;
    bool SetClockAck = false;
    std::int32_t Stamp = 0;

    bool operator==(const TComSetup&) const = default;
};

struct TStationSetup {
    std::string Name;
    std::string RtuName;
    std::string Carried2;
    std::string Carried3;
    std::string IpAddress;
    std::string Carried72;
    std::string Carried73;
    std::string SetupFile;
    std::string LogFile = "[default]";
    std::string Addresses;         // one station address per route
    std::string ConnectStrings;    // quoted connection strings per route
    std::string LoginUser;
    std::string LoginPassword;
    std::string Ports;             // one port per route
    std::string AckDelays;         // seconds per route
    std::string ResponseTimeouts;  // seconds per route
    std::string Carried13;
    std::string ModemInit;
    std::string ModemHangup;
    std::uint8_t SiteType = 3;  // 1-based in kSiteTypes
    std::uint8_t PollType = 0;  // 1-based in kPollTypes, 0 invalid
    bool PollEnabled = true;
    bool LoginRequired = false;
    bool UserSlashC = true;
    bool NoProtocolSwitch = true;
    std::int32_t LastPoll = 0;
    bool UnitsLookup = false;
    float TimeZone = 0;
    std::int32_t RdiBaseTime = 0;
    std::int32_t RdiInterval = 0;
    std::int32_t RdiDwell = 0;
    std::string Carried28;
    std::uint8_t Carried29 = 0;
    std::string Carried30;
    std::int32_t Carried31 = 0;
    std::string Carried32;
    std::string Carried33;
    float Carried34 = 0;
    std::string Carried35;
    std::int32_t Carried36 = 0;
    std::string Carried37, Carried38, Carried39, Carried40, Carried41, Carried42, Carried43;
    float Carried44 = 0, Carried45 = 0, Carried46 = 0, Carried47 = 0, Carried48 = 0, Carried49 = 0;
    std::int32_t Carried50 = 0, Carried51 = 0, Carried52 = 0, Carried53 = 0, Carried54 = 0;
    std::string Carried55;
    std::int32_t Carried56 = 0;
    std::string Carried57, Carried58, Carried59, Carried60, Carried61;
    float Carried62 = 0, Carried63 = 0;
    std::string Carried64;
    float Carried65 = 0;
    std::string Carried66;
    bool Carried67 = false;
    std::int32_t Carried68 = 1;
    std::uint8_t Carried69 = 0;
    std::int32_t Carried70 = 0;
    std::uint8_t Carried71 = 1;
    std::int32_t Stamp = 0;

    bool operator==(const TStationSetup&) const = default;
};

struct TSensorSetup {
    std::string Station;
    std::string Name;
    std::string Equation;  // "" or "X": no conversion
    std::string TagName;
    std::string Carried4;
    std::string CopyTo;  // further items receiving the value
    bool Carried6 = false;
    std::uint16_t Decimals = 2;
    bool NoConvert = false;
    std::int32_t RoundSeconds = 0;
    std::int32_t Carried10 = 0, Carried11 = 0;
    std::uint8_t Carried12 = 1;
    std::string Carried13;
    std::uint16_t Carried14 = 1;
    std::string Carried15;
    std::uint8_t Carried16 = 0;
    float Carried17 = 0, Carried18 = 0;
    std::string Carried19 = "ZK_DATA1";
    std::string Carried20, Carried21, Carried22, Carried23, Carried24, Carried25, Carried26, Carried27;
    float Carried28 = 0, Carried29 = 0, Carried30 = 0;
    std::uint8_t Carried31 = 0;
    float Carried32 = 0;
    std::uint8_t Carried33 = 0;
    float Carried34 = 0;
    std::uint8_t Carried35 = 0;
    float Carried36 = 0;
    std::uint8_t Carried37 = 0;
    float Carried38 = 0;
    std::uint8_t Carried39 = 0;
    std::int32_t Carried40 = 0;
    float Carried41 = 0;
    std::int32_t Carried42 = 0;
    std::uint8_t Carried43 = 0;
    std::string Carried44;
    std::uint8_t Carried45 = 0;
    float Carried46 = 0;
    std::uint8_t Carried47 = 0;
    std::int32_t Carried48 = 0;
    float Carried49 = 0;
    std::uint8_t Carried50 = 0;
    std::int32_t Carried51 = 0;
    float Carried52 = 0, Carried53 = 0, Carried54 = 0, Carried55 = 0, Carried56 = 0, Carried57 = 0, Carried58 = 0;
    std::string Carried59, Carried60, Carried61, Carried62, Carried63, Carried64;
    std::int32_t Carried65 = 0;
    bool Carried66 = false;
    std::int32_t Carried67 = 0;
    std::uint8_t Carried68 = 4;
    std::uint8_t Carried69 = 5;
    std::uint8_t Carried70 = 1;
    bool HighLimitOn = false;
    float HighLimit = 0;
    bool LowLimitOn = false;
    float LowLimit = 0;

    bool operator==(const TSensorSetup&) const = default;
};

struct TPollGroupSetup {
    std::uint16_t Number = 0;
    std::string Name;
    std::string Stations;  // stations polled
    std::string Clients;   // programs that must be running
    std::string Control;   // command sent for each station before polling ("%p" is the station)
    bool ControlOnly = false;
    bool Enabled = true;
    std::int32_t Offset = 0;     // seconds after each interval boundary
    std::int32_t Interval = 900; // seconds between runs; 0 disables
    std::uint8_t ClockMode = 1;
    std::int32_t DateSpan = 0;
    std::uint8_t PollTypeOverride = 0;
    bool Override = false;
    std::string Description;
    std::string Carried15 = "RLP.LOG";
    std::string Carried16 = "\\FLASH DISK\\";  // a path on the station, kept verbatim
    std::string ClockStation = "None";
    std::string Server;
    bool ResetTables = false;
    std::int32_t Stamp = 0;

    bool operator==(const TPollGroupSetup&) const = default;
};

// Defaults: the "now" stamps come from SetupDefaults::Now, paths from its Home.
TGeneralSetup DefaultGeneralSetup(const SetupDefaults& d);
TVUVAzevarSetup DefaultServerSetup(const SetupDefaults& d);
TDataServerSetup DefaultDataServerSetup(const SetupDefaults& d);
TStationSetup DefaultStationSetup(const SetupDefaults& d, const std::string& station);
TComSetup DefaultComSetup(const SetupDefaults& d, const std::string& port);
TSensorSetup DefaultSensorSetup(const SetupDefaults& d, const std::string& station, const std::string& sensor);
TPollGroupSetup DefaultPollGroupSetup(const SetupDefaults& d, std::uint16_t number);

// Record <-> array, element i holding the field with Pos i. FromArray accepts only an array
// of exactly the record's length and element types; on any mismatch `out` is left alone and
// the answer is false.
SetupArray ToArray(const TGeneralSetup& r);
SetupArray ToArray(const TVUVAzevarSetup& r);
SetupArray ToArray(const TDataServerSetup& r);
SetupArray ToArray(const TStationSetup& r);
SetupArray ToArray(const TComSetup& r);
SetupArray ToArray(const TSensorSetup& r);
SetupArray ToArray(const TPollGroupSetup& r);
bool FromArray(const SetupArray& a, TGeneralSetup& out);
bool FromArray(const SetupArray& a, TVUVAzevarSetup& out);
bool FromArray(const SetupArray& a, TDataServerSetup& out);
bool FromArray(const SetupArray& a, TStationSetup& out);
bool FromArray(const SetupArray& a, TComSetup& out);
bool FromArray(const SetupArray& a, TSensorSetup& out);
bool FromArray(const SetupArray& a, TPollGroupSetup& out);

// Enumerations: comma lists, 1-based, compared case-insensitively.
inline constexpr std::string_view kPortTypes = "DIRECT,RADIO,MODEM,VIRTUAL,SMS MODEM,SOCKET";
inline constexpr std::string_view kPortProtocols = "RLP,MODBUS,SMS,CELLNODE,SATNODE";
inline constexpr std::string_view kPollTypes = "DATE,NEWEST,CURRENT,NOWAIT,WAIT";
inline constexpr std::string_view kSiteTypes =
    "M420,M421,M520,MAXUM,ORBITER,M500,M404,PC,OTHER,ALERT,M331,M431,CELLNODE,SATNODE";

// 1-based index of `value` in the comma list `list` (case-insensitive, blanks around the
// value ignored); 0 when absent.
int EnumIndex(std::string_view list, std::string_view value);
// The entry at a 1-based index, or "" when out of range.
std::string EnumName(std::string_view list, int index);
// "Not Used", "Direct", "Radio", "Modem", "Virtual", "SMS Modem" for 0..5; "Socket" for 6;
// "" beyond.
std::string PortTypeDisplayName(int portType);

} // namespace zk
