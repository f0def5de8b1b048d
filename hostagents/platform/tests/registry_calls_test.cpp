#include "hostagents/platform/registry_calls.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry_impl.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;
using namespace platform;

namespace {

TEST(RegistryCallsTest, QueryInfoKeyCountsSubKeysAndValues)
{
    const std::string folder = (fs::temp_directory_path() / ("zur-reginfo-" + std::to_string(::getpid()))).string();
    FileRegistry hive(folder);
    setRegistry(&hive);
    hive.createKey(RegistryRoot::LocalMachine, L"A\\B");
    hive.createKey(RegistryRoot::LocalMachine, L"A\\C");
    hive.setValue(RegistryRoot::LocalMachine, L"A", L"v", REG_DWORD, registryDword(1));
    HKEY key = nullptr;
    ASSERT_EQ(regOpenKeyExW(RegistryRoot::LocalMachine, L"a", 0, KEY_READ, &key), 0u);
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

} // namespace
