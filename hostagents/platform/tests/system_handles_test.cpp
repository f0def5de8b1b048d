/*
 * Checks the Windows-style handle table, process snapshot and lookup of functions by name against
 * this very process. Tests open real descriptors or fork a child, then expect the Windows view of
 * them: a descriptor number serves as handle value, open flags become access rights and host paths
 * become device names. The fixture's volume file supplies the mapping from folder to device.
 */
#include "hostagents/platform/system_handles.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/loaded_modules.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class SystemHandlesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-syshandles-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_);
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        // A fatal failure in SetUp keeps the test body from running, so no test goes on without
        // the volume mapping.
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_));
        fs::create_directories(root_ / "drives/E/data");
    }
    void TearDown() override
    {
        // Faults outlive the test that sets them; the snapshot test, for one, ends with its fault
        // still in place.
        platform::clearFaults();
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    // Matches process id and handle value together, as the same number can be in use in several
    // processes. The result points into entries, so it holds only until that vector is changed;
    // null means no such handle.
    const platform::SystemHandleEntry* findEntry(const std::vector<platform::SystemHandleEntry>& entries, int fd)
    {
        auto found = std::find_if(entries.begin(), entries.end(), [&](const platform::SystemHandleEntry& e) {
            return e.processId == static_cast<uint32_t>(::getpid()) && e.handleValue == static_cast<uint64_t>(fd);
        });
        return found == entries.end() ? nullptr : &*found;
    }

    fs::path root_;
};

TEST_F(SystemHandlesTest, TableShowsAccessTypesAndNamesOfThisProcess)
{
    // One descriptor for each access mode, plus a pipe as something that is not a file.
    int writer = ::open((root_ / "drives/E/data/w.txt").c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    int both = ::open((root_ / "drives/E/data/b.txt").c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0644);
    int reader = ::open((root_ / "volumes.xml").c_str(), O_RDONLY | O_CLOEXEC);
    int pipeEnds[2];
    ASSERT_EQ(::pipe2(pipeEnds, O_CLOEXEC), 0);
    ASSERT_GE(writer, 0);
    ASSERT_GE(both, 0);
    ASSERT_GE(reader, 0);

    std::vector<platform::SystemHandleEntry> entries;
    ASSERT_EQ(platform::ntQuerySystemInformation(platform::kSystemExtendedHandleInformation, entries),
              platform::STATUS_SUCCESS);
    const auto* w = findEntry(entries, writer);
    const auto* b = findEntry(entries, both);
    const auto* r = findEntry(entries, reader);
    const auto* p = findEntry(entries, pipeEnds[1]);
    ASSERT_TRUE(w && b && r && p);
    EXPECT_EQ(w->grantedAccess, platform::FILE_GENERIC_WRITE);
    EXPECT_EQ(b->grantedAccess, platform::FILE_GENERIC_READ | platform::FILE_GENERIC_WRITE);
    // Only the absence of the write right is checked here, while the two rows above must match
    // exactly.
    EXPECT_EQ(r->grantedAccess & platform::FILE_WRITE_DATA, 0u);
    EXPECT_EQ(w->objectTypeIndex, r->objectTypeIndex);
    EXPECT_NE(p->objectTypeIndex, w->objectTypeIndex);
    // This reuses entries, so the pointers found above must not be used after it.
    EXPECT_EQ(platform::ntQuerySystemInformation(5, entries), platform::STATUS_INVALID_INFO_CLASS);

    // Through a duplicate, as the open-file search asks.
    platform::HANDLE self = platform::openProcess(platform::PROCESS_DUP_HANDLE, static_cast<uint32_t>(::getpid()));
    ASSERT_NE(self, nullptr);
    platform::HANDLE duplicate = nullptr;
    // The duplicate is a handle of its own, and each one is closed before the variable takes the
    // next.
    ASSERT_TRUE(platform::duplicateHandleFromProcess(self, static_cast<uint64_t>(writer), duplicate));
    std::wstring text;
    EXPECT_EQ(platform::ntQueryObject(duplicate, platform::kObjectNameInformation, text), platform::STATUS_SUCCESS);
    // The folder drives/E of the root appears as the device HarddiskVolume10, and the rest of the
    // path follows with backslashes.
    EXPECT_EQ(text, L"\\Device\\HarddiskVolume10\\data\\w.txt");
    EXPECT_EQ(platform::ntQueryObject(duplicate, platform::kObjectTypeInformation, text), platform::STATUS_SUCCESS);
    EXPECT_EQ(text, L"File");
    EXPECT_TRUE(platform::closeSystemHandle(duplicate));
    ASSERT_TRUE(platform::duplicateHandleFromProcess(self, static_cast<uint64_t>(pipeEnds[1]), duplicate));
    EXPECT_EQ(platform::ntQueryObject(duplicate, platform::kObjectTypeInformation, text), platform::STATUS_SUCCESS);
    EXPECT_EQ(text, L"Pipe");
    EXPECT_TRUE(platform::closeSystemHandle(duplicate));
    // A handle value the process does not have.
    EXPECT_FALSE(platform::duplicateHandleFromProcess(self, 999999, duplicate));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_HANDLE);
    EXPECT_TRUE(platform::closeSystemHandle(self));

    // A removed file keeps its name while it is open.
    fs::remove(root_ / "drives/E/data/b.txt");
    // Asked through the descriptor directly, without a duplicate. Linux marks the link of a
    // removed open file with " (deleted)", which must not show up in the name.
    EXPECT_EQ(platform::ntQueryObject(platform::handleFromFd(both), platform::kObjectNameInformation, text),
              platform::STATUS_SUCCESS);
    EXPECT_EQ(text, L"\\Device\\HarddiskVolume10\\data\\b.txt");

    for (int fd : {writer, both, reader, pipeEnds[0], pipeEnds[1]})
        ::close(fd);
}

TEST_F(SystemHandlesTest, SnapshotNamesProcessesAsWindowsDoes)
{
    std::vector<platform::ProcessEntry> processes;
    ASSERT_TRUE(platform::createProcessSnapshot(processes));
    auto self = std::find_if(processes.begin(), processes.end(), [](const platform::ProcessEntry& p) {
        return p.processId == static_cast<uint32_t>(::getpid());
    });
    ASSERT_NE(self, processes.end());
    // The expected name is the file name of the running program with ".exe" added. Copying char by
    // char into a wide string is right for ASCII names only.
    std::string exe = fs::read_symlink("/proc/self/exe").filename().string() + ".exe";
    EXPECT_EQ(self->exeFile, std::wstring(exe.begin(), exe.end()));

    platform::setFault("CreateToolhelp32Snapshot", 5);
    EXPECT_FALSE(platform::createProcessSnapshot(processes));
    EXPECT_EQ(platform::getLastError(), 5u);
}

TEST_F(SystemHandlesTest, ProcessesThatCannotBeOpened)
{
    EXPECT_EQ(platform::openProcess(platform::PROCESS_DUP_HANDLE, 0), nullptr);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_PARAMETER);
    // A child that has exited and been reaped provides an id that was valid a moment ago; unreaped
    // it would still be listed as a zombie. _exit keeps the child from running the exit handlers
    // and flushing the buffers it inherited from the test program.
    pid_t child = ::fork();
    if (child == 0)
        ::_exit(0);
    ASSERT_GT(child, 0);
    int status = 0;
    ::waitpid(child, &status, 0); // reaped: its id names no process now
    EXPECT_EQ(platform::openProcess(platform::PROCESS_DUP_HANDLE, static_cast<uint32_t>(child)), nullptr);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_PARAMETER);
}

TEST_F(SystemHandlesTest, FunctionsFoundByName)
{
    // Upper case here and lower case on the next line: module names are matched whatever their
    // case.
    platform::ModuleHandle ntdll = platform::getModuleHandleW(L"NTDLL.DLL");
    platform::ModuleHandle kernel32 = platform::getModuleHandleW(L"kernel32.dll");
    ASSERT_NE(ntdll, nullptr);
    ASSERT_NE(kernel32, nullptr);
    EXPECT_EQ(platform::getModuleHandleW(L"user32.dll"), nullptr);
    EXPECT_EQ(platform::getLastError(), 126u);
    EXPECT_NE(platform::getProcAddress(ntdll, "NtQueryObject"), nullptr);
    EXPECT_NE(platform::getProcAddress(kernel32, "GetFinalPathNameByHandleW"), nullptr);
    // Names are looked up per module: ntdll has this function, as shown above, but kernel32 does
    // not.
    EXPECT_EQ(platform::getProcAddress(kernel32, "NtQueryObject"), nullptr);
    EXPECT_EQ(platform::getLastError(), 127u);
    EXPECT_EQ(platform::getProcAddress(ntdll, "RtlFreeUserThreadStack"), nullptr);
    // The lookup returns a generic pointer, which must be cast to the function's real type before
    // it is called.
    auto convert =
        reinterpret_cast<platform::RtlNtStatusToDosErrorFn>(platform::getProcAddress(ntdll, "RtlNtStatusToDosError"));
    ASSERT_NE(convert, nullptr);
    EXPECT_EQ(convert(platform::STATUS_INVALID_HANDLE), platform::ERROR_INVALID_HANDLE);
    platform::clearFaults(); // uses count from here
    // Only the first use fails, so the same lookup gives null once and then succeeds.
    platform::setFault("GetProcAddress", 127, 1);
    EXPECT_EQ(platform::getProcAddress(ntdll, "NtQueryObject"), nullptr);
    EXPECT_NE(platform::getProcAddress(ntdll, "NtQueryObject"), nullptr);
}

} // namespace
