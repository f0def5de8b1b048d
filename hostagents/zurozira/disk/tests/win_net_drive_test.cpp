/*
 * Checks how WinNetDrive lists remembered drives and connects to a share, against a platform
 * simulated in a temporary directory. The fixture sets up that root, a log capture and one domain
 * account; tests then shape the outcome through the remembered-drive file, the credentials they
 * pass or injected faults. Results are read from return values, the captured log and the name of
 * the user the caller runs as.
 */
#include "hostagents/zurozira/disk/win_net_drive.h"

#include "hostagents/platform/accounts.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/network_connections.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace fs = std::filesystem;

namespace {

class WinNetDriveTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The root comes first because the folders and the share's conf file below are created
        // under it.
        root_.emplace("netdrive");
        log_.emplace();
        fs::create_directories(root_->path() / "unc" / "files" / "public");
        fs::create_directories(root_->path() / "network" / "shares" / "files");
        std::ofstream(root_->path() / "network" / "shares" / "files" / "public.conf") << "users=CORP\\alice\n";
        platform::AccountRecord alice;
        alice.name = "alice";
        alice.domain = "CORP";
        ASSERT_EQ(platform::createAccount(alice, "s3cr3t-pw", 1000), 0u);
    }
    void TearDown() override
    {
        // Faults are cleared first so that one set by this test cannot fire in the next; log and
        // root then go in the reverse order of their creation.
        platform::clearFaults();
        log_.reset();
        root_.reset();
    }
    // Each call replaces the whole file, because ofstream truncates on opening, and the temporary
    // stream closes at the end of the statement, so the lines are written before the test
    // enumerates.
    void remember(const std::string& lines) { std::ofstream(root_->path() / "network" / "remembered.conf") << lines; }
    std::string user()
    {
        std::string name;
        platform::getUserName(name);
        return name;
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<core_testing::LogCapture> log_;
};

TEST_F(WinNetDriveTest, EnumerateListsRememberedDrivesAndGrowsForOneLargeEntry)
{
    // The middle entry alone is larger than the first buffer.
    std::string large = "\\\\files\\" + std::string(20000, 'l');
    remember("Y:=\\\\files\\public\n"
             "X:=" +
             large +
             "\n"
             "W:=\\\\gone\\old\n");
    WinNetDrive drive;
    std::vector<NetDriveEntry> entries;
    ASSERT_TRUE(drive.enumerate(entries));
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0].remoteName, "\\\\files\\public");
    EXPECT_EQ(entries[0].localName, "Y:");
    EXPECT_EQ(entries[0].comment, "");
    EXPECT_EQ(entries[1].remoteName, large);
    EXPECT_EQ(entries[2].localName, "W:");
}

TEST_F(WinNetDriveTest, EnumerateFailsWithoutEndlessRetriesAndKeepsWhatItRead)
{
    // An entry past the largest buffer ends the enumeration instead of asking again forever.
    remember("Y:=\\\\files\\public\n"
             "X:=\\\\files\\" +
             std::string(WinNetDrive::kMaxEnumerationBuffer, 'l') + "\n");
    WinNetDrive drive;
    // The seed entry shows that enumerate appends: after the failure the list holds the seed and
    // Y:, which was read before the oversized entry. That entry's remote name is 8 characters
    // longer than kMaxEnumerationBuffer.
    std::vector<NetDriveEntry> entries{{"earlier", "A:", ""}};
    EXPECT_FALSE(drive.enumerate(entries));
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].localName, "Y:");
    EXPECT_TRUE(logged("WinNetDrive::enumerate: WNetEnumResource asks for a buffer of "));

    entries.clear();
    platform::clearFaults(); // uses count from here
    // The last argument picks which call fails, counted from clearFaults. With the first one
    // failing nothing is read, so the list stays empty.
    platform::setFault("WNetEnumResourceA", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(drive.enumerate(entries));
    EXPECT_TRUE(entries.empty());
    EXPECT_TRUE(logged("WinNetDrive::enumerate: WNetEnumResource failed: "));
    platform::clearFaults();
    platform::setFault("WNetOpenEnumW", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(drive.enumerate(entries));
    EXPECT_TRUE(logged("WinNetDrive::enumerate: WNetOpenEnum failed: "));
}

TEST_F(WinNetDriveTest, ConnectedCallerRunsAsNetworkServiceUntilTheDriveGoes)
{
    std::string self = user();
    {
        // The inner block ends the drive's life before the user is checked again, which shows that
        // its destructor gives the caller's own identity back.
        WinNetDrive drive;
        // The log line expected below has the short form, without the closing backslash passed
        // here.
        ASSERT_TRUE(drive.connect("\\\\?\\UNC\\files\\public\\", "CORP\\alice", "s3cr3t-pw"));
        EXPECT_TRUE(drive.isConnected());
        EXPECT_EQ(drive.getLastConnectionError(), 0u);
        EXPECT_TRUE(logged("WinNetDrive::connect: Connected to \\\\files\\public as user 'CORP\\alice'"));
        EXPECT_EQ(user(), "NETWORK SERVICE");
    }
    EXPECT_EQ(user(), self);
    EXPECT_FALSE(logged("s3cr3t-pw"));
}

TEST_F(WinNetDriveTest, ANetworkServiceWithoutLogonSessionRetriesAsTheAgent)
{
    platform::setFault("WNetAddConnection2A", platform::ERROR_NO_SUCH_LOGON_SESSION, 1);
    WinNetDrive drive;
    ASSERT_TRUE(drive.connect("\\\\files\\public", "CORP\\alice", "s3cr3t-pw"));
    EXPECT_NE(user(), "NETWORK SERVICE");

    // A second refusal is reported with the second call's error.
    platform::clearFaults();
    platform::setFault("WNetAddConnection2A", platform::ERROR_NO_SUCH_LOGON_SESSION, 1);
    platform::setFault("WNetAddConnection2A", platform::ERROR_ACCESS_DENIED, 2);
    // This drive was connected above, so the check also shows that a failed connect leaves it
    // reporting no connection.
    EXPECT_FALSE(drive.connect("\\\\files\\public", "CORP\\alice", "s3cr3t-pw"));
    EXPECT_EQ(drive.getLastConnectionError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(drive.isConnected());
}

TEST_F(WinNetDriveTest, RefusedConnectionsLeaveNoImpersonationAndNoPassword)
{
    std::string self = user();
    WinNetDrive drive;
    EXPECT_FALSE(drive.connect("\\\\files\\public", "CORP\\alice", "wrong-pw"));
    EXPECT_EQ(drive.getLastConnectionError(), platform::ERROR_LOGON_FAILURE);
    EXPECT_EQ(user(), self);
    EXPECT_TRUE(logged("WinNetDrive::connect(\\\\files\\public, CORP\\alice) failed: "));
    EXPECT_FALSE(logged("wrong-pw"));

    EXPECT_EQ(connectShare("\\\\files\\missing\\", "CORP\\alice", "s3cr3t-pw"), platform::ERROR_BAD_NET_NAME);

    // When the network service cannot be impersonated, the last error stays as it was.
    platform::clearFaults();
    platform::setFault("LogonUser", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_FALSE(drive.connect("\\\\files\\public", "CORP\\alice", "s3cr3t-pw"));
    // Still the logon failure of the first connect: neither connectShare in between nor the
    // refused LogonUser, which gave access denied, has replaced it.
    EXPECT_EQ(drive.getLastConnectionError(), platform::ERROR_LOGON_FAILURE);
    EXPECT_EQ(user(), self);
}

} // namespace
