// Received message processing, one message kind per row: the message body as hex in, the
// DATA items, the answer (Ack or Nak body as hex), the dialogue's next state and the result
// word out.
#include "tests/dialogue/pty_station.h"
#include "tests/runtime/runtime_fakes.h"

#include "core/tag_database.h"
#include "core/value_conversion.h"
#include "dialogue/received_processing.h"
#include "platform/clock.h"

#include <gtest/gtest.h>

#include <map>

namespace zk::test {
namespace {

// A block: operation code, little-endian length, data (hex).
std::string Block(std::uint8_t op, const std::string& dataHex) {
    // FromHex turns the spaced hex into bytes and BuildBlock frames them; the frame goes back to
    // hex so that tests can join several blocks into one message body as plain strings, as the
    // damage test does.
    const Bytes data = FromHex(dataHex);
    return Hex(BuildBlock(op, data));
}

// Stands in for the item writer: it records each item name it is given, in call order with
// duplicates kept, and forwards the value to the fixture's data database, where tests read it back
// through Item().
class Items final : public IDataItemWriter {
public:
    explicit Items(TZKDataBase& db) : db_(db) {}
    // The item name is name and field joined by a dot, or name alone when field is empty; for
    // example ("ST1", "STAGE") gives "ST1.STAGE". The value is written first and Notify's result
    // is returned, so the caller learns whether the notification went out.
    bool SetDataItem(const std::string& name, const std::string& field, const std::string& value) override {
        const std::string item = field.empty() ? name : name + "." + field;
        written.push_back(item);
        db_.WriteValue(item, value);
        return db_.Notify(item);
    }
    // The stamped path: the value and its stamp go to Publish in one call instead of a write
    // followed by a notify, so a stamp's source time can reach the database and its observers.
    bool SetDataItemAt(const std::string& name, const std::string& field, const std::string& value,
                       const TValueStamp& stamp) override {
        const std::string item = field.empty() ? name : name + "." + field;
        written.push_back(item);
        return db_.Publish(item, value, stamp);
    }
    std::vector<std::string> written;

private:
    TZKDataBase& db_;
};

// Takes the place of setting the system clock: it records each UTC second count it is asked to set
// and returns `answer` as the test left it, so a test can make the clock refuse.
class RecordingClock final : public IStationClockSetter {
public:
    std::string SetUtc(std::int64_t s) override {
        set.push_back(s);
        return answer;
    }
    std::vector<std::int64_t> set;
    std::string answer;
};

// The dialogue side of the seam: what a dialogue keeps for processing, the state it is sent
// to and the answer it would send. Setup images are written the way the dialogue writes them.
class Dialogue final : public IReceivedDialogue {
public:
    // Only a reference to the runtime is kept; the fixture declares runtime before dialogue, so it
    // is built first and outlives the dialogue.
    explicit Dialogue(TDialogueRuntime& runtime) : runtime_(runtime) {}

    TReceivedData& Data() override { return data; }
    TDialogueRuntime& Runtime() override { return runtime_; }
    // A dialogue is unsolicited while its state is New or while it has no request; Solicited()
    // sets both a request and WaitPollReply, so rows with solicitedType -1 stay unsolicited.
    bool Unsolicited() const override { return state == TDialogueState::New || !request; }
    std::uint8_t RequestType() const override { return request ? request->MsgType : static_cast<std::uint8_t>(mtNone); }
    // True once Acknowledge or Reject has stored an answer; each row and each test starts with no
    // answer.
    bool HasAck() const override { return answer.has_value(); }
    void GoTo(TDialogueState next) override { state = next; }
    // Only the code is kept from the message; the rows show Ack bodies starting "000100" and Nak
    // bodies starting "010100", followed by the code.
    void Acknowledge(const TRLPMsg&, std::uint8_t code) override { answer = BuildAck(code); }
    void Reject(const TRLPMsg&, std::uint8_t code) override { answer = BuildNak(code); }
    // A refused write moves the dialogue to AckThenFail and reports false. The request pointer is
    // passed even when it is null, as it is for an unsolicited dialogue.
    bool StoreSetupImage(const Bytes& image, const std::string& station) override {
        if (WriteReceivedSetup(runtime_, request.get(), data.StationSetup, image, station)) return true;
        state = TDialogueState::AckThenFail;
        return false;
    }

    TReceivedData data;
    TDialogueState state = TDialogueState::New;
    std::unique_ptr<TRtuMsg> request;
    std::optional<Bytes> answer;

private:
    TDialogueRuntime& runtime_;
};

// The members are built in declaration order, and each initializer uses members declared above it:
// data needs catalogue and clock, processing needs items, calc and clockSetter, link needs pty,
// runtime needs link, queue, services and the sinks, and dialogue needs runtime.
class Processing : public ::testing::Test {
protected:
    Processing()
        : data(nullptr, catalogue, &clock),
          items(data),
          calc(data, &setup),
          processing(items, calc, &clockSetter),
          link(pty.master(), "COM7", kPortDirect),
          runtime(link, queue, clock, services, trace, log),
          dialogue(runtime) {
        // The services point at the same MemorySetup that the calculator reads, and at this
        // processing object.
        services.Setup = &setup;
        services.Processing = &processing;
        services.Server.MasterID = kMaster;
        services.Defaults.Now = SecondsNow(clock);
        // ST1 is the only configured station. The dialogue gets its own copy of the record, so
        // later changes to setup do not reach that copy by themselves; the equation test relies on
        // this.
        TStationSetup st;
        st.Name = st.RtuName = st.Addresses = "ST1";
        st.SiteType = site::M520;
        setup.stations["ST1"] = st;
        dialogue.data.StationSetup = st;
        // The fake clock is never advanced in these tests, so this one stamp text stands for every
        // write made at "now", and the '@' in expected values is replaced by it.
        now = TimeText(SecondsNow(clock));
        // Auto-create with an empty default, so items the processing writes for the first time,
        // such as ST1.FLOW:2 or $CURRENT, need no setup beforehand.
        data.SetAutoCreate(true, "");
    }

    // Runs the body through ParseMessage as message number `no` from ST1.
    std::uint16_t Receive(const std::string& bodyHex, std::uint32_t no = 7) {
        // Builds a message from ST1 to kMaster with number `no`. A repeated number counts as a
        // repeat, so tests that receive twice pass 8 the second time unless they want the repeat
        // path.
        TRLPMsg m;
        m.Dest = kMaster;
        m.Src = m.SrcUnit = m.SrcStation = "ST1";
        m.MsgNo = no;
        m.RxState = 10;
        m.Received = SecondsNow(clock);
        m.SetBody(FromHex(bodyHex));
        // The result word from ParseMessage is returned as is, for comparison with the dr::
        // constants.
        return processing.ParseMessage(dialogue, m);
    }
    // Makes the dialogue one that polled with a request of `type` (state 12: awaiting).
    void Solicited(int type) {
        // A request of `type` for ST1 on COM7; the remaining text fields are fixed.
        dialogue.request = std::make_unique<TRtuMsg>(type, priMedium, "ST1", "POLL,ST1", "", "ST1", "COM7", "ST1",
                                                     "10", "30", "");
        dialogue.state = TDialogueState::WaitPollReply;
    }
    std::string Item(const std::string& name) {
        std::string v;
        return data.ItemExists(name) && data.ReadValue(name, v) ? v : "<none>";
    }
    // Spaces are removed from the hex so that expected answers can be written as plain digit runs.
    std::string Answer() const {
        if (!dialogue.answer) return "<none>";
        std::string h = Hex(*dialogue.answer);
        std::erase(h, ' ');
        return h;
    }

    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data;
    Items items;
    MemorySetup setup;
    TDataCalculator calc;
    RecordingClock clockSetter;
    TReceivedProcessing processing;
    PtyPair pty;
    PtyLink link;
    TRtuMsgQue queue;
    TDialogueServices services;
    RecordingSink trace, log;
    RecordingRuntime runtime;
    Dialogue dialogue;
    std::string now;
};

// FLOW with indexes 0 and 1, STAGE with index 0, all Long.
const std::string kSections = "464C4F5700 02 00 047D000000 01 047E000000 535441474500 01 00 040A000000";

// One message kind per row. In `items` an '@' marks where the fake clock's stamp text goes, and
// the map order decides only the order of the checks.
struct Row {
    const char* name;
    std::string body;
    int solicitedType;    // -1: unsolicited
    std::map<std::string, std::string> items;
    std::string answer;   // Ack/Nak body, "<none>"
    // The state the dialogue is left in; it stays WaitPollReply where processing sends no Ack.
    TDialogueState state;
    // The word ParseMessage returns: Keep for most unsolicited kinds that are acknowledged, Done
    // where nothing is answered.
    std::uint16_t result;
};

TEST_F(Processing, EachMessageKindWritesItsItems) {
    const std::vector<Row> rows = {
        {"unsolicited current values", Block(op::Curdata, kSections), -1,
         {{"ST1.FLOW", "125.00"}, {"ST1.FLOW:2", "126.00"}, {"ST1.STAGE", "10.00"},
          {"$CURRENT", "@,ST1.FLOW,125.00,ST1.FLOW:2,126.00,ST1.STAGE,10.00"},
          {"ST1.$REALTIME", "@,ST1.FLOW,125.00,ST1.FLOW:2,126.00,ST1.STAGE,10.00"},
          {"ST1.$LASTUPDATE", "@"}, {"$LASTUPDATE", "@,ST1"}},
         "000100" "03", TDialogueState::AckCurdata, dr::kConsumedFreeMessageKeep},
        {"polled current values", Block(op::Curdata, kSections), mtPollCurrent,
         {{"ST1.FLOW", "125.00"}, {"$CURRENT", "@,ST1.FLOW,125.00,ST1.FLOW:2,126.00,ST1.STAGE,10.00"}},
         "<none>", TDialogueState::WaitPollReply, dr::kConsumedFreeMessageDone},
        {"alarm", Block(op::Alarm, "535441474500 01 00 0463000000"), -1,
         {{"ST1.STAGE", "99.00"}, {"$ALARM", "@,ST1.STAGE,99.00"}, {"ST1.$LASTALARM", "@"}},
         "000100" "1D", TDialogueState::AckAlarm, dr::kConsumedFreeMessageKeep},
        {"value reply", Block(op::Value, "535441474500 01 00 0405000000"), mtGetTag,
         {{"ST1.STAGE", "5.00"}, {"$REALTIME", "@,ST1.STAGE,5.00"}}, "000100" "1C", TDialogueState::AckGetTagReply,
         dr::kConsumedFreeMessage},
        {"status word", Block(op::SystemStatus, "FEFFFFFF"), mtGetStatus, {{"ST1.$STATUS", "-2"}}, "<none>", TDialogueState::WaitPollReply,
         dr::kConsumedFreeMessageDone},
        {"mail", Block(op::Mail, "48656C6C6F00"), -1, {{"ST1.$INBOX", "Hello"}}, "000100" "29", TDialogueState::AckMail,
         dr::kConsumedFreeMessageKeep},
        {"ALERT report without ALERTID", Block(op::Alert, "0C00 5001"), -1,
         {{"ALERT.12", "336.00"}, {"$ALARM", "@,ALERT.12,336.00"}, {"ALERT.$LASTALARM", "@"}}, "<none>", TDialogueState::New,
         dr::kConsumedFreeMessageDone},
        {"login", Block(op::Login, "4F5000"), -1, {}, "000100" "23", TDialogueState::AckLogin, dr::kConsumedFreeMessageKeep},
        {"logout", Block(op::Logout, ""), -1, {}, "000100" "26", TDialogueState::AckLogout, dr::kConsumedFreeMessageKeep},
        {"time tag end of a poll", Block(op::TimeTagEnd, ""), mtPollDate, {}, "000100" "06", TDialogueState::AckPollEnd,
         dr::kConsumedFreeMessage},
        {"tag data out of sequence", Block(op::TagData, "0501"), mtGetSetup, {}, "010100" "17",
         TDialogueState::NakThenFail, dr::kConsumedFreeMessage},
        {"unknown code", Block(99, "00"), -1, {}, "<none>", TDialogueState::New, dr::kConsumedFreeMessageDone},
    };
    // Each row starts from a cleared database and a fresh unsolicited dialogue. LastMsgNo is reset
    // to 0 so that every row can reuse message number 7 without being taken for a repeat.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.name);
        data.Clear();
        dialogue.answer.reset();
        dialogue.request.reset();
        dialogue.state = TDialogueState::New;
        dialogue.data.LastMsgNo = 0;
        if (row.solicitedType >= 0) Solicited(row.solicitedType);
        EXPECT_EQ(Receive(row.body), row.result);
        for (const auto& [item, value] : row.items) {
            std::string expected = value;
            // Only the first '@' is replaced; for example "@,ST1" becomes the stamp text followed
            // by ",ST1".
            if (const auto at = expected.find('@'); at != std::string::npos) expected.replace(at, 1, now);
            EXPECT_EQ(Item(item), expected) << item;
        }
        EXPECT_EQ(Answer(), row.answer);
        EXPECT_EQ(dialogue.state, row.state);
    }
}

// Station time 2023-11-14 21:00:00, record ":" (each entry names itself), STAGE 1.5 as a
// Long 15 and BATT 12.
std::string NamedHistory(const std::string& time = "7B0B0E150000") {
    // Layout per the comment above: the time, the record marker, then each name followed by its
    // Long value.
    return Block(op::TimeTag, time + "013A" + "09535441474500" + "040F000000" + "094241545400" + "040C000000");
}

TEST_F(Processing, HistoryRecordStoresItsEntriesAndAdvancesTheLastPoll) {
    Solicited(mtPollDate);
    EXPECT_EQ(Receive(NamedHistory()), dr::kConsumedFreeMessage);
    // The expected stamp is the station time in the record, encoded, and not the fake clock's
    // time.
    const ProgramTime tag = EncodeProgramTime(2023, 11, 14, 21, 0, 0);
    const std::string t = TimeText(tag);
    EXPECT_EQ(Item("ST1.STAGE"), "15.00");
    EXPECT_EQ(Item("ST1.BATT"), "12.00");
    EXPECT_EQ(Item("ST1.$TIMETAG"), t + ",STAGE,15.00,BATT,12.00");
    EXPECT_EQ(Item("$TIMETAG"), t + ",ST1.STAGE,15.00,ST1.BATT,12.00");
    EXPECT_EQ(Item("$LASTPOLL"), t + ",ST1");
    EXPECT_EQ(dialogue.data.StationSetup.LastPoll, tag);
    EXPECT_EQ(setup.values["Station:ST1,LastPoll"], t);
    EXPECT_EQ(Answer(), "00010005");
    EXPECT_EQ(dialogue.state, TDialogueState::AckPollPart);

    // The station repeats the message (our Ack was lost): nothing is stored again, the Ack
    // goes out again.
    data.Clear();
    // Same number 7 as the first receive, so it is taken as a repeat while the result word stays
    // the same.
    EXPECT_EQ(Receive(NamedHistory()), dr::kConsumedFreeMessage);
    EXPECT_EQ(Item("ST1.STAGE"), "<none>");
    EXPECT_EQ(dialogue.state, TDialogueState::AckPollPart);
}

// A record fetched late keeps its logged time everywhere; it never takes the place of a newer
// reading as the item's value, but reaches the subscribers as history with its own time.
TEST_F(Processing, OlderRecordIsHistoryAndTheItemKeepsTheNewestReading) {
    // Keeps only the ST1.STAGE notifications, in the order they arrive.
    struct Events : IItemObserver {
        void ItemNotified(const TItemEvent& e) override {
            if (e.name == "ST1.STAGE") seen.push_back(e);
        }
        void ItemsReplaced() override {}
        std::vector<TItemEvent> seen;
    } events;
    data.AddItemObserver(&events);
    // A live reading comes first; the history record follows as number 8 so that it is not a
    // repeat.
    Receive(Block(op::Curdata, "535441474500 01 00 0419000000"));   // STAGE 25, measured now
    const std::string live = Item("ST1.STAGE");
    Solicited(mtPollDate);
    Receive(NamedHistory(), 8);
    data.RemoveItemObserver(&events);
    const double logged = ProgramTimeToDateTime(EncodeProgramTime(2023, 11, 14, 21, 0, 0));
    EXPECT_EQ(Item("ST1.STAGE"), live);
    EXPECT_EQ(data.Event("ST1.STAGE")->quality, Quality::Good);
    EXPECT_GT(data.Event("ST1.STAGE")->sourceTime, logged);
    // BATT had no newer reading: the record is its value, at its logged time.
    EXPECT_EQ(Item("ST1.BATT"), "12.00");
    ASSERT_TRUE(data.Event("ST1.BATT"));
    EXPECT_EQ(data.Event("ST1.BATT")->sourceTime, logged);
    // Exactly two STAGE events: the live one from Curdata, then the history one carrying the
    // record's value and logged time.
    ASSERT_EQ(events.seen.size(), 2u);
    EXPECT_FALSE(events.seen[0].history);
    EXPECT_TRUE(events.seen[1].history);
    EXPECT_EQ(events.seen[1].value, "15.00");
    EXPECT_EQ(events.seen[1].sourceTime, logged);
}

TEST_F(Processing, HistoryBeforeThePollWindowIsIgnored) {
    Solicited(mtPollDate);
    // The window starts an hour after the record's 21:00 time, so the record falls before it.
    dialogue.data.WindowStart = EncodeProgramTime(2023, 11, 14, 22, 0, 0);
    Receive(NamedHistory());
    EXPECT_EQ(Item("ST1.STAGE"), "<none>");
    EXPECT_EQ(Answer(), "00010005");   // still acknowledged: the station must move on
}

TEST_F(Processing, MissingValueIsStoredInHistoryButHoldsTheLastPollAndIsDroppedFromCurrentValues) {
    // With the check on, a value equal to MissingValue is marked as missing instead of being
    // treated as a normal reading.
    services.General.MissingCheck = true;
    services.General.MissingValue = 998877;   // 0x000F3DDD
    Solicited(mtPollDate);
    // Taken before the receive, to show that the missing-valued record does not move LastPoll.
    const ProgramTime before = dialogue.data.StationSetup.LastPoll;
    // The record is 13 minutes old, younger than the re-poll limit of an hour.
    Receive(Block(op::TimeTag, "7B0B0E16 0000 013A 09535441474500 04DD3D0F00"));
    EXPECT_EQ(Item("ST1.STAGE"), "998877");
    EXPECT_EQ(data.Event("ST1.STAGE")->quality, Quality::UncertainMissingCode);
    EXPECT_EQ(dialogue.data.StationSetup.LastPoll, before);

    // Back to an unsolicited dialogue for a current-values message numbered 8 that carries the
    // same missing value.
    dialogue.request.reset();
    dialogue.state = TDialogueState::New;
    Receive(Block(op::Curdata, "535441474500 01 00 04DD3D0F00"), 8);
    EXPECT_EQ(Item("ST1.STAGE"), "998877") << "the current value must not overwrite it";
    // $CURRENT holds only the stamp: the missing value was dropped from the list.
    EXPECT_EQ(Item("$CURRENT"), now);
}

TEST_F(Processing, LimitsRejectValuesAndCopiesReachTheirTargets) {
    // Starts from the defaults for ST1.STAGE, then adds a high limit of 50 and two copy targets,
    // one on ST2 and one bare name.
    TSensorSetup stage = DefaultSensorSetup(services.Defaults, "ST1", "STAGE");
    stage.HighLimitOn = true;
    stage.HighLimit = 50;
    stage.CopyTo = "ST2.LEVEL,STAGECOPY";
    setup.sensors[{"ST1", "STAGE"}] = stage;
    Receive(Block(op::Curdata, "535441474500 01 00 0463000000"));   // 99: above the limit
    EXPECT_EQ(Item("ST1.STAGE"), "<none>");
    EXPECT_TRUE(trace.Has("Rejected High value of"));
    EXPECT_EQ(Item("ST2.LEVEL"), "<none>") << "a rejected value is not copied either";

    // Cleared so that the accepted value below is checked from scratch; it goes in as message
    // number 8.
    data.Clear();
    Receive(Block(op::Curdata, "535441474500 01 00 0414000000"), 8);   // 20
    EXPECT_EQ(Item("ST1.STAGE"), "20.00");
    // The bare target becomes an item of the same station, ST1.STAGECOPY, and joins $CURRENT,
    // while ST2.LEVEL is listed in ST1.$REALTIME.
    EXPECT_EQ(Item("ST1.STAGECOPY"), "20.00");
    EXPECT_EQ(Item("$CURRENT"), now + ",ST1.STAGE,20.00,ST1.STAGECOPY,20.00");
    EXPECT_EQ(Item("ST1.$REALTIME"), now + ",ST2.LEVEL,20.00") << "other stations' copies come as a second list";
}

TEST_F(Processing, FailingEquationDropsOnlyThatValue) {
    TSensorSetup flow = DefaultSensorSetup(services.Defaults, "ST1", "FLOW");
    // The equation fails for the positive readings in kSections, so FLOW is dropped while STAGE,
    // which has no equation, is kept.
    flow.Equation = "SQRT(0-X)";
    setup.sensors[{"ST1", "FLOW"}] = flow;
    Receive(Block(op::Curdata, kSections));
    EXPECT_EQ(Item("ST1.FLOW"), "<none>");
    EXPECT_EQ(Item("ST1.STAGE"), "10.00");
    EXPECT_TRUE(log.Has("not stored"));

    // The same in a history record: the other entry is stored and the record acknowledged.
    TSensorSetup stage = DefaultSensorSetup(services.Defaults, "ST1", "STAGE");
    stage.Equation = "SQRT(0-X)";
    setup.sensors[{"ST1", "STAGE"}] = stage;
    dialogue.data.SensorSetup = TSensorSetup{};   // the dialogue's working copy is of the old setup
    Solicited(mtPollDate);
    Receive(NamedHistory(), 8);
    EXPECT_EQ(Item("ST1.BATT"), "12.00");
    // STAGE's entry is absent from the record list, while BATT's is present.
    EXPECT_EQ(Item("ST1.$TIMETAG").find("STAGE"), std::string::npos);
    EXPECT_EQ(Answer(), "00010005");
}

TEST_F(Processing, SetupDownloadCollectsSectionsAndWritesTheImage) {
    Solicited(mtGetSetup);
    dialogue.request->Data = "";   // into ST1.$SETUP
    // The image is routed through Items, so it lands in the data database where Item() can read
    // it.
    services.WriteDataItem = [this](const std::string& item, const std::string& value) {
        return items.SetDataItem(item, "", value);
    };
    // Header "A", counts 3+0+0+0+0, then one chunk of three bytes.
    const std::string header = "41000000000000000000" "0300" "0000" "0000" "0000" "0000";
    // Numbers 1 to 4 rise, so no part of the download is taken as a repeat.
    Receive(Block(op::TagInfo, header), 1);
    EXPECT_EQ(Answer(), "00010017");
    Receive(Block(op::TagData, "01 616263"), 2);
    EXPECT_EQ(Answer(), "00010017");
    Receive(Block(op::TagEnd, ""), 3);
    EXPECT_EQ(Answer(), "00010019");
    Receive(Block(op::SetupEnd, ""), 4);
    EXPECT_EQ(Answer(), "0001001A");
    EXPECT_EQ(dialogue.state, TDialogueState::AckSetupEnd);
    const std::string image = Item("ST1.$SETUP");
    // The 20 header bytes and the 3 chunk bytes, plus one more byte, with the chunk at the end.
    EXPECT_EQ(image.size(), 1u + 20u + 3u);
    EXPECT_EQ(image.substr(image.size() - 3), "abc");

    // A section end whose byte count differs is refused and the dialogue fails.
    Receive(Block(op::TagInfo, header), 5);
    Receive(Block(op::TagEnd, ""), 6);
    EXPECT_EQ(Answer(), "01010019");
    EXPECT_EQ(dialogue.state, TDialogueState::NakThenFail);
}

TEST_F(Processing, RdiParametersGoToTheStationSetup) {
    Solicited(mtGetRdiParms);
    // The three four-byte little-endian values 0x10, 0x20 and 0x30 are stored as the decimal text
    // 16, 32 and 48.
    Receive(Block(op::RDI, "0C 10000000 20000000 30000000"));
    EXPECT_EQ(setup.values["Station:ST1,RDIBaseTime"], "16");
    EXPECT_EQ(setup.values["Station:ST1,RDIInterval"], "32");
    EXPECT_EQ(setup.values["Station:ST1,RDIDwell"], "48");
}

TEST_F(Processing, SetClockIsNeverIgnoredSilently) {
    // 6-byte form: 2024-01-02 03:04:05 on the station's calendar, taken as UTC.
    clockSetter.answer = "the server lacks the CAP_SYS_TIME capability";
    // The setter is asked once. The change is traced even though the setter refuses, and the
    // refusal text is logged together with the sender.
    Receive(Block(op::SetClock, "7C0102030405"));
    ASSERT_EQ(clockSetter.set.size(), 1u);
    EXPECT_EQ(clockSetter.set[0], 1704164645);
    EXPECT_TRUE(trace.Has("Time and date changed to: "));
    EXPECT_TRUE(log.Has("Set clock message failed, sent by: ST1 (clock not set: the server lacks"));

    // Numbered 8 so it is not a repeat; five bytes match neither form, so the setter is not called
    // again.
    Receive(Block(op::SetClock, "7C01020304"), 8);   // five bytes: neither form
    EXPECT_TRUE(log.Has("Bad set clock message sent by: ST1"));
    EXPECT_EQ(clockSetter.set.size(), 1u);
}

// A damaged block keeps what came before its damage, and the blocks after it are still acted on.
TEST_F(Processing, DamageInsideABlockKeepsWhatCameBeforeAndTheRestOfTheMessage) {
    // Same as kSections except that the last Long keeps only two of its four bytes.
    const std::string cutSections = "464C4F5700 02 00 047D000000 01 047E000000 535441474500 01 00 040A";
    // Three blocks joined into one body; the result is Keep, the same as the mail row alone.
    EXPECT_EQ(Receive(Block(op::Curdata, cutSections) + Block(op::SetClock, "7C010203040506") +
                      Block(op::Mail, "48656C6C6F00")),
              dr::kConsumedFreeMessageKeep);
    EXPECT_EQ(Item("ST1.FLOW"), "125.00");
    EXPECT_EQ(Item("ST1.FLOW:2"), "126.00");
    // STAGE, whose value was cut, is not stored, while the FLOW entries before it are.
    EXPECT_EQ(Item("ST1.STAGE"), "<none>");
    EXPECT_EQ(Item("$CURRENT"), now + ",ST1.FLOW,125.00,ST1.FLOW:2,126.00");
    // Seven bytes are neither time form: the clock stays, and the operator is told.
    EXPECT_TRUE(log.Has("Bad set clock message sent by: ST1"));
    EXPECT_TRUE(clockSetter.set.empty());
    EXPECT_EQ(Item("ST1.$INBOX"), "Hello");
    // The one answer is the Mail block's Ack, the last block in the message.
    EXPECT_EQ(Answer(), "000100" "29");
}

} // namespace
} // namespace zk::test
