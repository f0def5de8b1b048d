/*
 * Builds a small directory tree and registry that stand for a Windows machine, and removes the
 * tree after the test. SetUp names the tree in an environment variable, fills in what
 * initWindowsPlatform reads and resets the engine's state, so a test can run the set-up afresh.
 * hostFile and makeFile give the Linux and Windows names of the same file.
 */
#include "hostagents/velmor/win/testing/platform_root_fixture.h"

#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/registry.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/velmor/win/platform_state.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

void VelmorPlatformRoot::SetUp()
{
    // The process id keeps test programs running side by side apart; tests within one program
    // share the path, so leftovers are removed first.
    root_ = (fs::temp_directory_path() / ("zur-velmor-" + std::to_string(::getpid()))).string();
    fs::remove_all(root_);
    fs::create_directories(root_ + "/drives/C/data");
    setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    ASSERT_EQ(platform::writeFileAtomically(root_ + "/volumes.xml",
                                            "<volumes><volume guid=\"{5a1c0c5e-0000-4000-8000-00000000000c}\" "
                                            "letter=\"C\" folder=\"drives/C\"/></volumes>\n"),
              0);
    platform::Registry& registry = platform::registry();
    const std::wstring control = L"SYSTEM\\CurrentControlSet\\Control";
    // The key must exist, or set-up throws; its value may be absent, which means last-access
    // updates are on.
    ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\FileSystem"), 0u);
    ASSERT_EQ(registry.createKey(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel"), 0u);
    // Needed once the kernel key exists: set-up accepts a missing key but not a missing value.
    ASSERT_EQ(registry.setValue(platform::RegistryRoot::LocalMachine, control + L"\\Session Manager\\kernel",
                                L"obcaseinsensitive", platform::REG_DWORD, platform::registryDword(1)),
              0u);
    platform::clearFaults();
    resetPlatformStateForTesting();
}

void VelmorPlatformRoot::TearDown()
{
    platform::clearFaults();
    resetPlatformStateForTesting();
    fs::remove_all(root_);
    unsetenv("ZUROZIRA_PLATFORM_ROOT");
}

std::string VelmorPlatformRoot::hostFile(const std::string& name) const
{
    std::string relative = name;
    for (auto& c : relative) {
        if (c == '\\')
            c = '/';
    }
    return root_ + "/drives/C/data/" + relative;
}

std::wstring VelmorPlatformRoot::makeFile(const std::string& name, const std::string& content)
{
    // The temporary stream closes at the end of the statement, so the content is written on
    // return. Folders in the name must exist already.
    std::ofstream(hostFile(name), std::ios::binary) << content;
    return L"C:\\data\\" + platform::fromUtf8(name);
}
