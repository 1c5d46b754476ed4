// The setup stores side by side: every case runs on SQLite and on PostgreSQL (a throw-away
// server started by the test; skipped with the reason when its binaries are not installed),
// so that zksetup answers the same whichever database holds the setup.
#include "core/list_helpers.h"
#include "tools/zksetup/setup_book.h"
#include "tools/zksetup/sqlite_setup_store.h"
#include "tests/support/distinct_setup_array.h"
#include "tests/support/postgres_server.h"
#ifdef ZK_HAVE_LIBPQ
#include "tools/zksetup/pg_setup_store.h"

#include <libpq-fe.h>
#endif

#include <gtest/gtest.h>

#include <QTemporaryDir>

#include <memory>

namespace zk {
namespace {

enum class Engine { Sqlite, Postgres };

using test::DistinctSetupArray;

// A record told apart by one text.
SetupArray Tagged(const std::string& tag) { return SetupArray{tag}; }

std::vector<std::string> Keys(const std::vector<StoredRecord>& records) {
    std::vector<std::string> keys;
    for (const auto& r : records) keys.push_back(r.Key2.empty() ? r.Key1 : r.Key1 + "." + r.Key2);
    return keys;
}

#ifdef ZK_HAVE_LIBPQ
// Plain SQL beside the store, to look at and tamper with what it wrote.
class RawPostgres {
public:
    explicit RawPostgres(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_);
    }
    ~RawPostgres() { PQfinish(conn_); }
    RawPostgres(const RawPostgres&) = delete;
    RawPostgres& operator=(const RawPostgres&) = delete;
    std::string Run(const std::string& sql) {
        PGresult* r = PQexec(conn_, sql.c_str());
        const auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) ADD_FAILURE() << PQresultErrorMessage(r) << " in " << sql;
        std::string first = PQntuples(r) > 0 && PQnfields(r) > 0 ? PQgetvalue(r, 0, 0) : "";
        PQclear(r);
        return first;
    }

private:
    PGconn* conn_;
};
#endif

class SetupStoreTest : public ::testing::TestWithParam<Engine> {
protected:
    void SetUp() override {
        ASSERT_TRUE(dir_.isValid());
        if (GetParam() == Engine::Postgres) {
#ifndef ZK_HAVE_LIBPQ
            GTEST_SKIP() << "PostgreSQL case skipped: built without libpq";
#else
            postgres_ = std::make_unique<test::TempPostgres>();
            if (!postgres_->Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << postgres_->Why();
#endif
        }
        store_ = Open();
    }

    std::unique_ptr<ISetupStore> Open() {
#ifdef ZK_HAVE_LIBPQ
        if (GetParam() == Engine::Postgres) return std::make_unique<PgSetupStore>(postgres_->Uri());
#endif
        return std::make_unique<SqliteSetupStore>(dir_.filePath("setup.db").toStdString());
    }

    SetupContent Site() {
        SetupContent c;
        c.Records = {{SetupRecordKind::General, "", "", DistinctSetupArray(SetupRecordKind::General)},
                     {SetupRecordKind::Server, "", "", DistinctSetupArray(SetupRecordKind::Server)},
                     {SetupRecordKind::Station, "ST2", "", DistinctSetupArray(SetupRecordKind::Station)},
                     {SetupRecordKind::Station, "ST1", "", Tagged("one")},
                     {SetupRecordKind::Sensor, "ST2", "STAGE", DistinctSetupArray(SetupRecordKind::Sensor)},
                     {SetupRecordKind::Sensor, "ST1", "RAIN", Tagged("rain")},
                     {SetupRecordKind::Sensor, "ST2", "BATT", Tagged("batt")},
                     {SetupRecordKind::PollGroup, "7", "", DistinctSetupArray(SetupRecordKind::PollGroup)}};
        c.Values = {{"UNITS,mm", "millimetres"}, {"ALERTID,101", "ST1,RAIN,"}};
        c.User = SetupUser{"ANNA", "\x01 enciphered"};
        return c;
    }

    QTemporaryDir dir_;
    std::unique_ptr<test::TempPostgres> postgres_;
    std::unique_ptr<ISetupStore> store_;
};

TEST_P(SetupStoreTest, RecordsKeepTheirValuesKeysAndFirstStoredOrder) {
    for (const auto& r : Site().Records) store_->PutRecord(r);
    // A second store of a record under another letter case replaces it in place.
    store_->PutRecord({SetupRecordKind::Station, "st2", "", Tagged("two again")});

    for (const auto& r : Site().Records) {
        if (r.Data.size() < 2) continue;  // the tagged ones are checked below
        auto back = store_->GetRecord(r.Kind, r.Key1, r.Key2);
        if (r.Kind == SetupRecordKind::Station) {
            EXPECT_EQ(back, Tagged("two again"));
            continue;
        }
        ASSERT_TRUE(back) << SetupRecordKindName(r.Kind);
        EXPECT_EQ(*back, r.Data) << SetupRecordKindName(r.Kind) << ": every type and text comes back";
    }
    EXPECT_EQ(store_->GetRecord(SetupRecordKind::Sensor, "st1", "rAiN"), Tagged("rain"));
    EXPECT_FALSE(store_->GetRecord(SetupRecordKind::Sensor, "ST1", "STAGE"));
    EXPECT_FALSE(store_->GetRecord(SetupRecordKind::Station, "ST1 "));

    EXPECT_EQ(Keys(store_->ListRecords(SetupRecordKind::Station)), (std::vector<std::string>{"ST2", "ST1"}))
        << "the key as first written, in the order first stored";
    const std::string st2 = "st2";
    EXPECT_EQ(Keys(store_->ListRecords(SetupRecordKind::Sensor, &st2)),
              (std::vector<std::string>{"ST2.STAGE", "ST2.BATT"}));

    store_->PutValue("Units,MM", "mm");
    store_->PutValue("NEW", "last");
    EXPECT_EQ(store_->GetValue("units,mm"), std::optional<std::string>("mm"));
    EXPECT_FALSE(store_->GetValue("UNITS,cm"));
    store_->PutValue("UNITS,mm", "millimetres");
    EXPECT_EQ(store_->ListValues(), (std::vector<std::pair<std::string, std::string>>{{"Units,MM", "millimetres"},
                                                                                     {"NEW", "last"}}));

    EXPECT_EQ(store_->GetUser().User, "NONE");
    store_->PutUser({"BERT", "\x02\x7f"});
    EXPECT_EQ(store_->GetUser().User, "BERT");
    EXPECT_EQ(store_->GetUser().Access, "\x02\x7f");

    // A reopened store reads what the first one wrote.
    store_.reset();
    store_ = Open();
    EXPECT_EQ(store_->GetRecord(SetupRecordKind::Sensor, "ST1", "RAIN"), Tagged("rain"));
    EXPECT_EQ(store_->GetUser().User, "BERT");
}

// Paging through a kind or the named values: key order with letter case ignored, each page
// after the keys given, whatever case they are given in; nothing is skipped or seen twice.
TEST_P(SetupStoreTest, RecordsAndValuesArePagedInKeyOrderIgnoringLetterCase) {
    const std::vector<std::pair<std::string, std::string>> sensors = {
        {"b", "Z"}, {"A", "y"}, {"a2", "x"}, {"B", "a"}, {"a", "Stage"}, {"A10", "1"}, {"c", "_"}};
    for (const auto& [station, sensor] : sensors)
        store_->PutRecord({SetupRecordKind::Sensor, station, sensor, Tagged(station + "." + sensor)});
    store_->PutRecord({SetupRecordKind::Station, "S1", "", Tagged("station")});
    const std::vector<std::string> order = {"a.Stage", "A.y", "A10.1", "a2.x", "B.a", "b.Z", "c._"};
    for (int size : {1, 2, 3, 100}) {
        std::vector<std::string> seen;
        std::pair<std::string, std::string> after;
        for (int calls = 0; calls < 20; ++calls) {
            const auto page = store_->ListRecordsAfter(SetupRecordKind::Sensor, after, size);
            ASSERT_LE(page.size(), static_cast<std::size_t>(size));
            if (page.empty()) break;
            for (const StoredRecord& r : page) {
                seen.push_back(r.Key1 + "." + r.Key2);
                EXPECT_EQ(r.Data, Tagged(r.Key1 + "." + r.Key2));
            }
            // The next page is asked with the keys in another letter case.
            after = {UpperCase(page.back().Key1), UpperCase(page.back().Key2)};
        }
        EXPECT_EQ(seen, order) << "pages of " << size;
    }
    EXPECT_EQ(Keys(store_->ListRecordsAfter(SetupRecordKind::Station, {}, 10)), (std::vector<std::string>{"S1"}));

    for (const char* key : {"UNITS,10", "b", "A:x", "Units,1", "a2", "c,9"}) store_->PutValue(key, std::string(key) + "!");
    const std::vector<std::string> keyOrder = {"a2", "A:x", "b", "c,9", "Units,1", "UNITS,10"};
    for (int size : {1, 4, 100}) {
        std::vector<std::string> seen;
        std::string after;
        for (int calls = 0; calls < 20; ++calls) {
            const auto page = store_->ListValuesAfter(after, size);
            ASSERT_LE(page.size(), static_cast<std::size_t>(size));
            if (page.empty()) break;
            for (const auto& [key, value] : page) {
                seen.push_back(key);
                EXPECT_EQ(value, key + "!");
            }
            after = UpperCase(page.back().first);
        }
        EXPECT_EQ(seen, keyOrder) << "pages of " << size;
    }
}

TEST_P(SetupStoreTest, RenameSensorMovesOnlyToAFreeName) {
    struct Case {
        const char* from;
        const char* to;
        bool renamed;
        std::vector<std::string> after;
    };
    const Case cases[] = {
        {"STAGE", "LEVEL", true, {"ST2.LEVEL", "ST2.BATT"}},
        {"level", "Level", true, {"ST2.Level", "ST2.BATT"}},  // a change of case lands on itself
        {"LEVEL", "batt", false, {"ST2.Level", "ST2.BATT"}},  // never over another sensor
        {"NOPE", "X", false, {"ST2.Level", "ST2.BATT"}},
        {"BATT", "", false, {"ST2.Level", "ST2.BATT"}},
    };
    for (const auto& r : Site().Records) store_->PutRecord(r);
    const std::string station = "ST2";
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.from) + " -> " + c.to);
        EXPECT_EQ(store_->RenameSensor("st2", c.from, c.to), c.renamed);
        EXPECT_EQ(Keys(store_->ListRecords(SetupRecordKind::Sensor, &station)), c.after);
    }
    auto moved = store_->GetRecord(SetupRecordKind::Sensor, "ST2", "LEVEL");
    ASSERT_TRUE(moved);
    TSensorSetup sensor;
    ASSERT_TRUE(FromArray(*moved, sensor));
    EXPECT_EQ(sensor.Name, "Level") << "the record's own name follows its key";
}

TEST_P(SetupStoreTest, ReplacementIsAllOrNothing) {
    store_->ReplaceAll(Site());
    SetupContent before = store_->Snapshot();
    EXPECT_EQ(before.Records.size(), Site().Records.size());
    EXPECT_EQ(before.Values, Site().Values);

    // An import that fails half-way (a bad line further on) drops its replacement uncommitted.
    {
        auto replacement = store_->BeginReplacement();
        replacement->Put({SetupRecordKind::Station, "NEW", "", Tagged("new")});
    }
    auto after = store_->Snapshot();
    EXPECT_EQ(Keys(after.Records), Keys(before.Records));
    EXPECT_EQ(after.Values, before.Values);

    // A streamed import replaces everything: records put one by one, the rest at commit.
    {
        auto replacement = store_->BeginReplacement();
        for (int i = 0; i < 300; ++i)
            replacement->Put({SetupRecordKind::Station, "S" + std::to_string(i), "", DistinctSetupArray(SetupRecordKind::Station)});
        SetupContent rest;
        rest.Records = {{SetupRecordKind::PollGroup, "1", "", Tagged("group")}};
        rest.Values = {{"ONLY", "value"}};
        rest.User = SetupUser{"CARL", ""};
        replacement->Commit(rest);
    }
    auto streamed = store_->Snapshot();
    ASSERT_EQ(streamed.Records.size(), 301u);
    EXPECT_EQ(streamed.Records[0].Key1, "S0");
    EXPECT_EQ(streamed.Records[299].Data, DistinctSetupArray(SetupRecordKind::Station));
    EXPECT_FALSE(store_->GetRecord(SetupRecordKind::General, ""));
    EXPECT_EQ(streamed.Values, (std::vector<std::pair<std::string, std::string>>{{"ONLY", "value"}}));
    EXPECT_EQ(streamed.User->User, "CARL");

    // Replacing with what a snapshot gave restores exactly that.
    store_->ReplaceAll(before);
    const auto restored = store_->Snapshot();
    ASSERT_EQ(restored.Records.size(), before.Records.size());
    for (std::size_t i = 0; i < before.Records.size(); ++i) {
        EXPECT_EQ(restored.Records[i].Key1, before.Records[i].Key1);
        EXPECT_EQ(restored.Records[i].Key2, before.Records[i].Key2);
        EXPECT_EQ(restored.Records[i].Data, before.Records[i].Data);
    }
    EXPECT_EQ(restored.User->Access, before.User->Access);
}

// Each server of a site answers with its own server record; a server without one gets the
// keyless record of the single-server site it grew out of.
TEST_P(SetupStoreTest, EachServerGetsItsOwnServerRecord) {
    struct Case {
        std::vector<std::string> stored;  // server record keys; each record holds its key as MasterID
        std::string own;
        std::optional<std::string> answer;
    };
    const Case cases[] = {
        {{"", "ZK1", "ZK2"}, "ZK2", "ZK2"},
        {{"", "ZK1", "ZK2"}, "zk1", "ZK1"},
        {{"", "ZK1"}, "ZK3", ""},  // no record of its own: the keyless one
        {{"ZK1"}, "ZK3", std::nullopt},
        {{"", "ZK1"}, "", ""},
        {{"ZK1"}, "", std::nullopt},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE("own name '" + c.own + "'");
        SetupContent content;
        for (const auto& key : c.stored) {
            TVUVAzevarSetup server;
            server.MasterID = key;
            content.Records.push_back({SetupRecordKind::Server, key, "", ToArray(server)});
        }
        store_->ReplaceAll(content);
        SetupBook book(*store_, c.own);
        const SetupArray answer = book.GetServer();
        TVUVAzevarSetup server;
        if (!c.answer) {
            EXPECT_TRUE(answer.empty());
            continue;
        }
        ASSERT_TRUE(FromArray(answer, server));
        EXPECT_EQ(server.MasterID, *c.answer);

        // What this server stores lands in its own record and nobody else's.
        server.AutoPoll = 42;
        book.PutServer(ToArray(server));
        TVUVAzevarSetup own;
        ASSERT_TRUE(FromArray(*store_->GetRecord(SetupRecordKind::Server, c.own), own));
        EXPECT_EQ(own.AutoPoll, 42);
        for (const auto& key : c.stored) {
            if (UpperCase(key) == UpperCase(c.own)) continue;
            TVUVAzevarSetup other;
            ASSERT_TRUE(FromArray(*store_->GetRecord(SetupRecordKind::Server, key), other));
            EXPECT_NE(other.AutoPoll, 42) << "record '" << key << "'";
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothStores, SetupStoreTest, ::testing::Values(Engine::Sqlite, Engine::Postgres),
                         [](const auto& info) { return info.param == Engine::Sqlite ? "Sqlite" : "Postgres"; });

#ifdef ZK_HAVE_LIBPQ
class PgSetupStoreTest : public ::testing::Test {
protected:
    void SetUp() override {
        if (!postgres_.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << postgres_.Why();
    }
    test::TempPostgres postgres_;
};

TEST_F(PgSetupStoreTest, SchemaVersionIsWrittenAndANewerOneIsRefused) {
    EXPECT_THROW(PgSetupStore(postgres_.Uri(), PgSetupStore::Missing::Refuse), SetupStoreMissing)
        << "reading a database nobody imported into is no empty setup";
    RawPostgres sql(postgres_.Uri());
    EXPECT_EQ(sql.Run("SELECT count(*) FROM pg_tables WHERE tablename LIKE 'setup%'"), "0") << "and makes nothing";
    {
        PgSetupStore store(postgres_.Uri());
        EXPECT_EQ(store.SchemaVersion(), PgSetupStore::kSchemaVersion);
        store.PutRecord({SetupRecordKind::Station, "ST1", "", Tagged("kept")});
    }
    {
        PgSetupStore again(postgres_.Uri(), PgSetupStore::Missing::Refuse);
        EXPECT_EQ(again.GetRecord(SetupRecordKind::Station, "ST1"), Tagged("kept"));
    }
    sql.Run("UPDATE setup_schema SET version = 99");
    try {
        PgSetupStore newer(postgres_.Uri());
        ADD_FAILURE() << "a layout this program does not know was opened";
    } catch (const SetupStoreError& e) {
        const std::string known = "schema version 99, newer than this zksetup knows (" +
                                  std::to_string(PgSetupStore::kSchemaVersion) + ")";
        EXPECT_NE(std::string(e.what()).find(known), std::string::npos) << e.what();
    }
    EXPECT_EQ(sql.Run("SELECT version FROM setup_schema"), "99") << "left as it was";
}

// A database written by the first layout (before the shared login users) is upgraded in
// place: its records stay, and the users table is there for zkusers and the mirror.
TEST_F(PgSetupStoreTest, AVersionOneDatabaseIsUpgradedInPlace) {
    RawPostgres sql(postgres_.Uri());
    {
        PgSetupStore store(postgres_.Uri());
        store.PutRecord({SetupRecordKind::Station, "ST1", "", Tagged("kept")});
        store.PutValue("Name", "value");
    }
    sql.Run("DROP TABLE login_users");
    sql.Run("UPDATE setup_schema SET version = 1");
    PgSetupStore upgraded(postgres_.Uri(), PgSetupStore::Missing::Refuse);
    EXPECT_EQ(upgraded.SchemaVersion(), 2);
    EXPECT_EQ(upgraded.GetRecord(SetupRecordKind::Station, "ST1"), Tagged("kept"));
    EXPECT_EQ(upgraded.GetValue("name"), "value");
    EXPECT_EQ(sql.Run("SELECT count(*) FROM login_users"), "0");
    EXPECT_EQ(sql.Run("SELECT count(*) FROM setup_schema"), "1") << "one version row";
}

TEST_F(PgSetupStoreTest, ALostConnectionIsOpenedAgainAndFailuresCarryTheServersMessage) {
    PgSetupStore store(postgres_.Uri());
    store.PutRecord({SetupRecordKind::Station, "ST1", "", Tagged("one")});
    RawPostgres sql(postgres_.Uri());
    // What a restart of the server does to the store's connection.
    sql.Run("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE pid <> pg_backend_pid() AND "
            "datname = current_database()");
    EXPECT_EQ(store.GetRecord(SetupRecordKind::Station, "ST1"), Tagged("one"));
    EXPECT_TRUE(store.Ping());

    // A text the database cannot hold fails with the server's own words, and stores nothing.
    try {
        store.PutValue("KEY", std::string("bad \xff byte"));
        ADD_FAILURE() << "stored";
    } catch (const SetupStoreError& e) {
        EXPECT_NE(std::string(e.what()).find("UTF8"), std::string::npos) << e.what();
    }
    EXPECT_FALSE(store.GetValue("KEY"));
    SetupContent content;
    content.Records = {{SetupRecordKind::Station, "ST2", "", Tagged("two")}};
    content.Values = {{"BAD", "\xff"}};
    EXPECT_THROW(store.ReplaceAll(content), SetupStoreError);
    EXPECT_EQ(store.GetRecord(SetupRecordKind::Station, "ST1"), Tagged("one")) << "a failed replacement changes nothing";
    EXPECT_FALSE(store.GetRecord(SetupRecordKind::Station, "ST2"));
}

TEST(PgSetupStoreConnInfo, PasswordsNeverLeaveAndBadStringsAreRefused) {
    struct Case {
        const char* conninfo;
        const char* shown;
    };
    const Case cases[] = {
        // In libpq's order of keywords.
        {"host=db1 dbname=zk password=secret user=zk", "user='zk' dbname='zk' host='db1'"},
        {"postgresql://zk:secret@db1:5433/zk?connect_timeout=2", "user='zk' connect_timeout='2' dbname='zk' host='db1' port='5433'"},
        {"host='/tmp/my dir' dbname=it\\'s", "dbname='it\\'s' host='/tmp/my dir'"},
    };
    for (const auto& c : cases) {
        const std::string shown = PgSetupStore::ConnInfoWithoutPassword(c.conninfo);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(shown.find("secret"), std::string::npos);
    }
    EXPECT_THROW(PgSetupStore::ConnInfoWithoutPassword("host=db1 nonsense"), SetupStoreError);
    EXPECT_THROW(PgSetupStore("host=db1 nonsense"), SetupStoreError);
}
#endif

} // namespace
} // namespace zk
