// The OPC UA server on loopback with the tag databases behind it, driven by open62541's own
// client: the address space and its changes, values with quality and times, subscriptions,
// writes and methods with the session's rights, and the session limit.
#include <gtest/gtest.h>

#include <chrono>
#include <ctime>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "core/status_sink.h"
#include "core/tag_database.h"
#include "frontends/opcua_nodes.h"
#include "frontends/opcua_server.h"
#include "platform/executor.h"
#include "tests/opcua/opcua_client.h"
#include "tests/opcua/status_lines.h"
#include "tests/support/free_tcp_port.h"

namespace zk {
namespace {

using test::UaTestClient;

// Records every login and command and answers by fixed rules: with password "secret", op is
// admitted as an operator and viewer as read-only.
class FakeHost final : public IOpcUaHost {
public:
    TOpcUaLogin Login(const std::string& user, const std::string& password, const std::string& client) override {
        logins.push_back(user);
        clients.push_back(client);
        // A wrong password is refused with throttleMs, telling the server how long the client's
        // address must wait.
        if (password != "secret") return {false, OpcUaRole::ReadOnly, throttleMs};
        if (user == "op") return {true, OpcUaRole::Operator};
        if (user == "viewer") return {true, OpcUaRole::ReadOnly};
        // The right password with an unknown user name is refused with the defaults.
        return {};
    }
    TOpcUaCommandResult RunCommand(const std::string& command, const std::string& action) override {
        // Each command is recorded before the refusal check, so refused commands appear in
        // commands too.
        commands.push_back(command + "=" + action);
        // A non-empty refusal makes every command fail with that text.
        if (!refusal.empty()) return {false, refusal};
        return {true, "Command " + command + " queued"};
    }
    std::vector<std::string> logins;     // main thread only
    // Client addresses as passed to Login, one per attempt.
    std::vector<std::string> clients;
    std::uint32_t throttleMs = 0;        // what a refusal says the client's address has to wait
    std::vector<std::string> commands;
    // Empty means commands are queued.
    std::string refusal;
};

using test::Lines;

// A host date-time (days since 1899-12-30, local) as an OPC UA date-time, by the C library.
UA_DateTime Expected(int days, int hour) {
    // Days count from 1899-12-30, so the struct starts there: tm_year -1 is 1899 and tm_mon 11 is
    // December.
    std::tm tm{};
    tm.tm_year = -1;
    tm.tm_mon = 11;
    // mktime normalizes an overlarge day of month, so 30 + 46000 becomes the date 46000 days
    // later.
    tm.tm_mday = 30 + days;
    tm.tm_hour = hour;
    // -1 lets mktime decide whether daylight saving applies on that date.
    tm.tm_isdst = -1;
    // mktime gives seconds since the Unix epoch; scaling by UA_DATETIME_SEC and adding
    // UA_DATETIME_UNIX_EPOCH turns them into OPC UA ticks.
    return UA_DATETIME_UNIX_EPOCH + static_cast<UA_DateTime>(std::mktime(&tm)) * UA_DATETIME_SEC;
}

// Polls done every 5 ms and gives up after 10 seconds, returning false so an assertion fails
// instead of the test hanging.
template <class F> bool WaitFor(F done) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

class OpcUaServerTest : public ::testing::Test {
protected:
    void SetUp() override {
        // Auto-create is on in all four databases before anything is published, as each Publish
        // below is asserted to succeed.
        for (TZKDataBase* db : std::initializer_list<TZKDataBase*>{&data_, &control_, &command_, &auto_})
            db->SetAutoCreate(true, "");
        options_.port = static_cast<std::uint16_t>(test::FreeLoopbackPort());
        // Passwords travel in clear, as these tests log in over a plain connection.
        options_.plainPasswords = true;
    }
    void TearDown() override {
        // server_ is null when a test ends before StartServer.
        if (server_) server_->Stop();
    }
    void StartServer() {
        // With the databases in this order, the Topics folder browses as DATA, CONTROL, COMMAND,
        // AUTO.
        server_ = std::make_unique<TOpcUaServer>(options_, std::vector<TZKDataBase*>{&data_, &control_, &command_, &auto_},
                                                 main_, host_, lines_);
        ASSERT_EQ(server_->Start(), "");
    }
    std::string Url() const { return server_->Url(); }
    // A blocking client call while this thread runs what the server hands to the main thread.
    template <class F> auto Pumped(F call) {
        // The client call runs on its own thread while this thread runs the executor's pending
        // work every 2 ms, so work the server hands to the main thread gets done and the call can
        // return.
        auto result = std::async(std::launch::async, call);
        while (result.wait_for(std::chrono::milliseconds(2)) != std::future_status::ready) main_.RunPending();
        return result.get();
    }
    void Publish(TZKDataBase& db, const std::string& item, const std::string& value, Quality q = Quality::Good,
                 double sourceTime = 0.0) {
        ASSERT_TRUE(db.Publish(item, value, TValueStamp{sourceTime, q}));
    }
    // Waits until the server holds exactly this many items, since database changes reach it after
    // Publish returns.
    bool Holds(std::size_t items) {
        return WaitFor([&] { return server_->Items() == items; });
    }

    TDataBaseCatalogue catalogue_;
    TZKRtuDataDatabase data_{nullptr, catalogue_};
    TZKRtuControlDatabase control_{nullptr, catalogue_};
    TZKRtuCommandDatabase command_{nullptr, catalogue_};
    TZKRtuAutoDatabase auto_{nullptr, catalogue_};
    ManualExecutor main_;
    FakeHost host_;
    Lines lines_;
    TOpcUaOptions options_;
    std::unique_ptr<TOpcUaServer> server_;
};

TEST_F(OpcUaServerTest, StationsAndTopicsFollowTheDatabases) {
    Publish(data_, "ST1.STAGE", "2.40");
    Publish(data_, "ST1.$HEALTH", "OK");
    Publish(data_, "ST2.RAIN", "0");
    Publish(data_, "$ISPOLLING", "NO");   // server-wide: a topic item only
    Publish(control_, "POLL,ST1,CURRENT", "1");
    StartServer();
    // Five in all: three station items, the server-wide $ISPOLLING and the one CONTROL item.
    ASSERT_TRUE(Holds(5));
    UaTestClient client;
    ASSERT_EQ(client.Connect(Url()), UA_STATUSCODE_GOOD);

    // Only ST1 and ST2; $ISPOLLING has no station and shows under Topics/DATA instead.
    EXPECT_EQ(client.Browse("Objects/ZKRtu/Stations"), (std::vector<std::string>{"ST1", "ST2"}));
    auto st1 = client.Browse("Objects/ZKRtu/Stations/ST1");
    // Order within a station is not relied on, so the names are sorted first.
    std::sort(st1.begin(), st1.end());
    EXPECT_EQ(st1, (std::vector<std::string>{"$HEALTH", "STAGE"}));
    auto topics = client.Browse("Objects/ZKRtu/Topics");
    EXPECT_EQ(topics, (std::vector<std::string>{"DATA", "CONTROL", "COMMAND", "AUTO"}));
    EXPECT_EQ(client.Browse("Objects/ZKRtu/Topics/CONTROL"), std::vector<std::string>{"POLL,ST1,CURRENT"});
    EXPECT_EQ(client.Read("Objects/ZKRtu/Topics/DATA/$ISPOLLING").text, "NO");
    EXPECT_EQ(client.Read("Objects/ZKRtu/Stations/ST1/$HEALTH").text, "OK");

    // Items appear while clients are connected; a replaced database takes the gone ones with
    // it, and a station folder goes with its last item.
    Publish(data_, "ST3.FLOW", "7");
    // ST3.FLOW makes six, and its station folder appears with it.
    ASSERT_TRUE(Holds(6));
    EXPECT_EQ(client.Read("Objects/ZKRtu/Stations/ST3/FLOW").number, 7.0);
    data_.Clear();
    Publish(data_, "ST1.STAGE", "2.50");
    // After Clear only ST1.STAGE is back in data_, plus the CONTROL item: two items.
    ASSERT_TRUE(Holds(2));
    EXPECT_EQ(client.Browse("Objects/ZKRtu/Stations"), std::vector<std::string>{"ST1"});
    // ST3 lost its only item, so its node is gone and reading it fails with BadNodeIdUnknown.
    EXPECT_EQ(client.Read("Objects/ZKRtu/Stations/ST3/FLOW").status, UA_STATUSCODE_BADNODEIDUNKNOWN);
    EXPECT_EQ(client.Read("Objects/ZKRtu/Stations/ST1/STAGE").number, 2.5);
}

TEST_F(OpcUaServerTest, ValuesCarryQualityAndTimes) {
    struct Case {
        const char* item;
        const char* value;
        Quality quality;
        UA_StatusCode status;
    };
    // Each database quality maps to one OPC UA status code, while the value still reads back, as
    // SETUP shows with its text.
    const Case cases[] = {
        {"ST1.GOOD", "2.40", Quality::Good, UA_STATUSCODE_GOOD},
        {"ST1.LATE", "1", Quality::UncertainLastUsable, UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE},
        {"ST1.LIMIT", "99", Quality::UncertainOutOfLimits, UA_STATUSCODE_UNCERTAINENGINEERINGUNITSEXCEEDED},
        {"ST1.COMM", "3", Quality::BadCommFailure, UA_STATUSCODE_BADNOCOMMUNICATION},
        {"ST1.PORT", "4", Quality::BadNotConnected, UA_STATUSCODE_BADNOTCONNECTED},
        {"ST1.SETUP", "N/A", Quality::BadConfigError, UA_STATUSCODE_BADCONFIGURATIONERROR},
    };
    // 46000 whole days after 1899-12-30 plus .5 of a day, matching Expected(46000, 12).
    const double measured = 46000.5;   // noon, local
    for (const Case& c : cases) Publish(data_, c.item, c.value, c.quality, measured);
    ASSERT_TRUE(data_.AddItem("ST1.NEW"));   // registered, never written
    StartServer();
    // Six cases plus NEW make seven items.
    ASSERT_TRUE(Holds(std::size(cases) + 1));
    UaTestClient client;
    ASSERT_EQ(client.Connect(Url()), UA_STATUSCODE_GOOD);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.item);
        // substr(4) drops the "ST1." prefix, so "ST1.LIMIT" is read as the node LIMIT under ST1.
        const auto v = client.Read("Objects/ZKRtu/Stations/ST1/" + std::string(c.item).substr(4));
        EXPECT_EQ(v.status, c.status) << UA_StatusCode_name(v.status);
        EXPECT_EQ(v.source, Expected(46000, 12));
        EXPECT_GT(v.server, 0);
    }
    const auto number = client.Read("Objects/ZKRtu/Stations/ST1/GOOD");
    EXPECT_EQ(number.number, 2.4);
    EXPECT_EQ(client.Read("Objects/ZKRtu/Stations/ST1/SETUP").text, "N/A");
    // A registered item never written reads as BadWaitingForInitialData.
    EXPECT_EQ(client.Read("Objects/ZKRtu/Stations/ST1/NEW").status, UA_STATUSCODE_BADWAITINGFORINITIALDATA);
}

TEST_F(OpcUaServerTest, SubscriptionSeesTheNextChangeAtTheServersLeastInterval) {
    Publish(data_, "ST1.STAGE", "2.40");
    StartServer();
    ASSERT_TRUE(Holds(1));
    UaTestClient client;
    ASSERT_EQ(client.Connect(Url()), UA_STATUSCODE_GOOD);
    ASSERT_EQ(client.Monitor("Objects/ZKRtu/Stations/ST1/STAGE"), UA_STATUSCODE_GOOD);
    // The server revises both the publishing and the sampling interval to its least interval.
    EXPECT_EQ(client.RevisedPublishing(), options_.minIntervalMs);
    EXPECT_EQ(client.RevisedSampling(), options_.minIntervalMs);
    // The first notification carries the current value, 2.4.
    ASSERT_TRUE(client.RunUntil([&] { return !client.Notified().empty(); }));
    EXPECT_EQ(client.Notified().back().number, 2.4);

    // Measured later than the first value (which was measured when written).
    Publish(data_, "ST1.STAGE", "2.75", Quality::UncertainLastUsable, 50000.5);
    ASSERT_TRUE(client.RunUntil([&] { return client.Notified().back().number == 2.75; }));
    EXPECT_EQ(client.Notified().back().status, UA_STATUSCODE_UNCERTAINLASTUSABLEVALUE);
    EXPECT_EQ(client.Notified().back().source, Expected(50000, 12));

    // A reinitialization replaces the items; one that comes back keeps its node, and the
    // client's monitored item goes on.
    data_.Clear();
    // Same name as before the Clear, so the existing monitored item reports 3.5 without being made
    // again.
    Publish(data_, "ST1.STAGE", "3.5", Quality::Good, 50001.5);
    ASSERT_TRUE(client.RunUntil([&] { return client.Notified().back().number == 3.5; }));
    EXPECT_EQ(client.Notified().back().status, UA_STATUSCODE_GOOD);
}

TEST_F(OpcUaServerTest, CommandsNeedAUserWithTheRight) {
    Publish(control_, "POLL,ST1,CURRENT", "1");
    Publish(data_, "ST1.STAGE", "1");
    StartServer();
    ASSERT_TRUE(Holds(2));
    const std::string control = "Objects/ZKRtu/Topics/CONTROL/POLL,ST1,CURRENT";

    UaTestClient anonymous;
    ASSERT_EQ(anonymous.Connect(Url()), UA_STATUSCODE_GOOD);
    // Anonymous sessions may neither write nor call methods.
    EXPECT_EQ(Pumped([&] { return anonymous.WriteText(control, "10"); }), UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_EQ(Pumped([&] { return anonymous.Call("Poll", {"ST1", "CURRENT"}).first; }),
              UA_STATUSCODE_BADUSERACCESSDENIED);
    UaTestClient viewer;
    // A user-name login goes through the host's Login on the main thread, hence Pumped.
    ASSERT_EQ(Pumped([&] { return viewer.Connect(Url(), "viewer", "secret"); }), UA_STATUSCODE_GOOD);
    EXPECT_EQ(Pumped([&] { return viewer.WriteText(control, "10"); }), UA_STATUSCODE_BADUSERACCESSDENIED);
    EXPECT_EQ(Pumped([&] { return viewer.Call("Execute", {"POLL,ST1,CURRENT"}).first; }),
              UA_STATUSCODE_BADUSERACCESSDENIED);
    // None of the refused attempts reached the host.
    EXPECT_TRUE(host_.commands.empty());

    UaTestClient op;
    ASSERT_EQ(Pumped([&] { return op.Connect(Url(), "op", "secret"); }), UA_STATUSCODE_GOOD);
    // The written text becomes the command's action: the host records POLL,ST1,CURRENT=10.
    EXPECT_EQ(Pumped([&] { return op.WriteText(control, "10"); }), UA_STATUSCODE_GOOD);
    // Only CONTROL items take writes.
    EXPECT_NE(Pumped([&] { return op.WriteText("Objects/ZKRtu/Stations/ST1/STAGE", "5"); }), UA_STATUSCODE_GOOD);
    // The refused write left the data item at its published value.
    EXPECT_EQ(data_.Event("ST1.STAGE")->value, "1");
    // Poll builds the command from station and topic: ST1 and CURRENT give POLL,ST1,CURRENT.
    const auto poll = Pumped([&] { return op.Call("Poll", {"ST1", "CURRENT"}); });
    EXPECT_EQ(poll.first, UA_STATUSCODE_GOOD);
    EXPECT_EQ(poll.second, "Command POLL,ST1,CURRENT queued");
    const auto execute = Pumped([&] { return op.Call("Execute", {"SELFTEST,ST1"}); });
    EXPECT_EQ(execute.second, "Command SELFTEST,ST1 queued");
    // A field separator in an argument would smuggle in a different command.
    EXPECT_EQ(Pumped([&] { return op.Call("Poll", {"ST1,X", "CURRENT"}).first; }), UA_STATUSCODE_BADINVALIDARGUMENT);
    // The write, Poll and Execute, three in all, each with action 10; the Poll with "ST1,X" was
    // refused before reaching the host.
    EXPECT_EQ(host_.commands,
              (std::vector<std::string>{"POLL,ST1,CURRENT=10", "POLL,ST1,CURRENT=10", "SELFTEST,ST1=10"}));

    // Nobody changes the address space, whatever the rights.
    EXPECT_NE(Pumped([&] { return UA_Client_deleteNode(op.Raw(), test::UaNode(control), true); }), UA_STATUSCODE_GOOD);
    // The node survives the delete attempt and still reads a number.
    EXPECT_TRUE(op.Read(control).number.has_value());

    // A command that cannot run: the write fails, the method says why.
    host_.refusal = "Command POLL,ST9,CURRENT not executed: unknown station \"ST9\"";
    // With a refusal set, a write fails with BadInvalidState while a method call returns the
    // host's text.
    EXPECT_EQ(Pumped([&] { return op.WriteText(control, "10"); }), UA_STATUSCODE_BADINVALIDSTATE);
    EXPECT_EQ(Pumped([&] { return op.Call("Poll", {"ST9", "CURRENT"}); }).second, host_.refusal);
}

TEST_F(OpcUaServerTest, WrongPasswordsAndTheSessionLimitAreRefusedAndTold) {
    options_.maxSessions = 1;
    StartServer();
    UaTestClient intruder;
    EXPECT_NE(Pumped([&] { return intruder.Connect(Url(), "op", "guess"); }), UA_STATUSCODE_GOOD);
    // The host was asked once, for op, and refused the guess.
    EXPECT_EQ(host_.logins, std::vector<std::string>{"op"});

    UaTestClient first;
    // The failed login holds no session, so the one allowed goes to this anonymous client.
    ASSERT_EQ(first.Connect(Url()), UA_STATUSCODE_GOOD);
    UaTestClient second;
    EXPECT_NE(second.Connect(Url()), UA_STATUSCODE_GOOD);
    // The refused session is told with the limit's value.
    EXPECT_TRUE(lines_.Has("a client was refused a session: MaxSessions (1)"));
}

TEST_F(OpcUaServerTest, AnonymousSessionsCanBeSwitchedOff) {
    options_.allowAnonymous = false;
    StartServer();
    UaTestClient anonymous;
    // With anonymous off, a connection without a user is refused, while a user with the right
    // password still gets in.
    EXPECT_NE(anonymous.Connect(Url()), UA_STATUSCODE_GOOD);
    UaTestClient op;
    EXPECT_EQ(Pumped([&] { return op.Connect(Url(), "op", "secret"); }), UA_STATUSCODE_GOOD);
}

TEST_F(OpcUaServerTest, ATakenPortIsReportedAndStopEndsTheSessions) {
    StartServer();
    // Built from the same options, so it asks for the port the running server already holds.
    TOpcUaServer second(options_, {&data_}, main_, host_, lines_);
    // Start returns the problem as text, which must name the URL it could not listen on.
    EXPECT_NE(second.Start().find("cannot listen on " + Url()), std::string::npos);
    UaTestClient client;
    ASSERT_EQ(client.Connect(Url()), UA_STATUSCODE_GOOD);
    server_->Stop();
    EXPECT_EQ(server_->State(), OpcUaServerState::Stopped);
    // After Stop the connected client's read fails at the service level.
    EXPECT_NE(client.Read("Objects/ZKRtu/Stations").service, UA_STATUSCODE_GOOD);
}

TEST(OpcUaNodes, WrittenValuesBecomeCommandTexts) {
    // Wraps a scalar of the given type in a variant without copying and converts it with
    // WrittenText.
    const auto text = [](auto v, const UA_DataType& type) {
        UA_Variant var;
        UA_Variant_setScalar(&var, &v, &type);
        return WrittenText(var);
    };
    EXPECT_EQ(text(UA_Int32{10}, UA_TYPES[UA_TYPES_INT32]), "10");
    // A whole double is written without a fraction: 10.0 becomes "10", while 2.5 stays "2.5".
    EXPECT_EQ(text(UA_Double{10.0}, UA_TYPES[UA_TYPES_DOUBLE]), "10");
    EXPECT_EQ(text(UA_Double{2.5}, UA_TYPES[UA_TYPES_DOUBLE]), "2.5");
    // Infinity and a Boolean have no command text.
    EXPECT_EQ(text(UA_Double{std::numeric_limits<double>::infinity()}, UA_TYPES[UA_TYPES_DOUBLE]), std::nullopt);
    EXPECT_EQ(text(UA_Boolean{true}, UA_TYPES[UA_TYPES_BOOLEAN]), std::nullopt);
    // StationItemOf splits a STATION.SENSOR name; a name without a dot, or with an empty station
    // or sensor part, gives no station item.
    EXPECT_EQ(StationItemOf("ST1.$HEALTH")->sensor, "$HEALTH");
    EXPECT_FALSE(StationItemOf("$ISPOLLING"));
    EXPECT_FALSE(StationItemOf(".X"));
    EXPECT_FALSE(StationItemOf("ST1."));
}

} // namespace
} // namespace zk

namespace zk {
namespace {

// A limit refuses a subscription or a monitored item: the client gets the stack's status code
// and the operator one line per session and limit, however often the client tries again.
TEST_F(OpcUaServerTest, ARefusalByTheSubscriptionAndItemLimitsIsToldOncePerSession) {
    options_.maxSubscriptionsPerSession = 2;
    options_.maxMonitoredItemsPerSession = 2;
    Publish(data_, "ST1.STAGE", "1");
    StartServer();
    ASSERT_TRUE(Holds(1));
    // Asks for four subscriptions in one session and keeps each service result.
    const auto subscriptions = [](UaTestClient& client) {
        std::vector<UA_StatusCode> results;
        for (int i = 0; i < 4; ++i) {
            UA_CreateSubscriptionResponse r = UA_Client_Subscriptions_create(
                client.Raw(), UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
            results.push_back(r.responseHeader.serviceResult);
            UA_CreateSubscriptionResponse_clear(&r);
        }
        return results;
    };
    // Counts lines containing the text, so the client address at each line's end does not matter.
    const auto count = [&](const std::string& part) {
        const auto all = lines_.All();
        return std::count_if(all.begin(), all.end(), [&](const std::string& l) { return l.find(part) != std::string::npos; });
    };
    const std::string subscriptionLine =
        "OPC UA: a client was refused a subscription: MaxSubscriptionsPerSession (2) subscriptions are open in its "
        "session (client ";
    UaTestClient greedy;
    ASSERT_EQ(greedy.Connect(Url()), UA_STATUSCODE_GOOD);
    EXPECT_EQ(subscriptions(greedy), (std::vector<UA_StatusCode>{UA_STATUSCODE_GOOD, UA_STATUSCODE_GOOD,
                                                                 UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS,
                                                                 UA_STATUSCODE_BADTOOMANYSUBSCRIPTIONS}));
    // Two refusals, one line.
    EXPECT_EQ(count(subscriptionLine), 1);

    // Three items asked for in one call into a subscription of two, then one more.
    UaTestClient watcher;
    // A separate session, so its one subscription is within the limit.
    ASSERT_EQ(watcher.Connect(Url()), UA_STATUSCODE_GOOD);
    UA_CreateSubscriptionResponse sub = UA_Client_Subscriptions_create(
        watcher.Raw(), UA_CreateSubscriptionRequest_default(), nullptr, nullptr, nullptr);
    ASSERT_EQ(sub.responseHeader.serviceResult, UA_STATUSCODE_GOOD);
    const std::string stage = "Objects/ZKRtu/Stations/ST1/STAGE";
    const auto items = [&](std::size_t n) {
        // n identical requests on the same node in one call; the vector owns the array the request
        // points into.
        std::vector<UA_MonitoredItemCreateRequest> requests(n, UA_MonitoredItemCreateRequest_default(test::UaNode(stage)));
        UA_CreateMonitoredItemsRequest request;
        UA_CreateMonitoredItemsRequest_init(&request);
        request.subscriptionId = sub.subscriptionId;
        request.timestampsToReturn = UA_TIMESTAMPSTORETURN_BOTH;
        request.itemsToCreate = requests.data();
        request.itemsToCreateSize = n;
        UA_CreateMonitoredItemsResponse r = UA_Client_MonitoredItems_createDataChanges(
            watcher.Raw(), request, nullptr, nullptr, nullptr);
        std::vector<UA_StatusCode> results;
        for (std::size_t i = 0; i < r.resultsSize; ++i) results.push_back(r.results[i].statusCode);
        UA_CreateMonitoredItemsResponse_clear(&r);
        return results;
    };
    const std::string itemLine = "OPC UA: a client's subscription is full: MaxMonitoredItemsPerSession (2) monitored "
                                 "items; more are refused (BadTooManyMonitoredItems) (client ";
    // One item fits and nothing is told.
    EXPECT_EQ(items(1), std::vector<UA_StatusCode>{UA_STATUSCODE_GOOD});
    EXPECT_EQ(count(itemLine), 0);
    // With one item already there, the first of two brings the session to its limit of 2 and the
    // second is refused and told.
    EXPECT_EQ(items(2), (std::vector<UA_StatusCode>{UA_STATUSCODE_GOOD, UA_STATUSCODE_BADTOOMANYMONITOREDITEMS}));
    // A further refusal in the same session adds no line.
    EXPECT_EQ(items(1), std::vector<UA_StatusCode>{UA_STATUSCODE_BADTOOMANYMONITOREDITEMS});
    EXPECT_EQ(count(itemLine), 1);
    // watcher's single subscription stayed under the limit, so no new subscription line.
    EXPECT_EQ(count(subscriptionLine), 1);

    // Each session is told once: a new session of the same client is told again.
    UaTestClient again;
    ASSERT_EQ(again.Connect(Url()), UA_STATUSCODE_GOOD);
    // A new session asking four times gets two refusals and the line a second time.
    subscriptions(again);
    EXPECT_EQ(count(subscriptionLine), 2);
}

// While the host throttles a client address, its logins are refused on the server's thread
// at once, without a hand-over to the main thread; once the wait has passed on the main
// executor's clock they are checked again.
TEST_F(OpcUaServerTest, ALoginFromAThrottledAddressIsRefusedWithoutAskingTheHost) {
    StartServer();
    // Set after start; the host returns this wait with a wrong-password refusal.
    host_.throttleMs = 5000;
    UaTestClient guesser;
    EXPECT_NE(Pumped([&] { return guesser.Connect(Url(), "op", "guess"); }), UA_STATUSCODE_GOOD);
    // The host saw the login and the client's loopback address.
    ASSERT_EQ(host_.clients, std::vector<std::string>{"127.0.0.1"});

    UaTestClient again;
    EXPECT_NE(again.Connect(Url(), "op", "secret"), UA_STATUSCODE_GOOD);   // nobody runs the main thread
    // No login was queued for the main thread, and the host was not asked again.
    EXPECT_EQ(main_.PendingCount(), 0u);
    EXPECT_EQ(host_.logins.size(), 1u);
    // The refusal names user, address and the 5 s still to wait.
    EXPECT_TRUE(lines_.Has("OPC UA: login of op from 127.0.0.1 refused: too many failed logins, 5 s to wait"));

    // The wait runs on the executor's fake clock: after 4000 of 5000 ms, 1 s is left and the login
    // is still refused without asking the host.
    main_.Fake().Advance(std::chrono::milliseconds(4000));
    UaTestClient early;
    EXPECT_NE(early.Connect(Url(), "op", "secret"), UA_STATUSCODE_GOOD);
    EXPECT_EQ(host_.logins.size(), 1u);
    EXPECT_TRUE(lines_.Has("too many failed logins, 1 s to wait"));

    // Another 1000 ms brings the total to 5000, so the wait is over and the host is asked and
    // admits op.
    main_.Fake().Advance(std::chrono::milliseconds(1000));
    UaTestClient patient;
    EXPECT_EQ(Pumped([&] { return patient.Connect(Url(), "op", "secret"); }), UA_STATUSCODE_GOOD);
    EXPECT_EQ(host_.logins.size(), 2u);
}

} // namespace
} // namespace zk
