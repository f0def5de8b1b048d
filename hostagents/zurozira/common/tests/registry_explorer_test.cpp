/*
 * RegistryExplorer runs against a file-backed registry that each test installs for the platform
 * calls, so values planted through the registry are read through the explorer, and written ones
 * are checked the other way round. Outcomes show in three places: the return value, the last error
 * and the captured log. Missing keys and values set an error code but log nothing, whereas an
 * access failure or a listing that cannot finish is logged too.
 */
#include "hostagents/zurozira/common/registry_explorer.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/registry_calls.h"
#include "hostagents/platform/registry_impl.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

namespace {

using platform::RegistryRoot;

// The file-backed registry of a fresh root, counting value queries.
class CountingRegistry : public platform::FileRegistry {
public:
    // The count rises before the call is passed on, so failed queries count as well, including
    // those whose buffer was too small.
    uint32_t queryValue(RegistryRoot root, const std::wstring& path, const std::wstring& name,
                        platform::RegistryValueData& value) override
    {
        ++queries;
        return FileRegistry::queryValue(root, path, name, value);
    }
    int queries = 0;
};

class RegistryExplorerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        platform::setRegistry(&registry_);
        ASSERT_EQ(registry_.createKey(RegistryRoot::LocalMachine, kKey), 0u);
    }
    void TearDown() override
    {
        // The platform holds a pointer to a member of this fixture, which would dangle once the
        // fixture is destroyed. Faults are also process state and would spill into later tests.
        platform::setRegistry(nullptr);
        platform::clearFaults();
    }
    void set(const std::wstring& name, uint32_t type, const std::vector<uint8_t>& data)
    {
        // A failed ASSERT leaves only this helper, not the test that called it, so the test would
        // run on without the value.
        ASSERT_EQ(registry_.setValue(RegistryRoot::LocalMachine, kKey, name, type, data), 0u);
    }

    static constexpr const wchar_t* kKey = L"SOFTWARE\\Talvoro\\Test";
    // Members are built in this order and destroyed in reverse, so the temporary root exists for
    // as long as the registry does.
    core_testing::TempPlatformRoot root_{"regexp"};
    CountingRegistry registry_;
    RegistryExplorer explorer_;
};

TEST_F(RegistryExplorerTest, DwordsTakeAnyValueOfAtMostFourBytes)
{
    set(L"five", platform::REG_DWORD, platform::registryDword(5));
    set(L"two", platform::REG_BINARY, {0x34, 0x12});
    set(L"eight", platform::REG_QWORD, platform::registryQword(7));
    uint32_t value = 99;
    EXPECT_TRUE(explorer_.readRegistryDword(kKey, L"five", value));
    EXPECT_EQ(value, 5u);
    EXPECT_TRUE(explorer_.readRegistryDword(kKey, L"two", value));
    // The bytes 34 12 are read low byte first and the missing upper half counts as zero. The
    // stored type does not matter here, only the size.
    EXPECT_EQ(value, 0x1234u);
    core_testing::LogCapture log;
    EXPECT_FALSE(explorer_.readRegistryDword(kKey, L"eight", value));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_MORE_DATA);
    EXPECT_EQ(log.text(), "");
}

TEST_F(RegistryExplorerTest, StringsComeWholeWithInnerNulsAndWithoutTrailingOnes)
{
    // With its terminator this text takes 101 UTF-16 units, or 202 bytes, which is what forces the
    // second query.
    std::wstring longText(100, L'x');
    set(L"long", platform::REG_SZ, platform::registryString(longText));
    set(L"multi", platform::REG_MULTI_SZ, platform::registryMultiString({L"a", L"bc"}));
    std::wstring value;
    registry_.queries = 0;
    EXPECT_TRUE(explorer_.readRegistryString(kKey, L"long", value));
    EXPECT_EQ(value, longText);
    EXPECT_EQ(registry_.queries, 2) << "the first 128-byte buffer is too small, the second fits";
    // The stored list ends in extra NULs, which are removed, while the one between the items
    // stays. The length of 4 is spelled out because a plain literal would stop at that inner NUL.
    EXPECT_EQ(explorer_.readRegistryString(kKey, L"multi"), std::wstring(L"a\0bc", 4));
}

TEST_F(RegistryExplorerTest, MissingValuesAndKeysFailSilentlyWithTwoAndCreateNothing)
{
    core_testing::LogCapture log;
    uint32_t number;
    std::wstring text;
    EXPECT_FALSE(explorer_.readRegistryDword(kKey, L"absent", number));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
    EXPECT_FALSE(explorer_.readRegistryString(L"SOFTWARE\\Absent", L"x", text));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_FILE_NOT_FOUND);
    // This overload returns just the text, so an absent value looks like an empty one unless the
    // caller checks the last error.
    EXPECT_EQ(explorer_.readRegistryString(kKey, L"absent"), L"");
    EXPECT_EQ(explorer_.writeRegistryString(L"SOFTWARE\\Absent", L"x", L"y"), platform::ERROR_FILE_NOT_FOUND);
    // Opening the key afterwards proves that the failed write did not create it.
    EXPECT_EQ(registry_.openKey(RegistryRoot::LocalMachine, L"SOFTWARE\\Absent"), platform::ERROR_FILE_NOT_FOUND);
    std::vector<RegistryValue> values(1);
    EXPECT_FALSE(explorer_.enumValues(L"SOFTWARE\\Absent", values));
    EXPECT_EQ(values.size(), 1u) << "the vector is left as it was";
    EXPECT_EQ(log.text(), "");

    // The value is still absent, but the query now fails with a code other than "not found", and
    // that difference alone brings the log line.
    platform::setFault("RegQueryValueExW", platform::ERROR_ACCESS_DENIED);
    EXPECT_FALSE(explorer_.readRegistryDword(kKey, L"absent", number));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    EXPECT_NE(
        log.text().find("Failed to read registry key: SOFTWARE\\Talvoro\\Test, value name: absent. Error message: "
                        "Access is denied"),
        std::string::npos)
        << log.text();
}

TEST_F(RegistryExplorerTest, WritesStoreOneNulTerminatedString)
{
    EXPECT_EQ(explorer_.writeRegistryString(kKey, L"empty", L""), 0u);
    EXPECT_EQ(explorer_.writeRegistryString(kKey, L"cut", std::wstring(L"ab\0cd", 5)), 0u);
    platform::RegistryValueData value;
    ASSERT_EQ(registry_.queryValue(RegistryRoot::LocalMachine, kKey, L"empty", value), 0u);
    EXPECT_EQ(value.type, platform::REG_SZ);
    // Even an empty string stores its terminator, two zero bytes for one UTF-16 unit.
    EXPECT_EQ(value.data, (std::vector<uint8_t>{0, 0}));
    ASSERT_EQ(registry_.queryValue(RegistryRoot::LocalMachine, kKey, L"cut", value), 0u);
    // Text after an inner NUL is not stored: "ab" and its terminator are all that remain of the
    // five characters.
    EXPECT_EQ(value.data, platform::registryString(L"ab"));
}

TEST_F(RegistryExplorerTest, ListingsGrowTheirBuffersAndAlwaysEnd)
{
    // The three entries present beforehand must be gone after listing an empty key, so a
    // successful call replaces the contents instead of adding to them.
    std::vector<RegistryValue> values(3);
    EXPECT_TRUE(explorer_.enumValues(kKey, values));
    EXPECT_TRUE(values.empty());

    std::wstring longName(1000, L'n');
    std::vector<uint8_t> bigData(5000, 0xAB);
    set(L"", platform::REG_SZ, platform::registryString(L"default"));
    set(longName, platform::REG_BINARY, bigData);
    set(std::wstring(platform::kMaxRegistryValueName, L'm'), platform::REG_DWORD, platform::registryDword(1));
    ASSERT_TRUE(explorer_.enumValues(kKey, values));
    ASSERT_EQ(values.size(), 3u);
    EXPECT_EQ(values[0].name, L"");
    EXPECT_EQ(values[0].data, platform::registryString(L"default"));
    // Entries arrive in the order they were set, not sorted: the name made of m comes after the
    // one made of n.
    EXPECT_EQ(values[1].name, longName);
    EXPECT_EQ(values[1].type, platform::REG_BINARY);
    EXPECT_EQ(values[1].data, bigData);
    EXPECT_EQ(values[2].name.size(), platform::kMaxRegistryValueName);

    // A name longer than any the registry keeps never fits: the listing fails instead of retrying for ever.
    set(std::wstring(platform::kMaxRegistryValueName + 1, L'z'), platform::REG_DWORD, platform::registryDword(2));
    core_testing::LogCapture log;
    EXPECT_FALSE(explorer_.enumValues(kKey, values));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_MORE_DATA);
    // Callers must go by the return value, because a listing that fails partway leaves three
    // entries that look like a complete result. The entry number in the log counts from zero, so 3
    // is the fourth value.
    EXPECT_EQ(values.size(), 3u) << "values read so far stay";
    EXPECT_NE(log.text().find("RegistryExplorer::enumValues: Failed to enumerate entry 3 in SOFTWARE\\Talvoro\\Test"),
              std::string::npos)
        << log.text();
}

} // namespace
