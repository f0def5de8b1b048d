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
        root_ = fs::temp_directory_path() / ("zur-oracledb-" + std::to_string(::getpid()) + "-" +
                                             ::testing::UnitTest::GetInstance()->current_test_info()->name());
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
    orcl.users.push_back({"SYS", "p<&\"'>w", "sysdba,sysoper"});
    ASSERT_EQ(writeOracleDatabase(orcl), 0);
    struct stat st {};
    ASSERT_EQ(::stat((root_ / "oracle/ORCL.xml").c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);

    OracleDatabase read;
    std::string error;
    ASSERT_TRUE(readOracleDatabase("ORCL", read, error)) << error;
    EXPECT_EQ(read.services, orcl.services);
    EXPECT_EQ(read.version, "19.0.0.0.0");
    EXPECT_EQ(read.status, "MOUNTED");
    EXPECT_TRUE(read.osAuthentication);
    ASSERT_EQ(read.users.size(), 1u);
    EXPECT_EQ(read.users[0].password, "p<&\"'>w");
    EXPECT_EQ(read.users[0].role, "sysdba,sysoper");

    for (const char* identifier : {"orcl", "SALES", "Orcl.Example.Com"}) {
        OracleDatabase found;
        EXPECT_TRUE(findOracleDatabase(identifier, found)) << identifier;
        EXPECT_EQ(found.sid, "ORCL");
    }
    OracleDatabase none;
    EXPECT_FALSE(findOracleDatabase("orcl.example", none));
    EXPECT_FALSE(findOracleDatabase("", none));

    OracleDatabase bad;
    bad.sid = "../x";
    EXPECT_NE(writeOracleDatabase(bad), 0);
    EXPECT_FALSE(readOracleDatabase("../ORCL", read, error));
    EXPECT_EQ(listOracleDatabases(), std::vector<std::string>{"ORCL"});
}

} // namespace
} // namespace platform
