/*
 * Checks how getAllUsersNetworkDrives merges two sources into one set of upper-case letters with a
 * colon: the WMI mapped disks and the Network key of each user hive in the registry. The fixture
 * supplies a private WMI repository, a log capture and a fake clock, and the tests fill the
 * sources before asking the manager. A source that fails is logged and adds nothing, while the
 * other still counts. Injected failures pick the nth use of a call, so the counts must be reset
 * before each one is set.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>

namespace {

const char* const kMappedDisks = "class Win32_MappedLogicalDisk\n"
                                 "property DeviceID string key\n"
                                 "property Name string\n"
                                 "instance\n"
                                 "DeviceID = \"P:\"\n"
                                 "Name = \"P:\"\n"
                                 "instance\n"
                                 "DeviceID = \"Q:\"\n"
                                 "Name = \"Q:\"\n";

class NetworkDrivesTest : public ::testing::Test {
protected:
    // The manager is a member, so it is constructed before this runs and destroyed after TearDown;
    // the repository and the log exist only in between.
    void SetUp() override
    {
        wmi_.emplace("netdrives");
        log_.emplace();
    }
    void TearDown() override
    {
        // Faults are held by the platform, not by the fixture, so one left set would reach the
        // next test.
        platform::clearFaults();
        log_.reset();
        wmi_.reset();
    }
    void addUserDrives(const std::wstring& sid, std::initializer_list<const wchar_t*> letters)
    {
        // The hive's own key is made first, so an empty letter list still leaves a user, just one
        // without a Network key.
        platform::registry().createKey(platform::RegistryRoot::Users, sid);
        for (const wchar_t* letter : letters)
            ASSERT_EQ(platform::registry().createKey(platform::RegistryRoot::Users, sid + L"\\Network\\" + letter), 0u);
    }
    bool logged(const std::string& text) { return log_->text().find(text) != std::string::npos; }

    platform::testing::FakeClock clock_;
    std::optional<platform::testing::WmiRepositoryFixture> wmi_;
    std::optional<core_testing::LogCapture> log_;
    OsdepVdsManager manager_;
};

TEST_F(NetworkDrivesTest, WmiAndEveryUsersNetworkKeysTogether)
{
    wmi_->writeClass("root\\cimv2", "Win32_MappedLogicalDisk", kMappedDisks);
    addUserDrives(L"S-1-5-21-1-1001", {L"q", L"r"});
    addUserDrives(L"S-1-5-21-1-1002", {}); // a hive without a Network key
    addUserDrives(L".DEFAULT", {L"T"});
    // Q: comes from WMI and as "q" from the first user; upper-casing lets the set fold them into
    // one entry.
    EXPECT_EQ(manager_.getAllUsersNetworkDrives(), (std::set<std::string>{"P:", "Q:", "R:", "T:"}));
    EXPECT_FALSE(logged("getAllUsersNetworkDrives"));
}

TEST_F(NetworkDrivesTest, TheHostsOwnConnectedDrivesAnswerAtOnceWithoutAClassFile)
{
    // A host whose root\cimv2 the stand-in computes: the mapped drives are its connected remembered connections,
    // answered on the first call, so that a letter check never waits on retries.
    const std::filesystem::path root = wmi_->root();
    std::filesystem::create_directories(root / "disks");
    std::filesystem::create_directories(root / "unc" / "files" / "public");
    std::filesystem::create_directories(root / "network");
    // Only y: has its share folder under unc, so it is connected and reported as "Y:". N: points
    // to a share that has no folder and is left out.
    std::ofstream(root / "network" / "remembered.conf") << "y:=\\\\files\\public\nN:=\\\\files\\gone\n";
    addUserDrives(L"S-1-5-21-1-1001", {L"r"});
    EXPECT_EQ(manager_.getAllUsersNetworkDrives(), (std::set<std::string>{"R:", "Y:"}));
    EXPECT_FALSE(manager_.isDriveLetterFree("Y:"));
    EXPECT_TRUE(manager_.isDriveLetterFree("K:"));
    // The fake clock records the sleeps asked for, so an empty list proves that no retry wait took
    // place.
    EXPECT_TRUE(clock_.sleeps().empty()) << ::testing::PrintToString(clock_.sleeps());
    EXPECT_FALSE(logged("enumerateInstances for class")) << log_->text();
}

TEST_F(NetworkDrivesTest, ANameThatIsNotTextIsSkippedAndTheRestStillCount)
{
    wmi_->writeClass("root\\cimv2", "Win32_Odd", "class Win32_Odd\nproperty A uint32\n");
    // O: has a Name that is an object, and N: has no Name. Neither letter is reported, so DeviceID
    // does not serve as a fallback.
    wmi_->writeClass("root\\cimv2", "Win32_MappedLogicalDisk",
                     "class Win32_MappedLogicalDisk\n"
                     "property DeviceID string key\n"
                     "property Name object:Win32_Odd\n"
                     "instance\n"
                     "DeviceID = \"O:\"\n"
                     "Name = object Win32_Odd { A = 1 }\n"
                     "instance\n"
                     "DeviceID = \"N:\"\n");
    addUserDrives(L"S-1-5-21-1-1001", {L"s"});
    EXPECT_EQ(manager_.getAllUsersNetworkDrives(), (std::set<std::string>{"S:"}));
    EXPECT_TRUE(logged("getAllUsersNetworkDrives - skipping a Win32_MappedLogicalDisk whose Name is not text"));
}

TEST_F(NetworkDrivesTest, FailuresAreLoggedAndTheOtherSourcesStillCount)
{
    // No root\cimv2: only the registry answers.
    addUserDrives(L"S-1-5-21-1-1001", {L"s"});
    addUserDrives(L"S-1-5-21-1-1002", {L"u"});
    EXPECT_EQ(manager_.getAllUsersNetworkDrives(), (std::set<std::string>{"S:", "U:"}));
    EXPECT_TRUE(logged("Failed to connect to WMI namespace. Networked drives cannot be retrieved"));

    // One user's key refused: that user is left out, the next one still counts.
    platform::clearFaults(); // uses count from here
    // The second key open of a pass is the one for the first user's Network key, as the logged
    // name shows.
    platform::setFault("RegOpenKeyExW", platform::ERROR_ACCESS_DENIED, 2);
    EXPECT_EQ(manager_.getAllUsersNetworkDrives(), (std::set<std::string>{"U:"}));
    EXPECT_TRUE(logged("getAllUsersNetworkDrives - RegOpenKeyEx(HKEY_USERS, S-1-5-21-1-1001\\Network) failed: "));

    platform::clearFaults();
    // Use 1 lists the first hive and use 2 already reads that user's Network key, so users are
    // handled while the hives are still being listed.
    platform::setFault("RegEnumKeyExW", platform::ERROR_ACCESS_DENIED, 2);
    EXPECT_EQ(manager_.getAllUsersNetworkDrives(), (std::set<std::string>{"U:"}));
    EXPECT_TRUE(logged("getAllUsersNetworkDrives - RegEnumKeyEx(HKEY_USERS, S-1-5-21-1-1001\\Network) failed: "));

    platform::clearFaults();
    // When listing the hives fails on its first use no user is reached, and without WMI the result
    // is empty.
    platform::setFault("RegEnumKeyExW", platform::ERROR_ACCESS_DENIED, 1);
    EXPECT_TRUE(manager_.getAllUsersNetworkDrives().empty());
    EXPECT_TRUE(logged("getAllUsersNetworkDrives - RegEnumKeyEx(HKEY_USERS) failed: "));
}

} // namespace
