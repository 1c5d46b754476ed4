// The archive of zkdatastore on a real SQLite file (and a real PostgreSQL server started in a
// temporary folder when its binaries are installed), the archiver's batching, pausing and
// catching up, and the command line's refusals.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <QCoreApplication>
#include <QTemporaryDir>

#include <fstream>
#include <memory>

#include "tests/support/postgres_server.h"
#include "tools/zkdatastore/archive_store.h"
#include "tools/zkdatastore/archiver.h"
#include "tools/zkdatastore/command_line.h"
#include "tools/zkdatastore/sqlite_archive.h"

namespace zk {
namespace {

std::vector<ArchiveRow> All(IArchiveStore& store, ArchiveQuery q = {}) {
    std::vector<ArchiveRow> rows;
    store.Query(q, [&](const ArchiveRow& r) {
        rows.push_back(r);
        return true;
    });
    return rows;
}

std::vector<std::string> Values(const std::vector<ArchiveRow>& rows) {
    std::vector<std::string> v;
    for (const auto& r : rows) v.push_back(r.value);
    return v;
}

// What every archive must do, whichever engine keeps it.
void CheckArchive(IArchiveStore& store) {
    store.Append({{"ST1.STAGE", "1.25", 1000, std::nullopt},
                  {"ST1.STAGE", "1.50", 3000, 192},
                  {"ST2.FLOW", "7", 2000, std::nullopt},
                  {"ST1.STAGE", "1.40", 2000, std::nullopt}});
    store.Append({{"ST1.STAGE", "odd, \"quoted\"\ttext\nwith lines\\", 4000, std::nullopt}});
    EXPECT_EQ(store.RowCount(), 5);
    // By item and time, whatever order they came in; names without regard to case.
    EXPECT_EQ(Values(All(store, {std::string("st1.stage"), std::nullopt, std::nullopt})),
              (std::vector<std::string>{"1.25", "1.40", "1.50", "odd, \"quoted\"\ttext\nwith lines\\"}));
    EXPECT_EQ(Values(All(store, {std::string("ST1.STAGE"), 2000, 3000})), (std::vector<std::string>{"1.40", "1.50"}));
    EXPECT_TRUE(All(store, {std::string("ST9.NONE"), std::nullopt, std::nullopt}).empty());
    const auto rows = All(store, {std::string("ST1.STAGE"), 3000, 3000});
    ASSERT_EQ(rows.size(), 1u);
    EXPECT_EQ(rows[0].quality, 192);
    EXPECT_EQ(All(store).size(), 5u);
    const auto latest = store.Latest();
    ASSERT_EQ(latest.size(), 2u);
    for (const auto& r : latest) {
        if (r.item == "ST1.STAGE") EXPECT_EQ(r.stampMs, 4000);
        else EXPECT_EQ(r.value, "7");
    }
    // A reader that stops early gets no more.
    int seen = 0;
    store.Query({}, [&](const ArchiveRow&) { return ++seen < 2; });
    EXPECT_EQ(seen, 2);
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

TEST(SqliteArchive, ADamagedFileIsRefusedClearly) {
    QTemporaryDir dir;
    const std::string path = (dir.path() + "/damaged.db").toStdString();
    std::ofstream(path) << std::string(8192, 'x');
    try {
        SqliteArchive store(path);
        FAIL() << "a damaged file was opened";
    } catch (const ArchiveError& e) {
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
    ASSERT_EQ(sqlite3_exec(other, "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr), SQLITE_OK);
    archiver.Add({"ST1.STAGE", "1", 1000, std::nullopt});
    archiver.Add({"ST1.STAGE", "2", 2000, std::nullopt});
    EXPECT_FALSE(archiver.Flush());
    EXPECT_EQ(archiver.Queued(), 2u);
    ASSERT_FALSE(lines.empty());
    EXPECT_NE(lines.back().find("cannot write to the archive"), std::string::npos);
    EXPECT_FALSE(archiver.Flush());  // still locked: reported once, not on every try
    EXPECT_EQ(lines.size(), 1u);
    sqlite3_exec(other, "COMMIT", nullptr, nullptr, nullptr);
    sqlite3_close(other);
    EXPECT_TRUE(archiver.Flush());
    EXPECT_EQ(Values(All(store)), (std::vector<std::string>{"1", "2"}));
    EXPECT_EQ(lines.back(), "the archive takes writes again");
}

TEST(Archiver, PausedStoresNothingAndResumes) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/p.db").toStdString());
    std::vector<std::string> lines;
    Archiver archiver(store, [&](const std::string& l) { lines.push_back(l); });
    archiver.Add({"A", "1", 1, std::nullopt});
    archiver.SetPaused(true);
    EXPECT_EQ(lines.back(), "storing paused: no value is stored until storing is resumed");
    archiver.Add({"A", "2", 2, std::nullopt});
    archiver.CatchUp({{"B", "x", 5, std::nullopt}});
    archiver.SetPaused(false);
    EXPECT_EQ(lines.back(), "storing resumed");
    archiver.Add({"A", "3", 3, std::nullopt});
    ASSERT_TRUE(archiver.Flush());
    EXPECT_EQ(Values(All(store)), (std::vector<std::string>{"1", "3"}));
    EXPECT_EQ(archiver.Ignored(), 1);
}

TEST(Archiver, CatchingUpStoresOnlyWhatIsNewer) {
    QTemporaryDir dir;
    SqliteArchive store((dir.path() + "/c.db").toStdString());
    store.Append({{"A", "1", 1000, std::nullopt}, {"B", "5", 5000, std::nullopt}});
    Archiver archiver(store, {});
    archiver.LoadLatest();
    archiver.CatchUp({{"a", "2", 2000, std::nullopt},    // newer: stored
                      {"B", "5", 5000, std::nullopt},    // archived already
                      {"C", "", 100, std::nullopt},      // never written
                      {"D", "9", 900, std::nullopt}});   // new item
    // The feed may bring the same change again.
    archiver.Add({"A", "2", 2000, std::nullopt});
    ASSERT_TRUE(archiver.Flush());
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
        archiver.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});   // logged at 00:00:01
        archiver.Add({"ST2.STAGE", "2.48", 46'021'000, std::nullopt});
        archiver.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});   // queued already
        ASSERT_TRUE(archiver.Flush());
        archiver.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});   // polled again
        archiver.Add({"ST2.STAGE", "2.41", 1'000, std::nullopt});   // another value then: kept
        ASSERT_TRUE(archiver.Flush());
    }
    Archiver next(store, {});
    next.LoadLatest();
    next.Add({"ST2.STAGE", "2.40", 1'000, std::nullopt});
    ASSERT_TRUE(next.Flush());
    const auto rows = All(store);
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
    EXPECT_TRUE(archiver.ShouldFlush());
    ASSERT_TRUE(archiver.Flush());
    EXPECT_EQ(store.RowCount(), 250);
    EXPECT_EQ(archiver.Stored(), 250);
}

TEST(DataStoreCommandLine, GarbageIsRefusedWithAReason) {
    auto bad = [](std::vector<std::string> args) { return ParseDataStoreCommandLine(args).error; };
    EXPECT_NE(bad({"query", "ST1.STAGE", "--from", "yesterday-ish"}).find("cannot read the time \"yesterday-ish\""), std::string::npos);
    EXPECT_NE(bad({"query", "ST1.STAGE", "--to", "2026-13-45"}).find("cannot read the time"), std::string::npos);
    EXPECT_NE(bad({"query", "ST1.STAGE", "--from", std::string(100000, '9')}).find("cannot read the time"), std::string::npos);
    EXPECT_NE(bad({"query"}).find("query needs one ITEM"), std::string::npos);
    EXPECT_NE(bad({"query", "A", "--from", "2026-12-13", "--to", "2026-12-12"}).find("later"), std::string::npos);
    EXPECT_NE(bad({"--db"}).find("needs a value"), std::string::npos);
    EXPECT_NE(bad({"--frobnicate"}).find("unknown option"), std::string::npos);
    EXPECT_NE(bad({"delete", "everything"}).find("unknown command"), std::string::npos);
    const auto ok = ParseDataStoreCommandLine({"query", "ST1.STAGE", "--from", "2025-12-12 14:00", "--to", "now", "--csv"});
    ASSERT_TRUE(ok.options);
    EXPECT_EQ(ok.options->item, "ST1.STAGE");
    EXPECT_TRUE(ok.options->csv);
    EXPECT_TRUE(ok.options->fromMs && ok.options->toMs);
}

TEST(PostgresArchive, KeepsEveryRowInOrder) {
    test::TempPostgres server;
    if (!server.Available()) GTEST_SKIP() << "PostgreSQL case skipped: " << server.Why();
    auto store = OpenArchive(server.Uri());
    CheckArchive(*store);
    // The same schema on a second opening; nothing is lost.
    auto again = OpenArchive(server.Uri());
    EXPECT_EQ(again->RowCount(), 5);
    EXPECT_NE(again->Describe().find("PostgreSQL"), std::string::npos);
}

TEST(PostgresArchive, AnUnreachableServerIsAClearError) {
    try {
        OpenArchive("postgresql://nobody@/nodb?host=/nonexistent-folder-zk&connect_timeout=2");
        FAIL() << "opened an archive on no server";
    } catch (const ArchiveError& e) {
        EXPECT_NE(std::string(e.what()).find("cannot connect"), std::string::npos) << e.what();
    }
}

} // namespace
} // namespace zk
