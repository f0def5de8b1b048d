/*
 * Checks how connector.conf turns into the service's level mask and two time-outs, and how the
 * service's paths follow from the installation folder in the registry, with fallbacks when that is
 * empty or gone. The configuration tests write the file into the seeded root through a shared
 * helper, have it read, and compare what the getters then return. Those settings are process-wide
 * and outlive a read, so the table test resets them before each case. The path tests change the
 * registry value and use a fake clock, whose recorded sleeps show whether the lookup was retried.
 */
#include "hostagents/filterdriver/src/service/service_config.h"

#include "hostagents/filterdriver/src/service/service_log.h"
#include "hostagents/filterdriver/src/service/tests/ebr_test_root.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/testing/fake_clock.h"

#include <gtest/gtest.h>

namespace {

using ebr_testing::EbrTestRoot;

const std::wstring kLogPath = L"C:\\Program Files\\Talvoro\\log\\ebrservice.log";
// Every channel at info: bits 2-4, 7-9 and 12-14.
constexpr uint32_t kInfoEverywhere = 0x739C;

class ServiceConfigTest : public EbrTestRoot {
protected:
    // SetConfigPaths must come before the read, because the place of connector.conf is derived
    // from the log's path. A second call in the same test replaces the file but keeps the settings
    // in force, which lets a test observe a change from one value to another.
    void readConfig(const std::string& content)
    {
        writeFile(install() / "config" / "connector.conf", content);
        ebr::SetConfigPaths(kLogPath);
        ebr::ReadServiceConfig();
    }
};

struct ConfigCase {
    const char* content;
    uint32_t mask;
    // Seconds, taken from the number the text begins with, so "30s" gives 30. Both 0 and -1 select
    // the default of 60; "abc" counts as 0 and therefore gives 60 too. Other negative values are
    // kept as they are, and a number too large for 64 bits becomes INT64_MAX.
    int64_t syncTimeout;
    int64_t idleTimeout;
};

TEST_F(ServiceConfigTest, KeysSetTheLevelsAndTimeOuts)
{
    // A channel has five bits, from trace (lowest) to error, and a level sets its own bit and the
    // higher ones of that channel. The general channel starts at bit 0, bitmap at 5 and DriverComm
    // at 10: general warn is 0x18, bitmap trace adds 0x60 to the info bits, and DriverComm error
    // leaves 0x4000 of 0x7000. An unknown level name clears the channel. Keys and level names
    // ignore case, and the later of two equal keys wins.
    const ConfigCase cases[] = {
        {"ebrservicelog = Debug\r\n", kInfoEverywhere | 0x2, 60, 600},
        {"ebrservicelog=information\n", kInfoEverywhere & ~0x1Cu, 60, 600}, // off, ERROR included
        {"ebrservicelog=ERROR\n", (kInfoEverywhere & ~0x1Cu) | 0x10, 60, 600},
        {"#ebrservicelog=error\n", kInfoEverywhere, 60, 600},
        {"ebrservicelog error\n", kInfoEverywhere, 60, 600},
        {"ebrservicelog=debug\nebrservicelog=warn", (kInfoEverywhere & ~0x1Cu) | 0x18, 60, 600},
        {"\tebrservicelog:bitmap\t=  trace \n", kInfoEverywhere | 0x60, 60, 600},
        {"EBRSERVICELOG:DriverComm=Error\n", (kInfoEverywhere & ~0x7000u) | 0x4000, 60, 600},
        {"ebrservice:SyncTimeout=30s\n", kInfoEverywhere, 30, 600},
        {"ebrservice:SyncTimeout=abc\n", kInfoEverywhere, 60, 600},
        {"ebrservice:SyncTimeout=0\n", kInfoEverywhere, 60, 600},
        {"ebrservice:SyncTimeout=-1\n", kInfoEverywhere, 60, 600},
        {"ebrservice:SyncTimeout=-5\n", kInfoEverywhere, -5, 600},
        {"ebrservice:bitmapidletimeout = 1200\nebrservice:SyncTimeout=99999999999999999999\n", kInfoEverywhere,
         INT64_MAX, 1200},
        {"other=1\n\n   \n=\n", kInfoEverywhere, 60, 600},
    };
    for (const ConfigCase& c : cases) {
        SCOPED_TRACE(c.content);
        // Without the reset a case could pass or fail on the mask or time-outs left by the case
        // before it.
        resetServiceState();
        ::testing::internal::CaptureStdout();
        readConfig(c.content);
        ::testing::internal::GetCapturedStdout();
        EXPECT_EQ(ebr::LevelMask(), c.mask);
        EXPECT_EQ(ebr::SyncTimeout(), c.syncTimeout);
        EXPECT_EQ(ebr::BitmapIdleTimeout(), c.idleTimeout);
    }
}

TEST_F(ServiceConfigTest, EachChangeOfATimeOutIsLoggedOnce)
{
    ::testing::internal::CaptureStdout();
    // The idle time-out of -1 means its default, which is already in force, so this read logs the
    // sync change alone.
    readConfig("ebrservice:SyncTimeout=30\nebrservice:BitmapIdleTimeout=-1\n");
    // The same file again: 30 stays 30, so no second line may appear.
    ebr::ReadServiceConfig();
    readConfig("ebrservice:SyncTimeout=-1\n");
    const std::string out = ::testing::internal::GetCapturedStdout();
    EXPECT_EQ(out, "Changing sync timeout from 60 to 30 seconds\n"
                   "Changing sync timeout from 30 to 60 seconds\n");
}

TEST_F(ServiceConfigTest, AFileThatCannotBeReadChangesNothing)
{
    // Reading a file without level keys would give 0x739C, so a mask still at 15 shows that the
    // failed read did not apply the defaults either.
    ebr::SetLevelMask(15);
    ebr::SetConfigPaths(kLogPath);
    ebr::ReadServiceConfig();
    EXPECT_EQ(ebr::LevelMask(), 15u);
    EXPECT_EQ(ebr::SyncTimeout(), 60);
}

TEST_F(ServiceConfigTest, PathsComeFromTheInstallationFolder)
{
    platform::testing::FakeClock clock;
    // The installation folder wins over the program's own folder, and as the first lookup
    // succeeds, no sleep is recorded.
    EXPECT_EQ(ebr::GetLogFilePath(L"C:\\Somewhere\\ebrservice.exe"), kLogPath);
    EXPECT_EQ(ebr::GetCbtRoot(), L"\\\\?\\C:\\Program Files\\Talvoro\\cbt");
    EXPECT_TRUE(clock.sleeps().empty());
    EXPECT_EQ(ebr::ConfigFolderOf(kLogPath), L"C:\\Program Files\\Talvoro\\config");
    ebr::SetConfigPaths(kLogPath);
    EXPECT_EQ(ebr::ConfigFile(), L"C:\\Program Files\\Talvoro\\config\\connector.conf");
}

TEST_F(ServiceConfigTest, AnEmptyInstallationFolderIsReadFourTimesThenThePathsFallBack)
{
    platform::testing::FakeClock clock;
    ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, ebr::kAgentRegistryKey,
                                            ebr::kInstallDirectoryValue, platform::REG_SZ,
                                            platform::registryString(L"")),
              0u);
    // With no usable installation folder the log lies beside the program, without a log subfolder.
    EXPECT_EQ(ebr::GetLogFilePath(L"C:\\Program Files\\Talvoro\\ebrservice.exe"),
              L"C:\\Program Files\\Talvoro\\ebrservice.log");
    // Four reads have three pauses of five seconds between them.
    const std::vector<std::chrono::milliseconds> threeRetries(3, std::chrono::seconds(5));
    EXPECT_EQ(clock.sleeps(), threeRetries);
    EXPECT_EQ(ebr::GetCbtRoot(), L"\\\\?\\C:\\talvoro");
    // Worked out once: a value written later changes nothing for this process.
    ASSERT_EQ(platform::registry().setValue(platform::RegistryRoot::LocalMachine, ebr::kAgentRegistryKey,
                                            ebr::kInstallDirectoryValue, platform::REG_SZ,
                                            platform::registryString(L"D:\\Agent")),
              0u);
    EXPECT_EQ(ebr::GetCbtRoot(), L"\\\\?\\C:\\talvoro");
}

TEST_F(ServiceConfigTest, ProgramPathsGiveLogPathsWithoutAnInstallationFolder)
{
    platform::testing::FakeClock clock;
    ASSERT_EQ(platform::registry().deleteValue(platform::RegistryRoot::LocalMachine, ebr::kAgentRegistryKey,
                                               ebr::kInstallDirectoryValue),
              0u);
    // The extension is cut at the first dot of the file name, so a.b.c becomes a.log. The last
    // path has 303 characters and gives a bare file name without a folder.
    const std::pair<std::wstring, std::wstring> cases[] = {
        {L"C:\\Talvoro\\ebrservice.exe", L"C:\\Talvoro\\ebrservice.log"},
        // A dot in a folder's name is no extension.
        {L"C:\\Talvoro 9.0\\ebrservice", L"C:\\Talvoro 9.0\\ebrservice.log"},
        {L"C:\\x\\a.b.c", L"C:\\x\\a.log"},
        {L"C:\\" + std::wstring(300, L'x'), L"ebrservice.log"},
    };
    for (const auto& [program, log] : cases)
        EXPECT_EQ(ebr::GetLogFilePath(program), log);
}

TEST(ServiceConfigHelpersTest, TrimBlanksAndNumbers)
{
    EXPECT_EQ(ebr::TrimBlanks(" \t a b \t"), "a b");
    EXPECT_EQ(ebr::TrimBlanks(" \t "), "");
    EXPECT_EQ(ebr::LevelFromName("WaRn"), 3);
    EXPECT_EQ(ebr::LevelFromName("warning"), -1);
    // Channel 2 starts at bit 10, so level 3 sets bits 13 and 14. A level of -1, the result for an
    // unknown name, yields no bits.
    EXPECT_EQ(ebr::ChannelBits(2, 3), 0x6000u);
    EXPECT_EQ(ebr::ChannelBits(1, -1), 0u);
    EXPECT_EQ(ebr::LeadingInt64("-42x"), -42);
    // A sign without digits counts as 0, and values out of range stop at the nearest 64-bit limit.
    EXPECT_EQ(ebr::LeadingInt64("-"), 0);
    EXPECT_EQ(ebr::LeadingInt64("-99999999999999999999"), INT64_MIN);
}

} // namespace
