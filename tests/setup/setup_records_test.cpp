// Setup records: array layout, strict conversion, defaults, keys and enumerations.
#include "core/setup_records.h"
#include "core/setup_server.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

// A value different from every default, of the element's type, derived from its position.
SetupVariant Distinct(SetupFieldType type, int pos) {
    switch (type) {
    case SetupFieldType::Text: return std::string("v") + std::to_string(pos) + " \"x\"";
    case SetupFieldType::Bool: return pos % 2 == 0;
    case SetupFieldType::Byte: return static_cast<std::uint8_t>(200 + pos % 50);
    case SetupFieldType::UInt16: return static_cast<std::uint16_t>(40000 + pos);
    case SetupFieldType::Int32: return static_cast<std::int32_t>(-100000 - pos);
    case SetupFieldType::Single: return 0.25f + static_cast<float>(pos);
    }
    return std::string();
}

SetupArray DistinctArray(SetupRecordKind kind) {
    SetupArray a;
    for (const auto& f : SetupFields(kind)) a.push_back(Distinct(f.Type, f.Pos));
    return a;
}

template <class R>
void ExpectRoundTrip(SetupRecordKind kind) {
    const SetupArray in = DistinctArray(kind);
    R r{};
    ASSERT_TRUE(FromArray(in, r)) << SetupRecordKindName(kind);
    EXPECT_EQ(ToArray(r), in) << SetupRecordKindName(kind) << ": every field, carried or not, comes back";

    // Wrong length either way, and one wrong element type, are refused and leave the record alone.
    const R before = r;
    SetupArray shorter(in.begin(), in.end() - 1);
    SetupArray longer = in;
    longer.push_back(std::string("extra"));
    EXPECT_FALSE(FromArray(shorter, r));
    EXPECT_FALSE(FromArray(longer, r));
    EXPECT_FALSE(FromArray(SetupArray{}, r));
    for (std::size_t i = 0; i < in.size(); i += 7) {
        SetupArray wrong = in;
        wrong[i] = TypeOf(in[i]) == SetupFieldType::Int32 ? SetupVariant{std::uint16_t{1}} : SetupVariant{std::int32_t{1}};
        EXPECT_FALSE(FromArray(wrong, r)) << SetupRecordKindName(kind) << " element " << i;
    }
    EXPECT_TRUE(r == before);
}

TEST(SetupRecords, EveryKindRoundTripsAndRefusesWrongLayouts) {
    ExpectRoundTrip<TGeneralSetup>(SetupRecordKind::General);
    ExpectRoundTrip<TVUVAzevarSetup>(SetupRecordKind::Server);
    ExpectRoundTrip<TDataServerSetup>(SetupRecordKind::DataServer);
    ExpectRoundTrip<TStationSetup>(SetupRecordKind::Station);
    ExpectRoundTrip<TComSetup>(SetupRecordKind::Com);
    ExpectRoundTrip<TSensorSetup>(SetupRecordKind::Sensor);
    ExpectRoundTrip<TPollGroupSetup>(SetupRecordKind::PollGroup);
}

TEST(SetupRecords, LayoutsHaveTheTableLengthsAndNamedPositions) {
    struct Case {
        SetupRecordKind kind;
        std::size_t length;
        const char* field;
        int pos;
        SetupFieldType type;
    };
    const Case cases[] = {
        {SetupRecordKind::General, 37, "MissingValue", 26, SetupFieldType::Int32},
        {SetupRecordKind::General, 37, "ServerName", 28, SetupFieldType::Text},
        {SetupRecordKind::Server, 20, "Stamp", 19, SetupFieldType::Int32},
        {SetupRecordKind::Server, 20, "ModbusPacketSize", 18, SetupFieldType::UInt16},
        {SetupRecordKind::DataServer, 6, "Stamp", 5, SetupFieldType::Int32},
        {SetupRecordKind::Com, 41, "SetClockAck", 39, SetupFieldType::Bool},
        {SetupRecordKind::Com, 41, "FrameTimeout", 31, SetupFieldType::Int32},
        {SetupRecordKind::Station, 76, "LogFile", 74, SetupFieldType::Text},
        {SetupRecordKind::Station, 76, "TimeZone", 24, SetupFieldType::Single},
        {SetupRecordKind::Sensor, 75, "LowLimit", 74, SetupFieldType::Single},
        {SetupRecordKind::Sensor, 75, "Carried19", 19, SetupFieldType::Text},
        {SetupRecordKind::PollGroup, 20, "ClockStation", 14, SetupFieldType::Text},
        {SetupRecordKind::PollGroup, 20, "Server", 17, SetupFieldType::Text},
    };
    for (const auto& c : cases) {
        auto fields = SetupFields(c.kind);
        EXPECT_EQ(fields.size(), c.length) << SetupRecordKindName(c.kind);
        const int pos = SetupFieldIndex(c.kind, c.field);
        EXPECT_EQ(pos, c.pos) << c.field;
        if (pos >= 0) {
            EXPECT_EQ(fields[static_cast<std::size_t>(pos)].Type, c.type) << c.field;
        }
    }
}

TEST(SetupRecords, ServerStampIsReadFromItsOwnPosition) {
    SetupArray a = ToArray(TVUVAzevarSetup{});
    a[19] = std::int32_t{123456};
    a[18] = std::uint16_t{512};
    TVUVAzevarSetup r;
    ASSERT_TRUE(FromArray(a, r));
    EXPECT_EQ(r.Stamp, 123456);
    EXPECT_EQ(r.ModbusPacketSize, 512);
}

TEST(SetupRecords, DefaultsFollowNamesHomeAndTime) {
    const SetupDefaults d{"/srv/zk/", 4242, "ZKRTU"};
    auto g = DefaultGeneralSetup(d);
    EXPECT_EQ(g.LogPath, "/srv/zk/LOG/");
    EXPECT_EQ(g.RawPath, "/srv/zk/RAW/");
    EXPECT_EQ(g.MissingValue, 998877);
    EXPECT_EQ(g.Stamp, 4242);
    EXPECT_EQ(DefaultServerSetup(d).QualityPath, "/srv/zk/LOG/");
    auto st = DefaultStationSetup(d, "ST9");
    EXPECT_EQ(st.Name, "ST9");
    EXPECT_EQ(st.LastPoll, 4242);
    EXPECT_EQ(st.LogFile, "[default]");
    auto se = DefaultSensorSetup(d, "ST9", "RAIN");
    EXPECT_EQ(se.Station, "ST9");
    EXPECT_EQ(se.TagName, "RAIN");
    auto pg = DefaultPollGroupSetup(d, 7);
    EXPECT_EQ(pg.Name, "7");
    EXPECT_EQ(pg.Server, "ZKRTU");
    EXPECT_EQ(pg.Interval, 900);
}

TEST(SetupRecords, FetchWithoutServerGivesDefaultsAndFalse) {
    const SetupDefaults d{"/h/", 1, ""};
    TComSetup com;
    com.Baud = 1;
    EXPECT_FALSE(GetComSetup(nullptr, d, "COM4", com));
    EXPECT_EQ(com.Name, "COM4");
    EXPECT_EQ(com.Baud, 9600);
    EXPECT_EQ(com.Retries, 2);
    EXPECT_TRUE(com.Handshake);
    EXPECT_EQ(com.ModemLine, "DEFAULT");
    EXPECT_EQ(GetSetupValue(nullptr, "UNITS", "", "", "mm", "mm"), "mm");
    EXPECT_EQ(GetStationLogFile(nullptr, "ST1"), "[default]");
    EXPECT_EQ(GetPortProtocolIndex(nullptr, "COM1"), 1);
    EXPECT_EQ(GetPortTypeIndex(nullptr, "COM1"), 0);
    EXPECT_EQ(GetAlertIdText(nullptr, 65535), "ALERT.65535,,");
}

TEST(SetupRecords, KeysAndEnumerations) {
    EXPECT_EQ(BuildSetupKey("SENSOR", "ST1", "STAGE", "TAGNAME"), "SENSOR:ST1:STAGE,TAGNAME");
    EXPECT_EQ(BuildSetupKey("TAGINFO", "ST1", "", "ST1.STAGE"), "TAGINFO:ST1,ST1.STAGE");
    EXPECT_EQ(BuildSetupKey("UNITS", "", "", "mm"), "UNITS,mm");
    EXPECT_EQ(BuildSetupKey("COM1", "", "", "Type"), "COM1,Type");
    EXPECT_EQ(BuildSetupKey("SetupLoad"), "SetupLoad");
    EXPECT_EQ(BuildSetupKey("", "", "", "X"), "X");
    EXPECT_EQ(EnumIndex(kPortTypes, "sms modem"), 5);
    EXPECT_EQ(EnumIndex(kPortTypes, "Not Used"), 0);
    EXPECT_EQ(EnumIndex(kPollTypes, " Current "), 3);
    EXPECT_EQ(EnumName(kSiteTypes, 14), "SATNODE");
    EXPECT_EQ(EnumName(kSiteTypes, 15), "");
    EXPECT_EQ(PortTypeDisplayName(5), "SMS Modem");
    EXPECT_EQ(SplitSetupList(" ST1, \"A,B\" ,ST2"), (std::vector<std::string>{"ST1", "A,B", "ST2"}));
    EXPECT_TRUE(SplitSetupList("  ").empty());
}

} // namespace
} // namespace zk
