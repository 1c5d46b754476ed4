// Setup events between the zksetup of several machines: the payload both ways, and two
// bridges on one real PostgreSQL started by the test, through a restart of the server.
#include "tools/zksetup/setup_events.h"
#include "tools/zksetup/setup_events_serve.h"
#include "tools/zksetup/setup_service.h"
#include "tests/setup/switched_setup_store.h"
#include "tests/support/bus_test.h"
#include "tests/support/postgres_server.h"

#include <gtest/gtest.h>
#include <libpq-fe.h>

#include <QSignalSpy>
#include <QTemporaryDir>

#include <fcntl.h>

#include <memory>
#include <vector>

namespace zk {
namespace {

// Every kind is encoded with one origin and decoded back; the decoded event must equal the
// original field by field, and the kind's name labels any failure.
TEST(SetupEventPayload, RoundTripsEveryKind) {
    const std::vector<SetupEvent> events{
        {SetupEvent::Kind::Changed, "{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}/ZK1", {}, {}},
        {SetupEvent::Kind::Shutdown, "", {}, {}},
        // The enciphered access text is bytes, not UTF-8.
        {SetupEvent::Kind::User, "ident \"é\"", "Operator", std::string("\x01\xff\x80\"\\ A", 7)},
        {SetupEvent::Kind::Users, "zkusers", {}, {}},
    };
    for (const auto& event : events) {
        auto decoded = DecodeSetupEvent(EncodeSetupEvent("0123abcd", event));
        // ASSERT stops at the first payload that fails to decode, so the dereferences below never
        // touch an empty result.
        ASSERT_TRUE(decoded) << SetupEventKindName(event.kind);
        EXPECT_EQ(decoded->origin, "0123abcd");
        EXPECT_EQ(decoded->event, event) << SetupEventKindName(event.kind);
    }
}

TEST(SetupEventPayload, RefusesWhatIsNotAnEvent) {
    // The identity alone is 8000 bytes, so the whole payload is longer than that; it must be
    // refused for its length and not as malformed JSON.
    const std::string big = R"({"origin":"a","kind":"changed","identity":")" + std::string(8000, 'x') + "\"}";
    // Each case pairs a payload with the exact reason the decoder must write into its
    // out-parameter. Plain text, an array and a truncated object share one reason. The last case
    // gives an explicit length so the NUL byte inside stays in the string; it must still read as
    // not a JSON object.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"", "not a JSON object"},
        {"hello", "not a JSON object"},
        {"[1,2]", "not a JSON object"},
        {R"({"origin":"a","kind":"changed")", "not a JSON object"},
        {R"({"kind":"changed","identity":"x"})", "no origin"},
        {R"({"origin":"a","kind":"reboot"})", "unknown kind"},
        {R"({"origin":"a"})", "unknown kind"},
        {R"({"origin":7,"kind":"changed"})", "a field is not text"},
        {R"({"origin":"a","kind":"changed","identity":["x"]})", "a field is not text"},
        {R"({"origin":"a","kind":"user","user":"u","access":"!!not base64!!"})", "access is not base64"},
        {big, "longer than a notification can be"},
        {std::string("{\"origin\":\"a\",\0\"kind\":\"changed\"}", 33), "not a JSON object"},
    };
    for (const auto& [payload, reason] : cases) {
        std::string why;
        // Only the first 60 bytes label a failure, so the long case does not flood the output.
        EXPECT_FALSE(DecodeSetupEvent(payload, &why)) << payload.substr(0, 60);
        EXPECT_EQ(why, reason) << payload.substr(0, 60);
    }
}

// An origin must be 32 lowercase hex digits, and two fresh origins must differ.
TEST(SetupEventPayload, OriginsAreRandom128BitHex) {
    const std::string a = NewSetupEventOrigin();
    EXPECT_EQ(a.size(), 32u);
    EXPECT_EQ(a.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_NE(a, NewSetupEventOrigin());
}

// One bridge and what it saw.
struct Side {
    // Events received from the other bridge, in arrival order.
    std::vector<SetupEvent> events;
    // Report lines the bridge wrote, such as one per skipped notification in the tests below.
    std::vector<std::string> reports;
    // Last state the state hook delivered, seeded from CurrentState in the constructor.
    SetupEventBridge::State state = SetupEventBridge::State::Disconnected;
    // Declared after the vectors, so members destroy in reverse order and the bridge goes first,
    // before the hooks' targets are destroyed.
    std::unique_ptr<SetupEventBridge> bridge;

    // The hooks capture this, so a Side must stay at one address while its bridge lives; the
    // fixture keeps each one behind a unique_ptr.
    Side(const std::string& uri, IExecutor& executor) {
        SetupEventBridge::Hooks hooks;
        hooks.event = [this](const SetupEvent& e) { events.push_back(e); };
        hooks.state = [this](SetupEventBridge::State s, const std::string&) { state = s; };
        hooks.report = [this](const std::string& line) { reports.push_back(line); };
        bridge = std::make_unique<SetupEventBridge>(uri, executor, std::move(hooks));
        // Reading the state again after construction covers a connection made inside the
        // constructor, whether or not the state hook fired for it.
        state = bridge->CurrentState();
    }
};

class SetupEventsOnPostgres : public ::testing::Test {
protected:
    // Both bridges share one server and one manual executor, so advancing the executor's time
    // drives both. Each must be connected before a test starts, and A's reports explain a failed
    // connection.
    void SetUp() override {
        test::CoreApp("setup_events_tests");
        // Without a usable PostgreSQL the whole fixture is skipped with the server's reason
        // instead of failing.
        if (!server_.Available()) GTEST_SKIP() << server_.Why();
        a_ = std::make_unique<Side>(server_.Uri(), executor_);
        b_ = std::make_unique<Side>(server_.Uri(), executor_);
        ASSERT_EQ(a_->state, SetupEventBridge::State::Connected) << ::testing::PrintToString(a_->reports);
        ASSERT_EQ(b_->state, SetupEventBridge::State::Connected);
    }
    // Notifications come from the server: awaited with a generous bound.
    bool Until(const std::function<bool()>& done) { return test::RunEventsUntil(done, 20000); }

    // Declared first, so it is destroyed last: the bridges in a_ and b_ go away before the
    // executor they use and before the server stops.
    test::TempPostgres server_;
    ManualExecutor executor_;
    std::unique_ptr<Side> a_;
    std::unique_ptr<Side> b_;
};

TEST_F(SetupEventsOnPostgres, EachSeesTheOthersEventsWithIdentityNeverItsOwn) {
    const std::vector<SetupEvent> fromA{
        {SetupEvent::Kind::Changed, "{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}/ZK1", {}, {}},
        {SetupEvent::Kind::User, "{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}/ZK1", "Op", "\x02secret"},
        {SetupEvent::Kind::Shutdown, "zkrtu-1", {}, {}},
    };
    // Each publish must succeed at once while connected.
    for (const auto& e : fromA) ASSERT_TRUE(a_->bridge->Publish(e));
    // B must get exactly A's three events in publish order, with kind, identity, user and access
    // bytes intact.
    ASSERT_TRUE(Until([&] { return b_->events.size() == fromA.size(); }));
    EXPECT_EQ(b_->events, fromA);
    // Notifications arrive in commit order: once A has B's, its own came before and were dropped.
    const SetupEvent fromB{SetupEvent::Kind::Changed, "{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}/ZK2", {}, {}};
    ASSERT_TRUE(b_->bridge->Publish(fromB));
    ASSERT_TRUE(Until([&] { return !a_->events.empty(); }));
    EXPECT_EQ(a_->events, std::vector<SetupEvent>{fromB});
    // A now publishes a copy of B's event: B must still receive it, so an event is dropped by its
    // origin and not by its content.
    ASSERT_TRUE(a_->bridge->Publish(fromB));
    ASSERT_TRUE(Until([&] { return b_->events.size() == fromA.size() + 1; }));
    // The count must be exactly one more than A's three: the copy from A, and nothing for B's own
    // publish.
    EXPECT_EQ(b_->events.size(), fromA.size() + 1) << "B saw its own event";
    // Valid traffic leaves no report line on either side.
    EXPECT_TRUE(a_->reports.empty() && b_->reports.empty()) << ::testing::PrintToString(b_->reports);
}

TEST_F(SetupEventsOnPostgres, SkipsWhatOthersWriteToTheChannel) {
    // A plain libpq connection writes on the bridges' channel directly, bypassing the encoder.
    std::unique_ptr<PGconn, decltype(&PQfinish)> raw(PQconnectdb(server_.Uri().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(raw.get()), CONNECTION_OK);
    // An empty payload, text, an unknown kind, access that is not base64, and 7999 bytes, the
    // longest payload PostgreSQL's default limit of under 8000 bytes accepts.
    const std::vector<std::string> junk{"", "not json", R"({"origin":"x","kind":"explode"})",
                                        R"({"origin":"x","kind":"user","access":"%%"})",
                                        std::string(7999, '{')};
    for (const auto& payload : junk) {
        // Sent as a bind parameter, so any payload, empty or all braces, reaches pg_notify without
        // quoting.
        const char* params[] = {payload.c_str()};
        std::unique_ptr<PGresult, decltype(&PQclear)> r(
            PQexecParams(raw.get(), "SELECT pg_notify('zkrtu_setup', $1)", 1, nullptr, params, nullptr, nullptr, 0),
            &PQclear);
        // SELECT pg_notify returns a row, hence TUPLES_OK rather than COMMAND_OK.
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(raw.get());
    }
    const SetupEvent good{SetupEvent::Kind::Changed, "after the junk", {}, {}};
    ASSERT_TRUE(a_->bridge->Publish(good));
    // Notifications arrive in commit order, so once the good event is in, every junk notification
    // sent before it has been handled.
    ASSERT_TRUE(Until([&] { return !b_->events.empty(); }));
    EXPECT_EQ(b_->events, std::vector<SetupEvent>{good});
    // Each junk payload yields exactly one report and no event, and none of it disconnects the
    // bridge.
    ASSERT_EQ(b_->reports.size(), junk.size()) << ::testing::PrintToString(b_->reports);
    for (const auto& line : b_->reports) EXPECT_NE(line.find("skipped a notification"), std::string::npos) << line;
    EXPECT_EQ(b_->bridge->CurrentState(), SetupEventBridge::State::Connected);
}

// A flood of junk is counted, not written line by line: the lines of one kind stop at the
// flood limit, and the next minute's first line says how many were left out.
TEST_F(SetupEventsOnPostgres, AFloodOfJunkIsCountedNotWrittenLineByLine) {
    std::unique_ptr<PGconn, decltype(&PQfinish)> raw(PQconnectdb(server_.Uri().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(raw.get()), CONNECTION_OK);
    // Runs one statement on the raw connection and requires it to return rows.
    const auto flood = [&](const char* sql) {
        std::unique_ptr<PGresult, decltype(&PQclear)> r(PQexec(raw.get(), sql), &PQclear);
        ASSERT_EQ(PQresultStatus(r.get()), PGRES_TUPLES_OK) << PQerrorMessage(raw.get());
    };
    // One statement sends 500 distinct junk notifications.
    flood("SELECT pg_notify('zkrtu_setup', 'junk ' || i) FROM generate_series(1, 500) AS i");
    const SetupEvent good{SetupEvent::Kind::Changed, "after the flood", {}, {}};
    ASSERT_TRUE(a_->bridge->Publish(good));
    ASSERT_TRUE(Until([&] { return !b_->events.empty(); }));
    // Only kLinesPerKind of the 500 are written; the rest are counted.
    EXPECT_EQ(b_->reports.size(), LogFloodLimit::kLinesPerKind);

    // Moving the manual clock by one window starts a new one, so the next junk line is written
    // again, preceded by the summary of what was left out.
    executor_.AdvanceTime(std::chrono::milliseconds(LogFloodLimit::kWindowMs));
    flood("SELECT pg_notify('zkrtu_setup', 'junk again')");
    // The new window adds two lines: the summary at index kLinesPerKind, then the line for the new
    // junk.
    ASSERT_TRUE(Until([&] { return b_->reports.size() == LogFloodLimit::kLinesPerKind + 2; }))
        << ::testing::PrintToString(b_->reports);
    const std::string& summary = b_->reports[LogFloodLimit::kLinesPerKind];
    // The summary must count 440 left out, which is 500 minus the lines written, so this holds
    // with kLinesPerKind at 60.
    EXPECT_NE(summary.find("440 lines like"), std::string::npos) << summary;
    EXPECT_EQ(b_->bridge->CurrentState(), SetupEventBridge::State::Connected);
}

TEST_F(SetupEventsOnPostgres, ListensAgainAfterTheServerRestarts) {
    // Checked reachable first, so the later unreachable check shows the stop took effect.
    ASSERT_TRUE(PostgresReachable(server_.Uri()));
    ASSERT_TRUE(server_.Stop());
    // Both bridges must notice the loss by themselves and report Disconnected through their state
    // hooks.
    ASSERT_TRUE(Until([&] {
        return a_->state == SetupEventBridge::State::Disconnected && b_->state == SetupEventBridge::State::Disconnected;
    }));
    EXPECT_FALSE(PostgresReachable(server_.Uri()));
    // While the server is away, the retries fail and back off; a send is refused, not lost silently.
    executor_.AdvanceTime(std::chrono::seconds(3));
    EXPECT_EQ(b_->state, SetupEventBridge::State::Disconnected);
    // Publish returns false while disconnected, so the caller knows the event was not sent.
    EXPECT_FALSE(a_->bridge->Publish({SetupEvent::Kind::Changed, "lost", {}, {}}));

    ASSERT_TRUE(server_.Start());
    EXPECT_TRUE(PostgresReachable(server_.Uri()));
    // Four more seconds of manual time let the backed-off retry run; both bridges must be
    // connected right after, with no event loop wait.
    executor_.AdvanceTime(std::chrono::seconds(4));
    ASSERT_EQ(a_->state, SetupEventBridge::State::Connected) << ::testing::PrintToString(a_->reports);
    ASSERT_EQ(b_->state, SetupEventBridge::State::Connected);
    const SetupEvent after{SetupEvent::Kind::Changed, "after the restart", {}, {}};
    // An event published after reconnecting must reach B, showing B listens again and is not
    // merely connected.
    ASSERT_TRUE(a_->bridge->Publish(after));
    ASSERT_TRUE(Until([&] { return !b_->events.empty(); }));
    EXPECT_EQ(b_->events, std::vector<SetupEvent>{after});
}

TEST_F(SetupEventsOnPostgres, ConnectionIsCloseOnExec) {
    // The socket of the handle ConnectPostgres returns must carry FD_CLOEXEC, so processes started
    // later do not inherit the database connection.
    auto conn = ConnectPostgres(server_.Uri());
    ASSERT_EQ(PQstatus(conn.get()), CONNECTION_OK);
    EXPECT_TRUE(::fcntl(PQsocket(conn.get()), F_GETFD) & FD_CLOEXEC);
}

// Two zksetup as ServeShared joins them, each with its own copy of one shared store.
class SharedSetupOnPostgres : public ::testing::Test {
protected:
    // One machine: its shared setup, a book over that setup's store, and a service over the book.
    struct Machine {
        std::unique_ptr<SharedSetup> shared;
        std::unique_ptr<SetupBook> book;
        std::unique_ptr<SetupService> service;
    };
    // database_ is the one store both machines reach through their switched stores; each machine
    // also keeps its own copy file in dir_.
    void SetUp() override {
        test::CoreApp("setup_events_tests");
        if (!server_.Available()) GTEST_SKIP() << server_.Why();
        ASSERT_TRUE(dir_.isValid());
        database_ = std::make_unique<SqliteSetupStore>(dir_.filePath("shared.db").toStdString());
    }
    // The copy name picks that machine's own file in dir_; each store the lambda is asked for is a
    // fresh SwitchedStore over database_ and sw_. Attach comes last, once the service exists over
    // the book.
    Machine Start(const char* copy) {
        Machine m;
        m.shared = std::make_unique<SharedSetup>(
            SharedSetupParts{server_.Uri(), [this] { return std::make_unique<test::SwitchedStore>(*database_, sw_); },
                             {}, dir_.filePath(copy).toStdString()},
            executor_);
        m.book = std::make_unique<SetupBook>(m.shared->Store());
        m.service = std::make_unique<SetupService>(*m.book);
        m.shared->Attach(*m.service);
        return m;
    }

    test::TempPostgres server_;
    // Holds shared.db and each machine's copy; QTemporaryDir removes it with the fixture.
    QTemporaryDir dir_;
    std::unique_ptr<SqliteSetupStore> database_;
    test::Switch sw_;
    ManualExecutor executor_;
};

// What one is told on its bus, the other raises on its own, once.
TEST_F(SharedSetupOnPostgres, ServicesRaiseEachOthersEventsOnceAndTheCopyFollows) {
    Machine one = Start("one.db");
    Machine two = Start("two.db");
    // Spies are set before any event so every raise is counted.
    QSignalSpy oneChanged(one.service.get(), &SetupService::Changed);
    QSignalSpy twoChanged(two.service.get(), &SetupService::Changed);
    QSignalSpy oneUser(one.service.get(), &SetupService::UserChanged);
    QSignalSpy twoShutdown(two.service.get(), &SetupService::Shutdown);

    // Written through one, then announced: two's copy takes the change with the event.
    one.book->Put(SetupRecordKind::Station, "S5", {}, test::Station("S5", "from one").Data);
    // The change and the shutdown are raised on one's bus; two must raise each one once from the
    // events.
    one.service->SetupChanged(QStringLiteral("{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}/ZK1"));
    one.service->AnnounceShutdown(QStringLiteral("zkrtu-1"));
    // Waiting for the shutdown, the later event, is enough: the change came before it, so two's
    // Changed count is final here.
    ASSERT_TRUE(test::RunEventsUntil([&] { return twoShutdown.count() == 1; }, 20000));
    ASSERT_EQ(twoChanged.count(), 1);
    EXPECT_EQ(twoChanged.at(0).at(0).toString(), QStringLiteral("{7C3A5E21-94B0-4D6F-A1E8-2F5B9C0D3E47}/ZK1"));
    EXPECT_EQ(executor_.RunPending(), 2u) << "one snapshot into each copy: two's for the event, one's for its own announcement";
    // Two's copy file, opened directly, must now hold S5, which was written only through one.
    EXPECT_TRUE(SqliteSetupStore(dir_.filePath("two.db").toStdString()).GetRecord(SetupRecordKind::Station, "S5"));

    // The other direction: a user login on two must reach one with all three texts.
    two.service->UserLogin(QStringLiteral("ZK2"), QStringLiteral("Operator"), QStringLiteral("enciphered"));
    ASSERT_TRUE(test::RunEventsUntil([&] { return oneUser.count() == 1; }, 20000));
    EXPECT_EQ(oneUser.at(0), (QList<QVariant>{QStringLiteral("ZK2"), QStringLiteral("Operator"), QStringLiteral("enciphered")}));
    EXPECT_EQ(oneChanged.count(), 1) << "one raised its own change once, and not again from the database";
    // One's copy must also take the user carried by the event.
    EXPECT_EQ(SqliteSetupStore(dir_.filePath("one.db").toStdString()).GetUser().User, "Operator");
}

// An import writes the database itself and then announces the change on its own machine's
// bus: that machine's copy follows too, so an outage right after an import serves the new setup.
TEST_F(SharedSetupOnPostgres, TheCopyFollowsAChangeAnnouncedOnItsOwnBus) {
    Machine one = Start("one.db");
    // Written straight into the shared database, bypassing any book.
    database_->PutRecord(test::Station("S7", "imported"));
    one.service->SetupChanged(QStringLiteral("zksetup-import"));
    // Announcing on its own bus queues exactly one snapshot, for its own copy.
    EXPECT_EQ(executor_.RunPending(), 1u);
    EXPECT_TRUE(SqliteSetupStore(dir_.filePath("one.db").toStdString()).GetRecord(SetupRecordKind::Station, "S7"));
}

// The event connection alone is cut (the database stays up): a change announced meanwhile
// is missed, and found by comparing the copy with the database once listening again.
TEST_F(SharedSetupOnPostgres, AChangeMissedWhileTheEventConnectionWasCutIsFoundOnReconnect) {
    Machine two = Start("two.db");
    QSignalSpy twoChanged(two.service.get(), &SetupService::Changed);
    std::unique_ptr<PGconn, decltype(&PQfinish)> admin(PQconnectdb(server_.Uri().c_str()), &PQfinish);
    ASSERT_EQ(PQstatus(admin.get()), CONNECTION_OK);
    // Terminating every backend whose last query began with LISTEN cuts the event connection
    // alone.
    std::unique_ptr<PGresult, decltype(&PQclear)> cut(
        PQexec(admin.get(), "SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE query LIKE 'LISTEN%'"), &PQclear);
    ASSERT_EQ(PQresultStatus(cut.get()), PGRES_TUPLES_OK) << PQerrorMessage(admin.get());
    ASSERT_TRUE(test::RunEventsUntil(
        [&] { return two.shared->Bridge()->CurrentState() == SetupEventBridge::State::Disconnected; }, 20000));
    // Only the event bridge is down; the fallback store still reports Reachable.
    EXPECT_EQ(two.shared->Fallback().CurrentState(), FallbackSetupStore::State::Reachable);

    // Written while no bridge listens, so no notification can tell two about it.
    database_->PutRecord(test::Station("S6", "while not listening"));
    // One second of manual time is enough to reconnect; the reconnect must raise a single Changed
    // with identity zksetup and bring S6 into the copy.
    executor_.AdvanceTime(std::chrono::seconds(1));
    ASSERT_EQ(two.shared->Bridge()->CurrentState(), SetupEventBridge::State::Connected);
    ASSERT_EQ(twoChanged.count(), 1);
    EXPECT_EQ(twoChanged.at(0).at(0).toString(), QStringLiteral("zksetup"));
    EXPECT_TRUE(SqliteSetupStore(dir_.filePath("two.db").toStdString()).GetRecord(SetupRecordKind::Station, "S6"));
}

// Each conninfo, keyword form and URI form, with and without connect_timeout, names a socket
// directory that does not exist, so no server answers.
TEST(SetupEventConnection, AddsAConnectTimeoutOnlyWhenNoneIsGiven) {
    // Nothing listens on these: the attempt fails, and its options show what was asked for.
    const std::vector<std::pair<std::string, std::string>> cases{
        {"host=/nonexistent-zk dbname=x", "5"},
        {"host=/nonexistent-zk dbname=x connect_timeout=2", "2"},
        {"postgresql:///x?host=/nonexistent-zk", "5"},
        {"postgresql:///x?host=/nonexistent-zk&connect_timeout=9", "9"},
    };
    for (const auto& [conninfo, timeout] : cases) {
        auto conn = ConnectPostgres(conninfo);
        // A handle comes back even for a failed attempt.
        ASSERT_TRUE(conn);
        EXPECT_NE(PQstatus(conn.get()), CONNECTION_OK);
        std::string seen;
        // PQconninfo lists the options the connection used, ending at a null keyword, and
        // PQconninfoFree releases the list.
        std::unique_ptr<PQconninfoOption, decltype(&PQconninfoFree)> options(PQconninfo(conn.get()), &PQconninfoFree);
        for (auto* o = options.get(); o && o->keyword; ++o)
            if (std::string_view(o->keyword) == "connect_timeout" && o->val) seen = o->val;
        // 5 is added only when the caller set no timeout; a given one is kept as written.
        EXPECT_EQ(seen, timeout) << conninfo;
        EXPECT_FALSE(PostgresError(conn.get()).empty());
        // The error text must be non-empty and contain no newline.
        EXPECT_EQ(PostgresError(conn.get()).find('\n'), std::string::npos);
    }
}

} // namespace
} // namespace zk
