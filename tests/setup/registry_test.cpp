// The INI-backed registry and the home folder.
#include "platform/qt/registry.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFileInfo>
#include <QTemporaryDir>

namespace zk {
namespace {

// Each test gets its own QTemporaryDir, so registry files and folders made by one test are deleted
// with the fixture and never seen by the next.
class RegistryTest : public ::testing::Test {
protected:
    // The ASSERT in SetUp stops the test before its body runs if the temporary folder could not be
    // made, since every path below lives inside it.
    void SetUp() override { ASSERT_TRUE(dir_.isValid()); }
    // Only builds a path inside the temporary folder; nothing is created on disk.
    QString Path(const QString& name) const { return dir_.filePath(name); }
    QTemporaryDir dir_;
};

TEST_F(RegistryTest, HomeComesFromAnExistingFolderOnlyAndEndsWithASlash) {
    Registry registry(Path("registry.ini"));
    const QString fallback = Path("data/zkrtu");

    // Nothing stored: the fallback, created on first start.
    EXPECT_EQ(InitHome(registry, fallback), fallback + "/");
    // InitHome both returns the fallback and creates that folder when the registry holds no home.
    EXPECT_TRUE(QFileInfo(fallback).isDir());

    // A stored home naming a missing folder is ignored (and not created).
    registry.SetHomeValue(Path("gone"));
    EXPECT_EQ(InitHome(registry, fallback), fallback + "/");
    EXPECT_FALSE(QFileInfo(Path("gone")).exists());

    // An existing folder wins, with the trailing slash added once.
    QDir().mkpath(Path("site"));
    registry.SetHomeValue(Path("site"));
    EXPECT_EQ(InitHome(registry, fallback), Path("site") + "/");
    registry.SetHomeValue(Path("site") + "/");
    EXPECT_EQ(InitHome(registry, fallback), Path("site") + "/");
}

// The inner block destroys the first Registry before the second opens the same file, so the second
// reads only what Sync wrote out.
TEST_F(RegistryTest, UsersAndCurrentUserPersistInTheFile) {
    {
        Registry registry(Path("registry.ini"));
        EXPECT_FALSE(registry.UsersEnabled());
        EXPECT_EQ(registry.CurrentUser(), "NONE");
        EXPECT_FALSE(registry.UserValue("anna", "Password"));
        // The password holds a \x01 control byte, which must come back unchanged through the INI
        // file (checked on the second registry).
        registry.SetUser("anna", "p\x01ss", "1");
        registry.SetCurrentUser("anna");
        // ASSERT rather than EXPECT: if the write fails, every check on the second registry would
        // fail for the same reason.
        ASSERT_TRUE(registry.Sync());
    }
    Registry again(Path("registry.ini"));
    EXPECT_TRUE(again.UsersEnabled());
    EXPECT_EQ(again.Users(), QStringList{"anna"});
    EXPECT_TRUE(again.HasUser("anna"));
    EXPECT_FALSE(again.HasUser("ANNA")) << "user names are case-sensitive";
    EXPECT_EQ(again.UserValue("anna", "Password"), std::optional<QString>("p\x01ss"));
    EXPECT_EQ(again.UserValue("anna", "Access"), std::optional<QString>("1"));
    EXPECT_FALSE(again.UserValue("anna", "Missing"));
    EXPECT_EQ(again.CurrentUser(), "anna");
}

// Environment changes are process-wide; ZKRTU_REGISTRY is cleared again at the end, while the two
// XDG values stay set.
TEST_F(RegistryTest, DefaultLocationsFollowTheEnvironment) {
    qputenv("XDG_DATA_HOME", Path("xdgdata").toUtf8());
    qputenv("XDG_CONFIG_HOME", Path("xdgconfig").toUtf8());
    // With ZKRTU_REGISTRY unset, the registry path is built from XDG_CONFIG_HOME.
    qunsetenv("ZKRTU_REGISTRY");
    EXPECT_EQ(DefaultHomeFolder(), Path("xdgdata") + "/zkrtu/");
    EXPECT_EQ(DefaultRegistryPath(), Path("xdgconfig") + "/zkrtu/registry.ini");
    // When set, ZKRTU_REGISTRY is used as the registry path exactly as given, with no zkrtu folder
    // added.
    qputenv("ZKRTU_REGISTRY", Path("elsewhere.ini").toUtf8());
    EXPECT_EQ(DefaultRegistryPath(), Path("elsewhere.ini"));
    qunsetenv("ZKRTU_REGISTRY");
}

} // namespace
} // namespace zk
