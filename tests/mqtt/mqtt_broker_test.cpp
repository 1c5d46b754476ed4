// The MQTT front end against a real mosquitto broker on a loopback port: values written into
// the DATA database the way a port worker does reach a subscriber, commands published with
// mosquitto_pub reach the command dispatcher (and are refused when switched off or bad), and
// a broker that goes away and comes back gets the newest value of every item changed
// meanwhile. The session runs on a manual executor that the test pumps; the retry waits are
// the executor's time.
#include "core/tag_database.h"
#include "frontends/command_dispatcher.h"
#include "frontends/mqtt_session.h"
#include "platform/mosquitto_client.h"
#include "tests/frontends/frontends_fakes.h"
#include "tests/mqtt/mqtt_test_support.h"
#include "tests/support/mosquitto_broker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <thread>

namespace zk {
namespace {

using test::MqttSubscriber;
using test::SessionSink;
using test::TempMosquitto;

class MqttBrokerTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!broker.Available()) GTEST_SKIP() << broker.Why();
    }

    void Make(bool commandsAllowed) {
        data.SetAutoCreate(true, "");
        control.SetAutoCreate(true, "0");
        data.AdviseAllStart();
        control.AdviseAllStart();
        host.AddStation("ST1", "COM1", "1");
        TMqttSessionOptions o;
        o.prefix = "zkrtu/TEST";
        o.broker = "127.0.0.1:" + std::to_string(broker.Port());
        o.commandsAllowed = commandsAllowed;
        session = std::make_unique<TMqttSession>(executor, status, o, [this](const std::string& c, const std::string& a) {
            std::string why;
            dispatcher.ExecuteCommand(c, a, &why);
            return why;
        });
        sink.session = session.get();
        MqttLinkOptions link;
        link.port = broker.Port();
        link.clientId = "zkrtu-test";
        link.willTopic = session->StatusTopic();
        link.willPayload = "offline";
        link.maxIncomingBytes = kMaxMqttCommandBytes;   // as the server's MQTT part sets it
        link.maxWaiting = maxWaiting;
        client = std::make_unique<MosquittoClient>(link, session->Events());
        session->Attach(*client);
        session->Start();
        ASSERT_TRUE(Pump([&] { return session->State() == MqttState::Connected; }));
    }

    void TearDown() override {
        if (session) session->Stop();
        client.reset();
        session.reset();
    }

    // Runs the executor and the advise queue until `done` (a real-time bound generous enough
    // for a sanitizer build on a busy machine: it only ends a test that is stuck).
    bool Pump(const std::function<bool()>& done) {
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
        while (std::chrono::steady_clock::now() < deadline) {
            catalogue.DrainAllAdvise();
            executor.RunPending();
            if (done()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
        return false;
    }

    // A value written the way a port worker writes it: off the main thread, then notified.
    void WriteFromWorker(const std::string& item, const std::string& value) {
        std::thread([&] {
            data.WriteValue(item, value);
            data.Notify(item);
        }).join();
    }

    bool HasLine(const std::string& text) {
        for (const auto& l : status.Lines())
            if (l.find(text) != std::string::npos) return true;
        return false;
    }

    static int Run(const std::string& command) { return std::system(command.c_str()); }
    std::string Pub() const {
        return "mosquitto_pub -h 127.0.0.1 -p " + std::to_string(broker.Port()) + " -q 1 ";
    }

    TempMosquitto broker;
    TDataBaseCatalogue catalogue;
    SessionSink sink;
    TZKRtuDataDatabase data{&sink, catalogue};
    TZKRtuControlDatabase control{&sink, catalogue};
    test::RecordingPorts ports{{"COM1"}};
    test::FakeHost host;
    test::RecordingStatus status;
    TCommandDispatcher dispatcher{data, control, ports, host, status};
    ManualExecutor executor;
    std::unique_ptr<TMqttSession> session;
    std::unique_ptr<MosquittoClient> client;
    std::size_t maxWaiting = MqttLinkOptions{}.maxWaiting;
};

TEST_F(MqttBrokerTest, ValuesWrittenByAPortWorkerArriveWithTheirPayload) {
    Make(false);
    MqttSubscriber sub(broker.Port(), "zkrtu/#");
    ASSERT_TRUE(sub.WaitFor("zkrtu/TEST/status", "online"));
    WriteFromWorker("ST1.FLOW", "12.5");
    WriteFromWorker("ST1.A+B/C", "-3");
    ASSERT_TRUE(Pump([&] { return sub.Last().count("zkrtu/TEST/DATA/ST1.A%2BB%2FC/value") > 0; }));
    ASSERT_TRUE(sub.WaitFor("zkrtu/TEST/DATA/ST1.FLOW/value", "12.5"));
    const std::string json = sub.Last()["zkrtu/TEST/DATA/ST1.FLOW"];
    const TItemEvent flow = *data.Event("ST1.FLOW");
    // This rig hands the session the value and its time only, as the text-only advise path does.
    EXPECT_EQ(json, ChangePayload("12.5", flow.sourceTime, 0.0, flow.quality));
    EXPECT_NE(json.find("\"time\":\"20"), std::string::npos);
    EXPECT_EQ(sub.Last()["zkrtu/TEST/DATA/ST1.A%2BB%2FC/value"], "-3");

    // A client that comes later gets the retained newest values at once.
    WriteFromWorker("ST1.FLOW", "13");
    ASSERT_TRUE(Pump([&] { return sub.Last()["zkrtu/TEST/DATA/ST1.FLOW/value"] == "13"; }));
    MqttSubscriber late(broker.Port(), "zkrtu/TEST/DATA/+/value", "zk-late");
    EXPECT_TRUE(late.WaitFor("zkrtu/TEST/DATA/ST1.FLOW/value", "13"));
}

TEST_F(MqttBrokerTest, ACommandFromMosquittoPubQueuesAPollAndItsStatusIsPublished) {
    Make(true);
    MqttSubscriber sub(broker.Port(), "zkrtu/TEST/CONTROL/#");
    ASSERT_TRUE(sub.WaitConnected());
    ASSERT_TRUE(Pump([&] { return true; }));
    ASSERT_EQ(Run(Pub() + "-t zkrtu/TEST/command -m 'H%POLL,ST1,CURRENT'"), 0);
    ASSERT_TRUE(Pump([&] { return ports.Queued() == 1; }));
    const TRtuMsg& request = *ports.Monitor("COM1").requests[0];
    EXPECT_EQ(request.Command, "H%POLL,ST1,CURRENT");
    EXPECT_EQ(request.Priority, 2);
    ASSERT_TRUE(Pump([&] { return sub.Last()["zkrtu/TEST/CONTROL/H%25POLL,ST1,CURRENT/value"] == "10"; }));

    // Cancel with the action code in the topic: nothing runs, so the item becomes "2".
    ASSERT_EQ(Run(Pub() + "-t zkrtu/TEST/command/12 -m 'H%POLL,ST1,CURRENT'"), 0);
    ASSERT_TRUE(Pump([&] { return sub.Last()["zkrtu/TEST/CONTROL/H%25POLL,ST1,CURRENT/value"] == "2"; }));
    EXPECT_EQ(ports.cancels, (std::vector<std::string>{"COM1|H%POLL,ST1,CURRENT"}));
}

TEST_F(MqttBrokerTest, CommandsAreRefusedWhenTheSwitchIsOff) {
    Make(false);
    ASSERT_EQ(Run(Pub() + "-t zkrtu/TEST/command -m 'POLL,ST1,CURRENT'"), 0);
    // Not subscribed: the broker never hands the message over. Prove the session stays
    // deaf by a later change arriving while still nothing was queued.
    MqttSubscriber sub(broker.Port(), "zkrtu/#");
    WriteFromWorker("ST1.FLOW", "1");
    ASSERT_TRUE(Pump([&] { return sub.Last()["zkrtu/TEST/DATA/ST1.FLOW/value"] == "1"; }));
    EXPECT_EQ(ports.Queued(), 0u);
    EXPECT_EQ(control.Count(), 0u);
}

TEST_F(MqttBrokerTest, BadCommandPayloadsAreRefusedWithALogLine) {
    Make(true);
    const std::string file = broker.Folder().string() + "/latin1.txt";
    std::ofstream(file) << "MAIL,ST1,caf\xe9";
    const std::string huge = broker.Folder().string() + "/huge.txt";
    std::ofstream(huge) << std::string(8 * 1024 * 1024, 'P');
    struct Case {
        std::string args;
        std::string line;
    };
    const Case cases[] = {
        {"-t zkrtu/TEST/command -n", "the command is empty"},
        {"-t zkrtu/TEST/command -m " + std::string(1500, 'A'), "longer than 1024 bytes"},
        {"-t zkrtu/TEST/command -f " + file, "not UTF-8 text"},
        // Refused by its length alone: the payload is never copied out of the client library.
        {"-t zkrtu/TEST/command -f " + huge, "longer than 1024 bytes (8388608)"},
        {"-t zkrtu/TEST/command -m 'FORMAT,ST1'", "unknown command"},
        {"-t zkrtu/TEST/command/77 -m 'POLL,ST1,CURRENT'", "action code is not 10, 11 or 12"},
    };
    for (const Case& c : cases) {
        ASSERT_EQ(Run(Pub() + c.args), 0) << c.args;
        EXPECT_TRUE(Pump([&] { return HasLine(c.line); })) << c.args;
    }
    EXPECT_EQ(ports.Queued(), 0u);
    EXPECT_EQ(control.Count(), 0u);
}

// A broker that hangs with the connection open (SIGSTOP): the library may hold only so many
// messages the broker has not taken; the rest wait in the bounded queue, newest per item,
// and go out once the broker takes them again.
TEST_F(MqttBrokerTest, AHungBrokerLeavesChangesInTheBoundedQueue) {
    maxWaiting = 40;
    Make(false);
    broker.Freeze(true);
    for (int i = 0; i < 3000; ++i) session->Publish("DATA", "ST1.I" + std::to_string(i % 100), std::to_string(i), 0.0);
    EXPECT_LE(client->Waiting(), maxWaiting);
    EXPECT_GE(session->Queued(), 3000u - maxWaiting / 2);
    EXPECT_LE(session->Queued(), session->Options().queueLimit);
    const auto lines = status.Lines();
    EXPECT_EQ(std::count_if(lines.begin(), lines.end(),
                            [](const std::string& l) { return l.find("is not taking changes") != std::string::npos; }),
              1);
    // The retries while it hangs hand nothing more to the library.
    for (int i = 0; i < 5; ++i) executor.AdvanceTime(session->Options().flushRetry);
    EXPECT_LE(client->Waiting(), maxWaiting);

    broker.Freeze(false);
    ASSERT_TRUE(Pump([&] {
        executor.AdvanceTime(session->Options().flushRetry);
        return session->Queued() == 0;
    }));
    // The server's loop keeps running while the subscriber waits, as it does in zkrtu: the
    // library's completions and any reconnect after the long freeze are handled there.
    MqttSubscriber sub(broker.Port(), "zkrtu/TEST/#", "zk-thawed");
    EXPECT_TRUE(Pump([&] {
        executor.AdvanceTime(session->Options().flushRetry);
        return sub.Last()["zkrtu/TEST/DATA/ST1.I99/value"] == "2999";
    }));
    EXPECT_TRUE(HasLine("takes changes again"));
}

// A burst of more changes than the library may hold goes out as fast as the broker takes
// them: the room the broker's acknowledgements make sends what waits, without the retry timer.
TEST_F(MqttBrokerTest, ABurstLargerThanTheRoomGoesOutAsTheBrokerTakesIt) {
    maxWaiting = 40;
    Make(false);
    MqttSubscriber sub(broker.Port(), "zkrtu/TEST/DATA/#", "zk-burst");
    for (int i = 0; i < 3000; ++i) session->Publish("DATA", "ST1.I" + std::to_string(i % 100), std::to_string(i), 0.0);
    EXPECT_GT(session->Queued(), 0u);
    // Only what is posted to the executor runs: no time passes on it.
    EXPECT_TRUE(Pump([&] { return session->Queued() == 0 && sub.Last()["zkrtu/TEST/DATA/ST1.I99/value"] == "2999"; }));
}

TEST_F(MqttBrokerTest, BrokerBackAfterAnOutageGetsTheNewestValueOfEveryChangedItem) {
    Make(false);
    WriteFromWorker("ST1.A", "1");
    {
        MqttSubscriber sub(broker.Port(), "zkrtu/#");
        ASSERT_TRUE(Pump([&] { return sub.Last()["zkrtu/TEST/DATA/ST1.A/value"] == "1"; }));
    }
    broker.Stop();
    ASSERT_TRUE(Pump([&] { return session->State() == MqttState::WaitingToRetry; }));
    EXPECT_TRUE(HasLine("connection to 127.0.0.1:" + std::to_string(broker.Port()) + " lost"));
    for (int i = 0; i < 50; ++i) WriteFromWorker("ST1.A", std::to_string(100 + i));
    WriteFromWorker("ST1.B", "b");
    WriteFromWorker("ST1.C", "c");
    ASSERT_TRUE(Pump([&] { return session->Queued() == 52u; }));

    // No attempt before the executor's retry time has come, whatever real time passes.
    ASSERT_TRUE(broker.Start());
    EXPECT_EQ(executor.NextDueIn(), 1000u);
    executor.AdvanceTime(std::chrono::milliseconds(999));
    EXPECT_EQ(session->State(), MqttState::WaitingToRetry);
    executor.AdvanceTime(std::chrono::milliseconds(1));
    ASSERT_TRUE(Pump([&] { return session->State() == MqttState::Connected; }));

    MqttSubscriber sub(broker.Port(), "zkrtu/TEST/#", "zk-after");
    EXPECT_TRUE(sub.WaitFor("zkrtu/TEST/DATA/ST1.A/value", "149"));
    EXPECT_TRUE(sub.WaitFor("zkrtu/TEST/DATA/ST1.B/value", "b"));
    EXPECT_TRUE(sub.WaitFor("zkrtu/TEST/DATA/ST1.C/value", "c"));
    EXPECT_TRUE(sub.WaitFor("zkrtu/TEST/status", "online"));
}

TEST_F(MqttBrokerTest, AnOrderlyStopSaysOfflineItself) {
    // The broker's last will covers a server that dies; a clean disconnect sends no will.
    Make(false);
    MqttSubscriber sub(broker.Port(), "zkrtu/TEST/status");
    ASSERT_TRUE(sub.WaitFor("zkrtu/TEST/status", "online"));
    session->Stop();
    EXPECT_TRUE(sub.WaitFor("zkrtu/TEST/status", "offline"));
}

TEST_F(MqttBrokerTest, NoBrokerAtStartKeepsTheChangesAndConnectsWhenOneComes) {
    broker.Stop();
    TMqttSessionOptions o;
    o.prefix = "zkrtu/TEST";
    o.broker = "127.0.0.1:" + std::to_string(broker.Port());
    session = std::make_unique<TMqttSession>(executor, status, o, nullptr);
    sink.session = session.get();
    data.SetAutoCreate(true, "");
    data.AdviseAllStart();
    MqttLinkOptions link;
    link.port = broker.Port();
    link.clientId = "zkrtu-test";
    client = std::make_unique<MosquittoClient>(link, session->Events());
    session->Attach(*client);
    session->Start();
    ASSERT_TRUE(Pump([&] { return session->State() == MqttState::WaitingToRetry; }));
    EXPECT_TRUE(HasLine("not reachable ("));
    WriteFromWorker("ST1.A", "early");
    ASSERT_TRUE(Pump([&] { return session->Queued() == 1u; }));
    // Each further attempt fails the same way, told once, while the waits grow.
    executor.AdvanceTime(std::chrono::milliseconds(1000));
    ASSERT_TRUE(Pump([&] { return session->State() == MqttState::WaitingToRetry && executor.NextDueIn() == 2000u; }));
    ASSERT_TRUE(broker.Start());
    executor.AdvanceTime(std::chrono::milliseconds(2000));
    ASSERT_TRUE(Pump([&] { return session->State() == MqttState::Connected; }));
    MqttSubscriber sub(broker.Port(), "zkrtu/TEST/#", "zk-after");
    EXPECT_TRUE(sub.WaitFor("zkrtu/TEST/DATA/ST1.A/value", "early"));
}

} // namespace
} // namespace zk
