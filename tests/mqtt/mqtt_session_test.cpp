// The MQTT session on a manual executor with a link that records what it is asked: back-off,
// the queue while the broker is away, the status topic, and command messages.
#include "frontends/mqtt_session.h"

#include "core/status_sink.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <mutex>
#include <vector>

namespace zk {
namespace {

// One publish exactly as the link received it.
struct Sent {
    std::string topic;
    std::string payload;
    int qos;
    bool retain;
};

// Connect counts attempts and returns refuseConnect, where empty means accepted. Publish refuses
// with failPublish, or with "full" once room reaches 0.
class RecordingLink final : public IMqttLink {
public:
    std::string Connect() override {
        ++connects;
        return refuseConnect;
    }
    void Disconnect() override { ++disconnects; }
    std::string Publish(const std::string& topic, const std::string& payload, int qos, bool retain) override {
        // failPublish is checked before room, so a refused publish uses no room.
        if (!failPublish.empty()) return failPublish;
        if (room == 0) return "full";
        --room;
        sent.push_back({topic, payload, qos, retain});
        return {};
    }
    // The session asks this before sending an item's JSON payload and its /value together.
    bool HasRoomFor(std::size_t messages) const override { return messages <= room; }
    std::string Subscribe(const std::string& pattern, int) override {
        subscriptions.push_back(pattern);
        return {};
    }
    std::vector<std::string> Topics() const {
        std::vector<std::string> out;
        for (const auto& s : sent) out.push_back(s.topic);
        return out;
    }
    int connects = 0;
    int disconnects = 0;
    std::string refuseConnect;
    std::string failPublish;
    // SIZE_MAX leaves room unlimited for the tests. Each accepted publish takes one away.
    std::size_t room = SIZE_MAX;   // messages the link takes before it is full
    std::vector<Sent> sent;
    std::vector<std::string> subscriptions;
};

class Lines final : public IStatusSink {
public:
    void PostStatus(const std::string& text) override {
        std::lock_guard lock(mutex);
        lines.push_back(text);
    }
    std::mutex mutex;
    std::vector<std::string> lines;
};

// ran records "command|action code". answer is what the dispatcher callback returns, where empty
// means the command ran and any text is the reason it did not.
struct Commands {
    std::vector<std::string> ran;
    std::string answer;
};

class MqttSessionTest : public ::testing::Test {
protected:
    // queueLimit defaults to 100 here. The events are copied out of the session so a test can
    // raise them directly, even after the session is gone.
    void Make(bool commandsAllowed, std::size_t queueLimit = 100) {
        TMqttSessionOptions o;
        o.prefix = "zkrtu/SITE";
        o.broker = "127.0.0.1:1883";
        o.commandsAllowed = commandsAllowed;
        o.queueLimit = queueLimit;
        session = std::make_unique<TMqttSession>(executor, lines, o, [this](const std::string& c, const std::string& a) {
            commands.ran.push_back(c + "|" + a);
            return commands.answer;
        });
        events = session->Events();
        session->Attach(link);
    }
    // The connected event is only posted to the executor; RunPending is what makes the session act
    // on it.
    void Connected() {
        events.connected(true, "");
        executor.RunPending();
    }

    ManualExecutor executor;
    Lines lines;
    RecordingLink link;
    Commands commands;
    std::unique_ptr<TMqttSession> session;
    MqttLinkEvents events;
};

TEST_F(MqttSessionTest, ConnectedSaysOnlineThenPublishesWhatWaited) {
    Make(false);
    // Nothing is linked yet, so the change waits. After connecting it goes out after the status,
    // as its JSON topic and then its /value.
    session->Publish("DATA", "ST1.FLOW", "12.5", 0.0);   // before Start: kept
    session->Start();
    EXPECT_EQ(link.connects, 1);
    EXPECT_EQ(session->State(), MqttState::Connecting);
    Connected();
    EXPECT_EQ(session->State(), MqttState::Connected);
    EXPECT_EQ(link.Topics(), (std::vector<std::string>{"zkrtu/SITE/status", "zkrtu/SITE/DATA/ST1.FLOW",
                                                       "zkrtu/SITE/DATA/ST1.FLOW/value"}));
    EXPECT_EQ(link.sent[0].payload, "online");
    EXPECT_TRUE(link.sent[0].retain);
    // A source time of 0.0 gives "time":null. number is the text 12.5 read as a number.
    EXPECT_EQ(link.sent[1].payload, R"({"value":"12.5","time":null,"quality":"good","reason":"good","number":12.5})");
    EXPECT_EQ(link.sent[2].payload, "12.5");
    EXPECT_TRUE(link.sent[2].retain);
    EXPECT_EQ(link.sent[2].qos, 1);
    EXPECT_TRUE(link.subscriptions.empty());   // commands are off

    session->Publish("CONTROL", "H%POLL,ST1,CURRENT", "1", 0.0);
    // The '%' in the item becomes %25 in the topic.
    EXPECT_EQ(link.sent.back().topic, "zkrtu/SITE/CONTROL/H%25POLL,ST1,CURRENT/value");

    // Stop publishes a retained "offline" status before it disconnects.
    session->Stop();
    EXPECT_EQ(link.sent.back().topic, "zkrtu/SITE/status");
    EXPECT_EQ(link.sent.back().payload, "offline");
    EXPECT_EQ(link.disconnects, 1);
    EXPECT_EQ(session->State(), MqttState::Stopped);
}

TEST_F(MqttSessionTest, FailedAttemptsBackOffDoublingUpToTheMost) {
    Make(false);
    link.refuseConnect = "Connection refused";
    session->Start();
    EXPECT_EQ(session->State(), MqttState::WaitingToRetry);
    // Each wait doubles from 1000 ms until it is held at 60000 ms. For example, 32000 doubled
    // would be 64000, which becomes 60000.
    const std::uint32_t expected[] = {1000, 2000, 4000, 8000, 16000, 32000, 60000, 60000};
    int attempts = 1;
    for (std::uint32_t delay : expected) {
        ASSERT_EQ(executor.NextDueIn(), delay);
        // At 1 ms before the due time no attempt has happened, and exactly at it one attempt has.
        executor.AdvanceTime(std::chrono::milliseconds(delay - 1));
        EXPECT_EQ(link.connects, attempts);   // not a moment early
        executor.AdvanceTime(std::chrono::milliseconds(1));
        EXPECT_EQ(link.connects, ++attempts);
    }
    // The same problem is told once, not at every attempt.
    EXPECT_EQ(lines.lines.size(), 1u);
    EXPECT_NE(lines.lines[0].find("not reachable (Connection refused); trying again in 1.0 s"), std::string::npos);

    // A success starts the back-off from the beginning again.
    link.refuseConnect.clear();
    // The attempt due after 60 s now succeeds, and Connected completes it.
    executor.AdvanceTime(std::chrono::milliseconds(60000));
    Connected();
    events.lost("the connection was lost");
    executor.RunPending();
    EXPECT_EQ(session->State(), MqttState::WaitingToRetry);
    // After a success, the next loss waits 1000 ms again instead of 60000 ms.
    EXPECT_EQ(executor.NextDueIn(), 1000u);
}

TEST_F(MqttSessionTest, ChangesWhileAwayArriveAfterTheReconnectNewestLast) {
    Make(false, 3);
    session->Start();
    Connected();
    events.lost("the connection was lost");
    executor.RunPending();
    link.sent.clear();
    // With queueLimit 3, A=1, 2 and 3 fill the queue. B=7 overflows it, so only the newest per
    // item is kept: A=3 and B=7. Then A=4 replaces A and moves it behind B, which leaves 2 queued.
    for (const char* v : {"1", "2", "3"}) session->Publish("DATA", "A", v, 0.0);
    session->Publish("DATA", "B", "7", 0.0);   // overflow: only the newest per item
    session->Publish("DATA", "A", "4", 0.0);
    EXPECT_EQ(session->Queued(), 2u);
    EXPECT_TRUE(link.sent.empty());
    executor.AdvanceTime(std::chrono::milliseconds(1000));
    EXPECT_EQ(link.connects, 2);
    Connected();
    std::vector<std::string> values;
    for (const auto& s : link.sent)
        if (s.topic.ends_with("/value")) values.push_back(s.topic + "=" + s.payload);
    // B goes out first because A's newest change came later.
    EXPECT_EQ(values, (std::vector<std::string>{"zkrtu/SITE/DATA/B/value=7", "zkrtu/SITE/DATA/A/value=4"}));
    EXPECT_EQ(session->Queued(), 0u);
}

TEST_F(MqttSessionTest, APublishTheLinkRefusesWaitsForTheNextConnection) {
    Make(false);
    session->Start();
    Connected();
    // The link now refuses every publish, so the change stays queued for a later connection.
    link.failPublish = "The client is not currently connected.";
    session->Publish("DATA", "A", "1", 0.0);
    EXPECT_EQ(session->Queued(), 1u);
}

TEST_F(MqttSessionTest, AnItemsPayloadAndValueGoTogetherOrWaitTogether) {
    // Room for one more message: sending the payload alone would lose the /value for good.
    Make(false);
    session->Start();
    Connected();
    const std::size_t before = link.sent.size();
    // An item needs two messages, its JSON and its /value. With room for one, neither is sent.
    link.room = 1;
    session->Publish("DATA", "A", "1", 0.0);
    EXPECT_EQ(link.sent.size(), before);
    EXPECT_EQ(session->Queued(), 1u);
    link.room = 2;
    executor.AdvanceTime(session->Options().flushRetry);
    ASSERT_EQ(link.sent.size(), before + 2);
    EXPECT_EQ(link.sent[before].topic, "zkrtu/SITE/DATA/A");
    EXPECT_EQ(link.sent[before + 1].topic, "zkrtu/SITE/DATA/A/value");
    EXPECT_EQ(session->Queued(), 0u);
}

TEST_F(MqttSessionTest, RoomOnTheLinkSendsWhatWaitsAtOnce) {
    Make(false);
    session->Start();
    Connected();
    const std::size_t before = link.sent.size();
    link.room = 0;
    session->Publish("DATA", "A", "1", 0.0);
    session->Publish("DATA", "B", "2", 0.0);
    EXPECT_EQ(session->Queued(), 2u);
    // With room 3, A's pair uses 2. That leaves room 1, which is too little for B's pair, so B
    // stays queued.
    link.room = 3;   // room for one item's pair only
    // The room event alone triggers sending after RunPending, without advancing time to the retry.
    events.room();
    executor.RunPending();
    EXPECT_EQ(link.sent.size(), before + 2);
    EXPECT_EQ(session->Queued(), 1u);
    link.room = SIZE_MAX;
    events.room();
    executor.RunPending();
    EXPECT_EQ(link.sent.size(), before + 4);
    EXPECT_EQ(session->Queued(), 0u);
}

TEST_F(MqttSessionTest, CommandsAreRefusedWhileSwitchedOff) {
    Make(false);
    session->Start();
    Connected();
    // With commands off there is no subscription, yet a message that still arrives is refused with
    // a status line.
    events.message("zkrtu/SITE/command", "POLL,ST1,CURRENT");
    executor.RunPending();
    EXPECT_TRUE(commands.ran.empty());
    ASSERT_FALSE(lines.lines.empty());
    EXPECT_EQ(lines.lines.back(), "MQTT: command refused: commands over MQTT are switched off");
}

TEST_F(MqttSessionTest, CommandsRunWithTheTopicsActionCodeAndBadOnesAreTold) {
    Make(true);
    session->Start();
    Connected();
    // The session subscribes to the bare command topic and to any one level below it, which
    // carries the action code.
    EXPECT_EQ(link.subscriptions, (std::vector<std::string>{"zkrtu/SITE/command", "zkrtu/SITE/command/+"}));
    events.message("zkrtu/SITE/command", "H%POLL,ST1,CURRENT");
    // The trailing newline is dropped and 12 is taken from the topic. A message on the bare topic
    // runs with 10.
    events.message("zkrtu/SITE/command/12", "POLL,ST1,CURRENT\n");
    // The empty, unknown and code-99 messages are each refused with a line, and only the first two
    // messages reach the dispatcher.
    events.message("zkrtu/SITE/command", "");
    events.message("zkrtu/SITE/command", "REBOOT,ST1");
    events.message("zkrtu/SITE/command/99", "POLL,ST1,CURRENT");
    executor.RunPending();
    EXPECT_EQ(commands.ran, (std::vector<std::string>{"H%POLL,ST1,CURRENT|10", "POLL,ST1,CURRENT|12"}));
    const std::vector<std::string> expected{
        "MQTT: command refused on zkrtu/SITE/command: the command is empty",
        "MQTT: command refused on zkrtu/SITE/command: unknown command",
        "MQTT: command refused on zkrtu/SITE/command/99: the topic's action code is not 10, 11 or 12"};
    std::vector<std::string> refusals;
    for (const auto& l : lines.lines)
        if (l.find("refused") != std::string::npos) refusals.push_back(l);
    EXPECT_EQ(refusals, expected);

    // One the dispatcher does not run is told with its reason.
    commands.answer = "unknown station \"ST9\"";
    events.message("zkrtu/SITE/command", "POLL,ST9,CURRENT");
    executor.RunPending();
    EXPECT_EQ(lines.lines.back(), "MQTT: command POLL,ST9,CURRENT not run: unknown station \"ST9\"");
}

TEST_F(MqttSessionTest, EventsAfterTheSessionIsGoneDoNothing) {
    Make(true);
    session->Start();
    // The events copied out of the session outlive it. Raising them afterwards must neither
    // publish nor run a command.
    session.reset();
    events.connected(true, "");
    events.message("zkrtu/SITE/command", "POLL,ST1,CURRENT");
    executor.RunPending();
    EXPECT_TRUE(commands.ran.empty());
    EXPECT_TRUE(link.sent.empty());
}

} // namespace
} // namespace zk
