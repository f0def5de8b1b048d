/*
 * Checks that an open handle is turned into a path that starts with the volume's GUID name. The
 * parameterised tests run twice, once with GetFinalPathNameByHandleW available and once with it
 * hidden, so that the fallback over drives and mount points must give the same names. The
 * functions found are remembered between calls, so each test sets its faults first, then resets
 * the wrappers and only then looks up names. The last test makes single steps of the fallback
 * fail.
 */
#include "hostagents/zurozira/common/file_name_from_handle.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// The parameter is true when the direct call may be used and false when its lookup fails and the
// fallback has to do the work.
class FileNameFromHandleTest : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        platform::clearFaults();
        if (!GetParam())
            platform::setFault("GetProcAddress", 127, 1); // hides GetFinalPathNameByHandleW, the first looked up
        // Forgets functions found earlier; otherwise InitFileWrappers could keep them and the
        // fault above would have no effect.
        resetFileWrappersForTesting();
        ASSERT_EQ(InitFileWrappers(), 0u);
    }
    void TearDown() override
    {
        platform::clearFaults();
        // Keeps the next test from inheriting a lookup made under this one's fault.
        resetFileWrappersForTesting();
    }

    // Creates the file with its folders and opens it for reading. The caller has to close the
    // handle.
    platform::HANDLE open(const std::string& relative)
    {
        fs::path file = root_.path() / relative;
        fs::create_directories(file.parent_path());
        std::ofstream(file) << "x";
        return platform::handleFromFd(::open(file.c_str(), O_RDONLY | O_CLOEXEC));
    }

    core_testing::TempPlatformRoot root_{"filename"};
    core_testing::LogCapture log_;
};

TEST_P(FileNameFromHandleTest, VolumeGuidFormOfOpenFiles)
{
    struct Case {
        const char* file;
        std::wstring expected;
    } cases[] = {
        {"drives/C/dir/file.txt", std::wstring(platform::testing::kVolumeC) + L"dir\\file.txt"},
        {"drives/E/data/db.mdf", std::wstring(platform::testing::kVolumeE) + L"data\\db.mdf"},
        // Mounted only in a folder of C: found through C:'s mount points.
        {"drives/C/mnt/vol1/d/f.log", std::wstring(platform::testing::kVolumeMounted) + L"d\\f.log"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        platform::HANDLE file = open(c.file);
        wchar_t buffer[kFileNameBufferLength];
        // On success the result is the length without the terminating null.
        EXPECT_EQ(getFileNameFromHandle(file, buffer), c.expected.size());
        EXPECT_EQ(std::wstring(buffer), c.expected);
        platform::closeHandle(file);
    }

    // Too long for the buffer: the size needed, the buffer untouched.
    std::string deep = "drives/E/" + std::string(200, 'a') + "/" + std::string(100, 'b');
    platform::HANDLE file = open(deep);
    wchar_t buffer[kFileNameBufferLength];
    buffer[0] = L'#';
    // The volume prefix has 49 characters and the path 200 + 1 + 100 = 301. The last 1 is for the
    // terminating null, which the size needed includes, unlike the length returned on success.
    EXPECT_EQ(getFileNameFromHandle(file, buffer), 49u + 301u + 1u);
    EXPECT_EQ(buffer[0], L'#');
    platform::closeHandle(file);
}

TEST_P(FileNameFromHandleTest, FilesOnNoFixedVolume)
{
    // The removable drive is a volume of its own: only the fallback, which starts from the fixed drives, misses it.
    platform::HANDLE removable = open("drives/R/f.txt");
    platform::HANDLE elsewhere = open("elsewhere.txt");
    wchar_t buffer[kFileNameBufferLength];
    if (GetParam()) {
        // The 49 characters of the volume prefix and the 5 of "f.txt".
        EXPECT_EQ(getFileNameFromHandle(removable, buffer), 49u + 5u);
    } else {
        // Cleared so that the 3 below must have been set by the failed call.
        platform::setLastError(0);
        EXPECT_EQ(getFileNameFromHandle(removable, buffer), 0u);
        EXPECT_EQ(platform::getLastError(), 3u);
    }
    platform::setLastError(0);
    // A file directly under the root belongs to no drive, so both ways have to fail alike.
    EXPECT_EQ(getFileNameFromHandle(elsewhere, buffer), 0u);
    EXPECT_EQ(platform::getLastError(), 3u);
    platform::closeHandle(removable);
    platform::closeHandle(elsewhere);
}

// Bool() supplies false and true, so each TEST_P runs with the fallback and with the direct call.
INSTANTIATE_TEST_SUITE_P(FinalPathNameAndFallback, FileNameFromHandleTest, ::testing::Bool());

TEST(FileNameFromHandleFallbackTest, VolumeFailures)
{
    core_testing::TempPlatformRoot root("filename-fail");
    core_testing::LogCapture log;
    ASSERT_TRUE(platform::testing::writeVolumeFixture(root.path()));
    // A drive folder without a volume record is logged and skipped.
    fs::create_directories(root.path() / "drives/D");
    fs::create_directories(root.path() / "drives/E/x");
    std::ofstream(root.path() / "drives/E/x/f") << "x";
    platform::clearFaults();
    platform::setFault("GetProcAddress", 127, 1);
    // InitFileWrappers is not called here: asking for a name has to work without it.
    resetFileWrappersForTesting();
    platform::HANDLE file = platform::handleFromFd(::open((root.path() / "drives/E/x/f").c_str(), O_RDONLY));
    wchar_t buffer[kFileNameBufferLength];
    EXPECT_EQ(getFileNameFromHandle(file, buffer), 49u + 3u);
    // The broken drive D leaves its line in the log, while the name on E was still found.
    EXPECT_NE(log.text().find("QelGetVolumeNameForVolumeMountPoint(D:\\) failed: "), std::string::npos);

    // Without the list of drives the fallback has nowhere to start, so the call's own error is
    // handed on.
    platform::setFault("GetLogicalDriveStringsW", 21);
    EXPECT_EQ(getFileNameFromHandle(file, buffer), 0u);
    EXPECT_EQ(platform::getLastError(), 21u);
    EXPECT_NE(log.text().find("GetLogicalDriveStrings failed: 21"), std::string::npos);
    // Ends the lookup fault as well, but the wrappers are not reset here, and the checks below
    // still meet the fallback.
    platform::clearFaults();

    platform::setFault("FindFirstVolumeMountPointW", 5);
    std::ofstream(root.path() / "drives/C/mnt/vol1/g") << "x"; // reached only through C:'s mount points
    platform::HANDLE mounted = platform::handleFromFd(::open((root.path() / "drives/C/mnt/vol1/g").c_str(), O_RDONLY));
    // The failing mount point search is logged and the file counts as not found: the last error is
    // 3 and not the injected 5.
    EXPECT_EQ(getFileNameFromHandle(mounted, buffer), 0u);
    EXPECT_EQ(platform::getLastError(), 3u);
    EXPECT_NE(log.text().find("FindFirstVolumeMountPoint(\\\\?\\Volume{0c0c0c0c-0000-0000-0000-00000000000c}\\) "
                              "failed: 5"),
              std::string::npos);
    platform::closeHandle(mounted);
    platform::closeHandle(file);
    platform::clearFaults();
    // Needed before the next part, so that InitFileWrappers has to do its lookup again and meets
    // the fault.
    resetFileWrappersForTesting();

    // Only the first use fails, which lets the second InitFileWrappers call below succeed with the
    // fault still set.
    platform::setFault("GetModuleHandleW", 126, 1);
    EXPECT_EQ(InitFileWrappers(), 126u);
    EXPECT_NE(log.text().find("InitFileWrappers() - Failed to load NTDLL module."), std::string::npos);
    EXPECT_EQ(InitFileWrappers(), 0u); // tried again until it succeeds once
    platform::clearFaults();
    resetFileWrappersForTesting();
}

} // namespace
