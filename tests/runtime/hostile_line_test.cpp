// A port whose line also carries junk: frames that fail their check, traffic between other
// units, current data from stations nobody configured, and plain noise. None of it may leave
// items behind, hold the port's connection or keep a poll of a real station waiting. The
// port runs on a real pty with the station simulator's engine and a fake clock.
#include "tests/runtime/port_station.h"

#include "dialogue/parser.h"
#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <random>
#include <set>

namespace zk::test {
namespace {

// One current value: STAGE = 99.
const Bytes kCurdata = BuildBlock(op::Curdata, FromHex("535441474500 01 00 0463000000"));

Bytes Frame(const std::string& dest, const std::string& src, std::uint32_t no, const Bytes& body = kCurdata) {
    return rlp::BuildFrame(dest, src, no, body);
}

// The same frame with its check sum spoiled.
Bytes BadCrc(Bytes frame) {
    frame.back() = static_cast<std::uint8_t>(frame.back() == 0x55 ? 0xAA : 0x55);
    return frame;
}

std::set<std::string> Names(const TZKDataBase& db) {
    const auto names = db.ItemNames();
    return {names.begin(), names.end()};
}

std::size_t CountContaining(const std::vector<std::string>& lines, const std::string& part) {
    return static_cast<std::size_t>(
        std::count_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; }));
}

class HostileLine : public ::testing::Test {
protected:
    // Puts bytes on the line as if a station had sent them.
    void Send(const Bytes& bytes) { port.pump_.Answer(bytes); }

    // Passes until the port has read everything that was put on the line.
    void Drain(int passes) {
        for (int i = 0; i < passes; ++i) {
            port.Pass(10);
            maxDialogues = std::max(maxDialogues, port.mon->Dialogues().size());
        }
    }

    // What a normal run leaves: ST1 polled, ST2 reporting its current values once.
    void NormalRun(std::uint32_t no) {
        port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
        ASSERT_EQ(port.Run("POLL,ST1,CURRENT"), "1");
        Send(Frame(kServer, "ST2", no));
        Drain(20);
        ASSERT_NE(port.Data("ST2.STAGE"), "<none>");
        for (int i = 0; i < 20 && !port.mon->CurrentStation.Name.empty(); ++i) port.Pass(port.mon->HoldTime);
    }

    // Every kind of junk, `n` of each, and a stretch of noise.
    void Junk(int n) {
        std::uint32_t no = 1000;
        for (int i = 0; i < n; ++i) {
            const std::string invented = "X" + std::to_string(i);
            Send(BadCrc(Frame(kServer, i % 2 ? "ST2" : "JUNK" + std::to_string(i), ++no)));
            Send(Frame("OTHERMASTER", i % 2 ? "ST2" : "Y" + std::to_string(i), ++no));
            Send(Frame(kServer, invented, ++no));
            Send(Frame(kServer, invented, ++no, BuildBlock(op::Alarm, FromHex("535441474500 01 00 0463000000"))));
            Drain(4);
        }
        std::mt19937 random(7);
        Bytes noise(8192);
        for (auto& b : noise) b = static_cast<std::uint8_t>(random());
        Send(noise);
        Drain(400);
    }

    FakeClock clock;
    PortWithStations port{clock};
    std::size_t maxDialogues = 0;
};

TEST_F(HostileLine, JunkLeavesTheDatabaseAsANormalRunDoes) {
    NormalRun(1);
    const std::set<std::string> normal = Names(port.data);
    const std::uint32_t badBefore = port.mon->Status().Counters().RxBad;
    port.mon->Status().TakeErrorLines();

    Junk(150);
    NormalRun(2);

    const std::set<std::string> after = Names(port.data);
    std::vector<std::string> extra;
    std::set_difference(after.begin(), after.end(), normal.begin(), normal.end(), std::back_inserter(extra));
    // The one item junk may add is the bad-frame counter of the known station it named.
    std::erase(extra, std::string("ST2.$RXBAD"));
    EXPECT_TRUE(extra.empty()) << extra.size() << " new items, e.g. " << extra.front();
    EXPECT_EQ(port.Data("ST2.$RXBAD"), "75") << "each damaged frame naming ST2 counts for ST2, JUNKn names nobody";
    EXPECT_GE(port.mon->Status().Counters().RxBad - badBefore, 150u) << "the port counts every one";

    // Each invented sender is named once, a few dozen at most; the rest in one line.
    const auto errors = port.mon->Status().TakeErrorLines();
    EXPECT_EQ(CountContaining(errors, "Messages from X7 are dropped"), 1u);
    EXPECT_LE(CountContaining(errors, "dropped"), TKnownSenders::kMaxNamedDrops + 1);
}

TEST_F(HostileLine, PollQueuedAfterABurstOfForgedDataIsAnsweredWithinOneDialogue) {
    // Invented stations, with the real ST2 reporting now and then among them.
    std::uint32_t no = 1;
    for (int i = 0; i < 300; ++i) {
        Send(Frame(kServer, i % 15 == 0 ? "ST2" : "X" + std::to_string(i), ++no));
        Drain(1);
    }
    Drain(20);
    EXPECT_LE(maxDialogues, static_cast<std::size_t>(TDialogueRuntime::kMaxPendingAcks) + 1)
        << "answers are bounded, the connection holder aside";
    EXPECT_EQ(port.Data("X1.STAGE"), "<none>");
    EXPECT_NE(port.Data("ST2.STAGE"), "<none>") << "a configured station's data is still taken";

    std::int64_t elapsedMs = 0;
    const std::int32_t hold = port.mon->HoldTime;
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    ASSERT_EQ(port.Run("POLL,ST1,CURRENT", 100, 4000, &elapsedMs), "1");
    // ST2's message connected it: its hold runs out, then ST1 is polled. Nothing waits for
    // the line on behalf of a sender the setup does not know.
    EXPECT_LE(elapsedMs, hold + port.setup.ports["COM7"].AckDelay + 2000);
    const auto errors = port.mon->Status().TakeErrorLines();
    EXPECT_EQ(CountContaining(errors, "Error 722"), 0u) << (errors.empty() ? "" : errors.front());
}

// A station of the setup that babbles: its data is stored, but it has one answer under way
// at a time, and the poll of another station still goes out once the line is quiet.
TEST_F(HostileLine, BabblingStationGetsOneAnswerAtATime) {
    for (std::uint32_t no = 1; no <= 60; ++no) {
        Send(Frame(kServer, "ST2", no));
        Drain(1);
    }
    EXPECT_LE(maxDialogues, 2u) << "one acknowledgement and the connection holder";
    EXPECT_NE(port.Data("ST2.STAGE"), "<none>");
    const std::int32_t hold = port.mon->HoldTime;
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    std::int64_t elapsedMs = 0;
    EXPECT_EQ(port.Run("POLL,ST1,CURRENT", 100, 4000, &elapsedMs), "1");
    EXPECT_LE(elapsedMs, hold + port.setup.ports["COM7"].AckDelay + 2000);
}

// A configured station sending values under names nobody set up: they are stored up to the
// station's item cap, then dropped, with one line per period that says how many.
TEST_F(HostileLine, InventedSensorNamesStopAtTheStationsItemCap) {
    NormalRun(1);
    const std::size_t own = port.data.CountItemsWithPrefix("ST2.", 100'000);
    port.mon->StationItemCap().SetMaxItems(own + 5);
    port.mon->Status().TakeErrorLines();
    auto invented = [](int i) {
        std::string hex;
        for (char c : "S" + std::to_string(i)) hex += Hex(Bytes{static_cast<std::uint8_t>(c)});
        return BuildBlock(op::Curdata, FromHex(hex + "00 01 00 0463000000"));
    };
    std::uint32_t no = 10;
    for (int i = 0; i < 40; ++i) {
        Send(Frame(kServer, "ST2", ++no, invented(i)));
        Drain(2);
    }
    EXPECT_EQ(port.data.CountItemsWithPrefix("ST2.", 100'000), own + 5);
    EXPECT_EQ(port.mon->StationItemCap().Dropped(), 35u);
    EXPECT_EQ(CountContaining(port.mon->Status().TakeErrorLines(), "Station ST2 holds"), 1u);
    // What exists stays writable: ST2's own STAGE still takes new values.
    Send(Frame(kServer, "ST2", ++no, BuildBlock(op::Curdata, FromHex("535441474500 01 00 0464000000"))));
    Drain(4);
    EXPECT_EQ(port.Data("ST2.STAGE"), "100.00");
    // A period later the next refusal is reported again, with what was dropped since.
    clock.Advance(std::chrono::milliseconds(TStationItemCap::kNoticePeriodMs));
    Send(Frame(kServer, "ST2", ++no, invented(99)));
    Drain(4);
    const auto lines = port.mon->Status().TakeErrorLines();
    EXPECT_EQ(CountContaining(lines, "Station ST2 holds"), 1u);
    EXPECT_EQ(CountContaining(lines, "35 values under new names dropped"), 1u);
}

// An ALERT report whose id the setup does not map is a station's data all the same: it is
// stored under the default name ALERT.id rather than dropped as an unknown sender.
TEST_F(HostileLine, AnUnmappedAlertIsStoredUnderItsDefaultName) {
    port.mon->Status().TakeErrorLines();
    Send(rlp::EncodeAlert({12, 336}));
    Drain(10);
    EXPECT_EQ(port.Data("ALERT.12"), "336.00");
    EXPECT_EQ(CountContaining(port.mon->Status().TakeErrorLines(), "not a station of this setup"), 0u);
}

// Frames that are dropped cost no pass each: a station's message behind a run of them is
// taken in the same pass, so junk does not pile up in front of it.
TEST_F(HostileLine, AMessageBehindJunkIsTakenInTheSamePass) {
    Bytes line;
    for (int i = 0; i < 20; ++i) {
        const Bytes f = Frame(i % 2 ? "OTHERMASTER" : kServer, "X" + std::to_string(i % 4), 100 + i);
        line.insert(line.end(), f.begin(), f.end());
    }
    const Bytes real = Frame(kServer, "ST2", 200);
    line.insert(line.end(), real.begin(), real.end());
    Send(line);
    port.Pass(0);
    EXPECT_NE(port.Data("ST2.STAGE"), "<none>") << port.mon->Status().Counters().RxTotal << " frames read";
}

// Invented names use up the setup lookups of this second; the answer of the station the
// port has just polled is still taken, not dropped as one more unknown sender.
TEST_F(HostileLine, TheAnswerToAPollIsTakenWhileLookupsAreUsedUp) {
    std::uint32_t no = 1;
    for (int i = 0; i < TKnownSenders::kLookupsPerSecond + 10; ++i) Send(Frame(kServer, "X" + std::to_string(i), ++no));
    for (int i = 0; i < 20; ++i) port.Pass(0);
    port.Enqueue(mtPollCurrent, "ST1", "POLL,ST1,CURRENT");
    // Within the same second: no lookup is free when the answer comes.
    std::string status;
    for (int i = 0; i < 100 && status != "1" && status != "2"; ++i) {
        port.Pass(5);
        status = port.Control("POLL,ST1,CURRENT");
    }
    EXPECT_EQ(status, "1");
    EXPECT_NE(port.Data("ST1.STAGE"), "<none>");
}

} // namespace
} // namespace zk::test
