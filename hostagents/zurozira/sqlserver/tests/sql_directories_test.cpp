/*
 * Checks how directory trees are moved by copyDirectory and deleted by removeDirectoryTree. Each
 * test starts from the same small tree on drive C, with files at three depths and one empty
 * folder. Windows paths go into the calls, and the outcome is checked through drive(), on source
 * and target alike, because a successful copy also takes the source away.
 */
#include "hostagents/zurozira/sqlserver/sql_app_service.h"
#include "hostagents/zurozira/sqlserver/tests/sql_server_host.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class SqlDirectoriesTest : public sqlserver_testing::SqlServerHost {
protected:
    void SetUp() override
    {
        SqlServerHost::SetUp();
        // E has to exist before anything can be moved into its root; F is left out on purpose for
        // the failing case.
        fs::create_directories(drive("E"));
        fs::create_directories(drive("C") / "src" / "sub" / "deeper");
        fs::create_directories(drive("C") / "src" / "empty");
        // Each file holds its own letter, so a check on content also shows which file arrived.
        std::ofstream(drive("C") / "src" / "a.mdf") << "a";
        std::ofstream(drive("C") / "src" / "sub" / "b.ldf") << "b";
        std::ofstream(drive("C") / "src" / "sub" / "deeper" / "c.ndf") << "c";
    }
    static std::string content(const fs::path& path)
    {
        // A file that cannot be opened reads as an empty string, which matches none of the
        // expected contents.
        std::ifstream file(path);
        return std::string(std::istreambuf_iterator<char>(file), {});
    }
};

TEST_F(SqlDirectoriesTest, CopyDirectoryMovesIntoADriveRootWithoutMakingIt)
{
    EXPECT_TRUE(copyDirectory("C:\\src", "E:\\"));
    EXPECT_EQ(content(drive("E") / "a.mdf"), "a");
    EXPECT_EQ(content(drive("E") / "sub" / "b.ldf"), "b");
    EXPECT_EQ(content(drive("E") / "sub" / "deeper" / "c.ndf"), "c");
    EXPECT_TRUE(fs::is_directory(drive("E") / "empty"));
    EXPECT_FALSE(fs::exists(drive("C") / "src"));

    // A drive root that is not there is not made either: nothing can be moved into it.
    fs::create_directories(drive("C") / "again");
    std::ofstream(drive("C") / "again" / "d.mdf") << "d";
    EXPECT_FALSE(copyDirectory("C:\\again", "F:\\"));
    EXPECT_FALSE(fs::exists(drive("F")));
    EXPECT_EQ(content(drive("C") / "again" / "d.mdf"), "d");
}

TEST_F(SqlDirectoriesTest, CopyDirectoryIsFalseWhenAFileStays)
{
    fs::create_directories(drive("E") / "target" / "sub");
    std::ofstream(drive("E") / "target" / "sub" / "b.ldf") << "older";
    // An existing target file is not overwritten: b.ldf stays on both sides with its own content,
    // while the other files move. False can therefore mean a partly moved tree.
    EXPECT_FALSE(copyDirectory("C:\\src", "E:\\target"));
    EXPECT_EQ(content(drive("E") / "target" / "sub" / "b.ldf"), "older");
    EXPECT_EQ(content(drive("C") / "src" / "sub" / "b.ldf"), "b");
    EXPECT_EQ(content(drive("E") / "target" / "a.mdf"), "a");
    EXPECT_EQ(content(drive("E") / "target" / "sub" / "deeper" / "c.ndf"), "c"); // the walk went on

    // A missing source fails before the target folder is made.
    EXPECT_FALSE(copyDirectory("C:\\missing", "E:\\elsewhere"));
    EXPECT_FALSE(fs::exists(drive("E") / "elsewhere"));
}

TEST_F(SqlDirectoriesTest, CopyDirectoryRefusesATargetInsideItsSource)
{
    // Such a target would become part of the tree being walked, so the call is refused before it
    // creates or moves anything.
    EXPECT_FALSE(copyDirectory("C:\\src", "C:\\src\\sub\\new"));
    EXPECT_FALSE(copyDirectory("C:\\src", "C:\\src"));
    EXPECT_EQ(content(drive("C") / "src" / "sub" / "b.ldf"), "b");
    EXPECT_FALSE(fs::exists(drive("C") / "src" / "sub" / "new"));
}

TEST_F(SqlDirectoriesTest, RemoveDirectoryTreeTakesOnlyEmptyTrees)
{
    fs::create_directories(drive("C") / "tree" / "a" / "b");
    fs::create_directories(drive("C") / "tree" / "c");
    // A name that sorts before "." must not be skipped as if it were the first entry.
    fs::create_directories(drive("C") / "tree" / "-first");
    // In character order '-' (0x2D) comes before '.' (0x2E), so "-first" can be listed ahead of
    // the "." entry.
    EXPECT_TRUE(SQLAppService::removeDirectoryTree(L"C:\\tree"));
    EXPECT_FALSE(fs::exists(drive("C") / "tree"));

    // One file at any depth is enough for false, and the files are kept.
    EXPECT_FALSE(SQLAppService::removeDirectoryTree(L"C:\\src"));
    EXPECT_EQ(content(drive("C") / "src" / "sub" / "deeper" / "c.ndf"), "c");
    EXPECT_TRUE(fs::exists(drive("C") / "src" / "sub" / "deeper"));

    // A link to a folder elsewhere is not followed.
    fs::create_directories(drive("C") / "linked");
    // The linked folder holds only an empty folder, which a walk through the link would be able to
    // delete.
    fs::create_directories(drive("C") / "outside" / "keep");
    fs::create_directory_symlink(drive("C") / "outside", drive("C") / "linked" / "link");
    EXPECT_FALSE(SQLAppService::removeDirectoryTree(L"C:\\linked"));
    EXPECT_TRUE(fs::exists(drive("C") / "outside" / "keep"));
    EXPECT_FALSE(SQLAppService::removeDirectoryTree(L"C:\\missing"));
}

} // namespace
