/*
 * Maps each setup record type to the flat variant array it travels as, and back, and builds per
 * record kind the table of field names and types. The field order is written once per record, in
 * the Visit overloads. CollectFields, ToArrayOf and FromArrayOf all walk that one order, so the
 * field tables, the arrays written and the arrays accepted agree. SetupFields keeps the tables in
 * function-local statics that SetupFieldIndex and IsValidSetupArray read. The Default* functions
 * fill stamps and paths from SetupDefaults, and the enum helpers work on 1-based comma lists.
 */
#include "core/setup_records.h"

#include <algorithm>
#include <array>
#include <cctype>
#include <type_traits>

namespace zk {
namespace {

// Each record's fields in array order. A visitor is called as v(name, member) once per
// element; the element's Pos is the call's position.
#define ZK_FIELD(member) v(#member, r.member)
// Each overload lists its record's fields in array order, not declaration order: here Carried23
// and Carried24 sit at Pos 23 and 24 although the struct declares them after Carried11. Every
// CarriedN lands at Pos N; inserting or moving a name shifts every later Pos and breaks arrays the
// setup server sends. ZK_FIELD only works because the parameters are named r and v, and the
// type_identity tag picks the overload.
template <class R, class V>
void Visit(R& r, V&& v, std::type_identity<TGeneralSetup>) {
    ZK_FIELD(Carried0); ZK_FIELD(Carried1); ZK_FIELD(SetupPath); ZK_FIELD(TablePath);
    ZK_FIELD(LogPath); ZK_FIELD(RawPath); ZK_FIELD(Stations); ZK_FIELD(Carried7);
    ZK_FIELD(Carried8); ZK_FIELD(Carried9); ZK_FIELD(Carried10); ZK_FIELD(Carried11);
    ZK_FIELD(Carried12); ZK_FIELD(Carried13); ZK_FIELD(Carried14); ZK_FIELD(Carried15);
    ZK_FIELD(Carried16); ZK_FIELD(Carried17); ZK_FIELD(Carried18); ZK_FIELD(Carried19);
    ZK_FIELD(Carried20); ZK_FIELD(Carried21); ZK_FIELD(Carried22); ZK_FIELD(Carried23);
    ZK_FIELD(Carried24); ZK_FIELD(MissingCheck); ZK_FIELD(MissingValue); ZK_FIELD(StoreMissing);
    ZK_FIELD(ServerName); ZK_FIELD(Carried29); ZK_FIELD(Carried30); ZK_FIELD(Carried31);
    ZK_FIELD(Carried32); ZK_FIELD(Carried33); ZK_FIELD(Carried34); ZK_FIELD(Carried35);
    ZK_FIELD(Stamp);
}

template <class R, class V>
void Visit(R& r, V&& v, std::type_identity<TVUVAzevarSetup>) {
    // The server record has 20 elements (Pos 0 to 19), Stamp last.
    ZK_FIELD(MasterID); ZK_FIELD(ListenIDs); ZK_FIELD(Ports); ZK_FIELD(PollGroups);
    ZK_FIELD(Carried4); ZK_FIELD(RunPrograms); ZK_FIELD(Carried6); ZK_FIELD(Carried7);
    ZK_FIELD(AutoPoll); ZK_FIELD(AutoUpdate); ZK_FIELD(RePollLimit); ZK_FIELD(PacketSize);
    ZK_FIELD(ListenUpdate); ZK_FIELD(SaveItems); ZK_FIELD(StoreQuality); ZK_FIELD(QualityPath);
    ZK_FIELD(QualityFile); ZK_FIELD(FinishPollsBeforeReinit); ZK_FIELD(ModbusPacketSize);
    ZK_FIELD(Stamp);
}

template <class R, class V>
void Visit(R& r, V&& v, std::type_identity<TDataServerSetup>) {
    ZK_FIELD(DataStore); ZK_FIELD(Carried1); ZK_FIELD(Carried2); ZK_FIELD(Carried3);
    ZK_FIELD(Carried4); ZK_FIELD(Stamp);
}

template <class R, class V>
void Visit(R& r, V&& v, std::type_identity<TComSetup>) {
    // 41 elements: Baud is Pos 2, FrameTimeout Pos 31, Stamp Pos 40.
    ZK_FIELD(Name); ZK_FIELD(PortType); ZK_FIELD(Baud); ZK_FIELD(Redials); ZK_FIELD(Retries);
    ZK_FIELD(RingCount); ZK_FIELD(MaxDialogues); ZK_FIELD(KeyUpDelay); ZK_FIELD(PreambleMs);
    ZK_FIELD(KeyDownDelay); ZK_FIELD(PreSendDelay); ZK_FIELD(ConnectHold);
    ZK_FIELD(NoConnectTimeout); ZK_FIELD(ConnectTimeout); ZK_FIELD(AutoConnectHold);
    ZK_FIELD(AckDelay); ZK_FIELD(ResponseTimeout); ZK_FIELD(LoginDelay); ZK_FIELD(Handshake);
    ZK_FIELD(RtsCtsFlow); ZK_FIELD(ToneDial); ZK_FIELD(AllowConcurrent); ZK_FIELD(AdoptBaud);
    ZK_FIELD(ModemLine); ZK_FIELD(ModemInit); ZK_FIELD(ModemHangup); ZK_FIELD(HangupDelay);
    ZK_FIELD(RemotePort); ZK_FIELD(LocalPort); ZK_FIELD(Protocol); ZK_FIELD(IpSendDelay);
    ZK_FIELD(FrameTimeout); ZK_FIELD(Carried32); ZK_FIELD(Carried33); ZK_FIELD(Carried34);
    ZK_FIELD(Carried35); ZK_FIELD(Carried36); ZK_FIELD(Carried37); ZK_FIELD(Carried38);
    ZK_FIELD(SetClockAck); ZK_FIELD(Stamp);
}

template <class R, class V>
void Visit(R& r, V&& v, std::type_identity<TStationSetup>) {
    // IpAddress is Pos 4 although Carried72 and Carried73 follow it in the struct; LogFile is Pos
    // 74 and Stamp Pos 75.
    ZK_FIELD(Name); ZK_FIELD(RtuName); ZK_FIELD(Carried2); ZK_FIELD(Carried3); ZK_FIELD(IpAddress);
    ZK_FIELD(SetupFile); ZK_FIELD(Addresses); ZK_FIELD(ConnectStrings); ZK_FIELD(LoginUser);
    ZK_FIELD(LoginPassword); ZK_FIELD(Ports); ZK_FIELD(AckDelays); ZK_FIELD(ResponseTimeouts);
    ZK_FIELD(Carried13); ZK_FIELD(ModemInit); ZK_FIELD(ModemHangup); ZK_FIELD(SiteType);
    ZK_FIELD(PollType); ZK_FIELD(PollEnabled); ZK_FIELD(LoginRequired); ZK_FIELD(UserSlashC);
    ZK_FIELD(NoProtocolSwitch); ZK_FIELD(LastPoll); ZK_FIELD(UnitsLookup); ZK_FIELD(TimeZone);
    ZK_FIELD(RdiBaseTime); ZK_FIELD(RdiInterval); ZK_FIELD(RdiDwell); ZK_FIELD(Carried28);
    ZK_FIELD(Carried29); ZK_FIELD(Carried30); ZK_FIELD(Carried31); ZK_FIELD(Carried32);
    ZK_FIELD(Carried33); ZK_FIELD(Carried34); ZK_FIELD(Carried35); ZK_FIELD(Carried36);
    ZK_FIELD(Carried37); ZK_FIELD(Carried38); ZK_FIELD(Carried39); ZK_FIELD(Carried40);
    ZK_FIELD(Carried41); ZK_FIELD(Carried42); ZK_FIELD(Carried43); ZK_FIELD(Carried44);
    ZK_FIELD(Carried45); ZK_FIELD(Carried46); ZK_FIELD(Carried47); ZK_FIELD(Carried48);
    ZK_FIELD(Carried49); ZK_FIELD(Carried50); ZK_FIELD(Carried51); ZK_FIELD(Carried52);
    ZK_FIELD(Carried53); ZK_FIELD(Carried54); ZK_FIELD(Carried55); ZK_FIELD(Carried56);
    ZK_FIELD(Carried57); ZK_FIELD(Carried58); ZK_FIELD(Carried59); ZK_FIELD(Carried60);
    ZK_FIELD(Carried61); ZK_FIELD(Carried62); ZK_FIELD(Carried63); ZK_FIELD(Carried64);
    ZK_FIELD(Carried65); ZK_FIELD(Carried66); ZK_FIELD(Carried67); ZK_FIELD(Carried68);
    ZK_FIELD(Carried69); ZK_FIELD(Carried70); ZK_FIELD(Carried71); ZK_FIELD(Carried72);
    ZK_FIELD(Carried73); ZK_FIELD(LogFile); ZK_FIELD(Stamp);
}

template <class R, class V>
void Visit(R& r, V&& v, std::type_identity<TSensorSetup>) {
    // The sensor record has no Stamp; its last element is LowLimit.
    ZK_FIELD(Station); ZK_FIELD(Name); ZK_FIELD(Equation); ZK_FIELD(TagName); ZK_FIELD(Carried4);
    ZK_FIELD(CopyTo); ZK_FIELD(Carried6); ZK_FIELD(Decimals); ZK_FIELD(NoConvert);
    ZK_FIELD(RoundSeconds); ZK_FIELD(Carried10); ZK_FIELD(Carried11); ZK_FIELD(Carried12);
    ZK_FIELD(Carried13); ZK_FIELD(Carried14); ZK_FIELD(Carried15); ZK_FIELD(Carried16);
    ZK_FIELD(Carried17); ZK_FIELD(Carried18); ZK_FIELD(Carried19); ZK_FIELD(Carried20);
    ZK_FIELD(Carried21); ZK_FIELD(Carried22); ZK_FIELD(Carried23); ZK_FIELD(Carried24);
    ZK_FIELD(Carried25); ZK_FIELD(Carried26); ZK_FIELD(Carried27); ZK_FIELD(Carried28);
    ZK_FIELD(Carried29); ZK_FIELD(Carried30); ZK_FIELD(Carried31); ZK_FIELD(Carried32);
    ZK_FIELD(Carried33); ZK_FIELD(Carried34); ZK_FIELD(Carried35); ZK_FIELD(Carried36);
    ZK_FIELD(Carried37); ZK_FIELD(Carried38); ZK_FIELD(Carried39); ZK_FIELD(Carried40);
    ZK_FIELD(Carried41); ZK_FIELD(Carried42); ZK_FIELD(Carried43); ZK_FIELD(Carried44);
    ZK_FIELD(Carried45); ZK_FIELD(Carried46); ZK_FIELD(Carried47); ZK_FIELD(Carried48);
    ZK_FIELD(Carried49); ZK_FIELD(Carried50); ZK_FIELD(Carried51); ZK_FIELD(Carried52);
    ZK_FIELD(Carried53); ZK_FIELD(Carried54); ZK_FIELD(Carried55); ZK_FIELD(Carried56);
    ZK_FIELD(Carried57); ZK_FIELD(Carried58); ZK_FIELD(Carried59); ZK_FIELD(Carried60);
    ZK_FIELD(Carried61); ZK_FIELD(Carried62); ZK_FIELD(Carried63); ZK_FIELD(Carried64);
    ZK_FIELD(Carried65); ZK_FIELD(Carried66); ZK_FIELD(Carried67); ZK_FIELD(Carried68);
    ZK_FIELD(Carried69); ZK_FIELD(Carried70); ZK_FIELD(HighLimitOn); ZK_FIELD(HighLimit);
    ZK_FIELD(LowLimitOn); ZK_FIELD(LowLimit);
}

template <class R, class V>
void Visit(R& r, V&& v, std::type_identity<TPollGroupSetup>) {
    ZK_FIELD(Number); ZK_FIELD(Name); ZK_FIELD(Stations); ZK_FIELD(Clients); ZK_FIELD(Control);
    ZK_FIELD(ControlOnly); ZK_FIELD(Enabled); ZK_FIELD(Offset); ZK_FIELD(Interval);
    ZK_FIELD(ClockMode); ZK_FIELD(DateSpan); ZK_FIELD(PollTypeOverride); ZK_FIELD(Override);
    ZK_FIELD(Description); ZK_FIELD(ClockStation); ZK_FIELD(Carried15); ZK_FIELD(Carried16);
    ZK_FIELD(Server); ZK_FIELD(ResetTables); ZK_FIELD(Stamp);
}

#undef ZK_FIELD

// The enum order must match SetupVariant's alternative order, so that TypeOf(element) equals the
// Type stored for the field. A member of any other type, such as double or int16_t, stops the
// build at the static_assert instead of producing a field with a wrong type.
template <class T>
constexpr SetupFieldType FieldTypeOf() {
    if constexpr (std::is_same_v<T, std::string>) return SetupFieldType::Text;
    else if constexpr (std::is_same_v<T, bool>) return SetupFieldType::Bool;
    else if constexpr (std::is_same_v<T, std::uint8_t>) return SetupFieldType::Byte;
    else if constexpr (std::is_same_v<T, std::uint16_t>) return SetupFieldType::UInt16;
    else if constexpr (std::is_same_v<T, std::int32_t>) return SetupFieldType::Int32;
    else {
        static_assert(std::is_same_v<T, float>);
        return SetupFieldType::Single;
    }
}

template <class R>
void VisitFields(R& r, auto&& v) {
    // R may be const (ToArrayOf passes a const record), so the const is stripped before the tag
    // selects the Visit overload.
    Visit(r, v, std::type_identity<std::remove_const_t<R>>{});
}

template <class R>
std::vector<SetupFieldInfo> CollectFields() {
    std::vector<SetupFieldInfo> fields;
    // A value-initialised record exists only so the visitor has members to inspect; their values
    // are never read.
    R r{};
    VisitFields(r, [&](std::string_view name, auto& member) {
        // Pos is the count pushed so far, so positions run 0, 1, 2, … in visit order, which is the
        // "element i has Pos i" rule of SetupFields.
        fields.push_back({static_cast<int>(fields.size()), name,
                          FieldTypeOf<std::remove_cvref_t<decltype(member)>>()});
    });
    return fields;
}

template <class R>
SetupArray ToArrayOf(const R& r) {
    SetupArray a;
    // emplace_back builds the variant from the member, so each element holds the alternative of
    // the member's own type: a uint8_t field gives a Byte element, not an Int32.
    VisitFields(r, [&](std::string_view, const auto& member) { a.emplace_back(member); });
    return a;
}

template <class R>
bool FromArrayOf(const SetupArray& a, R& out) {
    // Filling a copy keeps `out` untouched when a later element fails, so the caller never sees a
    // half-updated record.
    R tmp = out;
    std::size_t i = 0;
    bool ok = true;
    VisitFields(tmp, [&](std::string_view, auto& member) {
        using T = std::remove_cvref_t<decltype(member)>;
        // The visitor cannot stop Visit early, so after the first failure the remaining calls just
        // return.
        if (!ok) return;
        if (i >= a.size()) {
            ok = false;
            return;
        }
        // get_if wants the exact alternative and never converts: an Int32 element holding 9600
        // where a UInt16 field is expected makes the whole array fail.
        const T* p = std::get_if<T>(&a[i++]);
        if (!p) {
            ok = false;
            return;
        }
        member = *p;
    });
    // The size check catches arrays longer than the record. For example, a 42-element Com array
    // assigns all 41 members, ends with i = 41, and is rejected.
    if (!ok || i != a.size()) return false;
    out = std::move(tmp);
    return true;
}

bool EqualNoCase(std::string_view a, std::string_view b) {
    // The size test comes first so std::equal never reads past the end of b. The unsigned char
    // cast keeps toupper defined for bytes above 127.
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return std::toupper(static_cast<unsigned char>(x)) == std::toupper(static_cast<unsigned char>(y));
           });
}

std::string_view Trim(std::string_view s) {
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
    while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
    return s;
}

// Empty entries are kept: "" yields one empty entry and "A,,B" yields three, so the 1-based
// indexes of later entries never move.
std::vector<std::string_view> SplitEnum(std::string_view list) {
    std::vector<std::string_view> out;
    while (true) {
        auto comma = list.find(',');
        out.push_back(list.substr(0, comma));
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

} // namespace

std::string_view SetupFieldTypeName(SetupFieldType t) {
    // The names follow the SetupFieldType values 0 to 5; a value cast from outside that range
    // gives "?" instead of reading past the array.
    static constexpr std::array<std::string_view, 6> names{"text", "bool", "byte", "uint16", "int32", "single"};
    auto i = static_cast<std::size_t>(t);
    return i < names.size() ? names[i] : std::string_view{"?"};
}

std::string_view SetupRecordKindName(SetupRecordKind kind) {
    switch (kind) {
    case SetupRecordKind::General: return "General";
    case SetupRecordKind::Server: return "Server";
    case SetupRecordKind::DataServer: return "DataServer";
    case SetupRecordKind::Station: return "Station";
    case SetupRecordKind::Com: return "Com";
    case SetupRecordKind::Sensor: return "Sensor";
    case SetupRecordKind::PollGroup: return "PollGroup";
    }
    return "?";
}

std::span<const SetupFieldInfo> SetupFields(SetupRecordKind kind) {
    // All seven tables are built together, once, on the first call for any kind; the language
    // makes this one-time setup thread-safe. The spans returned point into these statics and stay
    // valid for the whole run.
    static const std::vector<SetupFieldInfo> general = CollectFields<TGeneralSetup>();
    static const std::vector<SetupFieldInfo> server = CollectFields<TVUVAzevarSetup>();
    static const std::vector<SetupFieldInfo> dataServer = CollectFields<TDataServerSetup>();
    static const std::vector<SetupFieldInfo> station = CollectFields<TStationSetup>();
    static const std::vector<SetupFieldInfo> com = CollectFields<TComSetup>();
    static const std::vector<SetupFieldInfo> sensor = CollectFields<TSensorSetup>();
    static const std::vector<SetupFieldInfo> pollGroup = CollectFields<TPollGroupSetup>();
    switch (kind) {
    case SetupRecordKind::General: return general;
    case SetupRecordKind::Server: return server;
    case SetupRecordKind::DataServer: return dataServer;
    case SetupRecordKind::Station: return station;
    case SetupRecordKind::Com: return com;
    case SetupRecordKind::Sensor: return sensor;
    case SetupRecordKind::PollGroup: return pollGroup;
    }
    // Reached only for a kind value outside the enumerators, which gets an empty table.
    return {};
}

int SetupFieldIndex(SetupRecordKind kind, std::string_view name) {
    // Linear, case-insensitive search over the kind's table: SetupFieldIndex(Com, "baud") gives 2,
    // and an unknown name falls through to -1.
    for (const auto& f : SetupFields(kind))
        if (EqualNoCase(f.Name, name)) return f.Pos;
    return -1;
}

bool IsValidSetupArray(SetupRecordKind kind, const SetupArray& array) {
    auto fields = SetupFields(kind);
    // Applies the same length and type rules as FromArray but builds no record. Element i's
    // alternative index is compared with field i's Type.
    if (array.size() != fields.size()) return false;
    for (std::size_t i = 0; i < array.size(); ++i)
        if (TypeOf(array[i]) != fields[i].Type) return false;
    return true;
}

TGeneralSetup DefaultGeneralSetup(const SetupDefaults& d) {
    TGeneralSetup r;
    // Home is expected to end with '/', so a Home of "/zk/" gives "/zk/LOG/"; nothing here adds a
    // missing separator.
    r.LogPath = d.Home + "LOG/";
    r.RawPath = d.Home + "RAW/";
    r.Stamp = d.Now;
    return r;
}

TVUVAzevarSetup DefaultServerSetup(const SetupDefaults& d) {
    TVUVAzevarSetup r;
    r.QualityPath = d.Home + "LOG/";
    r.Stamp = d.Now;
    return r;
}

TDataServerSetup DefaultDataServerSetup(const SetupDefaults& d) {
    TDataServerSetup r;
    r.Stamp = d.Now;
    return r;
}

TStationSetup DefaultStationSetup(const SetupDefaults& d, const std::string& station) {
    TStationSetup r;
    r.Name = station;
    // A new station gets the current time as its LastPoll as well as its Stamp.
    r.LastPoll = d.Now;
    r.Stamp = d.Now;
    return r;
}

TComSetup DefaultComSetup(const SetupDefaults& d, const std::string& port) {
    TComSetup r;
    r.Name = port;
    r.Stamp = d.Now;
    return r;
}

// The defaults go unused because a sensor record has no Stamp or path; TagName starts equal to the
// sensor's name.
TSensorSetup DefaultSensorSetup(const SetupDefaults&, const std::string& station, const std::string& sensor) {
    TSensorSetup r;
    r.Station = station;
    r.Name = sensor;
    r.TagName = sensor;
    return r;
}

TPollGroupSetup DefaultPollGroupSetup(const SetupDefaults& d, std::uint16_t number) {
    TPollGroupSetup r;
    r.Number = number;
    // The name is the number in decimal, so group 7 is named "7"; Server comes from the general
    // record's ServerName passed in through d.
    r.Name = std::to_string(number);
    r.Server = d.ServerName;
    r.Stamp = d.Now;
    return r;
}

// These public overloads only pick the template for each record type. Adding a record type needs a
// Visit overload, an overload pair here, and a table in SetupFields.
SetupArray ToArray(const TGeneralSetup& r) { return ToArrayOf(r); }
SetupArray ToArray(const TVUVAzevarSetup& r) { return ToArrayOf(r); }
SetupArray ToArray(const TDataServerSetup& r) { return ToArrayOf(r); }
SetupArray ToArray(const TStationSetup& r) { return ToArrayOf(r); }
SetupArray ToArray(const TComSetup& r) { return ToArrayOf(r); }
SetupArray ToArray(const TSensorSetup& r) { return ToArrayOf(r); }
SetupArray ToArray(const TPollGroupSetup& r) { return ToArrayOf(r); }
bool FromArray(const SetupArray& a, TGeneralSetup& out) { return FromArrayOf(a, out); }
bool FromArray(const SetupArray& a, TVUVAzevarSetup& out) { return FromArrayOf(a, out); }
bool FromArray(const SetupArray& a, TDataServerSetup& out) { return FromArrayOf(a, out); }
bool FromArray(const SetupArray& a, TStationSetup& out) { return FromArrayOf(a, out); }
bool FromArray(const SetupArray& a, TComSetup& out) { return FromArrayOf(a, out); }
bool FromArray(const SetupArray& a, TSensorSetup& out) { return FromArrayOf(a, out); }
bool FromArray(const SetupArray& a, TPollGroupSetup& out) { return FromArrayOf(a, out); }

int EnumIndex(std::string_view list, std::string_view value) {
    // Only the value is trimmed; list entries are compared as written. With kPortTypes, " modem "
    // gives 3, the same number TComSetup::PortType uses for a modem, and an unknown value gives 0.
    value = Trim(value);
    auto entries = SplitEnum(list);
    for (std::size_t i = 0; i < entries.size(); ++i)
        if (EqualNoCase(entries[i], value)) return static_cast<int>(i) + 1;
    return 0;
}

std::string EnumName(std::string_view list, int index) {
    auto entries = SplitEnum(list);
    // Bounds are checked against the entry count: EnumName(kPollTypes, 2) is "NEWEST", while 0 or
    // 6 give "".
    if (index < 1 || index > static_cast<int>(entries.size())) return {};
    return std::string(entries[static_cast<std::size_t>(index) - 1]);
}

std::string PortTypeDisplayName(int portType) {
    // Index 0 is "Not Used" so PortType values index this array directly, and 3 gives "Modem",
    // just as EnumName(kPortTypes, 3) gives "MODEM".
    static constexpr std::array<std::string_view, 7> names{"Not Used", "Direct", "Radio", "Modem",
                                                           "Virtual", "SMS Modem", "Socket"};
    if (portType < 0 || portType >= static_cast<int>(names.size())) return {};
    return std::string(names[static_cast<std::size_t>(portType)]);
}

} // namespace zk
