/*
 * Checks how libraries are loaded by name, counted, searched for functions and message texts, and
 * released. The fixture makes a fresh platform root, so a library is installed once a file of its
 * name lies in the simulated System32 folder. A test installs a file, loads it, uses the handle,
 * and frees it once per successful load. Error codes are read straight after the failing call,
 * before a later call can replace them.
 */
#include "hostagents/platform/module_table.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class ModuleTableTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // The process id keeps test processes running at the same time out of each other's
        // folders.
        root_ = fs::temp_directory_path() / ("zur-modules-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives" / "C" / "Windows" / "System32");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        // TearDown also runs after a failed ASSERT, so a fault set by a test that stopped early is
        // still cleared.
        platform::clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // The unnamed stream creates the file and closes it at once. An empty file is enough, since
    // only its presence matters here.
    void install(const char* name) { std::ofstream(root_ / "drives" / "C" / "Windows" / "System32" / name); }

    fs::path root_;
};

TEST_F(ModuleTableTest, ALibraryLoadsOnlyWhenInstalledAndKnown)
{
    EXPECT_EQ(platform::loadLibraryA("iscsidsc.dll"), nullptr);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_MOD_NOT_FOUND);

    install("iscsidsc.dll");
    install("other.dll");
    // The name differs from the installed file in case, which must not matter even on a
    // case-sensitive host.
    platform::HMODULE iscsi = platform::loadLibraryA("ISCSIDSC.DLL");
    ASSERT_NE(iscsi, nullptr);
    EXPECT_EQ(platform::loadLibraryA("iscsidsc.dll"), iscsi);
    EXPECT_EQ(platform::loadedModuleCount(L"iscsidsc.dll"), 2u);
    // A file the table does not know, or a path outside the system folder, is not loaded; the system folder's path
    // is the same library.
    for (const char* name : {"other.dll", "C:\\Windows\\iscsidsc.dll", "D:\\Windows\\System32\\iscsidsc.dll",
                             "C:\\Windows\\System32\\sub\\iscsidsc.dll", "hbaapi.dll"}) {
        // hbaapi.dll is the reverse of other.dll: the table knows it, but it is installed only
        // further down.
        EXPECT_EQ(platform::loadLibraryA(name), nullptr) << name;
        EXPECT_EQ(platform::getLastError(), platform::ERROR_MOD_NOT_FOUND) << name;
    }
    // This is the third successful load, and the free below brings the count back to 2.
    EXPECT_EQ(platform::loadLibraryA("c:\\windows\\system32\\iscsidsc.dll"), iscsi);
    EXPECT_TRUE(platform::freeLibrary(iscsi));

    // The library's stand-in functions are found; no function is claimed that does not exist.
    EXPECT_NE(platform::getProcAddress(iscsi, "LoginIScsiTargetA"), nullptr);
    EXPECT_EQ(platform::getProcAddress(iscsi, "RemoveIScsiPersistentTargetA"), nullptr);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_PROC_NOT_FOUND);

    EXPECT_TRUE(platform::freeLibrary(iscsi));
    EXPECT_TRUE(platform::freeLibrary(iscsi));
    // Three loads have now been matched by three frees, so the fourth finds no module.
    EXPECT_FALSE(platform::freeLibrary(iscsi));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_HANDLE);
    EXPECT_EQ(platform::getProcAddress(iscsi, "LoginIScsiTargetA"), nullptr); // no longer loaded

    install("HbaApi.dll");
    // The file is installed, so the failure can only come from the fault, whose code must arrive
    // unchanged.
    platform::setFault("LoadLibraryW", 5);
    EXPECT_EQ(platform::loadLibraryW(L"HbaApi.dll"), nullptr);
    EXPECT_EQ(platform::getLastError(), 5u);
    platform::clearFaults();
    platform::HMODULE hba = platform::loadLibraryW(L"HbaApi.dll");
    ASSERT_NE(hba, nullptr);
    EXPECT_TRUE(platform::freeLibrary(hba));
}

TEST_F(ModuleTableTest, TheTraceLibraryHasItsMessageTable)
{
    install("vsstrace.dll");
    platform::HMODULE trace = platform::loadLibraryA("C:\\Windows\\System32\\vsstrace.dll");
    ASSERT_NE(trace, nullptr);
    char buffer[1024];
    uint32_t written = platform::formatModuleMessageA(trace, 0x80042316, platform::LANG_USER_DEFAULT, buffer, 1024);
    EXPECT_EQ(std::string(buffer, written), "Another shadow copy creation is already in progress.\r\n");
    struct Case {
        uint32_t id;
        uint32_t language;
        uint32_t size;
        uint32_t error;
    };
    // The rows vary the id, the language and the buffer size in turn; 10 bytes cannot hold the 54
    // characters of the text.
    const Case cases[] = {{0x80042399, 0x400, 1024, 317},
                          {0x80042316, 1031, 1024, platform::ERROR_RESOURCE_LANG_NOT_FOUND},
                          {0x80042316, 0, 10, platform::ERROR_INSUFFICIENT_BUFFER}};
    for (const Case& c : cases) {
        EXPECT_EQ(platform::formatModuleMessageA(trace, c.id, c.language, buffer, c.size), 0u);
        EXPECT_EQ(platform::getLastError(), c.error);
    }
    EXPECT_TRUE(platform::freeLibrary(trace));
    EXPECT_EQ(platform::formatModuleMessageA(trace, 0x80042316, 0, buffer, 1024), 0u);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_HANDLE);
}

} // namespace
