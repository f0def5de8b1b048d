/*
 * Writes an Oracle database record to an XML file under the platform root, reads it back field by
 * field, and then finds it again by SID or service name. The fixture points ZUROZIRA_PLATFORM_ROOT
 * at a scratch folder of its own, so the files land there. The steps of the test build on each
 * other: a sparse record goes first, a fuller one replaces it under the same SID, and the lookups
 * and the final listing work on the file the second write left.
 */
#include "hostagents/platform/oracle_databases.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <sys/stat.h>
#include <unistd.h>

namespace platform {
namespace {

namespace fs = std::filesystem;

class OracleDatabasesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // Process id and test name keep runs side by side, and tests within one run, out of each
        // other's folders.
        root_ = fs::temp_directory_path() / ("zur-oracledb-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
        // The folder is removed but not made again, so the first write below also shows that
        // missing folders are created on the way.
        fs::remove_all(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }
    fs::path root_;
};

TEST_F(OracleDatabasesTest, DatabasesRoundTripPrivatelyAndAnswerToTheirSidAndServices)
{
    OracleDatabase orcl;
    orcl.sid = "ORCL";
    orcl.services = "orcl.example.com, sales";
    orcl.status = "MOUNTED";
    orcl.osAuthentication = true;
    // The password holds the characters that XML has to escape, so a value written raw or escaped
    // twice would not compare equal later.
    orcl.users.push_back({"SYS", "p<&\"'>w", "sysdba,sysoper"});
    // The temporary lock lives until the whole expression ends, so it is held for as long as the
    // write runs.
    ASSERT_EQ(writeOracleDatabase(OracleDatabaseLock(orcl.sid), orcl), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "oracle/ORCL.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    OracleDatabase read;
    std::string error;
    ASSERT_TRUE(readOracleDatabase("ORCL", read, error)) << error;
    EXPECT_EQ(read.services, orcl.services);
    // Nothing set a version on the record, so this is the default.
    EXPECT_EQ(read.version, "19.0.0.0.0");
    EXPECT_EQ(read.status, "MOUNTED");
    EXPECT_TRUE(read.osAuthentication);
    EXPECT_FALSE(read.keepOpen);
    ASSERT_EQ(read.users.size(), 1u);
    EXPECT_EQ(read.users[0].password, "p<&\"'>w");
    EXPECT_EQ(read.users[0].role, "sysdba,sysoper");

    // A file written without the views' attributes reads with their defaults.
    EXPECT_EQ(read.logmode, "NOARCHIVELOG");
    EXPECT_EQ(read.openmode, "READ WRITE");
    EXPECT_EQ(read.role, "PRIMARY");
    EXPECT_TRUE(read.datafiles.empty());

    // The copy keeps the SID, so the next write replaces ORCL.xml instead of adding a second file.
    OracleDatabase full = orcl;
    full.dbid = "42";
    full.logmode = "ARCHIVELOG";
    full.role = "PHYSICAL STANDBY";
    full.omf = "D:\\oradata";
    full.keepOpen = true;
    full.datafiles.push_back({"1", "SYSTEM", "D:\\a&b.dbf", "OFFLINE", true});
    full.tempfiles.emplace_back("D:\\t.dbf", "10");
    full.redo.emplace_back("1", "20");
    full.archivelogs.push_back({"2", "7", "2026-12-15 01:00:00", "2026-12-15 02:00:00", "30"});
    // This job leaves out status and errors, which must read back as "COMPLETED" and "0"; the next
    // one gives both.
    full.rmanjobs.push_back({"ARCHIVELOG", "2026-12-15 01:00:00", "2026-12-15 02:00:00", "40", "50"});
    full.rmanjobs.push_back(
        {"DB INCR", "2026-12-15 03:00:00", "2026-12-15 04:00:00", "1", "2", "COMPLETED WITH ERRORS", "3"});
    full.sessions.emplace_back("12,345", "rman.exe");
    ASSERT_EQ(writeOracleDatabase(OracleDatabaseLock(full.sid), full), 0);
    ASSERT_TRUE(readOracleDatabase("ORCL", read, error)) << error;
    EXPECT_EQ(read.dbid, "42");
    EXPECT_EQ(read.logmode, "ARCHIVELOG");
    EXPECT_EQ(read.role, "PHYSICAL STANDBY");
    EXPECT_EQ(read.omf, "D:\\oradata");
    EXPECT_TRUE(read.keepOpen);
    ASSERT_EQ(read.datafiles.size(), 1u);
    EXPECT_EQ(read.datafiles[0].path, "D:\\a&b.dbf");
    EXPECT_EQ(read.datafiles[0].status, "OFFLINE");
    EXPECT_TRUE(read.datafiles[0].readonly);
    EXPECT_EQ(read.tempfiles, full.tempfiles);
    EXPECT_EQ(read.redo, full.redo);
    ASSERT_EQ(read.archivelogs.size(), 1u);
    EXPECT_EQ(read.archivelogs[0].thread, "2");
    EXPECT_EQ(read.archivelogs[0].next, "2026-12-15 02:00:00");
    ASSERT_EQ(read.rmanjobs.size(), 2u);
    EXPECT_EQ(read.rmanjobs[0].input, "40");
    EXPECT_EQ(read.rmanjobs[0].status + "/" + read.rmanjobs[0].errors, "COMPLETED/0");
    EXPECT_EQ(read.rmanjobs[1].status + "/" + read.rmanjobs[1].errors, "COMPLETED WITH ERRORS/3");
    EXPECT_EQ(read.sessions, full.sessions);

    // Case is ignored, and "SALES" matches although a space follows the comma in the service list.
    for (const char* identifier : {"orcl", "SALES", "Orcl.Example.Com"}) {
        OracleDatabase found;
        EXPECT_TRUE(findOracleDatabase(identifier, found)) << identifier;
        EXPECT_EQ(found.sid, "ORCL");
    }
    OracleDatabase none;
    // Part of a service name is no match.
    EXPECT_FALSE(findOracleDatabase("orcl.example", none));
    EXPECT_FALSE(findOracleDatabase("", none));

    OracleDatabase bad;
    // The SID becomes a file name, so one with a path in it is refused: "../x" would otherwise
    // lead out of the oracle folder.
    bad.sid = "../x";
    EXPECT_NE(writeOracleDatabase(OracleDatabaseLock(bad.sid), bad), 0);
    EXPECT_FALSE(readOracleDatabase("../ORCL", read, error));
    EXPECT_EQ(listOracleDatabases(), std::vector<std::string>{"ORCL"});
}

} // namespace
} // namespace platform
