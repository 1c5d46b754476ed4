// Plain parts of the application shell: access levels, the cipher, the time-change check and
// the status log.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>

#include "app/access_level.h"
#include "app/status_log.h"
#include "app/time_change_detector.h"
#include "platform/clock.h"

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

} // namespace
} // namespace zk
