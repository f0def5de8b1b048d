/*
 * Checks that the Windows version the platform reports comes from os_version.txt under its root,
 * with defaults where the file or a usable value is missing. The same record is then followed
 * through RtlGetVersion, looked up by name, and into the text fields of the system identity. The
 * file may be rewritten between calls, and the next call must see the new text.
 */
#include "hostagents/platform/os_version.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/loaded_modules.h"
#include "hostagents/platform/system_identity.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class OsVersionTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The folder has to exist first, since an output stream creates a file but no folders.
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        platform::clearFaults();
    }
    void TearDown() override
    {
        platform::clearFaults();
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
        fs::remove_all(root_);
    }
    // Opening truncates, so keys from an earlier write are gone; the temporary stream closes at
    // the end of the statement, which puts the text in the file before the next call.
    void write(const std::string& lines) { std::ofstream(root_ / "os_version.txt") << lines; }

    fs::path root_ = fs::temp_directory_path() / ("zur-os-version-" + std::to_string(::getpid()));
};

TEST_F(OsVersionTest, RecordFromTheFile)
{
    platform::OsVersion none = platform::osVersion();
    EXPECT_EQ(none.major, 10u);
    EXPECT_EQ(none.productType, 3u);
    EXPECT_TRUE(none.servicePack.empty());
    EXPECT_FALSE(none.serverR2);

    // The keys are spelled in mixed case on purpose: "major" and "servicepack" must count as well.
    write("major=5\nMinor=2\nBuild=3790\nservicepack=Service Pack 2\nProductType=1\nServerR2=1\n");
    platform::OsVersion version = platform::osVersion();
    EXPECT_EQ(version.major, 5u);
    EXPECT_EQ(version.minor, 2u);
    EXPECT_EQ(version.build, 3790u);
    EXPECT_EQ(version.servicePack, L"Service Pack 2");
    EXPECT_EQ(version.productType, 1u);
    EXPECT_TRUE(version.serverR2);

    // Values out of their range keep the defaults; the service pack is cut where Windows' field ends.
    write("ProductType=300\nServerR2=2\nServicePack=" + std::string(200, 'p') + "\n");
    version = platform::osVersion();
    // 300 does not fit in a byte and 2 is no flag value. The results are the defaults, not the 1
    // and true of the file before.
    EXPECT_EQ(version.productType, 3u);
    EXPECT_FALSE(version.serverR2);
    EXPECT_EQ(version.servicePack.size(), 127u);
}

TEST_F(OsVersionTest, VersionCallByName)
{
    write("Major=6\nMinor=3\nBuild=9600\nServicePack=Service Pack 1\n");
    auto rtlGetVersion = reinterpret_cast<platform::RtlGetVersionFn>(
        platform::getProcAddress(platform::getModuleHandleW(L"ntdll.dll"), "RtlGetVersion"));
    ASSERT_NE(rtlGetVersion, nullptr);
    platform::OsVersion version;
    ASSERT_EQ(rtlGetVersion(version), 0u);
    EXPECT_EQ(version.minor, 3u);

    // The pointer was fetched before the fault was set, so the fault has to act when the function
    // is called, not when it is looked up.
    platform::setFault("RtlGetVersion", 0xC0000001);
    EXPECT_EQ(rtlGetVersion(version), 0xC0000001u);

    platform::SystemIdentity identity;
    ASSERT_EQ(platform::systemIdentity(identity), 0);
    EXPECT_STREQ(identity.sysname, "Win32");
    EXPECT_STREQ(identity.release, "Windows NT 6.3");
    EXPECT_STREQ(identity.version, "Build 9600 Service Pack 1");
    // Machine and node name depend on the computer running the test, so they are only checked for
    // not being empty.
    EXPECT_NE(identity.machine[0], '\0');
    EXPECT_NE(identity.nodename[0], '\0');
}

} // namespace
