/*
 * Exercises the lookup of a virtual disk's size through a table of library functions, and the
 * choice of disk format by file name. The table is bound from what the current root holds, so a
 * test has to put the library in place, or leave it out, before it binds the table and asks for a
 * size. Sizes are compared with what qemu says of the same image; failures are checked for the
 * error code, the log and an untouched result.
 */
#include "hostagents/zurozira/hyperv/virtual_disk_functions.h"

#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/hyperv/testing/qemu_disk_test.h"
#include "hostagents/zurozira/hyperv/testing/vhdx_test_file.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace {

namespace fs = std::filesystem;

class VirtualDiskFunctionsTest : public hyperv_testing::QemuDiskTest {
protected:
    void TearDown() override
    {
        QemuDiskTest::TearDown();
        // Later tests of the process find the table of the root they set up.
        rebindVirtualDiskFunctionsForTesting();
    }
    // Installing the library as Windows has it in its system folder, then binding the table as start-up does.
    void installVirtDisk()
    {
        fs::create_directories(root_ / "drives" / "C" / "Windows" / "System32");
        // An empty file is enough, as binding here depends on the library being there and not on
        // its content.
        std::ofstream(root_ / "drives" / "C" / "Windows" / "System32" / "VirtDisk.dll") << "";
        rebindVirtualDiskFunctionsForTesting();
    }
};

TEST_F(VirtualDiskFunctionsTest, SizeOfEachFormatIsTheVirtualSizeQemuStates)
{
    installVirtDisk();
    // Each case has its own folder, because D.vhdx and D.VHDX differ only in case and would be one
    // name where case is ignored.
    struct Case {
        const char* folder;
        const char* name;
        const char* format;
        uint64_t size;
    } cases[] = {
        {"a", "D.vhdx", "vhdx", 96 * hyperv_testing::kMiB},
        {"b", "D.VHDX", "vhdx", 100 * hyperv_testing::kMiB + 4096},
        {"c", "D.vhd", "vpc", 70 * hyperv_testing::kMiB},
        {"d", "D.avhdx", "vhdx", 8 * hyperv_testing::kMiB},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::create_directories(host(c.folder));
        const std::string file = host(std::string(c.folder) + "/" + c.name);
        ASSERT_TRUE(hyperv_testing::makeQemuImage(file, c.format, c.size));
        // The expected size is asked from qemu and not taken from the case, since the vpc format
        // fits a disk to a geometry and can round its size.
        uint64_t expected = 0, size = 0;
        ASSERT_TRUE(hyperv_testing::qemuVirtualSize(file, expected));
        EXPECT_EQ(
            getVirtualDiskMaxSize(L"C:\\" + platform::fromUtf8(c.folder) + L"\\" + platform::fromUtf8(c.name), size),
            0u);
        EXPECT_EQ(size, expected);
    }
}

TEST_F(VirtualDiskFunctionsTest, FileOfTheOtherFormatOrMissingFailsWithTheOpenError)
{
    installVirtDisk();
    ASSERT_TRUE(hyperv_testing::makeQemuImage(host("disk.vhdx"), "vpc", 8 * hyperv_testing::kMiB));
    struct Case {
        const wchar_t* path;
        uint32_t error;
    } cases[] = {
        {L"C:\\missing.vhdx", platform::ERROR_FILE_NOT_FOUND},
        // Opened by its name as a VHDX, which its bytes are not.
        {L"C:\\disk.vhdx", platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK},
    };
    for (const Case& c : cases) {
        core_testing::LogCapture log;
        // The 7 stands for a value the caller already had; a failed call must leave it alone.
        uint64_t size = 7;
        EXPECT_EQ(getVirtualDiskMaxSize(c.path, size), c.error);
        EXPECT_EQ(size, 7u);
        EXPECT_NE(log.text().find("WARN"), std::string::npos);
        EXPECT_NE(log.text().find("getVirtualDiskMaxSize: Failed to open VHD " + platform::toUtf8(c.path)),
                  std::string::npos)
            << log.text();
    }
}

TEST_F(VirtualDiskFunctionsTest, WithoutTheLibraryTheSizeIsNotSupportedAndNothingIsLogged)
{
    // Binds with no library under this root. The image made next is a proper VHDX, so the error
    // comes from the missing library and not from the disk.
    rebindVirtualDiskFunctionsForTesting();
    ASSERT_TRUE(hyperv_testing::makeQemuImage(host("disk.vhdx"), "vhdx", 8 * hyperv_testing::kMiB));
    core_testing::LogCapture log;
    uint64_t size = 7;
    EXPECT_EQ(getVirtualDiskMaxSize(L"C:\\disk.vhdx", size), platform::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(size, 7u);
    EXPECT_EQ(log.text(), "");
}

TEST(VirtualStorageType, ChosenByTheSuffixInAnyCase)
{
    // The dot belongs to the suffix, so a bare vhdx does not count, and neither does .vhdx before
    // a further .bak. Both fall back to VHD, the same type as .vhd.
    struct Case {
        const wchar_t* path;
        uint32_t type;
    } cases[] = {
        {L"C:\\a.vhdx", platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX},
        {L"C:\\a.VHDX", platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX},
        {L"C:\\a.AvHdX", platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX},
        {L"C:\\a.vhd", platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHD},
        {L"C:\\a.vhdx.bak", platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHD},
        {L"vhdx", platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHD},
    };
    for (const Case& c : cases)
        EXPECT_EQ(virtualStorageTypeFor(c.path), c.type) << platform::toUtf8(c.path);
}

} // namespace
