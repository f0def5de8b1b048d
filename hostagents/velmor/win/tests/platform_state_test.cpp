/*
 * Tests the one-time set-up of the process-wide platform state, which turns the Windows version
 * and two registry settings into flags and enables the process's privileges. Each test prepares
 * its inputs first (os_version.txt, registry values or faults), runs the set-up and reads the
 * outcome through platformState(). The order matters: a finished set-up is not run again, so later
 * inputs go unnoticed until resetPlatformStateForTesting() is called.
 */
#include "hostagents/velmor/win/platform_state.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/velmor/win/testing/platform_root_fixture.h"
#include "hostagents/velmor/win/vl_exc.h"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

namespace {

using PlatformStateTest = VelmorPlatformRoot;

TEST_F(PlatformStateTest, SetUpRunsOnce)
{
    std::ofstream(root_ + "/os_version.txt") << "Major=6\nMinor=1\n";
    VL_WinPlatform platformObject;
    // Called through the base reference, as a caller that knows no more than VL_PlatformBase would
    // do it.
    VL_PlatformBase& base = platformObject;
    base.init();
    const PlatformState& state = platformState();
    EXPECT_TRUE(state.initialised);
    EXPECT_TRUE(state.largeFetch);
    EXPECT_TRUE(state.emptyShortNameAllowed);
    EXPECT_TRUE(state.vistaOrLater);
    EXPECT_TRUE(state.symbolicLinksAvailable);
    EXPECT_TRUE(state.objectNamesCaseInsensitive);
    EXPECT_TRUE(state.lastAccessUpdates) << "no NtfsDisableLastAccessUpdate value";
    EXPECT_TRUE(state.privilegesEnabled);

    // Once set up, nothing is asked again: a fault now changes nothing.
    platform::setFault("RegOpenKeyExW", platform::ERROR_ACCESS_DENIED);
    EXPECT_NO_THROW(initWindowsPlatform());
    EXPECT_TRUE(platformState().initialised);
}

TEST_F(PlatformStateTest, VersionAndRegistryFacts)
{
    // 6.0 is the version that tells the flags apart: vistaOrLater holds already, while largeFetch
    // and emptyShortNameAllowed need the 6.1 of the test above.
    std::ofstream(root_ + "/os_version.txt") << "Major=6\nMinor=0\n";
    platform::Registry& registry = platform::registry();
    const std::wstring control = L"SYSTEM\\CurrentControlSet\\Control";
    // The flag is the inverse of the value: 1 disables the updates, so lastAccessUpdates must come
    // out false.
    ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, control + L"\\FileSystem",
                                L"NtfsDisableLastAccessUpdate", platform::REG_DWORD, platform::registryDword(1)),
              0u);
    // An absent key is no failure and leaves the default standing, whereas an open refused with
    // ERROR_ACCESS_DENIED throws, as the next test shows.
    ASSERT_EQ(registry.deleteKey(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel", true),
              0u);
    initWindowsPlatform();
    EXPECT_FALSE(platformState().largeFetch);
    EXPECT_FALSE(platformState().emptyShortNameAllowed);
    EXPECT_TRUE(platformState().vistaOrLater);
    EXPECT_FALSE(platformState().lastAccessUpdates);
    EXPECT_TRUE(platformState().objectNamesCaseInsensitive) << "a missing kernel key keeps the default";
    clearPrivilegesEnabled();
    EXPECT_FALSE(platformState().privilegesEnabled);
}

// A failure at any step throws that step's exception and leaves the set-up undone; the next call starts again.
TEST_F(PlatformStateTest, FailedStepLeavesItUninitialised)
{
    struct {
        const char* fault;
        // Which call of the faulted function fails, counted from 1. RegOpenKeyExW use 1 is the
        // kernel key and use 2 the FileSystem key, so the table also fixes the order of the steps.
        unsigned use;
        int kind;
        const char* api;
        const char* object;
    } cases[] = {
        {"RegOpenKeyExW", 1, 2, "RegOpenKeyEx", "SYSTEM\\CurrentControlSet\\Control\\Session Manager\\kernel"},
        {"RegQueryValueExW", 1, 2, "RegQueryValueEx", "obcaseinsensitive"},
        {"RegOpenKeyExW", 2, 2, "RegOpenKeyEx", "SYSTEM\\CurrentControlSet\\Control\\FileSystem"},
        {"RegQueryValueExW", 2, 2, "RegQueryValueEx", "NtfsDisableLastAccessUpdate"},
        {"OpenProcessToken", 1, 1, "OpenProcessToken", ""},
        {"LookupPrivilegeValue", 3, 1, "LookupPrivilegeValue", ""},
        {"AdjustTokenPrivileges", 1, 1, "AdjustTokenPrivileges", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.fault) + " use " + std::to_string(c.use));
        // The case before ended with a successful set-up, which would turn this one into a no-op
        // that never meets its fault.
        resetPlatformStateForTesting();
        platform::clearFaults();
        platform::setFault(c.fault, platform::ERROR_ACCESS_DENIED, c.use);
        try {
            initWindowsPlatform();
            ADD_FAILURE() << "no exception";
        } catch (const VL_Exc& e) {
            // The kind is the template argument of the exception. Registry rows expect the cast to
            // succeed, token and privilege rows expect it to fail.
            EXPECT_EQ(c.kind == 2, dynamic_cast<const VL_ExcT<2>*>(&e) != nullptr);
            EXPECT_EQ(e.getApiName(), c.api);
            EXPECT_EQ(e.getObject(), c.object);
            EXPECT_EQ(e.getErrorCode(), 5);
        }
        EXPECT_FALSE(platformState().initialised);
        EXPECT_FALSE(platformState().privilegesEnabled);
        platform::clearFaults();
        // No reset comes before this call: the failed run itself must have left the state ready to
        // start again.
        EXPECT_NO_THROW(initWindowsPlatform());
        EXPECT_TRUE(platformState().initialised);
    }
}

} // namespace
