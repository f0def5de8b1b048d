/*
 * Checks two file helpers of the restore service: one empties a disk group's folder under
 * /tal/touch, the other looks up the new name of a SID in a map file. Each test lays out real
 * files under a temporary root, calls the service and then compares what is left or returned. The
 * log is part of the result: a WARN tells refused input from input that simply has nothing to do,
 * so tests that look for it more than once clear the log in between.
 */
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/platform/path_mapping.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

class OracleRestoreHelpersTest : public ::testing::Test {
protected:
    static fs::path onHost(const std::string& path) { return platform::hostPath(path); }
    // Creates missing parent folders and replaces earlier content. The stream is a temporary, so
    // it is closed and flushed at the end of the statement, before the service reads the file.
    static void write(const fs::path& file, const std::string& text)
    {
        fs::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
    }
    // Looks at one level only and includes names that begin with a dot. The set makes the
    // comparison independent of the order in which the folder is listed.
    static std::set<std::string> namesIn(const fs::path& folder)
    {
        std::set<std::string> names;
        for (const auto& entry : fs::directory_iterator(folder))
            names.insert(entry.path().filename().string());
        return names;
    }
    // A DATA folder with a file, a hidden file and an empty folder; a file of another group beside it.
    void fillDiskgroupFolders()
    {
        write(data_ / "spfile.ora", "spfile");
        write(data_ / ".asm_switch", "x");
        fs::create_directories(data_ / "empty");
        write(other_ / "keep.conf", "keep");
    }
    // Starts from an empty string, so an empty answer means that the helper wrote nothing.
    std::string mapped(const std::string& oldSid)
    {
        std::string newSid;
        service_.getSidFromFile(oldSid, newSid);
        return newSid;
    }

    // Members are built in the order of declaration, so the temporary root exists before the paths
    // below are resolved.
    core_testing::TempPlatformRoot root_{"oracle-helpers"};
    core_testing::LogCapture log_;
    SessionContext session_;
    OracleRestoreService service_{nullptr, &session_};
    const fs::path data_ = onHost("/tal/touch/DATA");
    const fs::path other_ = onHost("/tal/touch/OTHER");
    const fs::path sidMap_ = onHost("/tal/tmpdata/sidmap");
};

// The name is given as "data" and the folder is DATA, so case does not matter here. The second
// call finds the folder already empty and still removes it.
TEST_F(OracleRestoreHelpersTest, CleanupEmptiesTheDiskgroupFolderAndRemovesItOnlyWhenAsked)
{
    fillDiskgroupFolders();
    service_.cleanupMetaData("data", false);
    ASSERT_TRUE(fs::is_directory(data_));
    EXPECT_TRUE(fs::is_empty(data_));
    EXPECT_EQ(namesIn(other_), std::set<std::string>{"keep.conf"});

    service_.cleanupMetaData("data", true);
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_TRUE(fs::exists(other_ / "keep.conf"));
    EXPECT_EQ(log_.text().find("WARN"), std::string::npos) << log_.text();
}

TEST_F(OracleRestoreHelpersTest, CleanupWithoutADiskgroupOrOfAMissingFolderDoesNothing)
{
    fillDiskgroupFolders();
    service_.cleanupMetaData("", true);
    // A folder that does not exist is no error: nothing is deleted and no warning is logged.
    service_.cleanupMetaData("missing", true);
    EXPECT_EQ(namesIn(data_), (std::set<std::string>{"spfile.ora", ".asm_switch", "empty"}));
    EXPECT_EQ(log_.text().find("WARN"), std::string::npos) << log_.text();
}

// Deletion does not go into subfolders, so "full" with its file stops the cleanup and DATA stays.
// The order of listing is unspecified, which is why nothing is claimed about the other entries.
TEST_F(OracleRestoreHelpersTest, CleanupStopsAtAFolderThatIsNotEmpty)
{
    fillDiskgroupFolders();
    write(data_ / "full" / "inside", "x");
    service_.cleanupMetaData("DATA", true);
    EXPECT_TRUE(fs::exists(data_ / "full" / "inside"));
    EXPECT_TRUE(fs::is_directory(data_));
    EXPECT_NE(log_.text().find("OracleRestoreService::cleanupMetaData exception while delete file"), std::string::npos)
        << log_.text();
}

TEST_F(OracleRestoreHelpersTest, CleanupTouchesNothingOutsideTheDiskgroupFolder)
{
    fillDiskgroupFolders();
    // Where "..\x" would lead: /tal/touch/..\X.
    const fs::path outside = onHost("/tal/X");
    write(outside / "precious", "x");
    // A link in the folder goes, never what it names; a folder that is a link is not followed.
    fs::create_directory_symlink(outside, data_ / "link");
    fs::create_directory_symlink(outside, onHost("/tal/touch/LINKED"));
    // Separators, a leading digit and a linked folder are each refused with a warning. No folder
    // 1DATA exists, yet it warns where "missing" stayed silent, so the name is judged before the
    // folder is looked for.
    for (const std::string name : {"..\\x", "../x", "DATA\\..\\..\\x", "1DATA", "LINKED"}) {
        ASSERT_TRUE(log_.clear());
        service_.cleanupMetaData(name, true);
        EXPECT_NE(log_.text().find("WARN"), std::string::npos) << name;
    }
    EXPECT_TRUE(fs::exists(outside / "precious"));
    EXPECT_TRUE(fs::is_symlink(onHost("/tal/touch/LINKED")));
    EXPECT_TRUE(fs::exists(data_ / "spfile.ora"));
    // DATA now holds a link to the outside folder. Removing the link itself lets DATA go while the
    // file behind it survives.
    service_.cleanupMetaData("DATA", true);
    EXPECT_FALSE(fs::exists(data_));
    EXPECT_TRUE(fs::exists(outside / "precious"));
}

struct SidMapCase {
    const char* what;
    std::string content;
    std::string oldSid;
    std::string newSid;
    bool warns;
};

TEST_F(OracleRestoreHelpersTest, SidMapGivesTheFirstValidMappingOfTheExactSid)
{
    // A valid line is two fields with exactly one space between them; lines starting with # are
    // skipped silently, and others, even empty ones, are ignored with a warning. Reading stops at
    // the first match, so the broken line after "PROD A" causes no warning. A carriage return
    // counts as part of the new SID.
    const std::vector<SidMapCase> cases = {
        {"mapped", "# clones of this host\nPROD CLONE1\n", "PROD", "CLONE1", false},
        {"case counts", "# clones of this host\nPROD CLONE1\n", "prod", "", false},
        {"two spaces", "PROD  CLONE1\n", "PROD", "", true},
        {"three fields", "PROD CLONE1 EXTRA\n", "PROD", "", true},
        {"a space at the start", " PROD CLONE1\n", "PROD", "", true},
        {"a space at the end", "PROD CLONE1 \n", "PROD", "", true},
        {"one field", "PROD\n", "PROD", "", true},
        {"an empty line", "\nPROD CLONE1", "PROD", "CLONE1", true},
        {"invalid lines are passed over", "PROD\nPROD CLONE1\n", "PROD", "CLONE1", true},
        {"the first line wins and the rest is not read", "PROD A\nPROD B\nbroken line here\n", "PROD", "A", false},
        {"carriage return stays", "# comment\r\nPROD CLONE1\r\n", "PROD", "CLONE1\r", false},
        {"no final line feed", "TEST T1\nPROD CLONE1", "PROD", "CLONE1", false},
        {"empty file", "", "PROD", "", false},
        {"comments only", "# one\n#two\n", "PROD", "", false},
    };
    for (const SidMapCase& c : cases) {
        write(sidMap_, c.content);
        // Sets the mode explicitly, because a umask that leaves the file writable for the group
        // would get it refused.
        fs::permissions(sidMap_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read |
                                     fs::perms::others_read);
        ASSERT_TRUE(log_.clear());
        EXPECT_EQ(mapped(c.oldSid), c.newSid) << c.what;
        std::string text = log_.text();
        EXPECT_EQ(text.find("Ignoring invalid line") != std::string::npos, c.warns) << c.what << "\n" << text;
        EXPECT_EQ(text.find("WARN") != std::string::npos, c.warns) << c.what << "\n" << text;
    }
}

TEST_F(OracleRestoreHelpersTest, SidMapIsReadAfreshAndLeavesTheOutputAloneWithoutAMatch)
{
    // No map file exists yet, which gives no mapping and no warning. The two rewrites that follow
    // show that nothing is cached between calls.
    EXPECT_EQ(mapped("PROD"), "");
    write(sidMap_, "PROD A\n");
    EXPECT_EQ(mapped("PROD"), "A");
    write(sidMap_, "PROD B\n");
    EXPECT_EQ(mapped("PROD"), "B");
    std::string newSid = "fallback";
    service_.getSidFromFile("TEST", newSid);
    EXPECT_EQ(newSid, "fallback");
    EXPECT_EQ(log_.text().find("WARN"), std::string::npos) << log_.text();
}

TEST_F(OracleRestoreHelpersTest, SidMapThatOthersCouldHaveWrittenIsNotUsed)
{
    write(sidMap_, "PROD CLONE1\n");
    // Either write permission alone is enough to refuse the map. Taking it away again makes the
    // same content usable, so the mode was the only reason.
    for (fs::perms writable : {fs::perms::group_write, fs::perms::others_write}) {
        fs::permissions(sidMap_, fs::perms::owner_read | fs::perms::owner_write | writable);
        ASSERT_TRUE(log_.clear());
        EXPECT_EQ(mapped("PROD"), "");
        EXPECT_NE(log_.text().find("WARN"), std::string::npos);
    }
    fs::permissions(sidMap_, fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(mapped("PROD"), "CLONE1");

    // Nor one reached through a link.
    fs::rename(sidMap_, sidMap_.string() + ".real");
    // The file behind the link keeps the mode that was just accepted, so it is the link that is
    // refused.
    fs::create_symlink(sidMap_.string() + ".real", sidMap_);
    ASSERT_TRUE(log_.clear());
    EXPECT_EQ(mapped("PROD"), "");
    EXPECT_NE(log_.text().find("WARN"), std::string::npos);
}

TEST_F(OracleRestoreHelpersTest, SidMapOwnedByAnotherUserIsNotUsed)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "giving the map to another user needs root";
    write(sidMap_, "PROD CLONE1\n");
    fs::permissions(sidMap_, fs::perms::owner_read | fs::perms::owner_write | fs::perms::others_read);
    // Only the owner changes between the two lookups. Given to user 1 the map is refused, and back
    // with user 0, who runs the test, it is read again.
    ASSERT_EQ(::chown(sidMap_.c_str(), 1, 1), 0);
    EXPECT_EQ(mapped("PROD"), "");
    EXPECT_NE(log_.text().find("WARN"), std::string::npos);
    ASSERT_EQ(::chown(sidMap_.c_str(), 0, 0), 0);
    EXPECT_EQ(mapped("PROD"), "CLONE1");
}

} // namespace
