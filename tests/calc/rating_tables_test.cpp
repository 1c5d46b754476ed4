/*
 * Tests TTables, which loads rating tables from files and caches them, and the rating::ParseTable
 * and Interpolate functions beneath it. The fixture points a TTables at a fresh temp folder and
 * checks lookups to 1e-9 relative. Tests write .TBL files, look values up, then edit files or
 * clear the cache to see when a file is read again. Cases cover the interpolation kinds, GS kinds
 * with offset and shift columns, parsing rules, file-name mapping, overflow and lookups racing a
 * cache reset.
 */
#include "core/rating_tables.h"

#include "tests/calc/temp_folder.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <cstring>
#include <sstream>
#include <thread>
#include <vector>

namespace zk {
namespace {

class RatingTables : public ::testing::Test {
protected:
    RatingTables() { tables.SetDirectory(folder.Str()); }

    struct Case {
        double x;
        double expected;
    };
    void ExpectLookups(const std::string& name, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(::testing::Message() << name << " at " << c.x);
            EXPECT_NEAR(tables.Lookup(name, c.x), c.expected, 1e-9 * std::max(1.0, std::fabs(c.expected)));
        }
    }

    test::TempFolder folder;
    TTables tables;
};

TEST_F(RatingTables, PlainKindsInterpolateAndExtrapolate) {
    folder.Write("LIN.TBL", "; stage to discharge\nLINEAR\n0,0\n10,100\n20,120\n");
    folder.Write("SLY.TBL", "SEMILOGY\n0,1\n10,100\n");
    folder.Write("SLX.TBL", "SEMILOGX\n1,0\n100,10\n");
    folder.Write("LL.TBL", "LOGLOG\n1,1\n10,100\n");
    folder.Write("BIG.TBL", "LOGLOG\n1,1\n10,1E100\n");
    // Each end extrapolates along its nearest segment: slope 2 past 20 gives 130 at 25, and slope
    // 10 below 0 gives -50 at -5.
    ExpectLookups("LIN", {{5, 50}, {10, 110 - 10}, {15, 110}, {20, 120}, {25, 130}, {-5, -50}, {0, 0}});
    // SEMILOGY interpolates log Y, so 5 between (0,1) and (10,100) gives 10. Below the first point
    // the expected value is the straight line, 1-9.9 = -8.9.
    ExpectLookups("SLY", {{5, 10}, {-1, 1 + (-1.0) * 99 / 10}});
    // log X puts 10 halfway between 1 and 100, giving 5. 0 has no logarithm, so it is expected on
    // the straight line.
    ExpectLookups("SLX", {{10, 5}, {0, (0 - 1.0) * 10 / 99}});
    // LOGLOG through (1,1) and (10,100) is y = x^2, so 5 gives 25. 0 and -1 fall on the straight
    // line of slope 11, giving -10 and -21.
    ExpectLookups("LL", {{5, 25}, {10, 100}, {1, 1}, {0, -10}, {-1, -21}});
    // e^t beyond about 1e100 falls back to the straight line.
    ExpectLookups("BIG", {{100, 1 + 99 * (1e100 - 1) / 9}});
}

TEST_F(RatingTables, GsKindsApplyShiftAndOffset) {
    folder.Write("SHIFT.TBL", "GSLINEAR\n0,0,0,1\n10,100,0,1\n20,300,0,1\n");
    // At 10 the last point's shift of 2 moves the input to 12, and slope 10 extends to 120.
    folder.Write("LASTREF.TBL", "GSLINEAR\n0,0,0,0\n10,100,0,2\n");
    folder.Write("OFF.TBL", "GSLOGLOG\n2,1,1,0\n11,100,1,0\n");
    folder.Write("NUDGE.TBL", "GSLOGLOG\n1,1,1,0\n10,100,1,0\n");
    // The negative ordinate rules out logarithms. After the offset of 1 the points are (1,-1) and
    // (10,8) and 6 becomes 5, so the line gives -1+4 = 3.
    folder.Write("GSBAD.TBL", "GSLOGLOG\n2,-1,1,0\n11,8,1,0\n");
    // 9 shifted by 1 lands on the point 10 and is read from the segment above it.
    ExpectLookups("SHIFT", {{9, 100}, {0, 10}});
    // The reference point decides whether to shift: below the last point it is the lower one
    // (no shift), at or above the last point it is the last one.
    ExpectLookups("LASTREF", {{5, 50}, {10, 120}});
    // The offset of 1 turns the points into (1,1) and (10,100) and the input 6 into 5, which
    // LOGLOG reads as 25.
    ExpectLookups("OFF", {{6, 25}});
    // Abscissas at or below 0 after the offset are nudged by 0.0001 when the ordinates allow logs.
    const double nudged = std::exp(std::log(4.0001 / 0.0001) * std::log(100.0) / std::log(9.0001 / 0.0001));
    ExpectLookups("NUDGE", {{5, nudged}});
    // Bad ordinates: linear on the offset values.
    ExpectLookups("GSBAD", {{6, -1 + (5.0 - 1) * 9 / 9}});
}

TEST_F(RatingTables, UnusableTablesReturnTheInputAndStayCached) {
    folder.Write("ONE.TBL", "LINEAR\n1,2\n");
    folder.Write("CUBIC.TBL", "CUBIC\n0,0\n10,100\n");
    ExpectLookups("ONE", {{5, 5}});
    ExpectLookups("CUBIC", {{5, 5}});
    // Both tables are unusable (one point, unknown kind), yet each is held in the cache and
    // counted.
    EXPECT_EQ(tables.Count(), 2u);
    // Not read again until the cache is cleared.
    folder.Write("ONE.TBL", "LINEAR\n0,0\n10,100\n");
    ExpectLookups("ONE", {{5, 5}});
    tables.Clear();
    ExpectLookups("ONE", {{5, 50}});
}

TEST_F(RatingTables, MissingFileIsLookedForAgain) {
    ExpectLookups("LATER", {{5, 5}});
    // A missing file leaves nothing cached, so the next lookup checks the disk again.
    EXPECT_EQ(tables.Count(), 0u);
    folder.Write("LATER.TBL", "LINEAR\n0,0\n10,100\n");
    ExpectLookups("LATER", {{5, 50}});
    // A file of nothing but comments and empty lines is no table either.
    folder.Write("EMPTY.TBL", "; nothing\n\n");
    ExpectLookups("EMPTY", {{3, 3}});
    // Only LATER is counted; the comment-only file adds nothing to Count.
    EXPECT_EQ(tables.Count(), 1u);
}

TEST_F(RatingTables, FileWithoutATableIsNotReadAgainUntilReset) {
    folder.Write("BROKEN.TBL", "; saved half-way by an editor\n\n");
    ExpectLookups("BROKEN", {{5, 5}});
    // Mended on disk: the cache still remembers the failure, as it remembers a good table.
    folder.Write("BROKEN.TBL", "LINEAR\n0,0\n10,100\n");
    ExpectLookups("BROKEN", {{5, 5}});
    EXPECT_EQ(tables.GetTable("BROKEN"), nullptr);
    tables.Clear();
    ExpectLookups("BROKEN", {{5, 50}});
}

TEST_F(RatingTables, ClearMakesEditedFilesCount) {
    folder.Write("R.TBL", "LINEAR\n0,0\n10,100\n");
    ExpectLookups("R", {{5, 50}});
    folder.Write("R.TBL", "LINEAR\n0,0\n10,200\n");
    ExpectLookups("R", {{5, 50}});
    tables.Clear();
    ExpectLookups("R", {{5, 100}});
}

TEST(RatingTableFile, LinesAndPoints) {
    std::istringstream in(
        "; header comment\n\nloglog, extra\n1.5,2\n1.5E1,2\n2.5, 2\n3\n;comment\n\n-1,-2\nabc,1\n"
        "4,5xyz\n6 ,7\n4,99\n1e1,3\n+7,1\n");
    // Comment and empty lines are skipped. The first other line names the kind, whatever its case
    // and whatever follows it. Lines without a comma or with a non-number X are dropped, and so is
    // '2.5, 2'. '6 ,7' is kept, '4,5xyz' keeps 5, and 1e1 and 1.5E1 read as 10 and 15. Points come
    // out sorted by X.
    auto table = rating::ParseTable("T", in);
    ASSERT_TRUE(table.has_value());
    EXPECT_EQ(table->Kind, rating::kKindLogLog);
    std::vector<double> xs, ys;
    for (std::size_t i = 0; i < table->Points.Count(); ++i) {
        xs.push_back(table->Points[i].X);
        ys.push_back(table->Points[i].Y);
    }
    EXPECT_EQ(xs, (std::vector<double>{-1, 1.5, 4, 6, 7, 10, 15}));
    EXPECT_EQ(ys, (std::vector<double>{-2, 2, 5, 7, 1, 3, 2}));  // the first 4 wins over 4,99
}

TEST(RatingTableFile, PointsInAnyOrderGiveTheTableOfOneByOneInsertion) {
    struct Case {
        const char* what;
        std::vector<std::pair<double, double>> points;
    };
    std::vector<std::pair<double, double>> descending, zigzag;
    for (int i = 2000; i > 0; --i) descending.emplace_back(i * 0.5, i * i * 0.25);
    for (int i = 0; i < 500; ++i) zigzag.emplace_back((i * 7919) % 503 - 250.0, i);  // repeats X: first wins
    const Case cases[] = {
        {"descending", descending},
        {"scattered with repeats", zigzag},
        {"signed zeros and a repeat", {{0.0, 1}, {-0.0, 2}, {3, 3}, {-1, 4}, {3, 5}}},
    };
    // Each row is parsed as text and also put into a TDataItems by Insert, one at a time; both
    // must give the same points in the same order. 17 digits carry each double through the text
    // unchanged. 0.0 and -0.0 compare equal, so (0.0,1) stays and -0.0 is dropped.
    for (const auto& c : cases) {
        std::string text = "SEMILOGX\n";
        rating::TDataItems reference;
        for (auto [x, y] : c.points) {
            std::ostringstream line;
            line.precision(17);
            line << x << ',' << y << '\n';
            text += line.str();
            reference.Insert(rating::TDataItem{x, y});
        }
        std::istringstream in(text);
        auto table = rating::ParseTable("T", in);
        ASSERT_TRUE(table.has_value()) << c.what;
        ASSERT_EQ(table->Points.Count(), reference.Count()) << c.what;
        for (std::size_t i = 0; i < reference.Count(); ++i) {
            EXPECT_EQ(table->Points[i].X, reference[i].X) << c.what << " point " << i;
            EXPECT_EQ(table->Points[i].Y, reference[i].Y) << c.what << " point " << i;
        }
    }
}

TEST(RatingTableFile, KindLineAndLineEnds) {
    struct Case {
        std::string text;
        int kind;
        std::size_t points;
    };
    const std::string longLine = "5" + std::string(79, ' ') + ",0";  // the comma is past 80 characters
    // CR LF and a lone CR both end lines. A comma past column 80, or a NUL inside the line, keeps
    // that line from being a point. An unknown kind still parses, with no points.
    for (const Case& c : std::vector<Case>{
             {"LINEAR\r\n0,0\r\n10,100\r\n", rating::kKindLinear, 2},
             {"GSLINEAR\r0,0,0,0\r10,100,0,0\r", rating::kKindGsLinear, 2},
             {"GSLOGLOG\n1,1\n1,1,0,0\n", rating::kKindGsLogLog, 1},
             {"SemiLogX\n1,1\n", rating::kKindSemiLogX, 1},
             {"CUBIC\n0,0\n", rating::kKindUnknown, 0},
             {"LINEAR\n0,0\n" + longLine + "\n", rating::kKindLinear, 1},
             {std::string("LINEAR\n0\0,1\n2,3\n", 16), rating::kKindLinear, 1},
         }) {
        std::istringstream in(c.text);
        auto table = rating::ParseTable("T", in);
        ASSERT_TRUE(table.has_value());
        EXPECT_EQ(table->Kind, c.kind) << c.text;
        EXPECT_EQ(table->Points.Count(), c.points) << c.text;
    }
    std::istringstream none("; only comments\n\n;\n");
    EXPECT_FALSE(rating::ParseTable("T", none).has_value());
}

TEST(RatingTableFile, LoadTimeLogarithmsChangeNoResult) {
    for (const char* text : {"LOGLOG\n0.5,2\n1,1\n3,7.5\n10,100\n11,100\n40,-3\n",
                             "SEMILOGY\n-2,0\n1,1\n3,7.5\n10,100\n",
                             "SEMILOGX\n-2,0\n1,1\n3,7.5\n10,100\n"}) {
        std::istringstream in(text);
        auto prepared = rating::ParseTable("T", in);
        ASSERT_TRUE(prepared.has_value());
        ASSERT_EQ(prepared->Logs.size() + 1, prepared->Points.Count());
        rating::TTable plain = *prepared;
        plain.Logs.clear();
        for (double x = -3; x < 45; x += 0.37) {
            const double a = rating::Interpolate(*prepared, x);
            const double b = rating::Interpolate(plain, x);
            // Dropping the precomputed logarithms must give bit-for-bit the same doubles, signed
            // zeros included, at inputs from -3 to 45 in steps of 0.37.
            EXPECT_EQ(std::memcmp(&a, &b, sizeof a), 0) << text << " at " << x;
        }
    }
}

TEST_F(RatingTables, FileNames) {
    struct Case {
        std::string directory;
        std::string name;
        std::string file;
    };
    for (const Case& c : std::vector<Case>{
             {"/t", "RIVER1", "/t/RIVER1.TBL"},
             {"/t/", "RIVER1", "/t/RIVER1.TBL"},
             {"C:\\ZK\\TABLES\\", "RIVER1", "C:/ZK/TABLES/RIVER1.TBL"},
             {"/t", "RIVER.DAT", "/t/RIVER.DAT"},
             {"/t", "SUB\\R", "SUB/R.TBL"},
             {"/t", "/abs/R", "/abs/R.TBL"},
             {"", "R", "R.TBL"},
         }) {
        TTables t;
        t.SetDirectory(c.directory);
        // A trailing separator is not doubled and backslashes become '/'. A name with a point
        // keeps its own extension, and a name with a folder ignores the table folder.
        EXPECT_EQ(t.FileNameFor(c.name), c.file);
    }
}

TEST_F(RatingTables, NamesWithPointOrPathAndCaseInsensitiveFallback) {
    folder.Write("RIVER.DAT", "LINEAR\n0,0\n10,100\n");
    folder.Write("river1.tbl", "LINEAR\n0,0\n10,1000\n");
    ExpectLookups("RIVER.DAT", {{5, 50}});
    // The lower-case river1.tbl is found for RIVER1, so 5 reads 500.
    ExpectLookups("RIVER1", {{5, 500}});
    // A name with a folder ignores the table folder.
    std::filesystem::create_directories(folder.Path() / "sub");
    folder.Write("sub/Deep.Tbl", "LINEAR\n0,0\n1,2\n");
    TTables elsewhere;
    elsewhere.SetDirectory("/nonexistent");
    EXPECT_EQ(elsewhere.Lookup(folder.Str() + "\\SUB\\DEEP", 3), 3);  // only the file name folds
    // When the folder part matches the disk, DEEP finds Deep.Tbl and 3 maps to 6.
    EXPECT_EQ(elsewhere.Lookup(folder.Str() + "\\sub\\DEEP", 3), 6);
}

TEST_F(RatingTables, ExtrapolationBeyondDoubleRangeIsAnArithmeticFault) {
    folder.Write("HUGE.TBL", "LINEAR\n0,0\n1,1E300\n");
    // 1E10 along slope 1E300 is 1E310, past double range.
    EXPECT_THROW(tables.Lookup("HUGE", 1e10), CalcArithmeticError);
    EXPECT_NEAR(tables.Lookup("HUGE", 0.5), 5e299, 1e286);
}

TEST_F(RatingTables, ProcessWideCache) {
    folder.Write("PW.TBL", "LINEAR\n0,0\n10,100\n");
    // The process-wide folder is saved and put back, and the cache is cleared at the end, so other
    // tests never see this folder's tables.
    const std::string before = TableCache().Directory();
    SetTablePath(folder.Str());
    EXPECT_EQ(TableLookup("PW", 5), 50);
    folder.Write("PW.TBL", "LINEAR\n0,0\n10,200\n");
    ClearTableCache();
    EXPECT_EQ(TableLookup("PW", 5), 100);
    ClearTableCache();
    SetTablePath(before);
}

TEST_F(RatingTables, LookupsRunWhileTheCacheIsReset) {
    folder.Write("C.TBL", "LINEAR\n0,0\n10,100\n");
    std::atomic<bool> stop{false};
    std::atomic<int> wrong{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < 2; ++t) {
        workers.emplace_back([&] {
            while (!stop) {
                if (tables.Lookup("C", 5) != 50) ++wrong;
            }
        });
    }
    // Two workers look up C while this thread clears the cache 200 times. Every lookup must still
    // read 50, whether it hits the cache or reloads the file.
    for (int i = 0; i < 200; ++i) tables.Clear();
    stop = true;
    for (auto& w : workers) w.join();
    EXPECT_EQ(wrong, 0);
}

} // namespace
} // namespace zk
