// Plain parts of the application shell: access levels, the cipher, the time-change check and
// the status log.
#include <gtest/gtest.h>

#include <algorithm>
#include <optional>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "app/access_level.h"
#include "app/server_command_line.h"
#include "app/server_identity.h"
#include "app/server_name.h"
#include "app/setup_connection.h"
#include "app/status_log.h"
#include "app/time_change_detector.h"
#include "platform/clock.h"
#include "platform/process.h"

namespace zk {
namespace {

TEST(AccessLevel, DecodesLevelsAndCustomRights) {
    struct Case {
        const char* text;
        AccessFlags flags;
        const char* name;
    };
    const Case cases[] = {
        {"1", kAccessFull, "FULL"},
        {"2", kAccessReadOnly, "READ-ONLY"},
        {"", kAccessNone, "NONE"},
        {"9", kAccessNone, "NONE"},
        {"31", 8, "CUSTOM"},
        {"32", 16, "CUSTOM"},
        {"3000002", 16384, "CUSTOM"},          // position 6 set to "2"
        {"30000000002", 4194304, "CUSTOM"},    // position 10
        // Position 11 counts for nothing, and custom rights with nothing granted are no
        // rights at all, not "level not set" (which would allow closing the server).
        {"300000000001", kAccessNone, "NONE"},
    };
    for (const auto& c : cases) {
        const AccessFlags flags = DecodeAccess(c.text);
        EXPECT_EQ(flags, c.flags) << c.text;
        EXPECT_EQ(AccessLevelName(flags), c.name) << c.text;
    }
    EXPECT_TRUE(MayShutDown(kAccessNotSet));
    EXPECT_TRUE(MayShutDown(kAccessFull));
    EXPECT_FALSE(MayShutDown(kAccessReadOnly));
    EXPECT_FALSE(MayShutDown(DecodeAccess("32")));
}

TEST(AccessLevel, CipherRoundTripAndStoredValueSplit) {
    const std::string plain = "secret:rest-of-the-value";
    const std::string stored = EncipherText(plain);
    EXPECT_NE(stored, plain);
    EXPECT_EQ(DecipherText(stored), plain);
    EXPECT_EQ(DecipherStoredValue(stored), "secret");
    // Only the first 30 characters are deciphered.
    const std::string longPlain(40, 'x');
    EXPECT_EQ(DecipherStoredValue(EncipherText(longPlain)), std::string(30, 'x'));
    // The first output byte is the input XOR the high byte of the start key 48217 (0xBC59).
    EXPECT_EQ(static_cast<unsigned char>(EncipherText("A")[0]), 0x41 ^ 0xBC);
}

TEST(TimeChangeDetector, SeesWallClockJumpsButNotSteadyTime) {
    FakeClock clock;
    TimeChangeDetector detector(clock);
    clock.Advance(std::chrono::seconds{1});
    EXPECT_FALSE(detector.Check());
    clock.Advance(std::chrono::seconds{30});  // a long stall moves both clocks: no change
    EXPECT_FALSE(detector.Check());
    clock.SetWall(clock.WallNow() + std::chrono::minutes{5});
    EXPECT_TRUE(detector.Check());
    EXPECT_FALSE(detector.Check());
    clock.SetWall(clock.WallNow() - std::chrono::hours{1});  // backwards too
    EXPECT_TRUE(detector.Check());
    clock.SetWall(clock.WallNow() + std::chrono::milliseconds{1500});  // within tolerance
    EXPECT_FALSE(detector.Check());
}

TEST(TimeChangeDetector, SurvivesTickCountWrap) {
    FakeClock clock(0xFFFFFF00u);
    TimeChangeDetector detector(clock);
    clock.Advance(std::chrono::seconds{2});
    EXPECT_FALSE(detector.Check());
}

TEST(StatusLog, FormatsLinesAndRotatesFiles) {
    const auto when = std::chrono::system_clock::from_time_t(0) + std::chrono::hours{24 * 365};
    const std::string line = FormatStatusLine("Error 5: ZK Setup is not running.  Process halted", when);
    // "yyyy-mm-dd hh:mm:ss", four spaces, the text, a full stop.
    ASSERT_GE(line.size(), 23u);
    EXPECT_EQ(line.substr(19, 4), "    ");
    EXPECT_EQ(line.substr(23), "Error 5: ZK Setup is not running.  Process halted.");

    const auto dir = std::filesystem::temp_directory_path() / ("zk_status_log_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    StatusLogFile::Options options;
    options.maxBytes = 200;
    options.keep = 2;
    options.toStderr = false;
    StatusLogFile log(options);
    log.SetFolder(dir / "LOG");  // created when missing
    for (int i = 0; i < 40; ++i) log.PostStatus("line " + std::to_string(i));
    EXPECT_TRUE(std::filesystem::exists(dir / "LOG" / "zkrtu.log"));
    EXPECT_TRUE(std::filesystem::exists(dir / "LOG" / "zkrtu.log.1"));
    EXPECT_TRUE(std::filesystem::exists(dir / "LOG" / "zkrtu.log.2"));
    EXPECT_FALSE(std::filesystem::exists(dir / "LOG" / "zkrtu.log.3"));
    EXPECT_LE(std::filesystem::file_size(dir / "LOG" / "zkrtu.log.1"), 260u);
    std::ifstream current(dir / "LOG" / "zkrtu.log");
    std::string last, l;
    while (std::getline(current, l)) last = l;
    EXPECT_NE(last.find("line 39."), std::string::npos);
    std::filesystem::remove_all(dir);
}

// A flood of lines (unknown commands, polls of unknown stations, one line per connection)
// cannot take the log: each kind is held to its share of a minute, what is left out is
// counted in one line per kind, and the start-up lines are kept apart from the rotation.
TEST(StatusLog, AFloodKeepsTheStartUpLinesAndIsSummarised) {
    const auto dir = std::filesystem::temp_directory_path() / ("zk_status_flood_" + std::to_string(::getpid()));
    std::filesystem::remove_all(dir);
    FakeClock clock;
    StatusLogFile::Options options;
    options.maxBytes = 64 * 1024;
    options.keep = 2;
    options.toStderr = false;
    options.startLines = 3;
    options.clock = &clock;
    StatusLogFile log(options);
    log.SetFolder(dir);
    log.PostStatus("ZK Rtu started");
    log.PostStatus("Setup loaded: 12 stations");
    log.PostStatus("Polling started");
    // 20,000 unknown MQTT commands and 20,000 polls of unknown stations, within seconds.
    for (int i = 0; i < 20000; ++i) {
        log.PostStatus("MQTT command CONTROL/X" + std::to_string(i) + " refused: unknown command");
        log.PostStatus("Poll of NOSUCH" + std::to_string(i) + " not executed: unknown station");
    }
    // Invented names without digits make a new kind each: past the kinds a minute remembers
    // they share one.
    for (int i = 0; i < 2000; ++i) {
        std::string name;
        for (int n = i + 1; n > 0; n /= 26) name += static_cast<char>('A' + n % 26);
        log.PostStatus("Messages from " + name + " are dropped: not a station of this setup");
    }
    clock.Advance(std::chrono::milliseconds(LogFloodLimit::kWindowMs));
    log.PostStatus("Operator logged in");
    auto read = [](const std::filesystem::path& path) {
        std::ifstream in(path);
        std::vector<std::string> lines;
        for (std::string l; std::getline(in, l);) lines.push_back(l);
        return lines;
    };
    std::vector<std::string> all;
    for (const char* name : {"zkrtu.log.2", "zkrtu.log.1", "zkrtu.log"}) {
        const auto part = read(dir / name);
        all.insert(all.end(), part.begin(), part.end());
    }
    // Bounded: at most the minute's share plus the start and the summaries, no rotation lost.
    EXPECT_LE(all.size(), LogFloodLimit::kLinesInAll + 3 + 4);
    EXPECT_GE(all.size(), 3u * LogFloodLimit::kLinesPerKind);
    EXPECT_FALSE(std::filesystem::exists(dir / "zkrtu.log.2"));
    auto count = [&](const std::string& part) {
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    EXPECT_EQ(count("ZK Rtu started"), 1);
    EXPECT_EQ(count("Operator logged in"), 1);
    EXPECT_EQ(count("Log: 19940 lines like \"MQTT command CONTROL/X60 refused: unknown command\" left out"), 1);
    EXPECT_EQ(count("Log: 19940 lines like \"Poll of NOSUCH60 not executed"), 1);
    EXPECT_EQ(count("lines like \"Messages from"), 1);
    EXPECT_GE(log.LeftOut(), 2u * 19940 + 1000);
    // The start-up lines stay in a file of their own whatever is written after them.
    const auto start = read(log.StartFilePath());
    ASSERT_EQ(start.size(), 3u);
    EXPECT_NE(start[0].find("ZK Rtu started"), std::string::npos);
    EXPECT_NE(start[2].find("Polling started"), std::string::npos);
    std::filesystem::remove_all(dir);
}

// Which name a server goes by: the command line's, else the registry's, else the general
// record's; none anywhere is the single server of old, with the identity it always had.
TEST(ServerName, OptionThenRegistryThenGeneralRecord) {
    struct Case {
        const char* option;
        const char* registry;   // nullptr: no ServerName key at all
        const char* general;
        const char* own;
        const char* effective;
    };
    const Case cases[] = {
        {"ZK1", "ZK2", "ZKRTU", "ZK1", "ZK1"},
        {"", "ZK2", "ZKRTU", "ZK2", "ZK2"},
        {"", "  ZK2 ", "ZKRTU", "ZK2", "ZK2"},     // blanks around a registry value
        {"", nullptr, "ZKRTU", "", "ZKRTU"},
        {"", "", "ZKRTU", "", "ZKRTU"},
        {"", nullptr, "", "", ""},
        {"Pump House", nullptr, "", "Pump House", "Pump House"},
    };
    const auto dir = std::filesystem::temp_directory_path() / ("zk-server-name-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.option) + "|" + (c.registry ? c.registry : "(none)") + "|" + c.general);
        const auto ini = dir / "registry.ini";
        {
            std::ofstream out(ini, std::ios::trunc);
            out << "[Settings]\nHome=/tmp/\n";
            if (c.registry) out << "ServerName=" << c.registry << "\n";
        }
        const std::string own = ChooseOwnServerName(c.option, LoadRegistryServerName(QString::fromStdString(ini.string())));
        EXPECT_EQ(own, c.own);
        EXPECT_EQ(EffectiveServerName(own, c.general), c.effective);
        EXPECT_EQ(ServerIdentityFor(own), own.empty() ? std::string(kServerIdentity) : kServerIdentity + ("/" + own));
    }
    std::filesystem::remove_all(dir);
}

// The name reaches the zksetup and zkdatastore the server starts as one argument, whatever
// it holds; without a name their command lines are what they always were.
TEST(ServerName, PassedToHelperProgramsAsOneArgument) {
    EXPECT_EQ(WithServerNameArgument("--system", ""), "--system");
    EXPECT_EQ(WithServerNameArgument("", ""), "");
    for (const std::string name : {"ZK1", "Pump House", "say \"hi\"", "a\"\"b"}) {
        const auto args = SplitCommandLine("zksetup " + WithServerNameArgument("--system", name));
        EXPECT_EQ(args, (std::vector<std::string>{"zksetup", "--system", "--server", name})) << name;
        EXPECT_EQ(SplitCommandLine(WithServerNameArgument("", name)), (std::vector<std::string>{"--server", name}));
    }
}

TEST(ServerName, CommandLineOption) {
    struct Case {
        std::vector<std::string> args;
        std::optional<int> exit;
        const char* name;
    };
    const Case cases[] = {
        {{"--server", "ZK1"}, std::nullopt, "ZK1"},
        {{"--server=ZK2", "--headless"}, std::nullopt, "ZK2"},
        {{"DEBUG", "--server", "Pump House"}, std::nullopt, "Pump House"},
        {{}, std::nullopt, ""},
        {{"--server"}, 2, ""},
        {{"--server="}, 2, ""},
        {{"--server", " "}, 2, ""},
    };
    for (const Case& c : cases) {
        std::vector<std::string> words{"zkrtu"};
        words.insert(words.end(), c.args.begin(), c.args.end());
        std::vector<char*> argv;
        for (std::string& w : words) argv.push_back(w.data());
        testing::internal::CaptureStderr();
        const ServerCommandLine line = ParseServerCommandLine(static_cast<int>(argv.size()), argv.data(), "zkrtu", true);
        const std::string said = testing::internal::GetCapturedStderr();
        EXPECT_EQ(line.exit, c.exit) << words.size();
        if (!c.exit) EXPECT_EQ(line.serverName, c.name);
        else EXPECT_NE(said.find("--server needs a name"), std::string::npos) << said;
    }
}

// What the operator is told when the zksetup it reached serves another server's record.
TEST(ServerName, SetupServerServingAnotherNameIsSaid) {
    EXPECT_EQ(ServedNameMismatchLine("", ""), "");
    EXPECT_EQ(ServedNameMismatchLine("zk1", "ZK1"), "");
    EXPECT_EQ(ServedNameMismatchLine("ZK2", "ZK1"),
              "The setup server serves server ZK2, not ZK1: poll groups and ports follow its server record");
    EXPECT_EQ(ServedNameMismatchLine("", "ZK1"),
              "The setup server serves no named server, not ZK1: poll groups and ports follow its server record");
    EXPECT_NE(ServedNameMismatchLine("ZK2", "").find("this server has no name of its own"), std::string::npos);
}

} // namespace
} // namespace zk
