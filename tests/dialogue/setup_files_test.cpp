/*
 * Tests how setup file names resolve inside a site folder and how a binary setup file and its .bas
 * sibling travel as one wrapped image. Upper-cased names match existing files without letter case
 * and keep the spelling on disk. Writing an image back replaces the same two files. Names leading
 * out of the folder through "..", absolute paths or symbolic links are refused with an error
 * message.
 */
#include "dialogue/setup_files.h"

#include "tests/calc/temp_folder.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <set>

namespace zk {
namespace {

namespace fs = std::filesystem;

std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

std::set<std::string> Entries(const fs::path& dir) {
    std::set<std::string> names;
    for (const auto& e : fs::directory_iterator(dir)) names.insert(e.path().filename().string());
    return names;
}

class SetupFilesFolder : public ::testing::Test {
protected:
    // Every test starts with a six-byte site1.bin in a fresh folder.
    SetupFilesFolder() { folder.Write("site1.bin", std::string("\x01\x02\x06\x00\x06\x00", 6)); }

    std::optional<fs::path> Resolve(const std::string& name) {
        // Cleared first so a refusal's message belongs to this call alone.
        error.clear();
        return setup_files::Resolve(folder.Str(), name, error);
    }

    test::TempFolder folder;
    std::string error;
};

TEST_F(SetupFilesFolder, UpperCasedNamesFindTheSitesFilesAndKeepTheirSpelling) {
    folder.Write("site1.bas", "PRINT 1");
    const auto path = Resolve("SITE1.BIN");
    ASSERT_TRUE(path) << error;
    EXPECT_EQ(*path, folder.Path() / "site1.bin");

    const auto image = setup_files::ReadImage(*path, error);
    ASSERT_TRUE(image) << error;
    ASSERT_TRUE(setup_files::IsWrapped(*image));
    // The wrapped image ends with the .bas text followed by one more byte, so the text is read
    // from just before the final byte.
    EXPECT_EQ(std::string(image->end() - 8, image->end() - 1), "PRINT 1");  // the .bas was found

    // Fetched back from the station: the same two files are replaced, none is added.
    const auto fetched = setup_files::Wrap({9, 9, 6, 0, 6, 0}, "PRINT 2");
    ASSERT_TRUE(fetched);
    ASSERT_TRUE(setup_files::WriteImage(*path, *fetched, error)) << error;
    // Writing back adds no upper-case copies; both files keep their names and get the new
    // contents.
    EXPECT_EQ(Entries(folder.Path()), (std::set<std::string>{"site1.bas", "site1.bin"}));
    EXPECT_EQ(ReadText(folder.Path() / "site1.bin"), std::string("\x09\x09\x06\x00\x06\x00", 6));
    EXPECT_EQ(ReadText(folder.Path() / "site1.bas"), "PRINT 2");

    // A file that is not there yet is written as named.
    const auto fresh = Resolve("ST2.BIN");
    ASSERT_TRUE(fresh) << error;
    EXPECT_EQ(*fresh, folder.Path() / "ST2.BIN");
}

TEST_F(SetupFilesFolder, NamesCannotLeadOutOfTheFolder) {
    test::TempFolder outside;
    outside.Write("secret.bin", "outside");
    // Links inside the folder point outside it; resolving through them must be refused even when
    // the target file exists.
    fs::create_directory_symlink(outside.Path(), folder.Path() / "linked");
    fs::create_symlink(outside.Path() / "secret.bin", folder.Path() / "escape.bin");
    fs::create_directory(folder.Path() / "sub");

    struct Case {
        const char* name;
        bool inside;
    };
    const Case cases[] = {
        {"sub/ST1.BIN", true},        {"sub\\ST1.BIN", true},
        {"linked/SECRET.BIN", false}, {"linked/new.bin", false},
        {"ESCAPE.BIN", false},        {"../secret.bin", false},
        {"/etc/passwd", false},       {"sub/../../x.bin", false},
    };
    for (const auto& c : cases) {
        const auto path = Resolve(c.name);
        EXPECT_EQ(path.has_value(), c.inside) << c.name << " -> " << (path ? path->string() : error);
        if (!c.inside) {
            // A refused name must also leave an error message.
            EXPECT_NE(error, "") << c.name;
        }
    }
}

} // namespace
} // namespace zk
