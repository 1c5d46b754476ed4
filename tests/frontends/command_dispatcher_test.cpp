// The command language against recording port runtimes: what is queued, for which station,
// over which routes, and what the command status item says afterwards.
#include "frontends/command_dispatcher.h"

#include "core/program_time.h"
#include "core/tag_database.h"
#include "core/text_format.h"
#include "dialogue/rtu_msg.h"
#include "platform/clock.h"
#include "tests/frontends/frontends_fakes.h"

#include <gtest/gtest.h>

namespace zk {
namespace {

using test::FakeHost;
using test::RecordingPorts;
using test::RecordingStatus;

// The dispatcher runs against real tag databases on a fake clock. Only COM1 has a running
// recording runtime, so any route over COM7 or COM9 finds no port to queue on.
class DispatcherTest : public ::testing::Test {
protected:
    DispatcherTest() {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        // ST1 is reached first over COM9, whose runtime is not running, then over COM1.
        host.AddStation("ST1", "COM9,COM1", "a9,a1");
        // ST2 has only the COM7 route, which no runtime serves, so commands for ST2 are expected
        // to fail.
        host.AddStation("ST2", "COM7", "a7");
    }
    std::string Item(const std::string& name) {
        std::string v;
        return control.ItemExists(name) && control.ReadValue(name, v) ? v : "<none>";
    }
    // Every request that reaches a running port lands in this list, because COM1 is the only
    // runtime in `ports`.
    std::vector<std::unique_ptr<TRtuMsg>>& Queued() { return ports.Monitor("COM1").requests; }

    FakeClock clock;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{nullptr, catalogue, &clock};
    TZKRtuControlDatabase control{nullptr, catalogue, &clock};
    RecordingPorts ports{{"COM1"}};
    FakeHost host;
    RecordingStatus status;
    // Members are built in declaration order, so the databases, ports, host and status the
    // dispatcher holds already exist when it is constructed here.
    TCommandDispatcher dispatcher{data, control, ports, host, status};
};

TEST_F(DispatcherTest, PriorityPrefixQueuesOnFirstRunningRouteAndRecordsTheActionCode) {
    // The text is lower case. The dispatcher upper-cases it before building the request and keying
    // the status item.
    ASSERT_TRUE(dispatcher.ExecuteCommand("h%poll,st1,current", "10"));
    ASSERT_EQ(Queued().size(), 1u);
    const TRtuMsg& r = *Queued()[0];
    EXPECT_EQ(r.MsgType, mtPollCurrent);
    EXPECT_EQ(r.Priority, priHigh);
    EXPECT_EQ(r.Station, "ST1");
    EXPECT_EQ(r.Command, "H%POLL,ST1,CURRENT");
    EXPECT_EQ(r.StationName, "ST1RTU");
    // The COM9 route was dropped from every list together.
    EXPECT_EQ(r.PortList, "COM1");
    EXPECT_EQ(r.Port, "COM1");
    // The address list "a9,a1" is paired with "COM9,COM1" by position, so dropping COM9 leaves
    // "A1", upper-cased.
    EXPECT_EQ(r.Address, "A1");
    // Delay, timeout and connect string do not appear in the command text, so they come from the
    // host's record for ST1.
    EXPECT_EQ(r.AckDelayMs, 3000);
    EXPECT_EQ(r.ResponseTimeoutMs, 20000);
    EXPECT_EQ(r.ConnectString, "10.0.0.1");
    // After queueing, the status item under the upper-cased text holds the action code that was
    // written.
    EXPECT_EQ(Item("H%POLL,ST1,CURRENT"), "10");
}

TEST_F(DispatcherTest, PrefixLettersMapToPriorities) {
    // Prefix letters are matched without regard to case. An unknown letter such as "X" or the
    // digit "1" falls back to medium priority.
    const std::pair<const char*, int> cases[] = {{"E", priEmergency}, {"h", priHigh}, {"M", priMedium},
                                                 {"L", priLow},       {"O", priOnPoll}, {"A", priAfterPoll},
                                                 {"X", priMedium},    {"1", priMedium}};
    for (const auto& [letter, priority] : cases) {
        // Clearing the queue first leaves exactly the one request that each case produces.
        Queued().clear();
        ASSERT_TRUE(dispatcher.ExecuteCommand(std::string(letter) + "%GETSTATUS,ST1", "10")) << letter;
        ASSERT_EQ(Queued().size(), 1u) << letter;
        EXPECT_EQ(Queued()[0]->Priority, priority) << letter;
    }
}

// For CONNECT, 10 queues a connect, 11 queues a low-priority disconnect, and 12 only asks the port
// to cancel.
TEST_F(DispatcherTest, ConnectHangsUpWith11AndCancelsWith12) {
    ASSERT_TRUE(dispatcher.ExecuteCommand("E%CONNECT,ST1", "10"));
    ASSERT_TRUE(dispatcher.ExecuteCommand("CONNECT,ST1", "11"));
    ASSERT_EQ(Queued().size(), 2u);
    EXPECT_EQ(Queued()[0]->MsgType, mtConnectRtu);
    EXPECT_EQ(Queued()[0]->Priority, priHigh); // the prefix does not count for CONNECT
    EXPECT_EQ(Queued()[1]->MsgType, mtDisconnectRtu);
    EXPECT_EQ(Queued()[1]->Priority, priLow);
    EXPECT_EQ(Item("CONNECT,ST1"), "11");

    ASSERT_TRUE(dispatcher.ExecuteCommand("CONNECT,ST1", "12"));
    // The cancel reaches the port but adds nothing to the queue.
    EXPECT_EQ(Queued().size(), 2u);
    // The recording port logs each cancel as "port|command text".
    EXPECT_EQ(ports.cancels, std::vector<std::string>{"COM1|CONNECT,ST1"});
    EXPECT_EQ(Item("CONNECT,ST1"), "2");
}

TEST_F(DispatcherTest, CancelOfQueuedRequestMarks2AndOfRunningDialogueLeavesItToThePort) {
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,CURRENT", "12"));
    // A 12 for a command with no running dialogue marks the item "2" (cancelled) at once.
    EXPECT_EQ(Item("POLL,ST1,CURRENT"), "2");
    ports.dialogueRunning = true;
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,CURRENT", "11"));
    // While a dialogue runs, the item keeps the written 11 and the outcome is left for the port to
    // report.
    EXPECT_EQ(Item("POLL,ST1,CURRENT"), "11");
    // Both the earlier 12 and this 11 reached the port as cancels.
    EXPECT_EQ(ports.cancels.size(), 2u);
    EXPECT_TRUE(Queued().empty());
}

// The port's worker may report before ExecuteCommand returns; its report must stand.
TEST_F(DispatcherTest, PortReportsAreNeverSetBack) {
    // This mirrors a port worker: write the status, then notify.
    auto report = [this](const std::string& item, const std::string& value) {
        control.WriteValue(item, value);
        control.Notify(item);
    };
    // onEnqueue runs inside the enqueue call, so both reports land before ExecuteCommand returns.
    ports.Monitor("COM1").onEnqueue = [&](const TRtuMsg& r) {
        report(r.Command, "8");
        report(r.Command, "1");
    };
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,CURRENT", "10"));
    // The final value is the port's "1", not the "10" the dispatcher records when it queues.
    EXPECT_EQ(Item("POLL,ST1,CURRENT"), "1");

    ports.dialogueRunning = true;
    // The port reports "2" from inside the cancel call. The dispatcher must not overwrite it
    // afterwards.
    ports.onCancel = [&](const std::string& command) { report(command, "2"); };
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,CURRENT", "12"));
    EXPECT_EQ(Item("POLL,ST1,CURRENT"), "2");
}

TEST_F(DispatcherTest, TagListsExpandRangesAndCarryValuesWithTabsForCommas) {
    data.WriteValue("ST1.STAGE:1", "1.5");
    data.WriteValue("ST1.STAGE:2", "a,b");
    data.WriteValue("ST1.FLOW", "7");
    ASSERT_TRUE(dispatcher.ExecuteCommand("SENDTAG,ST1,STAGE:1-3,,FLOW", "10"));
    ASSERT_TRUE(dispatcher.ExecuteCommand("GETTAG,ST1,RAIN:0,LEVEL:2-3", "10"));
    ASSERT_TRUE(dispatcher.ExecuteCommand("SELECTCONTROL,ST1,GATE", "10"));
    ASSERT_EQ(Queued().size(), 3u);
    EXPECT_EQ(Queued()[0]->MsgType, mtSendTag);
    // Values are read from "ST1.<tag>". STAGE:1-3 expands to three tags. The comma in "a,b"
    // becomes a tab so it cannot split fields. STAGE:3 has no value and sends an empty one. The
    // empty field between ",," is skipped.
    EXPECT_EQ(Queued()[0]->Data, "STAGE:1,1.5,STAGE:2,a\tb,STAGE:3,,FLOW,7");
    EXPECT_EQ(Queued()[1]->MsgType, mtGetTag);
    // GETTAG sends names only. "RAIN:0" loses its ":0" suffix, while LEVEL:2-3 expands like a
    // SENDTAG range.
    EXPECT_EQ(Queued()[1]->Data, "RAIN,LEVEL:2,LEVEL:3");
    EXPECT_EQ(Queued()[2]->MsgType, mtSelectControl);
    // SELECTCONTROL sends the name followed by an empty value, because ST1.GATE holds nothing.
    EXPECT_EQ(Queued()[2]->Data, "GATE,");
}

TEST_F(DispatcherTest, MailKeepsTheWrittenCaseOrFallsBackToTheOutbox) {
    data.WriteValue("ST1.$OUTBOX", "From the outbox");
    ASSERT_TRUE(dispatcher.ExecuteCommand("MAIL,ST1,Hello World, again", "10"));
    ASSERT_TRUE(dispatcher.ExecuteCommand("mail,st1", "10"));
    ASSERT_EQ(Queued().size(), 2u);
    // Everything after the station is kept in its written case, inner comma included, and ends
    // with a NUL byte: 18 characters plus the NUL make 19.
    EXPECT_EQ(Queued()[0]->Data, std::string("Hello World, again\0", 19));
    // With no text given, the payload is ST1.$OUTBOX: 15 characters plus a NUL make 16.
    EXPECT_EQ(Queued()[1]->Data, std::string("From the outbox\0", 16));
}

TEST_F(DispatcherTest, ParametersByCommandWord) {
    // These three station settings are read only by SENDRDI below. The negative dwell shows they
    // pass through unchanged.
    host.stations["ST1"].RdiBaseTime = 100;
    host.stations["ST1"].RdiInterval = 60;
    host.stations["ST1"].RdiDwell = -5;
    struct Case {
        const char* text;
        int type;
        std::string data;
    };
    const Case cases[] = {
        {"SETCLOCK,ST1", mtSetClock, "YMDHMS"},
        {"SENDSETUP,ST1,BASIN.SET", mtSendSetup, "BASIN.SET"},
        {"GETSETUP,ST1", mtGetSetup, ""},
        {"STARTTAG,ST1,PUMP", mtStartTag, "PUMP"},
        {"STOPTAG,ST1,PUMP", mtStopTag, "PUMP"},
        {"EVALTAG,ST1,PUMP", mtEvalTag, "PUMP"},
        {"GETRDI,ST1,DWELL", mtGetRdiParms, "DWELL"},
        // Three fields, so the station can tell base time, interval and dwell apart.
        {"SENDRDI,ST1", mtSendRdiParms, "100,60,-5"},
        {"POLL,ST1,NEWEST", mtPollNewest, ""},
        {"BEGINCONTROL,ST1", mtBeginControl, ""},
        {"SELFTEST,ST1", mtSelfTest, ""},
        {"CLEARSTATUS,ST1", mtClearStatus, ""},
        {"RESET,ST1", mtReset, ""},
        {"ERASESETUP,ST1", mtEraseSetup, ""},
        {"START,ST1", mtStart, ""},
        {"STOP,ST1", mtStop, ""},
        {"DDEPOKE,ST1", mtDdePoke, ""},
        {"DDEREQUEST,ST1", mtDdeRequest, ""},
        {"DDEEXECUTE,ST1", mtDdeExecute, ""},
        {"DDEINITIATE,ST1", mtDdeInitiate, ""},
        {"DDETERMINATE,ST1", mtDdeTerminate, ""},
        {"DDEADVISE,ST1", mtDdeAdvise, ""},
        {"DDEUNADVISE,ST1", mtDdeUnAdvise, ""},
        {"GETBERTSTATUS,ST1", mtGetBertStatus, ""},
        {"CLEARBERT,ST1", mtClearBert, ""},
        {"GETBERT,ST1", mtGetBert, ""},
        {"SENDBERT,ST1", mtSendBert, ""},
    };
    for (const Case& c : cases) {
        Queued().clear();
        ASSERT_TRUE(dispatcher.ExecuteCommand(c.text, "10")) << c.text;
        ASSERT_EQ(Queued().size(), 1u) << c.text;
        EXPECT_EQ(Queued()[0]->MsgType, c.type) << c.text;
        EXPECT_EQ(Queued()[0]->Data, c.data) << c.text;
        // Every word records the action code under its own upper-cased text.
        EXPECT_EQ(Item(c.text), "10") << c.text;
    }
    // DDEDATA queues whatever value is written, as its own payload.
    Queued().clear();
    // For DDEDATA the written value is not an action code. It becomes the payload, while the
    // status item still records "10".
    ASSERT_TRUE(dispatcher.ExecuteCommand("DDEDATA,ST1", "42.5"));
    ASSERT_EQ(Queued().size(), 1u);
    EXPECT_EQ(Queued()[0]->MsgType, mtDdeData);
    EXPECT_EQ(Queued()[0]->Data, "42.5");
    EXPECT_EQ(Item("DDEDATA,ST1"), "10");
}

TEST_F(DispatcherTest, PollWindowRecords) {
    // The start date, end date, interval and log name are packed into one fixed-size poll window
    // record.
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,MANUAL,01/02/1985 00:00:01,01/03/1985 00:00:00,01:00:00,HOURLY", "10"));
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,DATE,DAILY", "10"));
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,MANUAL", "10"));
    // "garbage" cannot be read as a date, and 79 characters is the longest log name that fits the
    // record.
    ASSERT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,MANUAL,01/02/1985,garbage," + std::string(79, 'L'), "10"));
    ASSERT_EQ(Queued().size(), 4u);
    // Every poll window payload has the same size, whatever the text gave.
    ASSERT_EQ(Queued()[0]->Data.size(), TPollWindow::kSize);
    const TPollWindow manual = TPollWindow::Decode(Queued()[0]->Data);
    // 172801 is 2 × 86400 + 1: two whole days plus the one second past midnight.
    EXPECT_EQ(manual.Start, 172801);
    EXPECT_EQ(manual.End, EncodeSeconds(1985, 1, 3, 0, 0, 0));
    // "01:00:00" becomes 3600 seconds.
    EXPECT_EQ(manual.Interval, 3600);
    EXPECT_EQ(manual.Name, "HOURLY");
    EXPECT_EQ(Queued()[1]->MsgType, mtPollDate);
    const TPollWindow date = TPollWindow::Decode(Queued()[1]->Data);
    // DATE carries only the log name, so the times stay zero.
    EXPECT_EQ(date.Start, 0);
    EXPECT_EQ(date.End, 0);
    EXPECT_EQ(date.Interval, 0);
    EXPECT_EQ(date.Name, "DAILY");
    // Without dates the window reads as zero.
    const TPollWindow empty = TPollWindow::Decode(Queued()[2]->Data);
    EXPECT_EQ(empty.Start, 0);
    EXPECT_EQ(empty.End, 0);
    // A date without its time counts from midnight; the longest log name still fits.
    const TPollWindow partial = TPollWindow::Decode(Queued()[3]->Data);
    EXPECT_EQ(partial.Start, EncodeSeconds(1985, 1, 2, 0, 0, 0));
    EXPECT_EQ(partial.End, 0);
    EXPECT_EQ(partial.Name, std::string(79, 'L'));
}

TEST_F(DispatcherTest, ServerSideCommandsQueueNothing) {
    // Only group 7 is known to the host.
    host.groups = {7};
    EXPECT_TRUE(dispatcher.ExecuteCommand("RESETSETUP,ALL", "10"));
    EXPECT_TRUE(dispatcher.ExecuteCommand("RESETSETUP,XYZ", "10"));
    EXPECT_TRUE(dispatcher.ExecuteCommand("resetsetup,dde", "10"));
    EXPECT_TRUE(dispatcher.ExecuteCommand("RESETSETUP,ALL", "12")); // a cancel resets nothing
    // Words are matched without regard to case. ALL gives 2, an unknown word gives 1 and DDE gives
    // 3, while the cancel adds nothing.
    EXPECT_EQ(host.resets, (std::vector<int>{2, 1, 3}));
    EXPECT_EQ(Item("RESETSETUP,ALL"), "12");

    EXPECT_TRUE(dispatcher.ExecuteCommand("POLLGROUP,7", "10"));
    EXPECT_TRUE(dispatcher.ExecuteCommand("POLLGROUP,8", "10"));
    EXPECT_TRUE(dispatcher.ExecuteCommand("POLLGROUP,SEVEN", "10"));
    // A known group ends at "1". Unknown group 8 is still triggered but ends at "2". "SEVEN" is
    // not a number, so it is never triggered.
    EXPECT_EQ(Item("POLLGROUP,7"), "1");
    EXPECT_EQ(Item("POLLGROUP,8"), "2");
    EXPECT_EQ(Item("POLLGROUP,SEVEN"), "2");
    EXPECT_EQ(host.triggered, (std::vector<int>{7, 8}));

    EXPECT_TRUE(dispatcher.ExecuteCommand("PAUSEDATASTORE,ST1", "10"));
    // The data store word needs no station: it is recorded as written, whatever follows it.
    EXPECT_TRUE(dispatcher.ExecuteCommand("PauseDataStore", "10"));
    // The bare word is upper-cased and stored under its own name.
    EXPECT_EQ(Item("PAUSEDATASTORE"), "10");
    EXPECT_TRUE(dispatcher.ExecuteCommand("PAUSEDATASTORE,NOSUCHSTATION", "11"));
    EXPECT_EQ(Item("PAUSEDATASTORE,NOSUCHSTATION"), "11");
    EXPECT_TRUE(dispatcher.ExecuteCommand("RESETTABLES,ST1", "10"));
    EXPECT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,HOURLY", "10"));
    EXPECT_EQ(Item("PAUSEDATASTORE,ST1"), "10");
    EXPECT_EQ(Item("POLL,ST1,HOURLY"), "10");
    // None of the server-side commands above reaches a port.
    EXPECT_EQ(ports.Queued(), 0u);
}

// Every malformed text is answered, none crashes, and none queues a request for another
// station than the one it names.
TEST_F(DispatcherTest, MalformedCommands) {
    // 65536 commas make a text of 64 KiB.
    const std::string commas(65536, ',');
    struct Case {
        std::string text;
        std::string value;
        bool result;
        std::string item;   // status item afterwards, "<none>" when it must not exist
    };
    const Case cases[] = {
        {"FROB,ST1", "10", true, "10"},                      // unknown word, known station
        {"FROB,NOWHERE", "10", false, "<none>"},             // unknown word, unknown station
        {"POLL,XX,CURRENT", "10", false, "<none>"},          // unknown station
        {"POLL,ST1X,CURRENT", "10", false, "<none>"},        // no prefix matching of names
        {"POLL, ST1,CURRENT", "10", false, "<none>"},
        {"POLL,ST2,CURRENT", "10", false, "<none>"},         // no running port on its routes
        {"POLL", "10", false, "<none>"},                     // missing fields
        {"", "10", false, "<none>"},
        {"%", "10", false, "<none>"},
        {"H%", "10", false, "<none>"},
        {"POLL,ST1,CURRENT", "", false, "<none>"},           // action codes
        {"POLL,ST1,CURRENT", "abc", false, "<none>"},
        {"POLL,ST1,CURRENT", "13", false, "<none>"},
        {"POLL,ST1,CURRENT", "10\r\n", true, "10"},
        {"POLL,ST1,CURRENT", " 10", true, "10"},
        {commas, "10", false, "<none>"},                     // 64 KiB of commas
        {"POLL" + commas, "10", false, "<none>"},
        {"POLL,ST1" + std::string(65000, ','), "10", true, "10"}, // no poll kind: nothing queued
        {"GETTAG,ST1" + std::string(60000, ','), "10", true, "10"}, // empty fields are skipped
        {"SENDTAG,ST1,STAGE:0-65534", "10", true, "2"},      // too many tags
        {"GETTAG,ST1,STAGE:$FFFFFFFF", "10", true, "2"},
        {"GETTAG,ST1,STAGE:1-70000", "10", true, "2"},
        {"POLL,ST1,DATE," + std::string(80, 'L'), "10", true, "2"}, // log name too long
        {"POLL,ST1,MANUAL,,,01:00:00," + std::string(80, 'L'), "10", true, "2"},
        {std::string("POLL,ST1\0,CURRENT", 17), "10", false, "<none>"},
        {"POLLGROUP", "10", true, "2"},
        {"RESETSETUP", "10", true, "10"},
    };
    for (const Case& c : cases) {
        const std::size_t before = ports.Queued();
        const std::size_t linesBefore = status.Lines().size();
        // Only the first 40 characters go into failure messages, so the 64 KiB cases stay
        // readable.
        const std::string shown = c.text.substr(0, 40);
        EXPECT_EQ(dispatcher.ExecuteCommand(c.text, c.value), c.result) << shown;
        // Status items are keyed by the upper-cased command text.
        const std::string upper = route_list::UpperCase(c.text);
        // Texts longer than kMaxScanText are not looked up as items.
        if (c.text.size() <= kMaxScanText) {
            EXPECT_EQ(Item(upper), c.item) << shown;
        }
        // A FROB for a known station still records "10" but must queue nothing, just like any case
        // that ends other than at "10".
        if (c.item != "10" || c.text.rfind("FROB", 0) == 0) {
            EXPECT_EQ(ports.Queued(), before) << shown;
        }
        // Each failure and each "2" must write a status line. That line stays within 200
        // characters even for 64 KiB input.
        if (!c.result || c.item == "2") {
            ASSERT_GT(status.Lines().size(), linesBefore) << shown;
            EXPECT_LE(status.Lines().back().size(), 200u) << shown;
        }
    }
    // Whatever a case did queue is for ST1, never for a station it did not name.
    for (const auto& m : ports.monitors)
        for (const auto& r : m.second->requests) EXPECT_EQ(r->Station, "ST1");
}

TEST_F(DispatcherTest, RequestRefusedByThePortIsMarkedFailed) {
    ports.Monitor("COM1").refuse = true;
    // A refused enqueue still returns true, but the status item ends at "2".
    EXPECT_TRUE(dispatcher.ExecuteCommand("POLL,ST1,CURRENT", "10"));
    EXPECT_EQ(Item("POLL,ST1,CURRENT"), "2");
}

TEST_F(DispatcherTest, QueriesAndSettings) {
    std::string answer;
    EXPECT_TRUE(dispatcher.AnswerQuery("AUTOPOLL", answer));
    // AUTOPOLL is answered in seconds with three decimals.
    EXPECT_EQ(answer, "0.000");
    EXPECT_TRUE(dispatcher.ApplySetting("autopoll", "2.5"));
    // The setting is in seconds and is kept in milliseconds: 2.5 becomes 2500.
    EXPECT_EQ(dispatcher.AutoPollMs(), 2500);
    EXPECT_TRUE(dispatcher.AnswerQuery("autopoll", answer));
    EXPECT_EQ(answer, "2.500");
    EXPECT_TRUE(dispatcher.ApplySetting("AUTOUPDATE", "not a number"));
    // A value that does not parse is taken as 0.
    EXPECT_EQ(dispatcher.AutoUpdateMs(), 0);
    EXPECT_TRUE(dispatcher.ApplySetting("AUTOUPDATE", "1e30"));
    // 1e30 seconds is clamped to the int maximum in milliseconds.
    EXPECT_EQ(dispatcher.AutoUpdateMs(), 2147483647);

    EXPECT_TRUE(dispatcher.AnswerQuery("COMINFO,COM1,RXCOUNT", answer));
    EXPECT_EQ(answer, "3");
    EXPECT_TRUE(dispatcher.AnswerQuery("COMINFO,COM5,RXCOUNT", answer));
    // An unknown port gives an empty answer, but the query still succeeds.
    EXPECT_EQ(answer, "");

    // "yes" and "ON" both count as set.
    EXPECT_TRUE(dispatcher.ApplySetting("ABORT,COM1", "yes"));
    EXPECT_TRUE(dispatcher.AnswerQuery("ABORT,COM1", answer));
    EXPECT_EQ(answer, "1");
    EXPECT_TRUE(dispatcher.ApplySetting("CANCEL,COM1", "ON"));
    EXPECT_TRUE(dispatcher.AnswerQuery("ABORT,COM1", answer));
    // Setting CANCEL cleared ABORT on the same port.
    EXPECT_EQ(answer, "0");
    EXPECT_TRUE(dispatcher.AnswerQuery("CANCEL,COM1", answer));
    EXPECT_EQ(answer, "1");
    EXPECT_TRUE(dispatcher.AnswerQuery("ABORT,COM5", answer));
    // A port with no runtime reads as not aborted.
    EXPECT_EQ(answer, "0");

    EXPECT_TRUE(dispatcher.ApplySetting("PROTOCOLON,COM1", "Yes"));
    EXPECT_TRUE(dispatcher.ApplySetting("PROTOCOLON,COM1", "Yes")); // unchanged: no second call
    EXPECT_TRUE(dispatcher.AnswerQuery("PROTOCOLON,COM1", answer));
    EXPECT_EQ(answer, "Yes");
    EXPECT_TRUE(dispatcher.AnswerQuery("DECODEON,COM1", answer));
    EXPECT_EQ(answer, "No");
    EXPECT_TRUE(dispatcher.AnswerQuery("PROTOCOLON,COM5", answer));
    EXPECT_EQ(answer, "No");
    EXPECT_EQ(ports.switchCalls.size(), 3u);

    EXPECT_TRUE(dispatcher.ApplySetting("COMINFO,COM1", "0.7"));
    EXPECT_TRUE(dispatcher.ApplySetting("COMINFO,COM1", "1"));
    EXPECT_TRUE(dispatcher.ApplySetting("COMINFO,COM1", "x"));
    // Of the three COMINFO writes, only one resets COM1.
    EXPECT_EQ(ports.resets, std::vector<std::string>{"COM1"});

    EXPECT_TRUE(dispatcher.AnswerQuery("POLLINFO,STATUS", answer));
    // With the status source open, its lines are answered joined by CR LF.
    EXPECT_EQ(answer, "line 1\r\nline 2\r\n");
    host.statusOpen = false;
    EXPECT_TRUE(dispatcher.AnswerQuery("POLLINFO,STATUS", answer));
    EXPECT_EQ(answer, "Not running.");
    EXPECT_TRUE(dispatcher.AnswerQuery("HEAPUSED", answer));
    // HEAPUSED is a known query, but its answer is empty.
    EXPECT_EQ(answer, "");

    EXPECT_FALSE(dispatcher.AnswerQuery("WHATEVER", answer));
    // An unknown query returns false and leaves the answer empty.
    EXPECT_EQ(answer, "");
    EXPECT_FALSE(dispatcher.ApplySetting("POLLINFO", "1"));
    // 70000 commas name no query and are refused.
    EXPECT_FALSE(dispatcher.AnswerQuery(std::string(70000, ','), answer));
}

} // namespace
} // namespace zk
