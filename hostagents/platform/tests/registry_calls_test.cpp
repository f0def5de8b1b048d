/*
 * Reads a small file-backed hive through the Win32-style registry calls and checks their return
 * codes, sizes and answers to injected faults. Each test fills its FileRegistry directly and
 * installs it with setRegistry, which the calls then go through. The hive is a local object, so
 * setRegistry(nullptr) has to run before the test returns.
 */
#include "hostagents/platform/registry_calls.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>
#include <vector>

namespace fs = std::filesystem;
using namespace platform;

namespace {

TEST(RegistryCallsTest, QueryInfoKeyCountsSubKeysAndValues)
{
    const std::string folder = (fs::temp_directory_path() / ("zur-reginfo-" + std::to_string(::getpid()))).string();
    FileRegistry hive(folder);
    setRegistry(&hive);
    // Creating A\B makes A on the way, so A ends up with two subkeys and, after setValue, one
    // value.
    hive.createKey(RegistryRoot::LocalMachine, L"A\\B");
    hive.createKey(RegistryRoot::LocalMachine, L"A\\C");
    hive.setValue(RegistryRoot::LocalMachine, L"A", L"v", REG_DWORD, registryDword(1));
    HKEY key = nullptr;
    ASSERT_EQ(regOpenKeyExW(RegistryRoot::LocalMachine, L"a", 0, KEY_READ, &key), 0u);
    // Both start at 9, which is neither right answer, so a call that leaves them untouched cannot
    // pass.
    uint32_t subKeys = 9, values = 9;
    EXPECT_EQ(regQueryInfoKeyW(key, &subKeys, &values), 0u);
    EXPECT_EQ(subKeys, 2u);
    EXPECT_EQ(values, 1u);
    setFault("RegQueryInfoKeyW", 5);
    EXPECT_EQ(regQueryInfoKeyW(key, &subKeys, nullptr), 5u);
    clearFaults();
    regCloseKey(key);
    EXPECT_EQ(regQueryInfoKeyW(nullptr, &subKeys, nullptr), 6u); // ERROR_INVALID_HANDLE
    setRegistry(nullptr);
    fs::remove_all(folder);
}

TEST(RegistryCallsTest, GetValueChecksTheTypeAndEndsStringsInANul)
{
    const std::string folder = (fs::temp_directory_path() / ("zur-regget-" + std::to_string(::getpid()))).string();
    FileRegistry hive(folder);
    setRegistry(&hive);
    hive.createKey(RegistryRoot::LocalMachine, L"K");
    // Stored without its NUL, as a careless writer may leave a string.
    hive.setValue(RegistryRoot::LocalMachine, L"K", L"s", REG_SZ, {'a', 0, 'b', 0});
    hive.setValue(RegistryRoot::LocalMachine, L"K", L"d", REG_DWORD, registryDword(7));

    uint8_t buffer[16] = {};
    uint32_t size = sizeof buffer;
    uint32_t type = 0;
    EXPECT_EQ(regGetValueW(RegistryRoot::LocalMachine, L"k", L"S", RRF_RT_REG_SZ, &type, buffer, &size), 0u);
    EXPECT_EQ(type, REG_SZ);
    // The stored string is two UTF-16 units, 4 bytes; the call adds a two-byte NUL and reports 6.
    ASSERT_EQ(size, 6u);
    EXPECT_EQ(std::vector<uint8_t>(buffer, buffer + 6), (std::vector<uint8_t>{'a', 0, 'b', 0, 0, 0}));

    // Four bytes would hold the stored text but not the added NUL. The call refuses and puts the
    // needed 6 into size, with which a caller can try again.
    size = 4;
    EXPECT_EQ(regGetValueW(RegistryRoot::LocalMachine, L"K", L"s", RRF_RT_REG_SZ, nullptr, buffer, &size),
              234u); // ERROR_MORE_DATA
    EXPECT_EQ(size, 6u);
    // The refused call left 6 in size, so the real buffer size is set again.
    size = sizeof buffer;
    EXPECT_EQ(regGetValueW(RegistryRoot::LocalMachine, L"K", L"d", RRF_RT_REG_SZ, nullptr, buffer, &size),
              ERROR_UNSUPPORTED_TYPE);
    EXPECT_EQ(regGetValueW(RegistryRoot::LocalMachine, L"K", L"missing", RRF_RT_REG_SZ, nullptr, buffer, &size),
              2u);
    setFault("RegGetValueW", 5);
    EXPECT_EQ(regGetValueW(RegistryRoot::LocalMachine, L"K", L"s", RRF_RT_REG_SZ, nullptr, buffer, &size), 5u);
    clearFaults();
    setRegistry(nullptr);
    fs::remove_all(folder);
}

} // namespace
