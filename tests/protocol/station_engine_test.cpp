// The station simulator's engine driven byte by byte on a fake clock: what it answers,
// in which order, how it repeats unacknowledged messages, its schedules and its faults.
#include <gtest/gtest.h>

#include "protocol/rlp_frame.h"
#include "protocol/rlp_msg.h"
#include "tools/zkstation/station_engine.h"

namespace zk::sim {
namespace {

using namespace std::chrono_literals;

// Configuration shared by every test in this fixture. ST1 is an M520 station logging every 900
// seconds; ST2 is an OTHER station with a single integer sensor. All sensors are constant, so
// reply values never change between runs. The 3000 ms acknowledgement wait and the 2 retries are
// the figures the repeat test counts against.
const char* kIni = R"(
[simulator]
master = ZKRTU
ack_timeout_ms = 3000
retries = 2
[station ST1]
site_type = M520
log_interval = 900
alert_id = 4485
alert_sensor = BATT
[sensor ST1.STAGE]
generator = constant
value = 2.5
[sensor ST1.BATT]
generator = constant
value = 12.5
[station ST2]
site_type = OTHER
[sensor ST2.TEMP]
generator = constant
value = 8
type = integer
)";

// 2023-11-14 22:15:00 UTC: a multiple of 15 minutes in any whole-quarter-hour time zone.
const auto kWall = std::chrono::system_clock::time_point{std::chrono::seconds{1'700'000'100}};

// Each test builds an engine with Start, drives it with Feed or Request, and moves time with
// Advance. The engine's send callback appends to out_. Feed and Advance clear out_ first, so each
// returns only the bytes produced by that one step.
class Station : public ::testing::Test {
protected:
    // The text in extra is appended to the shared configuration so a test can declare more
    // stations, and faults replaces whatever the parsed config holds. Calling Start again replaces
    // the engine, but clock_ and log_ keep their state.
    void Start(const std::string& extra = {}, const TFaultSettings& faults = {}) {
        std::string error;
        auto cfg = ParseConfig(std::string(kIni) + extra, error);
        ASSERT_TRUE(cfg) << error;
        cfg->Faults = faults;
        engine_ = std::make_unique<TStationEngine>(
            std::move(*cfg), clock_, [this](ByteSpan b) { out_.insert(out_.end(), b.begin(), b.end()); },
            [this](const std::string& l) { log_.push_back(l); });
    }
    // Hex in, hex out.
    std::string Feed(const std::string& hex) {
        out_.clear();
        // The input must parse as hex, because the result is dereferenced unchecked.
        // Space-separated byte pairs, as used throughout, are accepted.
        engine_->OnBytes(*rlp::ParseHex(hex));
        return rlp::ToHex(out_);
    }
    std::string Request(const Bytes& body, const std::string& to = "ST1", std::uint32_t no = 0x1234) {
        // The frame goes from ZKRTU to `to`, so the default number 0x1234 appears in the engine's
        // log as 4660.
        return Feed(rlp::ToHex(rlp::BuildFrame(to, "ZKRTU", no, body)));
    }
    // The clock moves before Tick, so the engine sees the new time. The result holds only what
    // that tick sent: repeats, scheduled messages or delayed replies.
    std::string Advance(std::chrono::milliseconds d) {
        out_.clear();
        clock_.Advance(d);
        engine_->Tick();
        return rlp::ToHex(out_);
    }
    // The frames in a hex dump, in order.
    static std::vector<rlp::RlpFrame> Frames(const std::string& hex, std::vector<int>* states = nullptr) {
        std::vector<rlp::RlpFrame> frames;
        const Bytes bytes = *rlp::ParseHex(hex);
        rlp::FrameReceiver rx;
        for (std::uint8_t b : bytes) {
            rx.Feed(b);
            if (rx.Finished()) {
                frames.push_back(rx.Frame());
                if (states) states->push_back(rx.State());
                rx.Reset();
            }
        }
        return frames;
    }
    // With zero frames or several, this returns a fixed one-byte body. An equality check against
    // an expected body then fails instead of indexing past the end.
    static Bytes Body(const std::string& hex) {
        const auto f = Frames(hex);
        return f.size() == 1 ? f[0].Body : Bytes{0xEE};
    }
    // Program time is in seconds; the tests do arithmetic on it with 900, 3600 and 7200.
    std::int64_t Now() const { return ProgramTimeOf(clock_.WallNow()); }

    // Wall time starts at kWall, so Now() lands on a 900-second boundary.
    FakeClock clock_{1000, kWall};
    Bytes out_;
    std::vector<std::string> log_;
    std::unique_ptr<TStationEngine> engine_;
};

TEST_F(Station, WakeUpAndCurrentPollByteExact) {
    Start();
    EXPECT_EQ(Feed("11"), "06");
    EXPECT_EQ(Feed("10 01 53 54 31 2F 5A 4B 52 54 55 10 02 00 34 12 00 02 00 00 10 03 CB 52"),
              "10 01 5A 4B 52 54 55 2F 53 54 31 10 02 00 01 00 00 03 19 00 53 54 41 47 45 00 01 00 08 00 00 04 40 "
              "42 41 54 54 00 01 00 08 00 00 29 40 10 03 78 5A");
    // Frames for other units on the line, and frames with a bad CRC, get no answer.
    EXPECT_EQ(Request(BuildPollCurrent(), "ST9"), "");
    // This is the same poll frame with its final byte changed. The CRC no longer matches, so the
    // engine stays silent and counts one bad frame. The frame for ST9 was not counted as a bad
    // frame.
    EXPECT_EQ(Feed("10 01 53 54 31 2F 5A 4B 52 54 55 10 02 00 34 12 00 02 00 00 10 03 CB 53"), "");
    EXPECT_EQ(engine_->Counters().BadFrames, 1);
    // Entries 1 and 2 are the poll's RX and TX lines. The reply carries the station's own message
    // number, 1, not the request's number.
    ASSERT_GE(log_.size(), 3u);
    EXPECT_NE(log_[1].find("RX to=ST1 from=ZKRTU no=4660 OK CurdataReq | 10 01"), std::string::npos) << log_[1];
    EXPECT_NE(log_[2].find("TX to=ZKRTU from=ST1 no=1 OK Curdata | 10 01"), std::string::npos) << log_[2];
}

// A window from now-3600 to now with a 900-second log interval yields one record per message. The
// next record follows only after the server's Ack, and TimeTagEnd ends the loop. The cap of 10
// stops a runaway engine.
TEST_F(Station, TimeTagWindowOneRecordPerAcknowledgedMessage) {
    Start();
    const std::int32_t now = static_cast<std::int32_t>(Now());
    // The window edges fall exactly on record times only when now sits on a 900-second boundary.
    ASSERT_EQ(now % 900, 0);
    std::string hex = Request(BuildTimeTagReq(now - 3600, now, 0));
    std::vector<std::int32_t> times;
    for (int i = 0; i < 10 && !hex.empty(); ++i) {
        const Bytes body = Body(hex);
        const auto block = FirstBlock(body);
        ASSERT_TRUE(block);
        if (block->Opcode == op::TimeTagEnd) break;
        ASSERT_EQ(block->Opcode, op::TimeTag);
        const auto rec = ReadTimeTag(block->Data, 0, site::M520);
        ASSERT_TRUE(rec && rec->PerEntryIds);
        ASSERT_EQ(rec->Entries.size(), 2u);
        EXPECT_EQ(IdentifierText(*rec->Entries[0].Id1), "STAGE");
        // A real value is rendered with six decimals.
        EXPECT_EQ(rec->Entries[1].Value.Text, "12.500000");
        times.push_back(rec->Time);
        // 1000 ms is below the 3000 ms acknowledgement wait, so no repeat can appear here.
        EXPECT_EQ(Advance(1000ms), ""); // nothing more until the server acknowledges
        // Each Ack carries a fresh message number: 0x2000, 0x2001, and so on.
        hex = Request(BuildAck(op::TimeTag), "ST1", 0x2000 + static_cast<std::uint32_t>(i));
    }
    // Both window ends are included: -3600, -2700, -1800, -900 and 0 relative to now, five records
    // in all.
    EXPECT_EQ(times, (std::vector<std::int32_t>{now - 3600, now - 2700, now - 1800, now - 900, now}));
    EXPECT_TRUE(engine_->Idle() || Request(BuildAck(op::TimeTagEnd)).empty());

    // The newest record alone for a poll without a window; an OTHER station sends plain values.
    const auto plain = ReadTimeTag(FirstBlock(Body(Request(BuildPollNewest(), "ST2")))->Data, 0, site::OTHER);
    ASSERT_TRUE(plain);
    EXPECT_EQ(plain->Time, now);
    EXPECT_FALSE(plain->RecordId);
    ASSERT_EQ(plain->Entries.size(), 1u);
    EXPECT_EQ(plain->Entries[0].Value.Text, "8");
}

// Timeline: at 2999 ms nothing is sent, at 3000 ms the first repeat goes out, and at 6000 ms the
// second. At 9000 ms both retries are used up, so the remaining records are dropped and the engine
// goes idle.
TEST_F(Station, UnacknowledgedMessageRepeatsWithItsNumberThenGivesUp) {
    Start();
    const std::int32_t now = static_cast<std::int32_t>(Now());
    const std::string first = Request(BuildTimeTagReq(now - 900, now, 0));
    ASSERT_FALSE(first.empty());
    EXPECT_EQ(Advance(2999ms), "");
    EXPECT_EQ(Advance(1ms), first); // same bytes, same message number
    EXPECT_EQ(Advance(3000ms), first);
    EXPECT_EQ(Advance(3000ms), ""); // two retries, then the rest is dropped
    EXPECT_TRUE(engine_->Idle());
    EXPECT_EQ(engine_->Counters().Retransmissions, 2);
    // A Nak repeats at once.
    const std::string again = Request(BuildTimeTagReq(now - 900, now, 0));
    EXPECT_EQ(Frames(Request(BuildNak(op::TimeTag)))[0].MsgNo, Frames(again)[0].MsgNo);
}

// Each case restarts the engine with its own faults. With DropEvery 2, poll 2 is the dropped one.
// After the loop the engine is the silent one, which is why the wake-up check follows it.
TEST_F(Station, FaultInjection) {
    struct Case {
        const char* name;
        TFaultSettings faults;
        std::vector<bool> answered; // for three polls in a row
    };
    TFaultSettings drop, stop, silent;
    drop.DropEvery = 2;
    stop.StopAfter = 1;
    silent.Silent = true;
    for (const auto& c : {Case{"drop every 2nd", drop, {true, false, true}},
                          Case{"stop after 1", stop, {true, false, false}},
                          Case{"silent", silent, {false, false, false}}}) {
        Start({}, c.faults);
        for (std::size_t i = 0; i < c.answered.size(); ++i)
            EXPECT_EQ(!Request(BuildPollCurrent()).empty(), c.answered[i]) << c.name << " poll " << i;
    }
    EXPECT_EQ(Feed("11"), ""); // silent: the wake-up goes unanswered too

    TFaultSettings nak;
    nak.Nak = true;
    Start({}, nak);
    // With Nak set, the station refuses the poll by naming the request's own opcode.
    EXPECT_EQ(Body(Request(BuildPollCurrent())), BuildNak(op::CurdataReq));

    TFaultSettings crc;
    crc.CorruptCrcEvery = 2;
    Start({}, crc);
    std::vector<int> states;
    // The two replies are joined into one dump. Only the second carries a corrupted CRC.
    std::string two = Request(BuildPollCurrent());
    two += " " + Request(BuildPollCurrent());
    Frames(two, &states);
    EXPECT_EQ(states, (std::vector<int>{rlp::kRxOk, rlp::kRxBadCrc}));

    TFaultSettings delay;
    delay.DelayMs = 500;
    Start({}, delay);
    // With a 500 ms delay the reply waits on the fake clock: nothing at 499 ms, one frame at 500
    // ms. SetFaults then clears the faults without a restart.
    EXPECT_EQ(Request(BuildPollCurrent()), "");
    EXPECT_EQ(Advance(499ms), "");
    EXPECT_EQ(Frames(Advance(1ms)).size(), 1u);
    engine_->SetFaults({});
    EXPECT_FALSE(Request(BuildPollCurrent()).empty());
}

// The Value message sets STAGE index 1 to 7.25 and STAGE index 2 to ON. Reading back gives
// "7.250000", "Yes" for ON, BATT from its generator, and nil for the unknown NOPE. Four values
// arrive in three blocks, so they are collected across all blocks.
TEST_F(Station, TagsClockStatusMailAndRdi) {
    Start();
    EXPECT_EQ(Body(Request(*BuildValueMessage("STAGE:1,7.25,STAGE:2,ON", site::M520))), BuildAck(op::Value));
    const Bytes reply = Body(Request(*BuildValueReq("STAGE:1,STAGE:2,BATT,NOPE", site::M520)));
    const auto blocks = ReadBlocks(reply);
    ASSERT_EQ(blocks.size(), 3u);
    std::vector<std::string> texts;
    for (const auto& b : blocks) {
        ASSERT_EQ(b.Opcode, op::Value);
        for (const auto& v : ReadTagSections(b.Data, site::M520, true).Values)
            texts.push_back(v.Tag + ":" + std::to_string(v.Index) + "=" + v.Value.Text + (v.Value.IsNil() ? "(nil)" : ""));
    }
    EXPECT_EQ(texts, (std::vector<std::string>{"STAGE:1=7.250000", "STAGE:2=Yes", "BATT:1=12.500000", "NOPE:1=(nil)"}));

    Bytes clock = BuildSetClock();
    // After SetClock, station time runs 7200 seconds ahead of program time.
    ASSERT_TRUE(StampSetClock(clock, static_cast<std::int32_t>(Now() + 7200), 0));
    EXPECT_EQ(Body(Request(clock)), BuildAck(op::SetClock));
    EXPECT_EQ(engine_->StationSnapshot("ST1")->StationTime(Now()), Now() + 7200);

    const Bytes statusBody = Body(Request(BuildBlock(op::GetStatus)));
    const auto status = FirstBlock(statusBody);
    EXPECT_EQ(status->Opcode, op::SystemStatus);
    EXPECT_EQ(ReadSystemStatus(status->Data), 1);

    // The mail payload is NUL-terminated; the mailbox keeps the text without the terminator.
    const Bytes mail = {'h', 'e', 'l', 'l', 'o', 0};
    EXPECT_EQ(Body(Request(BuildBlock(op::Mail, mail))), BuildAck(op::Mail));
    EXPECT_EQ(engine_->StationSnapshot("ST1")->Mailbox(), std::vector<std::string>{"hello"});

    // Of the three values sent, the second, 200, is read back as the interval.
    EXPECT_EQ(Body(Request(BuildRDI(100, 200, 300))), BuildAck(op::RDI));
    const auto rdi = ReadRDI(FirstBlock(Body(Request(BuildBlock(op::RDIReq))))->Data);
    ASSERT_TRUE(rdi);
    EXPECT_EQ(rdi->Interval, 200);

    EXPECT_EQ(Body(Request(BuildBlock(op::SelfTest))), BuildAck(op::SelfTest));
    // An unknown opcode, and a SetClock whose payload was not stamped, are each answered with a
    // Nak naming that opcode.
    EXPECT_EQ(Body(Request(BuildBlock(200))), BuildNak(200));
    EXPECT_EQ(Body(Request(BuildBlock(op::SetClock, Bytes{1, 2}))), BuildNak(op::SetClock));
}

// The image is 'F' followed by two sections. Each section is a 20-byte header starting with 'S'
// and holding its length, 200, in byte 18, then 200 data bytes: 1 + 2 × 220 = 441 bytes in all.
// Each upload message is acknowledged by its last block's opcode, except that TagData is
// acknowledged as TagInfo.
TEST_F(Station, SetupDownloadThenUploadReturnsTheSameImage) {
    Start();
    Bytes image = {'F'};
    for (int section = 0; section < 2; ++section) {
        Bytes header(20, 0);
        header[0] = 'S';
        header[18] = 200; // 200 bytes follow
        image.insert(image.end(), header.begin(), header.end());
        for (int i = 0; i < 200; ++i) image.push_back(static_cast<std::uint8_t>(i + section));
    }
    TSetupUploader up(image, 256, 3, 5);
    std::uint32_t no = 100;
    while (!up.Done()) {
        const Bytes msg = up.NextMessage();
        const auto ack = Body(Request(msg, "ST1", no++));
        const std::uint8_t last = ReadBlocks(msg).back().Opcode;
        EXPECT_EQ(ack, BuildAck(last == op::TagData ? op::TagInfo : last));
    }

    TSetupCollector collector;
    std::string hex = Request(BuildBlock(op::SetupReq));
    // Each Ack of TagInfo asks for the next chunk, and an empty answer ends the upload. The cap of
    // 50 stops a runaway engine.
    for (int i = 0; i < 50 && !hex.empty(); ++i) {
        const Bytes body = Body(hex);
        for (const auto& b : ReadBlocks(body)) ASSERT_EQ(collector.Feed(b), TSetupCollector::Result::Ok);
        // Each upload message stays within 1024 bytes, counting its body plus 17 further bytes.
        EXPECT_LE(body.size() + 5 + 3 + 9, 1024u);
        hex = Request(BuildAck(op::TagInfo), "ST1", no++);
    }
    EXPECT_TRUE(collector.Complete());
    EXPECT_EQ(collector.Image(), image);

    // A chunk out of sequence is refused.
    const Bytes header(20, 0);
    EXPECT_EQ(Body(Request(BuildBlock(op::TagInfo, header))), BuildAck(op::TagInfo));
    EXPECT_EQ(Body(Request(BuildBlock(op::TagData, Bytes{2, 1, 2}))), BuildNak(op::TagInfo));
}

// ST3 sends an alert every 30 s, an alarm every 60 s and mail every 90 s. At 60 s and 90 s the
// 4-byte alert, 12 hex characters with spaces, comes before the frame. The alarm's Ack gets no
// answer. At 93 s only the mail is repeated, once its 3000 ms wait has run out.
TEST_F(Station, ScheduledAlarmsAlertsAndMail) {
    Start("[station ST3]\nalarm_interval = 60\nalert_interval = 30\nalert_id = 4485\nmail_interval = 90\n"
          "[sensor ST3.LEVEL]\ngenerator = constant\nvalue = 64\n");
    EXPECT_EQ(Advance(29s), "");
    EXPECT_EQ(Advance(1s), "45 46 C1 C2"); // ALERT id 4485, value 64
    const std::string alarm = Advance(30s);
    ASSERT_EQ(alarm.substr(0, 12), "45 46 C1 C2 ");
    const auto frames = Frames(alarm.substr(12));
    ASSERT_EQ(frames.size(), 1u);
    EXPECT_EQ(frames[0].Dest, "ZKRTU");
    EXPECT_EQ(frames[0].Src, "ST3");
    EXPECT_EQ(FirstBlock(frames[0].Body)->Opcode, op::Alarm);
    EXPECT_EQ(Feed(rlp::ToHex(rlp::BuildFrame("ST3", "ZKRTU", 9, BuildAck(op::Alarm)))), "");
    const std::string mail = Advance(30s);
    ASSERT_EQ(mail.substr(0, 12), "45 46 C1 C2 ");
    const auto mailFrames = Frames(mail.substr(12));
    ASSERT_EQ(mailFrames.size(), 1u);
    EXPECT_EQ(FirstBlock(mailFrames[0].Body)->Opcode, op::Mail);
    // Without the server's Ack the mail is sent again with its number.
    EXPECT_EQ(Advance(3s), mail.substr(12));
}

// Errors carry the line number. Other failures: a sensor for an undeclared station, a station name
// containing '/', and an empty configuration. A walk sensor with min and max parses.
TEST(StationConfig, ErrorsNameTheLine) {
    std::string error;
    EXPECT_FALSE(ParseConfig("[station ST1]\nsite_type = M999\n", error));
    EXPECT_EQ(error, "line 2: site_type: not a site type");
    EXPECT_FALSE(ParseConfig("[sensor ST1.X]\ngenerator = sine\n", error));
    EXPECT_NE(error.find("not declared"), std::string::npos);
    EXPECT_FALSE(ParseConfig("[station ST1]\n[sensor ST1.X]\ngenerator = wobble\n", error));
    EXPECT_EQ(error, "line 3: generator: unknown generator \"wobble\" (constant, ramp, sine, walk)");
    EXPECT_FALSE(ParseConfig("[station A/B]\n", error));
    EXPECT_FALSE(ParseConfig("", error));
    EXPECT_TRUE(ParseConfig("[station ST1]\n[sensor ST1.X]\ngenerator = walk\nmin = 1\nmax = 2\n", error)) << error;
}

// The ramp climbs 1 per hour from 0 and wraps at 10, so at 13 h it reads 13 − 10 = 3. The sine
// with mean 5, amplitude 2 and period 100 peaks at 7 at t=25 and bottoms at 3 at t=75. The walk
// gives the same value for a time even after an earlier time was asked, and stays within 0 to 10.
TEST(StationGenerators, ShapesAndRepeatability) {
    std::string error;
    const auto ramp = MakeGenerator("ramp", {{"start", "0"}, {"rate", "1"}, {"min", "0"}, {"max", "10"}}, error);
    EXPECT_DOUBLE_EQ(ramp->ValueAt(3600 * 4), 4.0);
    EXPECT_DOUBLE_EQ(ramp->ValueAt(3600 * 13), 3.0); // wrapped at 10
    const auto sine = MakeGenerator("sine", {{"mean", "5"}, {"amplitude", "2"}, {"period", "100"}}, error);
    EXPECT_NEAR(sine->ValueAt(25), 7.0, 1e-9);
    EXPECT_NEAR(sine->ValueAt(75), 3.0, 1e-9);
    const auto walk = MakeGenerator("walk", {{"start", "5"}, {"step", "1"}, {"min", "0"}, {"max", "10"}, {"interval", "60"}}, error);
    const double later = walk->ValueAt(1'000'000);
    const double earlier = walk->ValueAt(999'000);
    EXPECT_EQ(walk->ValueAt(1'000'000), later); // evaluated again after going back
    EXPECT_EQ(walk->ValueAt(999'000), earlier);
    EXPECT_GE(later, 0.0);
    EXPECT_LE(later, 10.0);
}

} // namespace
} // namespace zk::sim
