// Setup files: the demo site, refused files with their lines, and export/import round trips.
#include "tools/zksetup/setup_file.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>

namespace zk {
namespace {

// Shared defaults for every parse and format call below.
const SetupDefaults kDefaults{"/home/zk/", 1000, ""};

// Reads the whole file as raw bytes; a file that cannot be opened gives an empty string.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Returns the first record of that kind whose keys both match, or nullptr; keys default to empty
// for kinds that have none.
const StoredRecord* Find(const SetupContent& c, SetupRecordKind kind, const std::string& k1 = {},
                         const std::string& k2 = {}) {
    for (const auto& r : c.Records)
        if (r.Kind == kind && r.Key1 == k1 && r.Key2 == k2) return &r;
    return nullptr;
}

TEST(SetupFile, DemoSiteReadsAsDocumented) {
    // The demo file is read from the source tree, so the shipped example itself is checked.
    auto parse = ParseSetupFile(ReadFile(ZK_SOURCE_DIR "/examples/demo-setup.ini"), "demo-setup.ini", kDefaults);
    // Every parse error is reported, but the checks below still run.
    for (const auto& e : parse.Errors) ADD_FAILURE() << e.Text();
    const auto& c = parse.Content;

    TVUVAzevarSetup server;
    ASSERT_TRUE(Find(c, SetupRecordKind::Server));
    // FromArray fills the typed struct from the stored bytes and fails if they do not decode.
    ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::Server)->Data, server));
    EXPECT_EQ(server.MasterID, "ZKRTU");
    EXPECT_EQ(server.Ports, "COM1,COM2,NET1");
    EXPECT_EQ(server.PollGroups, "1,2");

    TComSetup com;
    ASSERT_TRUE(Find(c, SetupRecordKind::Com, "COM1"));
    ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::Com, "COM1")->Data, com));
    EXPECT_EQ(com.Name, "COM1");
    EXPECT_EQ(com.PortType, 1);
    EXPECT_EQ(com.Baud, 9600);
    TComSetup net;
    ASSERT_TRUE(Find(c, SetupRecordKind::Com, "NET1"));
    ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::Com, "NET1")->Data, net));
    EXPECT_EQ(net.PortType, 4);
    EXPECT_EQ(net.Protocol, "TCP");
    EXPECT_EQ(net.LocalPort, "5600");

    TComSetup modem;
    ASSERT_TRUE(Find(c, SetupRecordKind::Com, "COM2"));
    ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::Com, "COM2")->Data, modem));
    EXPECT_EQ(modem.PortType, 3);
    EXPECT_EQ(modem.Redials, 2);
    EXPECT_EQ(modem.RingCount, 2);
    EXPECT_EQ(modem.ModemInit, "E1V1");
    TStationSetup dialUp;
    ASSERT_TRUE(Find(c, SetupRecordKind::Station, "ST4"));
    ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::Station, "ST4")->Data, dialUp));
    EXPECT_EQ(dialUp.Ports, "COM2");
    EXPECT_EQ(dialUp.ConnectStrings, "5551234");
    EXPECT_TRUE(dialUp.LoginRequired);
    EXPECT_FALSE(dialUp.NoProtocolSwitch);
    EXPECT_EQ(dialUp.LoginUser, "zk");
    EXPECT_EQ(dialUp.LoginPassword, "secret");

    for (const char* st : {"ST1", "ST2"}) {
        TStationSetup s;
        ASSERT_TRUE(Find(c, SetupRecordKind::Station, st)) << st;
        ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::Station, st)->Data, s));
        EXPECT_EQ(s.RtuName, st);
        EXPECT_EQ(s.Addresses, st);
        EXPECT_EQ(s.Ports, "COM1");
    }
    // Each of the six sensors must use its sensor name as TagName, with 2 decimals and a non-empty
    // equation.
    for (auto [st, sensor] : {std::pair{"ST1", "STAGE"}, {"ST1", "RAIN"}, {"ST1", "BATT"}, {"ST2", "STAGE"},
                              {"ST2", "TEMP"}, {"ST2", "BATT"}}) {
        TSensorSetup s;
        ASSERT_TRUE(Find(c, SetupRecordKind::Sensor, st, sensor)) << st << "." << sensor;
        ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::Sensor, st, sensor)->Data, s));
        EXPECT_EQ(s.TagName, sensor);
        EXPECT_EQ(s.Decimals, 2);
        EXPECT_FALSE(s.Equation.empty());
    }
    TPollGroupSetup group;
    ASSERT_TRUE(Find(c, SetupRecordKind::PollGroup, "1"));
    ASSERT_TRUE(FromArray(Find(c, SetupRecordKind::PollGroup, "1")->Data, group));
    EXPECT_EQ(group.Name, "DEMO");
    EXPECT_EQ(group.Stations, "ST1,ST2,ST4");
    EXPECT_EQ(group.Interval, 60);
    EXPECT_EQ(group.Server, "ZKRTU") << "a poll group belongs to the general record's server by default";
    // The ports' protocols, then the sensors' units of the [Values] section.
    EXPECT_EQ(c.Values, (std::vector<std::pair<std::string, std::string>>{
                            {"COM1,ComProtocol", "RLP"},        {"NET1,ComProtocol", "RLP"},
                            {"COM2,ComProtocol", "RLP"},        {"SENSOR:ST1:STAGE,UNITS", "m"},
                            {"SENSOR:ST1:RAIN,UNITS", "mm"},    {"SENSOR:ST1:BATT,UNITS", "V"},
                            {"SENSOR:ST2:STAGE,UNITS", "m"},    {"SENSOR:ST2:TEMP,UNITS", "degC"},
                            {"SENSOR:ST2:BATT,UNITS", "V"},     {"SENSOR:ST4:STAGE,UNITS", "m"},
                            {"SENSOR:ST4:BATT,UNITS", "V"},     {"SENSOR:NT1:FLOW,UNITS", "m3/s"},
                            {"SENSOR:NT1:BATT,UNITS", "V"},     {"SENSOR:NT2:LEVEL,UNITS", "m"},
                            {"SENSOR:NT2:BATT,UNITS", "V"}}));
}

TEST(SetupFile, BrokenFilesAreRefusedWithTheirLine) {
    // The file text, the 1-based line its first error must name, and text that error's message
    // must contain.
    struct Case {
        std::string text;
        int line;
        const char* message;
    };
    // Section and field names compare without case: [station st1] repeats [Station ST1], RTUNAME
    // repeats RtuName, units,MM repeats UNITS,mm. A named [Server ZK1] and the unnamed [Server]
    // are distinct. The NUL cases give lengths 28 and 44 so the NUL and what follows stay in the
    // text.
    const Case cases[] = {
        {"[Port COM1]\nBaudd = 9600\n", 2, "unknown field 'Baudd' in [Port COM1]"},
        // Blanks around the point do not make another sensor; the report names the first one.
        {"[Sensor ST1.STAGE]\n\n[Sensor ST1 . STAGE]\n", 3, "duplicate section [Sensor ST1.STAGE] (first at site.ini:1)"},
        {"[Station ST1]\nRtuName = A\nrtuname = B\n", 3, "(first at site.ini:2)"},
        // A value with a NUL would be served cut short at it.
        {std::string("[Station ST1]\nRtuName = A\0B\n", 28), 2, "NUL"},
        {std::string("[Station ST1]\n[Sensor ST1.\0X]\nHighLimit = 1\n", 44), 2, "NUL"},
        {"[Port COM1]\n\nBaud = fast\n", 3, "Baud: 'fast' is not a int32"},
        {"[Port COM1]\nPortType = 256\n", 2, "PortType: '256' is not a byte"},
        {"[Station ST1]\nPollEnabled = maybe\n", 2, "is not a bool"},
        {"[Station ST1]\n[Sensor ST1.X]\nHighLimit = 1e99\n", 3, "HighLimit: '1e99' is not a single"},
        {"; comment\nBaud = 1\n", 2, "outside any section"},
        {"[Stations ST1]\n", 1, "unknown section kind 'Stations'"},
        {"[Station]\n", 1, "needs a name"},
        {"[General X]\n", 1, "takes no name"},
        {"[Server ZK1]\n[Server]\n[server zk1]\n", 3, "duplicate section [server zk1] (first at site.ini:1)"},
        {"[Station ST1]\n[station st1]\n", 2, "duplicate section"},
        {"[Station ST1]\nRtuName = A\nRTUNAME = B\n", 3, "duplicate field 'RTUNAME'"},
        {"[Station ST1]\nName = ST2\n", 2, "given by the section header"},
        {"[Station ST1]\njust text\n", 2, "expected '[section]' or 'field = value'"},
        {"[Station ST1\n", 1, "without closing ']'"},
        {"[PollGroup DEMO]\n", 1, "poll group number 'DEMO' is not a uint16"},
        {"[Sensor STAGE]\n", 1, "needs STATION.SENSOR"},
        {"[Port COM1]\nComProtocol = X25\n", 2, "ComProtocol"},
        {"[Values]\nUNITS,mm = millimetres\nunits,MM = mm\n", 3, "duplicate field 'units,MM'"},
        {"; nothing but a comment\n", 1, "nothing to import"},
        {"[User]\nName = A\nPassword = B\n", 3, "unknown field 'Password' in [User]"},
    };
    // Only the first error of each file is checked.
    for (const auto& c : cases) {
        auto parse = ParseSetupFile(c.text, "site.ini", kDefaults);
        ASSERT_FALSE(parse.Errors.empty()) << c.text;
        const auto& e = parse.Errors.front();
        EXPECT_EQ(e.Line, c.line) << c.text;
        EXPECT_NE(e.Message.find(c.message), std::string::npos) << c.text << " -> " << e.Text();
        // Text() must begin with file and line, as in site.ini:2: for the first case.
        EXPECT_EQ(e.Text().rfind("site.ini:" + std::to_string(c.line) + ": ", 0), 0u) << e.Text();
    }
}

TEST(SetupFile, ByteOrderMarkIsAccepted) {
    auto parse = ParseSetupFile("\xEF\xBB\xBF[Station ST1]\nRtuName = First\n", "site.ini", kDefaults);
    // The message reads front() only when the assertion fails, which is when Errors is not empty.
    ASSERT_TRUE(parse.Errors.empty()) << parse.Errors.front().Text();
    // The station is found, so the UTF-8 byte order mark did not spoil the first header.
    EXPECT_NE(Find(parse.Content, SetupRecordKind::Station, "ST1"), nullptr);
}

TEST(SetupFile, ManyKeysInOneSectionAreCheckedForRepeats) {
    // Each key checked against a table, not against every key before it.
    std::string text = "[Values]\n";
    for (int i = 0; i < 40000; ++i) text += "KEY" + std::to_string(i) + " = v\n";
    text += "key17 = again\n";
    auto parse = ParseSetupFile(text, "site.ini", kDefaults);
    ASSERT_EQ(parse.Errors.size(), 1u);
    EXPECT_EQ(parse.Errors.front().Text(), "site.ini:40002: duplicate field 'key17' in [Values] (first at site.ini:19)");
    // The repeat is refused and not added, leaving exactly the 40000 values.
    EXPECT_EQ(parse.Content.Values.size(), 40000u);
}

TEST(SetupFile, SensorOfAStationWithoutSectionIsImportedWithAWarning) {
    // No [Station ST1] section exists, yet the sensor must still be imported.
    auto parse = ParseSetupFile("[Sensor ST1.X]\nDecimals = 3\n", "site.ini", kDefaults);
    EXPECT_TRUE(parse.Errors.empty());
    ASSERT_EQ(parse.Warnings.size(), 1u);
    EXPECT_EQ(parse.Warnings[0].Text(), "site.ini:1: sensor ST1.X belongs to a station without a [Station ST1] section");
    EXPECT_TRUE(Find(parse.Content, SetupRecordKind::Sensor, "ST1", "X"));
}

// One setup for several servers: each [Server NAME] is the record of that server, running the
// poll groups it owns unless the section says otherwise; export writes them back the same way.
TEST(SetupFile, ServerRecordsOfSeveralServersAreKeyedByName) {
    // [General] names ZK1 as the server; group 1 sets no Server, group 2 names ZK2 in another
    // case, group 3 names zk2 in quotes.
    const std::string text = "[General]\nServerName = ZK1\n"
                             "[Port COM1]\n[Port COM2]\n"
                             "[Server ZK1]\nPorts = COM1\n"
                             "[Server zk2]\nMasterID = TWO\nPorts = COM2\n"
                             "[Server]\n"
                             "[PollGroup 1]\n[PollGroup 2]\nServer = ZK2\n[PollGroup 3]\nServer = \"zk2\"\n";
    auto parse = ParseSetupFile(text, "site.ini", kDefaults);
    for (const auto& e : parse.Errors) ADD_FAILURE() << e.Text();
    struct Case {
        const char* key;
        const char* masterId;
        const char* ports;
        const char* groups;
    };
    // Groups 2 and 3 land on zk2, so server names match without case and the quotes are dropped.
    const Case cases[] = {
        {"ZK1", "TARNOVA", "COM1", "1"},       // owns the groups that leave Server to the general record
        {"zk2", "TWO", "COM2", "2,3"},
        {"", "TARNOVA", "COM1,COM2", "1,2,3"},  // the single-server record runs everything, as before
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string("[Server ") + c.key + "]");
        const StoredRecord* r = Find(parse.Content, SetupRecordKind::Server, c.key);
        ASSERT_TRUE(r);
        TVUVAzevarSetup server;
        ASSERT_TRUE(FromArray(r->Data, server));
        EXPECT_EQ(server.MasterID, c.masterId);
        EXPECT_EQ(server.Ports, c.ports);
        EXPECT_EQ(server.PollGroups, c.groups);
    }
    ASSERT_GE(parse.Content.Records.size(), 4u);
    // Index 0 holds the general record.
    EXPECT_EQ(parse.Content.Records[1].Key1, "ZK1") << "server records follow the general record in file order";
    EXPECT_EQ(parse.Content.Records[2].Key1, "zk2");

    // Export must write each server record back under its own header, the unnamed one as plain
    // [Server].
    const std::string exported = FormatSetupFile(parse.Content, kDefaults);
    EXPECT_NE(exported.find("\n[Server ZK1]\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\n[Server zk2]\n"), std::string::npos) << exported;
    EXPECT_NE(exported.find("\n[Server]\n"), std::string::npos) << exported;
    // Re-parsing the export must give the same records in the same order with identical bytes.
    auto again = ParseSetupFile(exported, "export.ini", kDefaults);
    for (const auto& e : again.Errors) ADD_FAILURE() << e.Text();
    ASSERT_EQ(again.Content.Records.size(), parse.Content.Records.size());
    for (std::size_t i = 0; i < parse.Content.Records.size(); ++i) {
        EXPECT_EQ(again.Content.Records[i].Key1, parse.Content.Records[i].Key1);
        EXPECT_EQ(again.Content.Records[i].Data, parse.Content.Records[i].Data);
    }
}

TEST(SetupFile, ExportReadsBackToTheSameSetup) {
    // Carried fields with odd values, texts that need quoting, and extreme numbers.
    TStationSetup st = DefaultStationSetup(kDefaults, "ST1");
    // Quotes and commas inside a text.
    st.ConnectStrings = "\"555 1234\",\"10.0.0.2\"";
    st.LoginPassword = "  spaced  ";
    // A newline and a trailing backslash must survive quoting.
    st.Carried2 = "line\nbreak\\";
    st.Carried34 = -1.5e-7f;
    // 255, the top of a byte.
    st.Carried71 = 255;
    // 0.1 has no exact float form, so the round trip must still give back the same bits.
    st.TimeZone = 0.1f;
    // The lowest int32, written as a sum because 2147483648 does not fit an int literal.
    st.Carried50 = -2147483647 - 1;
    TSensorSetup se = DefaultSensorSetup(kDefaults, "ST1", "STAGE");
    se.Carried19 = "";
    // The largest finite float.
    se.HighLimit = 3.4028235e38f;
    // The largest uint16 as a poll group number, keyed 65535 below.
    TPollGroupSetup pg = DefaultPollGroupSetup(kDefaults, 65535);
    pg.Carried16 = "\\FLASH DISK\\";
    SetupContent content;
    content.Records = {{SetupRecordKind::General, "", "", ToArray(DefaultGeneralSetup(kDefaults))},
                       {SetupRecordKind::Station, "ST1", "", ToArray(st)},
                       {SetupRecordKind::Sensor, "ST1", "STAGE", ToArray(se)},
                       {SetupRecordKind::PollGroup, "65535", "", ToArray(pg)},
                       {SetupRecordKind::Com, "COM1", "", ToArray(DefaultComSetup(kDefaults, "COM1"))}};
    // Keys and texts holding commas and quotes.
    content.Values = {{"COM1,ComProtocol", "MODBUS"}, {"ALERTID,101", "ST1,RAIN,"}, {"UNITS,x", "\"quoted\""}};
    // Access bytes with control characters, not plain text.
    content.User = SetupUser{"ANNA", "\x01\x7f enciphered"};

    const std::string text = FormatSetupFile(content, kDefaults);
    auto parse = ParseSetupFile(text, "export.ini", kDefaults);
    for (const auto& e : parse.Errors) ADD_FAILURE() << e.Text() << "\n" << text;
    // The round trip must neither lose nor add a record.
    ASSERT_EQ(parse.Content.Records.size(), content.Records.size());
    for (const auto& r : content.Records) {
        auto* back = Find(parse.Content, r.Kind, r.Key1, r.Key2);
        ASSERT_TRUE(back) << SetupRecordKindName(r.Kind) << " " << r.Key1;
        EXPECT_EQ(back->Data, r.Data) << SetupRecordKindName(r.Kind) << " " << r.Key1 << "\n" << text;
    }
    // Takes its vector by value and returns it sorted, so values compare regardless of the order
    // export writes them.
    auto sortedValues = [](auto v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    EXPECT_EQ(sortedValues(parse.Content.Values), sortedValues(content.Values));
    ASSERT_TRUE(parse.Content.User);
    EXPECT_EQ(parse.Content.User->User, "ANNA");
    // The access bytes must come back unchanged.
    EXPECT_EQ(parse.Content.User->Access, content.User->Access);
}

} // namespace
} // namespace zk
