// The check of a setup before it runs: each fault of a broken setup is named with the line it
// sits on and the record, errors apart from warnings; the demo site checks clean; the diff of
// a setup against itself is empty.
#include "core/setup_check.h"
#include "tools/zksetup/setup_file.h"
#include "tools/zksetup/setup_review.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>

namespace zk {
namespace {

// Defaults passed to every ParseSetupFile call here; the diff test parses the same file again with
// 5000 in place of 1000 to show that this value alone yields no difference.
const SetupDefaults kDefaults{"/home/zk/", 1000, ""};

// Reads the whole file in binary; a file that cannot be opened gives an empty string, so the later
// comparisons and searches fail rather than crash.
std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// A small site that checks clean; each case below breaks one line of it.
const std::vector<std::string> kBase = {
    "[General]",                // 1
    "ServerName = ZKRTU",       // 2
    "[Server]",                 // 3
    "MasterID = ZKRTU",         // 4
    "ListenIDs = OTHER",        // 5
    "[Port COM1]",              // 6
    "PortType = 1",             // 7
    "Baud = 9600",              // 8
    "[Port NET1]",              // 9
    "PortType = 6",             // 10
    "Protocol = TCP",           // 11
    "LocalPort = 5600",         // 12
    "[Station ST1]",            // 13
    "RtuName = ST1",            // 14
    "Addresses = ST1",          // 15
    "Ports = COM1",             // 16
    "[Sensor ST1.STAGE]",       // 17
    "Equation = X*0.01",        // 18
    "[Station ST2]",            // 19
    "RtuName = ST2",            // 20
    "Ports = NET1",             // 21
    "IpAddress = 10.0.0.2",     // 22
    "[Sensor ST2.FLOW]",        // 23
    "Equation = X+ST1.STAGE",   // 24
    "[PollGroup 1]",            // 25
    "Stations = ST1,ST2",       // 26
    "ClockStation = None",      // 27
    "[User]",                   // 28
    "Name = ANNA",              // 29
    "Access = FULL",            // 30
};

// What one check produced: the report text, one line per problem, and the error and warning counts
// that SetupCheckExitCode turns into an exit code.
struct Checked {
    std::string Output;
    SetupCheckCount Count;
};

// Parses the text and records any parse error as a test failure, but still runs the check so the
// report is returned. Places maps records and keys to their lines, which gives each report line
// its "name:line:" prefix.
Checked CheckText(const std::string& text, const std::string& name = "site.ini") {
    auto parse = ParseSetupFile(text, name, kDefaults);
    for (const auto& e : parse.Errors) ADD_FAILURE() << e.Text();
    TSetupCheckOptions options;
    // Only the exact strings FULL and READ are known access levels, so the base user ANNA passes
    // and "Access = NOBODY" is reported.
    options.AccessKnown = [](std::string_view access) { return access == "FULL" || access == "READ"; };
    std::ostringstream out;
    const auto count =
        ReportSetupProblems(CheckSetup(SetupForCheck(parse.Content), options), name, &parse.Places, out);
    return {out.str(), count};
}

std::string Edited(const std::vector<std::pair<int, std::string>>& edits) {
    std::vector<std::string> lines = kBase;
    for (const auto& [line, text] : edits) lines.at(static_cast<std::size_t>(line - 1)) = text;
    std::string text;
    // Every line ends in a newline, the last one included.
    for (const auto& l : lines) text += l + "\n";
    return text;
}

// With no edits there is no output, and the exit code is 0 even in strict mode.
TEST(SetupCheck, TheBaseSiteIsClean) {
    const Checked c = CheckText(Edited({}));
    EXPECT_EQ(c.Output, "");
    EXPECT_EQ(SetupCheckExitCode(c.Count, true), 0);
    // So is the same site with its server record keyed by the server's name, and with a
    // second server that runs its own port.
    EXPECT_EQ(CheckText(Edited({{3, "[Server ZKRTU]"}, {5, "Ports = COM1,NET1"}})).Output, "");
    // Here the ports are split between two servers: ZKRTU runs NET1, and the inserted ZK2 record
    // runs COM1. No port is listed twice, and each station's port is run by some server, so the
    // site is still clean.
    EXPECT_EQ(CheckText(Edited({{3, "[Server ZKRTU]"}, {5, "Ports = NET1"},
                                {28, "[Server ZK2]\nPorts = COM1\nMasterID = TWO\n[User]"}}))
                  .Output,
              "");
}

// Each case breaks the base site in one way that yields exactly one error, reported on the edited
// line and tagged with its record.
TEST(SetupCheck, EachFaultIsNamedWithItsLineAndRecord) {
    struct Case {
        std::vector<std::pair<int, std::string>> edits;
        // Only this line is required, so warnings caused by the same edit may appear beside it.
        std::string expected;  // the one error line
    };
    const Case cases[] = {
        {{{18, "Equation = X*(0.2"}},
         "site.ini:18: error: [Sensor ST1.STAGE] equation \"X*(0.2\" does not compile: ')' missing for the "
         "bracket at position 3"},
        {{{18, "Equation = X*0.01 cm"}},
         "site.ini:18: error: [Sensor ST1.STAGE] equation \"X*0.01 cm\" does not compile: unexpected text at "
         "position 8"},
        {{{18, "Equation = X/0"}},
         "site.ini:18: error: [Sensor ST1.STAGE] equation \"X/0\" does not compile: division by 0 at position 2"},
        {{{16, "Ports = COM9"}}, "site.ini:16: error: [Station ST1] is routed to port COM9, which is not defined"},
        {{{26, "Stations = ST1,ST2,ST5"}}, "site.ini:26: error: [PollGroup 1] names station ST5, which is not defined"},
        {{{7, "PortType = 17"}},
         "site.ini:7: error: [Port COM1] PortType 17 is not a port type (0 not used, 1 direct, 2 radio, 3 modem, "
         "4 virtual, 5 SMS modem, 6 socket)"},
        {{{24, "Equation = X+ST9.STAGE"}},
         "site.ini:24: error: [Sensor ST2.FLOW] equation \"X+ST9.STAGE\" names ST9.STAGE at position 3, which no "
         "station or sensor defines"},
        {{{24, "Equation = X+SHIFT(ST1.LEVEL)"}},
         "site.ini:24: error: [Sensor ST2.FLOW] equation \"X+SHIFT(ST1.LEVEL)\" refers to sensor ST1.LEVEL at "
         "position 9, which is not defined"},
        {{{24, "Equation = TABLE(NOPE,X)"}},
         "site.ini:24: error: [Sensor ST2.FLOW] equation \"TABLE(NOPE,X)\" uses rating table NOPE at position 7, "
         "whose file NOPE.TBL is missing"},
        {{{21, "Ports ="}}, "site.ini:21: error: [Station ST2] is routed to no port (Ports is empty)"},
        {{{8, "Baud = 9601"}}, "site.ini:8: error: [Port COM1] Baud 9601 is not a rate a serial line can be set to"},
        {{{11, "Protocol = SCTP"}}, "site.ini:11: error: [Port NET1] Protocol \"SCTP\" is neither UDP nor TCP"},
        {{{12, "LocalPort = 70000"}},
         "site.ini:12: error: [Port NET1] LocalPort \"70000\" is not an IP port number (0 to 65535)"},
        {{{22, "IpAddress = bad host!"}},
         "site.ini:22: error: [Station ST2] IpAddress \"bad host!\" is neither an IP address nor a host name"},
        {{{15, "Addresses = ST/1"}},
         "site.ini:15: error: [Station ST1] address \"ST/1\" of route 1 cannot travel in a frame (1 to 64 "
         "printable characters without '/' or ',')"},
        {{{5, "ListenIDs = zkrtu"}},
         "site.ini:5: error: [Server] ListenIDs holds zkrtu, the MasterID: this server's own traffic would be "
         "listened to and never answered"},
        {{{20, "RtuName = ZKRTU"}}, "site.ini:20: error: [Station ST2] RtuName ZKRTU is the server's MasterID"},
        {{{27, "ClockStation = COM7"}},
         "site.ini:27: error: [PollGroup 1] ClockStation names port COM7, which is not defined"},
        {{{5, "Ports = COM1"}, {27, "ClockStation = NET1"}},
         "site.ini:27: error: [PollGroup 1] ClockStation names port NET1, which is not in the server's Ports list"},
        {{{5, "Ports = COM1,NET1,COM2"}}, "site.ini:5: error: [Server] Ports names port COM2, which is not defined"},
        {{{26, "Stations = ST1,st1,ST2"}},
         "site.ini:26: error: [PollGroup 1] Stations names station ST1 and st1, which differ only in letter case"},
        {{{23, "[Sensor ST1.LEVEL]"}, {24, "TagName = stage"}},
         "site.ini:24: error: [Sensor ST1.LEVEL] TagName stage is also the tag of sensor ST1.STAGE (they differ "
         "only in letter case)"},
        {{{2, "Stations = ST1,ST9"}}, "site.ini:2: error: [General] Stations names ST9, which is not defined"},
        {{{30, "Access = NOBODY"}}, "site.ini:30: error: [User] user ANNA has an unknown access level"},
    };
    // The output is searched, not compared, so line order and extra warnings do not matter.
    // Appending "\n" makes the match end where the report line ends.
    for (const Case& c : cases) {
        const Checked got = CheckText(Edited(c.edits));
        // Labels any failure in this iteration with the case's expected line.
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(got.Count.Errors, 1) << got.Output;
        EXPECT_NE(got.Output.find(c.expected + "\n"), std::string::npos) << got.Output;
        // Without strict mode, any error gives exit code 2.
        EXPECT_EQ(SetupCheckExitCode(got.Count, false), 2);
    }
}

TEST(SetupCheck, WarningsAreToldApartAndFailOnlyWhenStrict) {
    struct Case {
        std::vector<std::pair<int, std::string>> edits;
        std::string expected;
    };
    const Case cases[] = {
        {{{26, "Stations = ST1"}}, "site.ini:19: warning: [Station ST2] is in no poll group"},
        {{{28, "[Port COM5]\nPortType = 1\n[User]"}}, "site.ini:28: warning: [Port COM5] is used by no station"},
        {{{5, "Ports = COM1"}},
         "site.ini:21: warning: [Station ST2] is routed to port NET1, which this server does not run (it is not in "
         "[Server] Ports)"},
        // Several servers on one setup.
        {{{3, "[Server ZKRTU]"}, {5, "Ports = COM1,NET1"}, {28, "[Server ZK2]\nPorts = com1\n[User]"}},
         "site.ini:29: warning: [Server ZK2] Ports names port com1, which [Server ZKRTU] lists too: both servers "
         "would open it"},
        {{{3, "[Server ZKRTU]"}, {5, "Ports = COM1,NET1"}, {27, "Server = ZK9"}},
         "site.ini:27: warning: [PollGroup 1] Server names server ZK9, which has no [Server ZK9] record: no server "
         "polls this group"},
    };
    for (const Case& c : cases) {
        const Checked got = CheckText(Edited(c.edits));
        SCOPED_TRACE(c.expected);
        EXPECT_EQ(got.Count.Errors, 0) << got.Output;
        EXPECT_NE(got.Output.find(c.expected + "\n"), std::string::npos) << got.Output;
        // Warnings alone give 1 normally and 2 when strict, so strict mode makes them fail like
        // errors.
        EXPECT_EQ(SetupCheckExitCode(got.Count, false), 1);
        EXPECT_EQ(SetupCheckExitCode(got.Count, true), 2);
    }
}

// A per-process directory under the system temp path holds three tables: GOOD with two points, ONE
// with a single point, and EMPTY with only a comment line.
TEST(SetupCheck, RatingTablesAreReadThroughTheServersLoader) {
    const auto dir = std::filesystem::temp_directory_path() / ("zk-setup-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    std::ofstream(dir / "GOOD.TBL") << "LINEAR\n0,0\n10,100\n";
    std::ofstream(dir / "ONE.TBL") << "LINEAR\n1,2\n";
    std::ofstream(dir / "EMPTY.TBL") << "; nothing but a comment\n";
    const std::string tables = "TablePath = " + dir.string() + "/";
    struct Case {
        const char* equation;
        std::string problem;  // "" when clean
    };
    // The lowercase name "good" is accepted too. DBTABLE on a sensor is an error when no named
    // value gives that sensor a rating table.
    const Case cases[] = {
        {"TABLE(GOOD,X)", ""},
        {"TABLE(good,X)", ""},
        {"TABLE(ONE,X)", "holds no usable table (a known kind and at least two points)"},
        {"TABLE(EMPTY,X)", "cannot be read or holds no table"},
        {"DBTABLE(ST1.STAGE,X)", "which has none (SENSOR:ST1:STAGE,RatingTable)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.equation);
        const Checked got = CheckText(Edited({{2, tables}, {24, std::string("Equation = ") + c.equation}}));
        if (c.problem.empty()) {
            EXPECT_EQ(got.Output, "");
        } else {
            // Only the start of the message is fixed, so the search looks for the problem text
            // alone.
            EXPECT_EQ(got.Count.Errors, 1);
            EXPECT_NE(got.Output.find(c.problem), std::string::npos) << got.Output;
        }
    }
    // The rating table a sensor's named value names is looked up as DBTABLE would.
    const Checked rated = CheckText(Edited({{2, tables}, {24, "Equation = DBTABLE(ST1.STAGE,X)"}}) +
                                    "[Values]\nSENSOR:ST1:STAGE,RatingTable = C:\\T\\GOOD.TBL\n");
    EXPECT_EQ(rated.Output, "");
    // Not reached if a call above throws, which would leave the temp directory behind.
    std::filesystem::remove_all(dir);
}

// Every example .ini that parses without error must check clean. Files that fail to parse are
// skipped, and broken-setup.ini is checked separately against its exact report.
TEST(SetupCheck, TheExampleSetupsCheckCleanAndTheBrokenOneAsDocumented) {
    int setups = 0;
    for (const auto& entry : std::filesystem::directory_iterator(ZK_SOURCE_DIR "/examples")) {
        if (entry.path().extension() != ".ini" || entry.path().filename() == "broken-setup.ini") continue;
        auto parse = ParseSetupFile(ReadFile(entry.path().string()), entry.path().filename().string(), kDefaults);
        if (!parse.Errors.empty()) continue;  // a station simulator's file, not a setup
        ++setups;
        std::ostringstream out;
        // Unlike CheckText, this call passes no options, so no AccessKnown test is supplied.
        ReportSetupProblems(CheckSetup(SetupForCheck(parse.Content)), entry.path().filename().string(),
                            &parse.Places, out);
        EXPECT_EQ(out.str(), "") << entry.path();
    }
    // Fails if the loop checked no setup at all, for example because every example failed to
    // parse.
    EXPECT_GE(setups, 1) << "examples/demo-setup.ini at least";

    const Checked broken = CheckText(ReadFile(ZK_SOURCE_DIR "/examples/broken-setup.ini"), "broken-setup.ini");
    // Compared whole, so the order of the lines and the absence of any other line are fixed as
    // well. The warning for COM3 precedes its error.
    EXPECT_EQ(broken.Output,
              "broken-setup.ini:16: warning: [Port COM3] is used by no station\n"
              "broken-setup.ini:18: error: [Port COM3] PortType 17 is not a port type (0 not used, 1 direct, 2 radio, "
              "3 modem, 4 virtual, 5 SMS modem, 6 socket)\n"
              "broken-setup.ini:27: error: [Sensor ST1.STAGE] equation \"X*(0.2\" does not compile: ')' missing for "
              "the bracket at position 3\n"
              "broken-setup.ini:33: error: [Station ST3] is routed to port COM9, which is not defined\n"
              "broken-setup.ini:38: error: [PollGroup 1] names station ST5, which is not defined\n");
    EXPECT_EQ(SetupCheckExitCode(broken.Count, false), 2);
    // docs/setup.md shows this very output.
    const Checked shown = CheckText(ReadFile(ZK_SOURCE_DIR "/examples/broken-setup.ini"), "examples/broken-setup.ini");
    // The whole report must appear verbatim in docs/setup.md.
    EXPECT_NE(ReadFile(ZK_SOURCE_DIR "/docs/setup.md").find(shown.Output), std::string::npos) << shown.Output;
}

TEST(SetupDiff, ShowsWhatAnImportWouldChangeAndNothingForTheSameSetup) {
    const std::string demo = ReadFile(ZK_SOURCE_DIR "/examples/demo-setup.ini");
    const auto stored = ParseSetupFile(demo, "demo-setup.ini", kDefaults);
    // Stamps default to the moment of the import: a later import of the same file is no change.
    const SetupDefaults later{"/home/zk/", 5000, ""};
    const auto same = ParseSetupFile(demo, "demo-setup.ini", later);
    // The setup was read once with 1000 and once with 5000 as default, and the diff is still
    // empty.
    EXPECT_EQ(DiffSetups(stored.Content, same.Content, same.Places), "");

    std::string edited = demo;
    // Replaces the first occurrence of each text, with lengths 11, 13 and 9 matching the text
    // replaced. If a text is absent from the demo, find gives npos and replace throws.
    edited.replace(edited.find("Baud = 9600"), 11, "Baud = 19200");
    edited.replace(edited.find("[Station ST2]"), 13, "[Station ST9]");
    // One more named value in the demo's [Values] section (a second section of that name is
    // refused).
    edited.replace(edited.find("[Values]\n"), 9, "[Values]\nUNITS,mm = millimetres\n");
    const auto incoming = ParseSetupFile(edited, "demo-setup.ini", later);
    // Stops the test here, since a diff against a setup that failed to parse would mean nothing.
    ASSERT_TRUE(incoming.Errors.empty());
    const std::string diff = DiffSetups(stored.Content, incoming.Content, incoming.Places);
    // Marks are "~" for a changed key, "+" for an added record or value and "-" for a removed one.
    // Renaming ST2 to ST9 appears as one removal and one addition.
    for (const char* line : {"~ [Port COM1] Baud: 9600 -> 19200\n", "+ [Station ST9]\n", "- [Station ST2]\n",
                             "+ [Values] UNITS,mm = millimetres\n"}) {
        EXPECT_NE(diff.find(line), std::string::npos) << line << "\n" << diff;
    }
}

} // namespace
} // namespace zk
