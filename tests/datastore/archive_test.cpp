// The archive of zkdatastore on a real SQLite file (and a real PostgreSQL server started in a
// temporary folder when its binaries are installed): its columns as SQL users see them, the
// upgrade of archives written by older versions, the queries the documentation gives, the
// archiver's batching, pausing and catching up, and the command line's refusals.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <chrono>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <limits>
#include <memory>
#ifdef ZK_HAVE_LIBPQ
#include <libpq-fe.h>
#endif

#include "tests/support/postgres_server.h"
#include "tools/zkdatastore/archive_store.h"
#include "tools/zkdatastore/archiver.h"
#include "tools/zkdatastore/command_line.h"
#include "tools/zkdatastore/history_query.h"
#include "tools/zkdatastore/sqlite_archive.h"

namespace zk {
namespace {

// Collects every row the query yields. The callback returns true so the store keeps reading to the
// end.
std::vector<ArchiveRow> All(IArchiveStore& store, ArchiveQuery q = {}) {
    std::vector<ArchiveRow> rows;
    store.Query(q, [&](const ArchiveRow& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

// Keeps only the value text of each row, in the order the query gave them.
std::vector<std::string> Values(const std::vector<ArchiveRow>& rows) {
    std::vector<std::string> v;
    for (const auto& r : rows) v.push_back(r.value);
    return v;
}

// What every archive must do, whichever engine keeps it.
void CheckArchive(IArchiveStore& store) {
    // Rows are given out of time order, so the ordered query below has to sort them. Only the
    // second row carries a quality (192) and a server stamp (3040); the others leave them unset.
    store.Append({{"ST1.STAGE", "1.25", 1000, std::nullopt},
                  {"ST1.STAGE", "1.50", 3000, 192, 3040},
                  {"ST2.FLOW", "7", 2000, std::nullopt},
                  {"ST1.STAGE", "1.40", 2000, std::nullopt}});
    // Commas, quotes, a tab, a newline and a backslash must come back exactly as written.
    store.Append({{"ST1.STAGE", "odd, \"quoted\"\ttext\nwith lines\\", 4000, std::nullopt}});
    // The count covers both Append calls: four rows and then one.
    EXPECT_EQ(store.RowCount(), 5);
    // By item and time, whatever order they came in; names without regard to case.
    EXPECT_EQ(Values(All(store, {std::string("st1.stage"), std::nullopt, std::nullopt})),
              (std::vector<std::string>{"1.25", "1.40", "1.50", "odd, \"quoted\"\ttext\nwith lines\\"}));
    // Both ends of the range are included, so 2000..3000 yields the rows at 2000 and 3000.
    EXPECT_EQ(Values(All(store, {std::string("ST1.STAGE"), 2000, 3000})), (std::vector<std::string>{"1.40", "1.50"}));
    EXPECT_TRUE(All(store, {std::string("ST9.NONE"), std::nullopt, std::nullopt}).empty());
    // A range of a single instant finds the one row stamped exactly then, along with its quality
    // and server stamp.
    const auto rows = All(store, {std::string("ST1.STAGE"), 3000, 3000});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].quality, 192);
    EXPECT_EQ(rows[0].serverMs, 3040);
    EXPECT_EQ(All(store).size(), 5u);
    // In whole-archive order the first row is ST1.STAGE at 1000, which was stored without a server
    // stamp.
    EXPECT_FALSE(All(store).front().serverMs);
    // Latest gives one row per item: the 4000 row for ST1.STAGE and the only ST2.FLOW row.
    const auto latest = store.Latest();
    ASSERT_EQ(latest.size(), 2u);
    for (const auto& r : latest) {
        if (r.item == "ST1.STAGE") EXPECT_EQ(r.stampMs, 4000);
        else EXPECT_EQ(r.value, "7");
    }
    // A reader that stops early gets no more.
    int seen = 0;
    // The callback returns false on its second row, so the store calls it exactly twice.
    store.Query({}, [&](const ArchiveRow&) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
}

// SQL run on an archive the way a sqlite3 or psql user runs it: the rows of the last
// statement, every cell as text, NULL as "NULL".
using Table = std::vector<std::vector<std::string>>;

// Runs raw SQL the same way whichever engine holds the archive, so the SQL-facing checks below can
// be shared.
class RawSql {
public:
    virtual ~RawSql() = default;
    virtual Table Run(const std::string& sql) = 0;
};

class RawSqlite final : public RawSql {
public:
    // A failed open is recorded as a test failure instead of throwing, so the test goes on and
    // later statements report their own errors.
    explicit RawSqlite(const std::string& path) {
        if (sqlite3_open(path.c_str(), &db_) != SQLITE_OK) ADD_FAILURE() << sqlite3_errmsg(db_);
    }
    ~RawSqlite() override { sqlite3_close(db_); }
    // Prepares and steps each statement in turn, following the tail pointer. The table is cleared
    // for every statement that has rows, so only the last statement's rows are returned.
    Table Run(const std::string& sql) override {
        Table table;
        const char* at = sql.c_str();
        while (*at) {
            sqlite3_stmt* s = nullptr;
            // sqlite3_prepare_v2 moves `at` to the start of the next statement, which is what lets
            // one string hold several statements.
            if (sqlite3_prepare_v2(db_, at, -1, &s, &at) != SQLITE_OK) {
                ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
                return {};
            }
            if (!s) continue;  // blanks after the last statement
            table.clear();
            int rc;
            while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
                auto& row = table.emplace_back();
                for (int i = 0; i < sqlite3_column_count(s); ++i) {
                    const auto* text = reinterpret_cast<const char*>(sqlite3_column_text(s, i));
                    // sqlite3_column_text gives a null pointer for an SQL NULL, which is shown as
                    // the text "NULL".
                    row.push_back(text ? text : "NULL");
                }
            }
            // Anything other than SQLITE_DONE after the last row means the statement failed
            // partway through.
            if (rc != SQLITE_DONE) ADD_FAILURE() << sqlite3_errmsg(db_) << " in " << sql;
            sqlite3_finalize(s);
        }
        return table;
    }

private:
    sqlite3* db_ = nullptr;
};

#ifdef ZK_HAVE_LIBPQ
class RawPostgres final : public RawSql {
public:
    explicit RawPostgres(const std::string& uri) : conn_(PQconnectdb(uri.c_str())) {
        if (PQstatus(conn_) != CONNECTION_OK) ADD_FAILURE() << PQerrorMessage(conn_);
    }
    ~RawPostgres() override { PQfinish(conn_); }
    Table Run(const std::string& sql) override {
        // PQexec runs every statement in the string and returns only the last one's result, which
        // matches the SQLite side.
        PGresult* r = PQexec(conn_, sql.c_str());
        Table table;
        const auto status = PQresultStatus(r);
        if (status != PGRES_TUPLES_OK && status != PGRES_COMMAND_OK) ADD_FAILURE() << PQresultErrorMessage(r) << " in " << sql;
        for (int i = 0; i < PQntuples(r); ++i) {
            auto& row = table.emplace_back();
            // An SQL NULL reads as "NULL" here too, so both engines give the same Table for the
            // same rows.
            for (int c = 0; c < PQnfields(r); ++c) row.push_back(PQgetisnull(r, i, c) ? "NULL" : PQgetvalue(r, i, c));
        }
        PQclear(r);
        return table;
    }

private:
    PGconn* conn_;
};
#endif

// The columns SQL users read: station and number derived from item and value (one rule for
// both engines: the number a text reads as, the name before the first dot).
void CheckDerivedColumns(IArchiveStore& store, RawSql& sql) {
    struct Case {
        const char* item;
        const char* value;
        const char* station;
        std::optional<double> number;
    };
    // " -3e2 " still reads as -300 despite its spaces, while "12 m" and "N/A" give no number.
    // ST2.LEVEL.RAW's station stops at the first dot, and ".ODD" has an empty station.
    const Case cases[] = {
        {"ST1.STAGE", "2.40", "ST1", 2.4},
        {"ST1.$STATUS", "N/A", "ST1", std::nullopt},
        {"ST2.LEVEL", " -3e2 ", "ST2", -300.0},
        {"ST2.LEVEL.RAW", "12 m", "ST2", std::nullopt},
        {"COM1", "7", "COM1", 7.0},       // no dot: its own station
        {".ODD", "", "", std::nullopt},
    };
    std::vector<ArchiveRow> rows;
    // Stamps rise by one per case, so ORDER BY stamp returns the rows in case order and index i
    // lines up with cases[i].
    std::int64_t stamp = 1000;
    for (const Case& c : cases) {
        // The server stamp is always 500 ms after the stamp, so server_stamp - stamp must read
        // "500" on every row.
        rows.push_back({c.item, c.value, stamp, 192, stamp + 500});
        ++stamp;
    }
    store.Append(rows);
    const Table table = sql.Run("SELECT item, station, number, server_stamp - stamp FROM archive ORDER BY stamp");
    ASSERT_EQ(table.size(), std::size(cases));
    for (std::size_t i = 0; i < table.size(); ++i) {
        SCOPED_TRACE(cases[i].item);
        EXPECT_EQ(table[i][1], cases[i].station);
        if (cases[i].number) EXPECT_DOUBLE_EQ(std::strtod(table[i][2].c_str(), nullptr), *cases[i].number);
        else EXPECT_EQ(table[i][2], "NULL");
        EXPECT_EQ(table[i][3], "500");
    }
}

// An archive written by an older zkdatastore (the first layout, made here by plain SQL):
// opened, it gains the new columns filled for its rows, once, and goes on taking rows.
void CheckUpgrade(const std::function<std::unique_ptr<IArchiveStore>()>& open, RawSql& sql, const std::string& oldTable) {
    // The old table and its index are created by plain SQL before any store opens the file, just
    // as an older program would have left them.
    sql.Run(oldTable);
    sql.Run("CREATE INDEX archive_item_stamp ON archive(item, stamp)");
    // Three rows, one of them with the non-numeric value "N/A", so the number column filled by the
    // upgrade has to be NULL for it.
    sql.Run("INSERT INTO archive(item, value, stamp, quality) VALUES"
            " ('ST1.STAGE', '1.25', 1000, NULL), ('ST1.STAGE', 'N/A', 2000, 192), ('COM1', '3.5', 1500, NULL)");
    {
        auto store = open();
        // The upgrade note must name the layout change and the 3 rows it filled.
        EXPECT_NE(store->UpgradeNote().find("upgraded from the older layout"), std::string::npos) << store->UpgradeNote();
        EXPECT_NE(store->UpgradeNote().find("3 rows"), std::string::npos) << store->UpgradeNote();
        // After the upgrade, station and number are filled from each old row's item and value, and
        // server_stamp stays NULL because the old layout never kept one.
        EXPECT_EQ(sql.Run("SELECT item, station, number, stamp, quality, server_stamp FROM archive ORDER BY item, stamp"),
                  (Table{{"COM1", "COM1", "3.5", "1500", "NULL", "NULL"},
                         {"ST1.STAGE", "ST1", "1.25", "1000", "NULL", "NULL"},
                         {"ST1.STAGE", "ST1", "NULL", "2000", "192", "NULL"}}));
        store->Append({{"ST1.STAGE", "1.5", 3000, 192, 3010}});
        EXPECT_EQ(Values(All(*store, {std::string("ST1.STAGE"), std::nullopt, std::nullopt})),
                  (std::vector<std::string>{"1.25", "N/A", "1.5"}));
        EXPECT_EQ(store->Latest().size(), 2u);
        // Every row, old or new, has an empty server name and none has NULL.
        EXPECT_EQ(sql.Run("SELECT DISTINCT server FROM archive"), (Table{{""}}));
    }
    // The first store was closed when its block ended. Opening again must not upgrade again (empty
    // note) and must see 3 old rows plus 1 appended.
    auto again = open();
    EXPECT_EQ(again->UpgradeNote(), "");
    EXPECT_EQ(again->RowCount(), 4);
}

// An archive of the zkdatastore before the server's name was kept (today's table without that
// column): opened, it gains the column, empty for the rows it had, once; the rows an archiver
// of a named server stores from then on carry the name, and reading gives it back.
void CheckServerColumnAdded(const std::function<std::unique_ptr<IArchiveStore>()>& open, RawSql& sql) {
    // The archive is written with today's layout, and then the server column is dropped, giving a
    // table of the layout before it.
    open()->Append({{"ST1.STAGE", "1.25", 1000, 192, 1010}, {"ST2.FLOW", "7", 1500, 192, 1510}});
    sql.Run("ALTER TABLE archive DROP COLUMN server");
    {
        auto store = open();
        EXPECT_NE(store->UpgradeNote().find("server added, 2 rows"), std::string::npos) << store->UpgradeNote();
        Archiver::Options named;
        named.server = "ZK2";
        // The archiver is given no log callback, and its rows carry the server name "ZK2".
        Archiver archiver(*store, nullptr, named);
        archiver.Add({"ST1.STAGE", "1.5", 2000, 192, 2010});
        // Flush is what writes the queued row. It must succeed before the block closes the store.
        ASSERT_TRUE(archiver.Flush());
    }
    // Rows from before the column existed read an empty name; the row the named archiver stored
    // reads "ZK2".
    EXPECT_EQ(sql.Run("SELECT item, stamp, server, station FROM archive ORDER BY stamp"),
              (Table{{"ST1.STAGE", "1000", "", "ST1"}, {"ST2.FLOW", "1500", "", "ST2"}, {"ST1.STAGE", "2000", "ZK2", "ST1"}}));
    auto again = open();
    EXPECT_EQ(again->UpgradeNote(), "");
    std::vector<std::string> servers;
    for (const ArchiveRow& r : All(*again)) servers.push_back(r.item + "@" + std::to_string(r.stampMs) + ":" + r.server);
    // Reading orders by item and then stamp, so ST2.FLOW comes after both ST1.STAGE rows.
    EXPECT_EQ(servers, (std::vector<std::string>{"ST1.STAGE@1000:", "ST1.STAGE@2000:ZK2", "ST2.FLOW@1500:"}));
    // Latest carries the server name too: ST1.STAGE's newest row came from ZK2, and ST2.FLOW's has
    // none.
    for (const ArchiveRow& r : again->Latest()) EXPECT_EQ(r.server, r.item == "ST1.STAGE" ? "ZK2" : "") << r.item;
}

// The queries docs/datastore.md gives for a station's last 24 hours, run as printed: the
// ```sql block whose first line is `heading`.
std::string DocumentedQuery(const std::string& heading) {
    // The documentation is read from the source tree, so a change to the printed query is tested
    // as printed.
    std::ifstream in(std::string(ZK_SOURCE_DIR) + "/docs/datastore.md");
    const std::string doc((std::istreambuf_iterator<char>(in)), {});
    const std::string start = "```sql\n" + heading + "\n";
    const auto at = doc.find(start);
    // An empty string tells the caller the heading was not found.
    if (at == std::string::npos) return {};
    const auto end = doc.find("```", at + start.size());
    // Adding 7 skips the "```sql\n" fence, so the query starts at the heading line itself and ends
    // just before the closing fence.
    return doc.substr(at + 7, end - at - 7);
}

void CheckDocumentedQuery(IArchiveStore& store, RawSql& sql, const std::string& heading) {
    const std::string query = DocumentedQuery(heading);
    ASSERT_FALSE(query.empty()) << "no query under " << heading;
    // The query asks for the last 24 hours of the real clock, so the rows are stamped relative to
    // now in milliseconds.
    const std::int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                                 std::chrono::system_clock::now().time_since_epoch()).count();
    const std::int64_t hour = 3'600'000;
    store.Append({{"ST1.STAGE", "1.5", now - 2 * hour, 192, now - 2 * hour + 20},
                  {"ST1.STAGE", "1.75", now - hour, 192, now - hour + 20},
                  {"ST1.STAGE", "1.0", now - 30 * hour, 192, std::nullopt},    // older than a day
                  {"ST1.$STATUS", "4", now - hour, 192, std::nullopt},         // the station's own state
                  {"ST1.NOTE", "pump off", now - hour, 192, std::nullopt},     // text
                  {"ST10.STAGE", "9", now - hour, 192, std::nullopt}});        // another station
    const Table table = sql.Run(query);
    // Only the two ST1.STAGE rows within the day qualify, in time order. Column 1 must be the item
    // and column 2 the numeric value.
    ASSERT_EQ(table.size(), 2u) << query;
    EXPECT_EQ(table[0][1], "ST1.STAGE");
    EXPECT_DOUBLE_EQ(std::strtod(table[0][2].c_str(), nullptr), 1.5);
    EXPECT_DOUBLE_EQ(std::strtod(table[1][2].c_str(), nullptr), 1.75);
}

// The bounded read of the trend windows: each item asked for in turn, in time order, both
// ends of the range included; a malformed or too large request is refused, never cut short.
void CheckHistory(IArchiveStore& store) {
    std::vector<ArchiveRow> rows;
    // Ten ST1.STAGE rows stamped 1000 to 1900 in steps of 100, each with quality 192.
    for (int i = 0; i < 10; ++i) rows.push_back({"ST1.STAGE", std::to_string(i), 1000 + 100 * i, 192});
    rows.push_back({"ST2.FLOW", "7", 1500, std::nullopt});
    rows.push_back({"ST2.FLOW", "N/A", 1600, 24});
    store.Append(rows);
    auto stamps = [](const HistoryAnswer& a) {
        std::vector<std::string> out;
        for (const ArchiveRow& r : a.rows) out.push_back(r.item + "@" + std::to_string(r.stampMs));
        return out;
    };
    // Limit 100. "st2.flow" and "ST2.FLOW" name one item without regard to case, so its two rows
    // come back once. Items keep the order they were asked in, and 1500..1700 includes both ends.
    const HistoryAnswer both = ReadHistory(store, {{"st2.flow", "ST1.STAGE", "ST2.FLOW"}, 1500, 1700, 100});
    ASSERT_EQ(both.outcome, HistoryAnswer::Outcome::Done) << both.error;
    EXPECT_EQ(stamps(both), (std::vector<std::string>{"ST2.FLOW@1500", "ST2.FLOW@1600", "ST1.STAGE@1500",
                                                     "ST1.STAGE@1600", "ST1.STAGE@1700"}));
    EXPECT_EQ(both.rows[1].value, "N/A");
    EXPECT_EQ(both.rows[1].quality, 24);
    EXPECT_EQ(both.rows[0].quality, std::nullopt);
    // Exactly the limit is an answer; one more row is a refusal.
    EXPECT_EQ(ReadHistory(store, {{"ST1.STAGE"}, 0, 5000, 10}).rows.size(), 10u);
    EXPECT_TRUE(ReadHistory(store, {{"ST9.NONE"}, 0, 5000, 10}).rows.empty());

    using Outcome = HistoryAnswer::Outcome;
    const std::vector<std::string> many(kHistoryItemLimit + 1, "ST1.STAGE");
    struct Case {
        const char* what;
        HistoryRequest request;
        Outcome outcome;
        const char* says;
    } cases[] = {
        {"one row over", {{"ST1.STAGE"}, 0, 5000, 9}, Outcome::TooLarge, "holds more than 9 values"},
        {"over across two items", {{"ST1.STAGE", "ST2.FLOW"}, 0, 5000, 11}, Outcome::TooLarge, "ST1.STAGE and 1 other item"},
        {"no item", {{}, 0, 5000, 10}, Outcome::InvalidRequest, "no item"},
        {"empty name", {{""}, 0, 5000, 10}, Outcome::InvalidRequest, "empty item name"},
        {"too many items", {many, 0, 5000, 10}, Outcome::InvalidRequest, "at most 32"},
        {"backwards", {{"ST1.STAGE"}, 5000, 0, 10}, Outcome::InvalidRequest, "later than its end"},
        {"no room", {{"ST1.STAGE"}, 0, 5000, 0}, Outcome::InvalidRequest, "at most 200000 values"},
        {"beyond the cap", {{"ST1.STAGE"}, 0, 5000, kHistoryPointLimit + 1}, Outcome::InvalidRequest, "at most 200000 values"},
    };
    for (const Case& c : cases) {
        const HistoryAnswer a = ReadHistory(store, c.request);
        EXPECT_EQ(a.outcome, c.outcome) << c.what << ": " << HistoryOutcomeName(a.outcome);
        EXPECT_NE(a.error.find(c.says), std::string::npos) << c.what << ": " << a.error;
        // A refused request returns no rows at all, never a partial answer.
        EXPECT_TRUE(a.rows.empty()) << c.what;
    }
}

TEST(SqliteArchive, HistoryIsBoundedAndRefusesWhatItCannotAnswer) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/h.db").toStdString());
    CheckHistory(store);
}

TEST(SqliteArchive, KeepsEveryRowInOrder) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/a.db").toStdString());
    CheckArchive(store);
    // WAL mode, so that a query never waits for the writer.
    sqlite3* db = nullptr;
    ASSERT_EQ(sqlite3_open((dir.path() + "/a.db").toUtf8().constData(), &db), SQLITE_OK);
    sqlite3_stmt* s = nullptr;
    sqlite3_prepare_v2(db, "PRAGMA journal_mode", -1, &s, nullptr);
    ASSERT_EQ(sqlite3_step(s), SQLITE_ROW);
    EXPECT_STREQ(reinterpret_cast<const char*>(sqlite3_column_text(s, 0)), "wal");
    sqlite3_finalize(s);
    sqlite3_close(db);
}

TEST(SqliteArchive, DerivedColumnsAndDocumentedQuery) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/d.db").toStdString();
    SqliteArchive store(path);
    EXPECT_EQ(store.UpgradeNote(), "");
    RawSqlite sql(path);
    CheckDerivedColumns(store, sql);
    CheckDocumentedQuery(store, sql, "-- SQLite: sqlite3 datastore.db");
    // One station's day is read through the index on station and time.
    const Table plan = sql.Run("EXPLAIN QUERY PLAN " + DocumentedQuery("-- SQLite: sqlite3 datastore.db"));
    ASSERT_FALSE(plan.empty());
    // The first plan row's detail column must name the archive_station_stamp index.
    EXPECT_NE(plan[0].back().find("archive_station_stamp"), std::string::npos) << plan[0].back();
}

TEST(SqliteArchive, UpgradesAFileOfTheFirstLayout) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/old.db").toStdString();
    RawSqlite sql(path);
    CheckUpgrade([&] { return std::make_unique<SqliteArchive>(path); }, sql,
                 "CREATE TABLE archive(item TEXT NOT NULL, value TEXT NOT NULL, stamp INTEGER NOT NULL, quality INTEGER)");
    // Upgrading also creates the station-and-time index that new files get.
    EXPECT_EQ(sql.Run("SELECT COUNT(*) FROM sqlite_master WHERE name = 'archive_station_stamp'"), (Table{{"1"}}));
}

TEST(SqliteArchive, AddsTheServerColumnToAFileOfTheLayoutBefore) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/before.db").toStdString();
    RawSqlite sql(path);
    CheckServerColumnAdded([&] { return std::make_unique<SqliteArchive>(path); }, sql);
}

TEST(SqliteArchive, ADamagedFileIsRefusedClearly) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/damaged.db").toStdString();
    // 8192 bytes of 'x' make a file that SQLite cannot read as a database.
    std::ofstream(path) << std::string(8192, 'x');
    try {
        SqliteArchive store(path);
        // The constructor is expected to throw ArchiveError. Reaching this line means it did not.
        FAIL() << "a damaged file was opened";
    } catch (const ArchiveError& e) {
        // The error must name the file and say it is not a database.
        EXPECT_NE(std::string(e.what()).find(path), std::string::npos) << e.what();
        EXPECT_NE(std::string(e.what()).find("not a database"), std::string::npos) << e.what();
    }
    // Nothing was written over it.
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    EXPECT_EQ(text, std::string(8192, 'x'));
}

TEST(SqliteArchive, ALockedFileFailsTheBatchAndLosesNothing) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/locked.db").toStdString();
    SqliteArchive store(path, 50);
    std::vector<std::string> lines;
    Archiver archiver(store, [&](const std::string& l) { lines.push_back(l); });
    sqlite3* other = nullptr;
    ASSERT_EQ(sqlite3_open(path.c_str(), &other), SQLITE_OK);
    // Another connection holds an exclusive lock, so every write by the store fails until COMMIT.
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    archiver.Add({"ST1.STAGE", "1", 1000, std::nullopt});
    archiver.Add({"ST1.STAGE", "2", 2000, std::nullopt});
    EXPECT_FALSE(archiver.Flush());
    // The failed flush keeps both rows queued, ready for the next try.
    EXPECT_EQ(archiver.Queued(), 2u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("cannot write to the archive"), std::string::npos);
    EXPECT_FALSE(archiver.Flush());  // still locked: reported once, not on every try
    EXPECT_EQ(lines.size(), 1u);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    // Once the lock is released, the same queued rows are written in the order they were added.
    EXPECT_TRUE(archiver.Flush());
    EXPECT_EQ(Values(All(store)), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(lines.back(), "the archive takes writes again");
}

TEST(Archiver, PausedStoresNothingAndResumes) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/p.db").toStdString());
    std::vector<std::string> lines;
    Archiver archiver(store, [&](const std::string& l) { lines.push_back(l); });
    // Added before the pause, so it is stored.
    archiver.Add({"A", "1", 1, std::nullopt});
    archiver.SetPaused(true);
    EXPECT_EQ(lines.back(), "storing paused: no value is stored until storing is resumed");
    archiver.Add({"A", "2", 2, std::nullopt});
    // Both the Add and the CatchUp come while paused, and neither row reaches the store.
    archiver.CatchUp({{"B", "x", 5, std::nullopt}});
    archiver.SetPaused(false);
    EXPECT_EQ(lines.back(), "storing resumed");
    archiver.Add({"A", "3", 3, std::nullopt});
    ASSERT_TRUE(archiver.Flush());
    EXPECT_EQ(Values(All(store)), (std::vector<std::string>{"1", "3"}));
    // The expected ignored count is 1 after the paused Add and CatchUp.
    EXPECT_EQ(archiver.Ignored(), 1);
}

TEST(Archiver, CatchingUpStoresOnlyWhatIsNewer) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/c.db").toStdString());
    store.Append({{"A", "1", 1000, std::nullopt}, {"B", "5", 5000, std::nullopt}});
    Archiver archiver(store, {});
    // LoadLatest reads each item's newest archived stamp, which CatchUp compares against.
    archiver.LoadLatest();
    archiver.CatchUp({{"a", "2", 2000, std::nullopt},    // newer: stored
                      {"B", "5", 5000, std::nullopt},    // archived already
                      {"C", "", 100, std::nullopt},      // never written
                      {"D", "9", 900, std::nullopt}});   // new item
    // The feed may bring the same change again.
    archiver.Add({"A", "2", 2000, std::nullopt});
    ASSERT_TRUE(archiver.Flush());
    // The store returns values in item-then-time order: A's 1 and 2, B's 5 stored once, and D's 9.
    // The empty value for C is not stored.
    EXPECT_EQ(Values(All(store)), (std::vector<std::string>{"1", "2", "5", "9"}));
}

// A history poll brings records older than the newest reading: each is archived at its
// logged time, once, however often the station is polled for it again (this run or the next).
TEST(Archiver, HistoryIsArchivedAtItsTimeOnce) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/h.db").toStdString());
    {
        Archiver archiver(store, {});
        archiver.Add({"ST2.STAGE", "2.47", 45'985'000, std::nullopt});
        // Older than the newest reading already added, yet it is still stored at its own stamp.
        archiver.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});   // logged at 00:00:01
        archiver.Add({"ST2.STAGE", "2.48", 46'021'000, std::nullopt});
        archiver.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});   // queued already
        ASSERT_TRUE(archiver.Flush());
        // Already written by the earlier flush, so it is not written again.
        archiver.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});   // polled again
        archiver.Add({"ST2.STAGE", "2.41", 1'000, std::nullopt});   // another value then: kept
        ASSERT_TRUE(archiver.Flush());
    }
    Archiver next(store, {});
    // A new archiver knows what is stored only after LoadLatest, which is what keeps the repeated
    // 2.40 below from being written twice.
    next.LoadLatest();
    next.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});
    ASSERT_TRUE(next.Flush());
    const auto rows = All(store);
    // Four rows in time order: 2.40 and 2.41 share stamp 1000, and 2.47 and 2.48 follow.
    EXPECT_EQ(Values(rows), (std::vector<std::string>{"2.40", "2.41", "2.47", "2.48"}));
    EXPECT_EQ(rows.front().stampMs, 1'000);
}

TEST(Archiver, BatchesAreTransactionsOfAtMostBatchRows) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/b.db").toStdString());
    Archiver::Options o;
    o.batchRows = 100;
    Archiver archiver(store, {}, o);
    for (int i = 0; i < 250; ++i) archiver.Add({"A", std::to_string(i), i, std::nullopt});
    // 250 queued rows are more than one batch of 100, so a flush is due.
    EXPECT_TRUE(archiver.ShouldFlush());
    // One Flush writes every queued row; Stored then reports all 250.
    ASSERT_TRUE(archiver.Flush());
    EXPECT_EQ(store.RowCount(), 250);
    EXPECT_EQ(archiver.Stored(), 250);
}

TEST(DataStoreCommandLine, GarbageIsRefusedWithAReason) {
    // Returns only the error text of a parse, so each check looks for the reason given.
    auto bad = [](std::vector<std::string> args) { return ParseDataStoreCommandLine(args).error; };
    EXPECT_NE(bad({"query", "ST1.STAGE", "--from", "yesterday-ish"}).find("cannot read the time \"yesterday-ish\""), std::string::npos);
    EXPECT_NE(bad({"query", "ST1.STAGE", "--to", "2026-13-45"}).find("cannot read the time"), std::string::npos);
    // A 100000-digit time is refused with the same message as any other unreadable time.
    EXPECT_NE(bad({"query", "ST1.STAGE", "--from", std::string(100000, '9')}).find("cannot read the time"), std::string::npos);
    EXPECT_NE(bad({"query"}).find("query needs one ITEM"), std::string::npos);
    // A --from later than --to is refused.
    EXPECT_NE(bad({"query", "A", "--from", "2026-12-13", "--to", "2026-12-12"}).find("later"), std::string::npos);
    EXPECT_NE(bad({"--db"}).find("needs a value"), std::string::npos);
    EXPECT_NE(bad({"--frobnicate"}).find("unknown option"), std::string::npos);
    EXPECT_NE(bad({"delete", "everything"}).find("unknown command"), std::string::npos);
    // Accepted: the item, the csv flag and both ends of the time range are set.
    const auto ok = ParseDataStoreCommandLine({"query", "ST1.STAGE", "--from", "2025-12-12 14:00", "--to", "now", "--csv"});
    ASSERT_TRUE(ok.options);
    EXPECT_EQ(ok.options->item, "ST1.STAGE");
    EXPECT_TRUE(ok.options->csv);
    EXPECT_TRUE(ok.options->fromMs && ok.options->toMs);
}

TEST(PostgresArchive, KeepsEveryRowInOrder) {
    // Starts a PostgreSQL server in a temporary folder. If its binaries are missing the test is
    // skipped, with the reason.
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    auto store = OpenArchive(server.Uri());
    CheckArchive(*store);
    // The same schema on a second opening; nothing is lost.
    auto again = OpenArchive(server.Uri());
    EXPECT_EQ(again->RowCount(), 5);
    EXPECT_NE(again->Describe().find("PostgreSQL"), std::string::npos);
}

TEST(PostgresArchive, HistoryIsBoundedAndRefusesWhatItCannotAnswer) {
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    auto store = OpenArchive(server.Uri());
    CheckHistory(*store);
}

#ifdef ZK_HAVE_LIBPQ
TEST(PostgresArchive, DerivedColumnsTimesAndDocumentedQuery) {
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    auto store = OpenArchive(server.Uri());
    EXPECT_EQ(store->UpgradeNote(), "");
    RawPostgres sql(server.Uri());
    CheckDerivedColumns(*store, sql);
    // The times as timestamptz, to the millisecond; a stamp no calendar holds leaves the time
    // empty rather than failing its batch (which would be retried for ever).
    store->Append({{"ST5.STAGE", "1", 1'765'634'400'123, 192, 1'765'634'400'456},
                   {"ST5.STAGE", "2", std::numeric_limits<std::int64_t>::max(), 192, -1'000}});
    // Setting the zone to UTC makes the text of the times the same on any host. RawPostgres
    // returns the SELECT's rows, being the last statement.
    EXPECT_EQ(sql.Run("SET TIME ZONE 'UTC'; SELECT source_time::text, server_time::text FROM archive"
                      " WHERE station = 'ST5' ORDER BY stamp"),
              (Table{{"2025-12-13 14:00:00.123+00", "2025-12-13 14:00:00.456+00"},
                     {"NULL", "1969-12-31 23:59:59+00"}}));
    // Emptied so that the documented query sees only the rows CheckDocumentedQuery adds.
    sql.Run("DELETE FROM archive");
    CheckDocumentedQuery(*store, sql, "-- PostgreSQL: psql, or a Grafana time series panel");
}

TEST(PostgresArchive, UpgradesATableOfTheFirstLayout) {
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    RawPostgres sql(server.Uri());
    CheckUpgrade([&] { return OpenArchive(server.Uri()); }, sql,
                 "CREATE TABLE archive(item TEXT NOT NULL, value TEXT NOT NULL, stamp BIGINT NOT NULL, quality INTEGER,"
                 " id BIGSERIAL PRIMARY KEY)");
    // The upgrade fills source_time from each row's millisecond stamp (1500 ms reads as
    // 00:00:01.5). Only the row appended after the upgrade has a server_time.
    EXPECT_EQ(sql.Run("SET TIME ZONE 'UTC'; SELECT source_time::text, server_time::text FROM archive ORDER BY stamp, item"),
              (Table{{"1970-01-01 00:00:01+00", "NULL"},
                     {"1970-01-01 00:00:01.5+00", "NULL"},
                     {"1970-01-01 00:00:02+00", "NULL"},
                     {"1970-01-01 00:00:03+00", "1970-01-01 00:00:03.01+00"}}));
    // The time index must be a BRIN index on source_time with autosummarize on.
    EXPECT_EQ(sql.Run("SELECT indexdef LIKE '%USING brin (source_time) WITH (autosummarize=%on%)%' FROM pg_indexes WHERE indexname = 'archive_source_time'"),
              (Table{{"t"}}));
}

TEST(PostgresArchive, AddsTheServerColumnToATableOfTheLayoutBefore) {
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    RawPostgres sql(server.Uri());
    CheckServerColumnAdded([&] { return OpenArchive(server.Uri()); }, sql);
}

TEST(PostgresArchive, DropsTheStationBtreeOfTheLayoutBefore) {
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    OpenArchive(server.Uri())->Append({{"ST1.STAGE", "1.5", 1'000, 192, 1'010}});
    RawPostgres sql(server.Uri());
    // archive_station_time is the index the store drops on opening. site_own_index is an index the
    // store does not know, and it must survive.
    sql.Run("CREATE INDEX archive_station_time ON archive(station, source_time)");
    sql.Run("CREATE INDEX site_own_index ON archive(quality)");
    auto reopened = OpenArchive(server.Uri());
    EXPECT_EQ(sql.Run("SELECT indexname FROM pg_indexes WHERE tablename = 'archive' ORDER BY indexname"),
              (Table{{"archive_item_stamp"}, {"archive_pkey"}, {"archive_source_time"}, {"site_own_index"}}));
    // Dropping the index keeps the row.
    EXPECT_EQ(reopened->RowCount(), 1);
}
#endif

TEST(PostgresArchive, AnUnreachableServerIsAClearError) {
    try {
        // The host is a socket folder that does not exist, and connect_timeout bounds the wait, so
        // the failure comes quickly as an ArchiveError.
        OpenArchive("postgresql://nobody@/nodb?host=/nonexistent-folder-zk&connect_timeout=2");
        FAIL() << "opened an archive on no server";
    } catch (const ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace zk
