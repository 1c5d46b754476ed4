/*
 * Checks that AtomicFile writes to the target's ".tmp" sibling, which is removed without touching
 * the target when the writer is destroyed uncommitted. WriteFileAtomically replaces the target. If
 * a folder, FIFO or symlink already occupies the temporary path, writing fails with a message and
 * leaves both the target and any symlink destination untouched.
 */
#include "platform/atomic_file.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace zk {
namespace {

namespace fs = std::filesystem;

class AtomicFileTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id and test name keep concurrent runs and tests in separate folders;
        // remove_all clears leftovers from an earlier run.
        dir = fs::temp_directory_path() / ("zk_atomic_" + std::to_string(::getpid()) + "_" +
                                           ::testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(dir);
        fs::create_directories(dir);
        target = dir / "out.txt";
        // Every test starts from "old", so any replacement of the target is visible.
        std::ofstream(target) << "old";
    }
    void TearDown() override { fs::remove_all(dir); }
    std::string Read() const {
        std::ifstream in(target, std::ios::binary);
        std::ostringstream s;
        s << in.rdbuf();
        return s.str();
    }
    fs::path Temp() const { return fs::path(target.string() + ".tmp"); }

    fs::path dir, target;
};

// The inner scope ends with the write neither committed nor finished, which must discard the
// temporary file.
TEST_F(AtomicFileTest, CommitReplacesAndAnAbandonedWriteLeavesNoTrace) {
    {
        AtomicFile out(target);
        ASSERT_TRUE(out.Write("half of the new"));
        EXPECT_TRUE(fs::exists(Temp()));
    }
    EXPECT_EQ(Read(), "old");
    EXPECT_FALSE(fs::exists(Temp()));

    std::string error;
    ASSERT_TRUE(WriteFileAtomically(target, "new", &error)) << error;
    EXPECT_EQ(Read(), "new");
    EXPECT_FALSE(fs::exists(Temp()));
}

TEST_F(AtomicFileTest, UnusableTemporaryFailsWithoutTouchingTheTarget) {
    struct Case {
        const char* what;
        void (*plant)(const fs::path&);
    };
    const Case cases[] = {
        {"folder", [](const fs::path& p) { fs::create_directory(p); }},
        // Nobody reads the FIFO: opening it for writing must neither block nor succeed.
        {"fifo", [](const fs::path& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); }},
        {"symlink", [](const fs::path& p) { fs::create_symlink(p.parent_path() / "elsewhere", p); }},
    };
    for (const auto& c : cases) {
        // Clears whatever the previous case planted, since each kind needs a free path.
        fs::remove_all(Temp());
        c.plant(Temp());
        std::string error;
        EXPECT_FALSE(WriteFileAtomically(target, "new", &error)) << c.what;
        EXPECT_NE(error, "") << c.what;
        EXPECT_EQ(Read(), "old") << c.what;
        // A file appearing at the symlink's destination would mean the write followed the link.
        EXPECT_FALSE(fs::exists(dir / "elsewhere")) << c.what;
    }
}

} // namespace
} // namespace zk
