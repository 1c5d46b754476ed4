/*
 * Checks the tag databases and the catalogue they share, using small fakes: a sink that records
 * advise calls and their thread, a waker that counts posts, and an automation notifier with
 * scripted answers. The TagDatabase fixture attaches a data database and a control database to one
 * catalogue, fake clock and sink, so handles, listings and the advise queue can be seen across
 * topics. The ValueFile fixture adds a temporary directory for each test and helpers to write,
 * read and build companion groups. With these it checks saving and reloading the value file with
 * its .STR companion, loading damaged pairs and setting them aside.
 */
#include "core/tag_database.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <thread>

#include <sys/stat.h>
#include <unistd.h>

#include "core/base64.h"
#include "core/program_time.h"
#include "platform/clock.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// Records each text advise as "service|topic|item|value" and the thread it arrived on, so tests
// can check both what reached the sink and which thread delivered it.
struct RecordingSink : IAdviseSink {
    std::string ServiceName() const override { return "ZKRtu"; }
    void AdviseData(const std::string& service, const std::string& topic, const std::string& value,
                    const std::string& item) override {
        calls.push_back(service + "|" + topic + "|" + item + "|" + value);
        // Overwritten on every call, so it holds the thread of the latest advise only.
        thread = std::this_thread::get_id();
    }
    std::vector<std::string> calls;
    std::thread::id thread;
};

struct CountingWaker : IMainThreadWaker {
    // Only counts; it never drains anything, so queued advises wait until the test drains the
    // catalogue itself.
    void PostAdviseDrain() override { ++posts; }
    // Atomic because a worker thread posts while the main test thread reads the count.
    std::atomic<int> posts{0};
};

struct RecordingAutomation : IAutomationNotifier {
    // Reports a link only for the one topic the test sets; while linkedTopic is empty, no topic
    // counts as linked.
    bool HasLinks(AutomationTopic topic) const override { return linkedTopic && *linkedTopic == topic; }
    bool SetItemChange(AutomationTopic topic, const std::string& item, const std::string& value) override {
        // The topic is stored as its integer value, so a control change is expected as
        // "2|item|value".
        calls.push_back(std::to_string(static_cast<int>(topic)) + "|" + item + "|" + value);
        return answer;
    }
    std::optional<AutomationTopic> linkedTopic;
    std::vector<std::string> calls;
    // The result handed back to the database; a test sets it to false to stand for a failed
    // notification of the linked clients.
    bool answer = true;
};

// Members are built in the order declared, so the clock, sink and catalogue exist before the two
// databases that take their addresses; reordering them would pass dangling references to the
// database constructors.
class TagDatabase : public ::testing::Test {
protected:
    FakeClock clock;
    RecordingSink sink;
    TDataBaseCatalogue catalogue;
    TZKRtuDataDatabase data{&sink, catalogue, &clock};
    TZKRtuControlDatabase control{&sink, catalogue, &clock};
};

TEST_F(TagDatabase, ClientsMayNotCreateLongNamesOrPastTheLimit) {
    // The empty text is the default value that auto-created items get.
    data.SetAutoCreate(true, "");
    // A server item: it exists before the limit is set and is never counted against clients.
    data.AddItem("ST1.STAGE");
    data.SetClientItemLimit(3);
    struct Case {
        std::string name;
        bool allowed;
    };
    const Case cases[] = {
        {"st1.stage", true},                                              // exists, any case
        {std::string(TZKDataBase::kMaxClientNameBytes, 'A'), true},       // just fits, room left
        {std::string(TZKDataBase::kMaxClientNameBytes + 1, 'A'), false},  // too long
    };
    // ClientCreateRefusal returns an empty text when the name is allowed and a reason otherwise;
    // the streamed size tells which case failed.
    for (const Case& c : cases) EXPECT_EQ(data.ClientCreateRefusal(c.name).empty(), c.allowed) << c.name.size();
    // The limit counts a name as soon as ClientCreateRefusal admits it, before anything is
    // written: the exact-fit name is the only new one, because the lowercase name matches
    // ST1.STAGE and the too-long name is refused.
    EXPECT_EQ(data.ClientItemCount(), 1u);  // the one new name admitted
    ASSERT_TRUE(data.WriteValue(std::string(TZKDataBase::kMaxClientNameBytes, 'A'), "x"));
    // The server's own items, however many, do not count against the clients' limit.
    for (const char* own : {"B", "C", "ST2.A", "ST2.B"}) data.AddItem(own);
    EXPECT_TRUE(data.ClientCreateRefusal("D").empty());
    data.WriteValue("D", "1");
    EXPECT_TRUE(data.ClientCreateRefusal("E").empty());
    data.WriteValue("E", "1");
    // With the exact-fit name, D and E, three client names are held, so a fourth is refused with
    // the limit in the message.
    EXPECT_NE(data.ClientCreateRefusal("F").find("clients may not add more (limit 3)"), std::string::npos);
    EXPECT_EQ(data.ClientItemCount(), 3u);
    // B was added by the server, so it already exists and a client may write it, even at the
    // limit.
    EXPECT_TRUE(data.ClientCreateRefusal("B").empty());
    // The server's own writes are not held to the clients' limit.
    EXPECT_TRUE(data.WriteValue("F", "1"));
    // A cleared database starts counting again.
    data.Clear();
    EXPECT_EQ(data.ClientItemCount(), 0u);
    EXPECT_TRUE(data.ClientCreateRefusal("G").empty());
    // Without auto-create nothing is ever created, so nothing is refused either.
    TZKDataBase plain(10, nullptr, 10, catalogue, &clock);
    EXPECT_TRUE(plain.ClientCreateRefusal(std::string(1000, 'Z')).empty());
}

TEST_F(TagDatabase, WriteMarksChangeAndStampsEveryTime) {
    // Without auto-create, a write to an unknown name fails and creates nothing.
    EXPECT_FALSE(data.WriteValue("ST1.STAGE", "1.5"));  // DATA does not create by itself
    data.SetAutoCreate(true, "");
    ASSERT_TRUE(data.WriteValue("ST1.STAGE", "1.5"));
    auto first = data.Snapshot("st1.stage");
    ASSERT_TRUE(first);
    EXPECT_TRUE(first->changed);

    // Same value ten seconds later: the item still reads as changed and gets a new stamp.
    clock.Advance(std::chrono::seconds(10));
    ASSERT_TRUE(data.WriteValue("ST1.STAGE", "1.5"));
    auto second = data.Snapshot("ST1.STAGE");
    EXPECT_TRUE(second->changed);
    // Stamps are kept in days, so a difference of 10/86400 days times 86400 gives 10 seconds; the
    // tolerance covers floating-point rounding.
    EXPECT_NEAR((second->timeStamp - first->timeStamp) * 86400, 10.0, 1e-3);

    std::string value;
    double stamp = 0;
    // Lookups ignore case: the mixed-case name finds the item, and the stamp returned is the one
    // from the second write.
    EXPECT_TRUE(data.ReadValueAndTime("St1.Stage", value, stamp));
    EXPECT_EQ(value, "1.5");
    EXPECT_EQ(stamp, second->timeStamp);
}

// What a value carries beside its text: a writer that knows nothing more gets a good value
// measured at the write; one that knows gives the station's time and the quality.
TEST_F(TagDatabase, ValuesCarrySourceTimeQualityAndNumber) {
    data.SetAutoCreate(true, "");
    data.AddItem("ST1.NEW");
    // An added item that has never been written has no value yet, and a name that was never
    // created gives no event.
    EXPECT_EQ(data.Event("ST1.NEW")->quality, Quality::NoValue);
    EXPECT_FALSE(data.Event("ST1.MISSING"));

    ASSERT_TRUE(data.WriteValue("ST1.STAGE", " 2.40 "));
    const TItemEvent plain = *data.Event("ST1.STAGE");
    EXPECT_EQ(plain.quality, Quality::Good);
    // A write without a stamp uses the write time both as the measurement time and as the server
    // time.
    EXPECT_EQ(plain.sourceTime, plain.serverTime);
    // Number() parses the text and ignores the spaces around it, while value keeps those spaces.
    EXPECT_EQ(plain.Number(), 2.4);
    EXPECT_EQ(plain.value, " 2.40 ");  // the text stays byte for byte

    const double logged = plain.serverTime - 1.0;
    // With a newer item and no older value, the write is the current value even though its source
    // time lies one day before the server time.
    EXPECT_EQ(data.WriteValue("ST1.FLOW", "N/A", TValueStamp{logged, Quality::UncertainMissingCode}),
              TZKDataBase::WriteResult::Current);
    const TItemEvent flow = *data.Event("ST1.FLOW");
    EXPECT_EQ(flow.sourceTime, logged);
    EXPECT_EQ(flow.quality, Quality::UncertainMissingCode);
    // N/A does not parse, so this value has no number, yet its quality is kept.
    EXPECT_FALSE(flow.Number());

    // Texts with units, empty text, nan, inf, an overflowing exponent, hex and a comma decimal
    // separator all give no number.
    for (const char* text : {"12 m", "", "nan", "inf", "1e999", "0x10", "1,5"}) EXPECT_FALSE(NumericValue(text)) << text;
    // Signs, exponents and zero parse as plain decimals.
    for (auto [text, n] : {std::pair{"-3.5E2", -350.0}, {"+7", 7.0}, {"0", 0.0}}) EXPECT_EQ(NumericValue(text), n) << text;
}

// An older record never replaces a newer measurement: it goes to observers and advise-all
// links as a history event with its own time, and the item keeps the newer value.
TEST_F(TagDatabase, OlderMeasurementIsHistoryNotTheCurrentValue) {
    // Keeps each event with its history flag and source time, so the test can check order and
    // content.
    struct Events : IItemObserver {
        void ItemNotified(const TItemEvent& e) override { seen.push_back(e); }
        void ItemsReplaced() override {}
        std::vector<TItemEvent> seen;
    } events;
    // Keeps the full event that advise-all links get, alongside the text calls that RecordingSink
    // records.
    struct AllSink : RecordingSink {
        void AdviseEvent(const std::string&, const std::string&, const TItemEvent& e) override { seen.push_back(e); }
        std::vector<TItemEvent> seen;
    } allSink;
    TZKRtuDataDatabase db(&allSink, catalogue, &clock);
    db.SetTopic("HIST");
    db.SetAutoCreate(true, "");
    db.AddItemObserver(&events);
    db.AdviseAllStart();
    const double t0 = DateTimeNow(clock);
    // Stamps are in days, so one minute is 1/1440 of a day.
    const double minute = 1.0 / 1440;
    ASSERT_TRUE(db.Publish("ST2.STAGE", "2.47", {t0, Quality::Good}));
    // Thirty minutes before the stored value: published as history, and the item keeps 2.47.
    ASSERT_TRUE(db.Publish("ST2.STAGE", "2.40", {t0 - 30 * minute, Quality::Good}));
    ASSERT_TRUE(db.Publish("ST2.STAGE", "2.48", {t0 + minute, Quality::Good}));
    // The same time again is the same measurement written once more, not history.
    EXPECT_EQ(db.WriteValue("ST2.STAGE", "2.48", {t0 + minute, Quality::Good}), TZKDataBase::WriteResult::Current);
    // A writer that gives no time writes the current value, whatever the station's clock said.
    ASSERT_TRUE(db.Publish("ST2.STAGE", "2.49", {t0 + 60 * minute, Quality::Good}));
    ASSERT_TRUE(db.WriteValue("ST2.STAGE", "2.50"));
    // The timeless WriteValue wins over the Publish stamped an hour ahead.
    EXPECT_EQ(db.Event("ST2.STAGE")->value, "2.50");
    db.RemoveItemObserver(&events);

    // The four events match the four Publish calls; the WriteValue calls raised none here. The
    // second event is the history one, carrying its own value and time.
    ASSERT_EQ(events.seen.size(), 4u);
    EXPECT_FALSE(events.seen[0].history);
    EXPECT_TRUE(events.seen[1].history);
    EXPECT_EQ(events.seen[1].value, "2.40");
    EXPECT_EQ(events.seen[1].sourceTime, t0 - 30 * minute);
    // The advise-all sink gets the same four events, the history event among them.
    EXPECT_EQ(allSink.seen.size(), 4u);
    EXPECT_TRUE(allSink.seen[1].history);
    // A sink that only knows texts never sees an item go back in time.
    TZKRtuDataDatabase textOnly(&sink, catalogue, &clock);
    textOnly.SetAutoCreate(true, "");
    textOnly.AdviseAllStart();
    textOnly.Publish("A", "new", {t0, Quality::Good});
    textOnly.Publish("A", "old", {t0 - minute, Quality::Good});
    // This sink only overrides AdviseData, and it gets the newer value only; the older record
    // never reaches it as text.
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"ZKRtu|DATA|A|new"}));
}

// A late or failing station's values turn stale over their own quality and are good again
// with the next write; station fields and items without a value are left alone.
TEST_F(TagDatabase, StaleMarksAStationsValues) {
    data.SetAutoCreate(true, "");
    data.WriteValue("ST1.STAGE", "1");
    // Stamp 0.0 gives no source time; the test uses this write only to set an uncertain quality.
    data.WriteValue("st1.FLOW", "2", {0.0, Quality::UncertainOutOfLimits});
    data.WriteValue("ST1.$LASTUPDATE", "x");
    data.AddItem("ST1.NEW");
    data.WriteValue("ST10.STAGE", "3");
    data.WriteValue("ST2.STAGE", "4");
    // The prefix includes the dot, so ST10 is not matched. The $ station field and the
    // never-written NEW are skipped. Names come back as written, ordered without regard to case.
    EXPECT_EQ(data.MarkStale("ST1.", Quality::BadCommFailure), (std::vector<std::string>{"st1.FLOW", "ST1.STAGE"}));
    // Already stale values are not reported again, so a repeated call returns an empty list.
    EXPECT_TRUE(data.MarkStale("ST1.", Quality::BadCommFailure).empty());  // nothing changes twice
    EXPECT_EQ(data.Event("ST1.STAGE")->quality, Quality::BadCommFailure);
    EXPECT_EQ(data.Event("ST1.$LASTUPDATE")->quality, Quality::Good);
    EXPECT_EQ(data.Event("ST10.STAGE")->quality, Quality::Good);
    // A new write makes the value good again.
    data.WriteValue("ST1.STAGE", "1");
    EXPECT_EQ(data.Event("ST1.STAGE")->quality, Quality::Good);
    // Marking Good brings back the quality the value was written with: FLOW returns to
    // UncertainOutOfLimits, while STAGE, already good, is not listed.
    EXPECT_EQ(data.MarkStale("ST1.", Quality::Good), (std::vector<std::string>{"st1.FLOW"}));
    EXPECT_EQ(data.Event("ST1.FLOW")->quality, Quality::UncertainOutOfLimits);
}

TEST_F(TagDatabase, UnchangedValueIsNotAChange) {
    ASSERT_TRUE(data.AddItem("A"));
    // Writing the empty text to a new item leaves its value as it was, so it is not marked
    // changed.
    EXPECT_TRUE(data.WriteValue("A", ""));
    EXPECT_FALSE(data.Snapshot("A")->changed);
    EXPECT_TRUE(data.WriteValue("A", "x"));
    // Values compare byte for byte, so a change in case counts as a change even though names
    // ignore case.
    EXPECT_TRUE(data.WriteValue("A", "X"));  // case-sensitive values
    EXPECT_EQ(data.Snapshot("A")->value, "X");
}

TEST_F(TagDatabase, ReadingAMissingItemCreatesItWithTheDefault) {
    // Control items are created on first read with "0" as the default.
    control.SetAutoCreate(true, "0");
    std::string value;
    ASSERT_TRUE(control.ReadValue("POLL,ST1,CURRENT", value));
    EXPECT_EQ(value, "0");
    EXPECT_TRUE(control.ItemExists("poll,st1,current"));
    // Creating with the default "0" counts as a change, since it differs from the empty text.
    EXPECT_TRUE(control.Snapshot("POLL,ST1,CURRENT")->changed);  // "0" differs from ""

    // Data was not set to auto-create, so a read of an unknown name fails and creates nothing.
    EXPECT_FALSE(data.ReadValue("NOPE", value));
    EXPECT_FALSE(data.ItemExists("NOPE"));
}

TEST_F(TagDatabase, AddItemKeepsAnExistingItem) {
    data.SetAutoCreate(true, "");
    data.WriteValue("St1.$Current", "on");
    // AddItem on a name that differs only in case keeps the item: the count stays at one, and the
    // first spelling and its value stay.
    EXPECT_TRUE(data.AddItem("ST1.$CURRENT"));
    EXPECT_EQ(data.Count(), 1u);
    EXPECT_EQ(data.Snapshot("st1.$current")->value, "on");
    EXPECT_EQ(data.Snapshot("st1.$current")->name, "St1.$Current");
}

TEST_F(TagDatabase, HandlesAreCaseInsensitiveAndStable) {
    data.AddItem("ST1.$CURRENT");
    data.AddItem("ST1.A.B");
    // A handle name is the topic, a dot, then the item; the item part may contain more dots.
    const std::int32_t h = catalogue.ItemHandle("DATA.ST1.$CURRENT");
    EXPECT_GT(h, 0);
    EXPECT_EQ(catalogue.ItemHandle("data.st1.$current"), h);
    EXPECT_EQ(catalogue.HandleName(h), "DATA.ST1.$CURRENT");
    const std::int32_t dotted = catalogue.ItemHandle("DATA.ST1.A.B");
    // The item added later gets the larger handle.
    EXPECT_GT(dotted, h);
    // An unknown topic, an unknown item or a topic with no item part gives handle 0, and 0 or an
    // unused handle gives an empty name.
    EXPECT_EQ(catalogue.ItemHandle("NOTOPIC.ST1.$CURRENT"), 0);
    EXPECT_EQ(catalogue.ItemHandle("DATA.MISSING"), 0);
    EXPECT_EQ(catalogue.ItemHandle("DATA"), 0);
    EXPECT_EQ(catalogue.HandleName(0), "");
    EXPECT_EQ(catalogue.HandleName(99), "");

    // Writes and reads by handle reach the same item as writes and reads by name; an unknown or
    // negative handle fails.
    EXPECT_TRUE(catalogue.WriteByHandle(dotted, "7"));
    std::string value;
    double stamp = 0;
    EXPECT_TRUE(catalogue.ReadByHandle(dotted, value, stamp));
    EXPECT_EQ(value, "7");
    EXPECT_FALSE(catalogue.ReadByHandle(12345, value, stamp));
    EXPECT_FALSE(catalogue.WriteByHandle(-1, "x"));
}

TEST_F(TagDatabase, CatalogueListings) {
    // A catalogue of its own, so the fixture's DATA and control topics do not appear in the
    // listings.
    TDataBaseCatalogue own;
    TZKRtuDataDatabase d(nullptr, own, &clock);
    TZKRtuAutoDatabase a(nullptr, own, &clock);
    d.AddItem("b");
    d.AddItem("A");
    a.AddItem("PORT1.$BAUD");
    // Topics are listed in the order their databases were built. Items are listed as topic.item,
    // ordered without regard to case.
    EXPECT_EQ(own.ListTopics(), (std::vector<std::string>{"DATA", "AUTO"}));
    EXPECT_EQ(own.ListAllItems(), (std::vector<std::string>{"AUTO.PORT1.$BAUD", "DATA.A", "DATA.b"}));
    std::vector<std::string> items;
    // The topic name is matched without regard to case, and a topic that does not exist gives
    // false.
    EXPECT_TRUE(own.ListTopicItems("data", items));
    EXPECT_EQ(items, (std::vector<std::string>{"A", "b"}));
    EXPECT_FALSE(own.ListTopicItems("COMMAND", items));
    EXPECT_TRUE(own.TopicExists("auto"));
    {
        TZKRtuCommandDatabase c(nullptr, own, &clock);
        EXPECT_TRUE(own.TopicExists("COMMAND"));
    }
    // Destroying a database takes its topic out of the catalogue.
    EXPECT_FALSE(own.TopicExists("COMMAND"));
}

TEST_F(TagDatabase, NotifyWithoutLinksDoesNothing) {
    data.AddItem("X");
    // Notify returns true for an existing item even when there is nothing to tell, and false for a
    // missing name; with no links, nothing reaches the sink or the queue.
    EXPECT_TRUE(data.Notify("X"));
    EXPECT_FALSE(data.Notify("MISSING"));
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(catalogue.AdviseQueue().Size(), 0u);
}

TEST_F(TagDatabase, FollowingTheTopicCountsAndNeverGoesBelowZero) {
    // EnsureItem only finds an item, because this database does not auto-create; the find ignores
    // case.
    EXPECT_FALSE(data.EnsureItem("X"));  // no auto-create in this database
    data.AddItem("X");
    EXPECT_TRUE(data.EnsureItem("x"));
    // Followers are counted: two starts and one stop leave one follower, so the notify still
    // advises once.
    data.AdviseAllStart();
    data.AdviseAllStart();
    data.AdviseAllStop();
    data.WriteValue("X", "1");
    data.Notify("X");
    EXPECT_EQ(sink.calls.size(), 1u) << "one follower is left";
    data.AdviseAllStop();
    // Stopping below zero is ignored, so the next start brings the count back to exactly one.
    data.AdviseAllStop();   // a stray stop
    EXPECT_EQ(data.AdviseAllCount(), 0);
    data.AdviseAllStart();
    EXPECT_EQ(data.AdviseAllCount(), 1);
}

TEST_F(TagDatabase, MainThreadNotifyAdvisesAtOnce) {
    data.SetAutoCreate(true, "");
    data.AdviseAllStart();
    data.WriteValue("ST1.STAGE", "2.25");
    // Called on the test thread with the waker unset, Notify advises the sink at once, using the
    // item's stored spelling.
    EXPECT_TRUE(data.Notify("st1.stage"));
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"ZKRtu|DATA|ST1.STAGE|2.25"}));
}

TEST_F(TagDatabase, WorkerNotifyReachesAdviseOnlyThroughTheMainThread) {
    CountingWaker waker;
    catalogue.SetWaker(&waker);
    data.SetAutoCreate(true, "");
    data.AdviseAllStart();
    // Notifies from another thread are queued, and each one posts once to the waker; the sink
    // stays untouched until the queue is drained.
    std::thread worker([&] {
        data.WriteValue("ST1.STAGE", "3");
        data.Notify("ST1.STAGE");
        data.WriteValue("ST1.STAGE", "4");
        data.Notify("ST1.STAGE");
    });
    worker.join();
    EXPECT_TRUE(sink.calls.empty());
    EXPECT_EQ(waker.posts, 2);
    EXPECT_EQ(catalogue.AdviseQueue().Size(), 2u);

    // Draining runs on the calling thread and keeps the order of the writes: first 3, then 4.
    EXPECT_TRUE(catalogue.DrainOneAdvise());
    EXPECT_EQ(sink.calls, (std::vector<std::string>{"ZKRtu|DATA|ST1.STAGE|3"}));
    EXPECT_EQ(sink.thread, std::this_thread::get_id());
    // DrainAllAdvise returns how many entries it delivered; afterwards DrainOneAdvise reports an
    // empty queue.
    EXPECT_EQ(catalogue.DrainAllAdvise(), 1u);
    EXPECT_EQ(sink.calls.back(), "ZKRtu|DATA|ST1.STAGE|4");
    EXPECT_FALSE(catalogue.DrainOneAdvise());
    // Detach the waker before it goes out of scope, since the catalogue outlives this local.
    catalogue.SetWaker(nullptr);
}

TEST_F(TagDatabase, AutomationHearsOfChangesOnlyOnTopicsItsClientsLinked) {
    RecordingAutomation automation;
    control.SetAutoCreate(true, "0");
    control.WriteValue("POLL,ST1,CURRENT", "10");
    catalogue.SetAutomation(&automation);
    // No link on the control topic, so the notifier's SetItemChange is not called and Notify still
    // succeeds.
    EXPECT_TRUE(control.Notify("POLL,ST1,CURRENT"));
    EXPECT_TRUE(automation.calls.empty()) << "no link on the topic: not asked at all";

    automation.linkedTopic = AutomationTopic::Control;
    control.WriteValue("POLL,ST1,CURRENT", "8");
    EXPECT_TRUE(control.Notify("POLL,ST1,CURRENT"));
    EXPECT_EQ(automation.calls, (std::vector<std::string>{"2|POLL,ST1,CURRENT|8"}));
    automation.answer = false;   // telling the linked clients failed
    // When the notifier returns false, Notify returns false.
    EXPECT_FALSE(control.Notify("POLL,ST1,CURRENT"));

    data.AddItem("UNLINKED");
    // The data topic is not linked, so it adds no call: the two calls are both from the control
    // topic.
    EXPECT_TRUE(data.Notify("UNLINKED"));
    EXPECT_EQ(automation.calls.size(), 2u);
    catalogue.SetAutomation(nullptr);
}

TEST_F(TagDatabase, PurgeDropsOnlyUnchangedItems) {
    data.SetMaxItems(200);
    data.SetAutoCreate(true, "");
    // Written through auto-create, so these 40 items are marked changed.
    for (int i = 0; i < 40; ++i) data.WriteValue("KEEP" + std::to_string(i), "v");  // changed
    // Added but never written, so these 160 items stay unchanged and may be purged.
    for (int i = 0; i < 160; ++i) data.AddItem("DROP" + std::to_string(i));           // unchanged
    ASSERT_EQ(data.Count(), 200u);
    data.WriteValue("NEW", "1");
    // At the 200-item limit, adding NEW purges so that the count falls to 72 or less; 129 or more
    // of the 160 unchanged items go, and every changed item stays.
    EXPECT_LT(data.Count() + 128, 200u + 1);
    for (int i = 0; i < 40; ++i) EXPECT_TRUE(data.ItemExists("KEEP" + std::to_string(i)));
    EXPECT_TRUE(data.ItemExists("NEW"));
}

TEST_F(TagDatabase, PurgeAsksWhenNothingCanGo) {
    data.SetMaxItems(130);
    data.SetAutoCreate(true, "");
    for (int i = 0; i < 130; ++i) data.WriteValue("K" + std::to_string(i), "v");
    std::vector<PurgeAnswer> answers = {PurgeAnswer::Retry, PurgeAnswer::Abort, PurgeAnswer::Ignore};
    std::size_t asked = 0;
    // Every item is changed, so none can be purged and the question is asked. The test expects it
    // to be asked through Retry and Abort until Ignore, the third answer, lets the item go in
    // above the limit: 131.
    data.SetPurgeQuestion([&] { return answers[asked++]; });
    EXPECT_TRUE(data.WriteValue("ONE MORE", "1"));
    EXPECT_EQ(asked, 3u);
    EXPECT_EQ(data.Count(), 131u);
}

TEST_F(TagDatabase, ConcurrentWritersAndReaders) {
    data.SetAutoCreate(true, "");
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t)
        threads.emplace_back([&, t] {
            for (int i = 0; i < 500; ++i) {
                const std::string name = "ST" + std::to_string(t) + "." + std::to_string(i % 50);
                data.WriteValue(name, std::to_string(i));
                data.Notify(name);
                std::string v;
                data.ReadValue(name, v);
                // Looks up handles while other threads are writing, to check that catalogue
                // lookups run alongside writes.
                catalogue.ItemHandle("DATA." + name);
            }
        });
    for (auto& th : threads) th.join();
    EXPECT_EQ(data.Count(), 200u);
    EXPECT_EQ(catalogue.ListAllItems().size(), 200u);
}

// ---------------------------------------------------------------- value file

class ValueFile : public TagDatabase {
protected:
    void SetUp() override {
        // The process id and test name keep directories apart between tests and between runs, and
        // anything left over is cleared first.
        dir = fs::temp_directory_path() / ("zk_tagdb_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        file = (dir / "RTUDATA.DAT").string();
    }
    void TearDown() override { fs::remove_all(dir); }

    // Binary mode keeps CR LF and raw bytes exactly as given.
    static void Write(const std::string& path, const std::string& text) {
        std::ofstream(path, std::ios::binary) << text;
    }
    static std::string Read(const std::string& path) {
        std::ifstream in(path, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    // One companion group: name, value, changed flag and template flag, each Base64-encoded on its
    // own CR LF line.
    static std::string Group(const std::string& name, const std::string& value, bool changed, bool tmpl) {
        return Base64Encode(name) + "\r\n" + Base64Encode(value) + "\r\n" + Base64Encode(changed ? "1" : "0") +
               "\r\n" + Base64Encode(tmpl ? "1" : "0") + "\r\n";
    }

    fs::path dir;
    std::string file;
};

TEST_F(ValueFile, SaveAndLoadRoundTrip) {
    data.SetAutoCreate(true, "");
    data.WriteValue("ST1.STAGE", "1.25");
    data.AddItem("ST1.$LASTUPDATE");
    // The name and value hold quotes, commas, CR LF, equals signs, a NUL and a 0xFF byte, which
    // the Base64 companion must carry unchanged.
    data.WriteValue("Odd \"name\",\r\nwith=stuff", std::string("\x00\xff", 2));
    const double logged = DateTimeNow(clock) - 0.5;
    data.WriteValue("ST1.FLOW", "7", {logged, Quality::UncertainMissingCode});
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    // The header records four items and version 1, and a [Stamps] section follows.
    EXPECT_TRUE(Read(file).starts_with("[Settings]\r\nItemCount=4\r\nVersion=1\r\n[Stamps]\r\n"));

    TZKRtuDataDatabase loaded(nullptr, catalogue, &clock);
    EXPECT_TRUE(loaded.LoadDatabaseFile(file));
    EXPECT_EQ(loaded.ItemNames(), data.ItemNames());
    EXPECT_EQ(loaded.Snapshot("ST1.STAGE")->value, "1.25");
    EXPECT_TRUE(loaded.Snapshot("ST1.STAGE")->changed);
    EXPECT_FALSE(loaded.Snapshot("ST1.$LASTUPDATE")->changed);
    EXPECT_EQ(loaded.Snapshot("Odd \"name\",\r\nwith=stuff")->value, std::string("\x00\xff", 2));
    // The measurement time is kept; a value read back is the last usable one until written.
    EXPECT_EQ(loaded.Event("ST1.FLOW")->sourceTime, logged);
    EXPECT_EQ(loaded.Event("ST1.FLOW")->quality, Quality::UncertainMissingCode);
    // A value read back from file is last usable until it is written again, while a written-back
    // uncertain quality is kept; an item with no value still has none.
    EXPECT_EQ(loaded.Event("ST1.STAGE")->quality, Quality::UncertainLastUsable);
    EXPECT_EQ(loaded.Event("ST1.STAGE")->sourceTime, data.Event("ST1.STAGE")->sourceTime);
    EXPECT_EQ(loaded.Event("ST1.$LASTUPDATE")->quality, Quality::NoValue);
    // Neither temporary file is left behind after a successful save.
    EXPECT_FALSE(fs::exists(file + ".tmp"));
    EXPECT_FALSE(fs::exists(file + ".STR.tmp"));
}

TEST_F(ValueFile, ProgressSteps) {
    for (int i = 0; i < 250; ++i) data.AddItem("I" + std::to_string(i));
    std::vector<int> steps;
    ASSERT_TRUE(data.SaveDatabaseFile(file, [&](int p) { steps.push_back(p); }));
    // The test fixes 84 progress calls, 0 to 83, for 250 items, and one call per item for 5 items.
    ASSERT_EQ(steps.size(), 84u);
    EXPECT_EQ(steps.front(), 0);
    EXPECT_EQ(steps.back(), 83);

    steps.clear();
    data.Clear();
    for (int i = 0; i < 5; ++i) data.AddItem("I" + std::to_string(i));
    ASSERT_TRUE(data.SaveDatabaseFile(file, [&](int p) { steps.push_back(p); }));
    EXPECT_EQ(steps, (std::vector<int>{0, 1, 2, 3, 4}));
}

TEST_F(ValueFile, FailedSaveLeavesThePreviousPair) {
    data.AddItem("OLD");
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    const std::string ini = Read(file), str = Read(file + ".STR");

    data.AddItem("NEW");
    // A directory at the companion's temporary path blocks that write, so the save fails before
    // the existing pair is replaced.
    fs::create_directory(file + ".STR.tmp");  // the companion cannot be written
    EXPECT_FALSE(data.SaveDatabaseFile(file));
    EXPECT_EQ(Read(file), ini);
    EXPECT_EQ(Read(file + ".STR"), str);

    TZKRtuDataDatabase loaded(nullptr, catalogue, &clock);
    EXPECT_TRUE(loaded.LoadDatabaseFile(file));
    EXPECT_EQ(loaded.ItemNames(), (std::vector<std::string>{"OLD"}));
}

TEST_F(ValueFile, ItemCountLimitsTheGroupsRead) {
    // The header limits the load to two groups, so C in the companion is not read.
    Write(file, "[Settings]\r\nItemCount=2\r\nVersion=1\r\n");
    Write(file + ".STR", Group("A", "1", true, false) + Group("B", "2", false, true) + Group("C", "3", true, true));
    EXPECT_TRUE(data.LoadDatabaseFile(file));
    EXPECT_EQ(data.ItemNames(), (std::vector<std::string>{"A", "B"}));
    // B's flags come from its group: a template, not changed.
    EXPECT_TRUE(data.Snapshot("B")->isTemplate);
    EXPECT_FALSE(data.Snapshot("B")->changed);
}

TEST_F(ValueFile, DamagedFilesLoadWhatIsSound) {
    struct Case {
        const char* what;
        std::string ini;
        std::optional<std::string> str;
        std::vector<std::string> expected;
    };
    const std::string good = Group("A", "1", true, false);
    // Version 1 with LF-only lines and a count far above the groups present.
    const std::string v1 = "[Settings]\nItemCount=999999999\nVersion=1\n";
    const Case cases[] = {
        {"huge item count", v1, good + Group("B", "2", false, false), {"A", "B"}},
        {"bad base64 group", v1, good + "!!!\r\nMQ==\r\nMQ==\r\nMA==\r\n" + Group("C", "3", false, false), {"A", "C"}},
        {"truncated last group", v1, good + Base64Encode("T") + "\r\n" + Base64Encode("tv"), {"A", "T"}},
        {"repeated name keeps the first", v1, good + Group("a", "other", false, false), {"A"}},
        {"empty name", v1, Group("", "x", false, false) + good, {"A"}},
        {"missing companion", v1, std::nullopt, {}},
        // A header that cannot be believed must not throw away a sound companion.
        {"negative item count", "[Settings]\nItemCount=-5\nVersion=1\n", good, {"A"}},
        {"item count overflow", "[Settings]\nItemCount=99999999999999999999\nVersion=1\n", good, {"A"}},
        {"unknown version", "[Settings]\nItemCount=1\nVersion=7\n", good, {"A"}},
        {"garbage ini", "\x01\x02[[[===\n]]", good, {"A"}},
        {"binary companion", v1, std::string("\0\0\0\xff\r\n\n\n", 8), {}},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        Write(file, c.ini);
        if (c.str) Write(file + ".STR", *c.str);
        // The same database is reloaded each round; the expected names show that each load
        // replaces what was held before.
        const ValueFileLoad load = data.LoadDatabaseFile(file);
        EXPECT_EQ(data.ItemNames(), c.expected) << c.what;
        // Each of these is damaged: it is moved out of the way of the next save.
        EXPECT_EQ(load.state, ValueFileState::Damaged) << c.what << ": " << ValueFileStateName(load.state);
        // A damaged value file is moved away; keptAs is its new path and holds the header bytes
        // unchanged.
        EXPECT_FALSE(fs::exists(file)) << c.what;
        ASSERT_FALSE(load.keptAs.empty()) << c.what;
        EXPECT_EQ(Read(load.keptAs.string()), c.ini) << c.what;
    }
    // An absent file loads as false, and the database is left empty.
    EXPECT_FALSE(data.LoadDatabaseFile((dir / "absent.dat").string()));
    EXPECT_EQ(data.Count(), 0u);
}

TEST_F(ValueFile, VersionZeroSections) {
    // A version 0 file: no Version key, and each item is a numbered [ItemN] section in the value
    // file itself.
    Write(file,
          "[Settings]\r\nItemCount=2147483647\r\n"
          "[Item2]\r\nKey=ST1.B\r\nValue=two\r\nChanged=1\r\n"
          "[Item1]\r\nKey=ST1.A\r\nValue=one\r\nIsTemplate=1\r\n"
          "[Item3]\r\nKey=\r\nValue=skipped\r\n"
          "[Item4]\r\nkey=st1.a\r\nValue=dup\r\n"
          "[Item2147483647]\r\nKey=FAR\r\nValue=far\r\n");
    EXPECT_TRUE(data.LoadDatabaseFile(file));
    // Section order and the top section number do not matter: the empty key is skipped, the key
    // st1.a is a duplicate whose value one stays, and names are listed in sorted order.
    EXPECT_EQ(data.ItemNames(), (std::vector<std::string>{"FAR", "ST1.A", "ST1.B"}));
    EXPECT_EQ(data.Snapshot("ST1.A")->value, "one");
    EXPECT_TRUE(data.Snapshot("ST1.A")->isTemplate);
    EXPECT_TRUE(data.Snapshot("ST1.B")->changed);
}

// Lines of a text file, each with its CR LF.
std::vector<std::string> LinesOf(const std::string& text) {
    std::vector<std::string> lines;
    std::istringstream in(text);
    // getline stops at the LF and keeps the CR, so putting the LF back gives each line's bytes as
    // they were.
    for (std::string line; std::getline(in, line);) lines.push_back(line + "\n");
    return lines;
}

std::string Join(const std::vector<std::string>& lines) {
    std::string out;
    for (const auto& l : lines) out += l;
    return out;
}

TEST_F(ValueFile, SavedAndOlderFilesLoadCleanlyAndStayInPlace) {
    data.AddItem("A");
    data.AddItem("B");
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    EXPECT_EQ(data.LoadDatabaseFile(file).state, ValueFileState::Loaded);

    // As older versions wrote it: no count at the end of the companion.
    std::vector<std::string> lines = LinesOf(Read(file + ".STR"));
    // Two items at four lines each, plus one trailing count line; dropping that line gives the
    // older form.
    ASSERT_EQ(lines.size(), 9u);
    lines.pop_back();
    Write(file + ".STR", Join(lines));
    const ValueFileLoad load = data.LoadDatabaseFile(file);
    EXPECT_EQ(load.state, ValueFileState::Loaded) << load.problem;
    // A clean load gives an empty status text and leaves the file where it is.
    EXPECT_EQ(load.StatusText(file), "");
    EXPECT_EQ(data.ItemNames(), (std::vector<std::string>{"A", "B"}));
    EXPECT_TRUE(fs::exists(file));
}

// A pair written before values carried times and qualities, byte for byte as it was written.
TEST_F(ValueFile, FileFromBeforeStampsLoads) {
    Write(file, "[Settings]\r\nItemCount=3\r\nVersion=1\r\n");
    Write(file + ".STR", "U1QxLiRMQVNUVVBEQVRF\r\n\r\nMA==\r\nMA==\r\nU1QxLlNUQUdF\r\nMS4yNQ==\r\nMQ==\r\nMA==\r\n"
                         "U1QyLkZMT1c=\r\nMTI=\r\nMQ==\r\nMA==\r\n#ItemCount=3\r\n");
    const ValueFileLoad load = data.LoadDatabaseFile(file);
    EXPECT_EQ(load.state, ValueFileState::Loaded) << load.problem;
    EXPECT_EQ(data.ItemNames(), (std::vector<std::string>{"ST1.$LASTUPDATE", "ST1.STAGE", "ST2.FLOW"}));
    const TItemEvent stage = *data.Event("ST1.STAGE");
    EXPECT_EQ(stage.value, "1.25");
    EXPECT_EQ(stage.quality, Quality::UncertainLastUsable);
    EXPECT_EQ(stage.sourceTime, 0.0);  // not known
    // A source time of 0.0 means not known, and MeasuredAt then falls back to the server time.
    EXPECT_EQ(stage.MeasuredAt(), stage.serverTime);
    EXPECT_EQ(data.Event("ST1.$LASTUPDATE")->quality, Quality::NoValue);
    // A stamp line that belongs to another item (its name hash differs) is not believed.
    Write(file, "[Settings]\r\nItemCount=3\r\nVersion=1\r\n[Stamps]\r\n2=46000.5,good,00000000\r\n3=46000.5,bad_comm_failure," +
                    [] {
                        std::uint32_t h = 2166136261u;
                        for (unsigned char c : std::string("ST2.FLOW")) h = (h ^ c) * 16777619u;
                        char buf[9];
                        std::snprintf(buf, sizeof buf, "%08x", h);
                        return std::string(buf);
                    }() + "\r\n");
    ASSERT_EQ(data.LoadDatabaseFile(file).state, ValueFileState::Loaded);
    EXPECT_EQ(data.Event("ST1.STAGE")->sourceTime, 0.0);
    EXPECT_EQ(data.Event("ST2.FLOW")->sourceTime, 46000.5);
    EXPECT_EQ(data.Event("ST2.FLOW")->quality, Quality::BadCommFailure);
}

TEST_F(ValueFile, OneLostLineCostsOnlyItsItem) {
    constexpr int kItems = 300, kDamaged = 150;
    data.SetAutoCreate(true, "");
    // Values that read as flags are what could make a reader lose its place.
    for (int i = 0; i < kItems; ++i) data.WriteValue("ST1.S" + std::to_string(1000 + i), std::to_string(i % 3 == 2 ? 7 : i % 2));
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    const std::vector<std::string> saved = LinesOf(Read(file + ".STR"));
    const std::string ini = Read(file);
    const std::string lostName = "ST1.S" + std::to_string(1000 + kDamaged);

    for (bool olderFile : {false, true}) {
        for (int lost = 0; lost < 4; ++lost) {  // name, value, changed, is template
            SCOPED_TRACE("line " + std::to_string(lost) + (olderFile ? " of an older file" : ""));
            std::vector<std::string> lines = saved;
            if (olderFile) lines.pop_back();
            lines.erase(lines.begin() + kDamaged * 4 + lost);
            fs::remove_all(dir);
            fs::create_directories(dir);
            Write(file, ini);
            Write(file + ".STR", Join(lines));

            TZKRtuDataDatabase loaded(nullptr, catalogue, &clock);
            const ValueFileLoad load = loaded.LoadDatabaseFile(file);
            EXPECT_EQ(load.state, ValueFileState::Damaged);
            // Only the damaged item is lost: 299 load, and the items next to the gap and at both
            // ends keep their values and changed flags.
            EXPECT_EQ(load.items, kItems - 1u);
            EXPECT_EQ(loaded.Count(), kItems - 1u);
            EXPECT_FALSE(loaded.ItemExists(lostName));
            for (int i : {0, kDamaged - 1, kDamaged + 1, kItems - 1}) {
                const std::string name = "ST1.S" + std::to_string(1000 + i);
                ASSERT_TRUE(loaded.ItemExists(name)) << name;
                EXPECT_EQ(loaded.Snapshot(name)->value, data.Snapshot(name)->value) << name;
                EXPECT_TRUE(loaded.Snapshot(name)->changed) << name;
            }
        }
    }
}

TEST_F(ValueFile, DamagedFileIsKeptAsideAndNeverWrittenOver) {
    const std::string ini = "[Settings]\r\nItemCount=-5\r\nVersion=1\r\n";
    const std::string str = Group("ST1.STAGE", "1.25", true, false) + Group("ST1.FLOW", "7", true, false);
    Write(file, ini);
    Write(file + ".STR", str);

    const ValueFileLoad load = data.LoadDatabaseFile(file);
    // The load still counts as true: both items are recovered from the companion while the damaged
    // pair is kept aside.
    EXPECT_TRUE(load);
    EXPECT_EQ(data.Count(), 2u);
    ASSERT_FALSE(load.keptAs.empty());
    EXPECT_EQ(load.keptAs.parent_path(), dir);
    // Kept in the same directory under the value file's name with a .bad- suffix, and the status
    // text names that path and the item count.
    EXPECT_TRUE(load.keptAs.filename().string().starts_with("RTUDATA.DAT.bad-")) << load.keptAs;
    const std::string status = load.StatusText(file);
    EXPECT_NE(status.find("is damaged"), std::string::npos) << status;
    EXPECT_NE(status.find("loaded 2 items"), std::string::npos) << status;
    EXPECT_NE(status.find(load.keptAs.string()), std::string::npos) << status;

    // The shutdown's save writes a fresh pair beside the kept one, which stays as it was.
    data.WriteValue("ST1.STAGE", "1.5");
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    EXPECT_EQ(Read(load.keptAs.string()), ini);
    // The save writes a fresh pair at the usual path; the kept header and companion stay as they
    // were.
    EXPECT_EQ(Read(load.keptAs.string() + ".STR"), str);
    TZKRtuDataDatabase next(nullptr, catalogue, &clock);
    EXPECT_EQ(next.LoadDatabaseFile(file).state, ValueFileState::Loaded);
    EXPECT_EQ(next.Snapshot("ST1.STAGE")->value, "1.5");

    // A second damaged load in the same second does not take the first one's name.
    Write(file, ini);
    const ValueFileLoad again = data.LoadDatabaseFile(file);
    ASSERT_FALSE(again.keptAs.empty());
    // The second kept name differs from the first, so the first kept pair is not overwritten.
    EXPECT_NE(again.keptAs, load.keptAs);
    EXPECT_EQ(Read(load.keptAs.string() + ".STR"), str);
}

TEST_F(ValueFile, PairFromDifferentSavesIsDetected) {
    for (int i = 0; i < 3; ++i) data.AddItem("OLD" + std::to_string(i));
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    const std::string oldIni = Read(file), oldStr = Read(file + ".STR");
    for (int i = 0; i < 5; ++i) data.AddItem("NEW" + std::to_string(i));
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    const std::string newIni = Read(file), newStr = Read(file + ".STR");

    struct Case {
        const char* what;
        std::string ini, str;
        std::size_t items;
    };
    const Case cases[] = {
        // A crash between the two renames: the complete new companion still loads in full.
        {"new companion, old header", oldIni, newStr, 8},
        {"old companion, new header", newIni, oldStr, 3},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        Write(file, c.ini);
        Write(file + ".STR", c.str);
        TZKRtuDataDatabase loaded(nullptr, catalogue, &clock);
        const ValueFileLoad load = loaded.LoadDatabaseFile(file);
        EXPECT_EQ(load.state, ValueFileState::Damaged) << c.what;
        EXPECT_NE(load.problem.find("different saves"), std::string::npos) << c.what << ": " << load.problem;
        EXPECT_EQ(loaded.Count(), c.items) << c.what;
        EXPECT_FALSE(load.keptAs.empty()) << c.what;
    }
}

TEST_F(ValueFile, FifoInPlaceIsRefusedWithoutBlocking) {
    Write(file, "[Settings]\r\nItemCount=1\r\nVersion=1\r\n");
    Write(file + ".STR", Group("A", "1", false, false));
    struct Case {
        const char* what;
        std::string fifo;
        ValueFileState state;
    };
    const Case cases[] = {
        {"value file", file, ValueFileState::NotRegular},
        {"companion", file + ".STR", ValueFileState::Damaged},
    };
    for (const auto& c : cases) {
        fs::remove_all(dir);
        fs::create_directories(dir);
        Write(file, "[Settings]\r\nItemCount=1\r\nVersion=1\r\n");
        Write(file + ".STR", Group("A", "1", false, false));
        fs::remove(c.fifo);
        // A FIFO in place of either file; opening it for reading would block until a writer
        // appears.
        ASSERT_EQ(::mkfifo(c.fifo.c_str(), 0600), 0) << c.what;
        // Nobody ever opens the other end: a blocking open() would hang here for good.
        const ValueFileLoad load = data.LoadDatabaseFile(file);
        // A FIFO as the value file is NotRegular, while a FIFO as the companion makes the pair
        // Damaged; in both cases nothing loads.
        EXPECT_EQ(load.state, c.state) << c.what << ": " << ValueFileStateName(load.state);
        EXPECT_NE(load.StatusText(file), "") << c.what;
        EXPECT_EQ(data.Count(), 0u) << c.what;
        // Out of the way, so the next save writes real files.
        EXPECT_FALSE(fs::exists(fs::symlink_status(c.fifo))) << c.what;
        EXPECT_TRUE(data.SaveDatabaseFile(file)) << c.what;
    }
}


TEST_F(ValueFile, ClientValuesAreCappedAndBudgetedByTheirBytes) {
    data.SetAutoCreate(true, "");
    // The refusal message gives this limit as 65536 bytes.
    const std::size_t most = TZKDataBase::kMaxClientValueBytes;
    EXPECT_TRUE(data.ClientWriteRefusal("A", most).empty());
    EXPECT_NE(data.ClientWriteRefusal("A", most + 1).find("a value may be at most 65536 bytes"), std::string::npos);
    // The budget holds every value's bytes, through writes, growth, shrinking and a reload.
    data.SetClientValueBudget(3 * most);
    for (const char* name : {"A", "B", "C"}) {
        ASSERT_TRUE(data.ClientWriteRefusal(name, most).empty()) << name;
        data.WriteValue(name, std::string(most, 'x'));
    }
    EXPECT_EQ(data.ValueBytes(), 3 * most);
    // With 196608 bytes in use, even a one-byte new value is refused.
    EXPECT_NE(data.ClientWriteRefusal("D", 1).find("clients may not add more (limit 196608)"), std::string::npos);
    EXPECT_TRUE(data.ClientWriteRefusal("A", most).empty());  // keeping or shrinking is always allowed
    data.WriteValue("A", "small");
    // Shrinking A to 5 bytes gives 131072 + 5 = 131077 bytes in use, leaving 196608 - 131077 =
    // 65531, which is most - 5.
    EXPECT_EQ(data.ValueBytes(), 2 * most + 5);
    EXPECT_TRUE(data.ClientWriteRefusal("D", most - 5).empty());
    // most - 4 is one byte over the remaining room, so it is refused.
    EXPECT_FALSE(data.ClientWriteRefusal("D", most - 4).empty());
    ASSERT_TRUE(data.SaveDatabaseFile(file));
    TDataBaseCatalogue other;
    TZKRtuDataDatabase reloaded{nullptr, other, &clock};
    ASSERT_TRUE(reloaded.LoadDatabaseFile(file));
    // Reloading into another catalogue counts the same bytes again.
    EXPECT_EQ(reloaded.ValueBytes(), 2 * most + 5);
    data.Clear();
    EXPECT_EQ(data.ValueBytes(), 0u);
}

} // namespace
} // namespace zk
