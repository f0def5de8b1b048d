/*
 * Drives the virtual disk calls against a plain file and a stand-alone reader function that
 * supplies the geometry. Opening passes the path and device type to the registered reader; a later
 * information call on the handle returns the reader's sizes together with the file's own length.
 * The reader and the faults are shared by the whole process, so the fixture sets the reader before
 * each test and clears both after it.
 */
#include "hostagents/platform/virtual_disk_api.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/module_table.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

// A reader that knows one kind of disk: a VHDX of 12345 sectors' worth.
uint32_t vhdxOnly(const std::wstring&, uint32_t deviceId, platform::VirtualDiskGeometry& geometry)
{
    // Only the device type is looked at, never the path, so the file needs no real VHDX contents.
    // A nonzero return is the error that the open hands to its caller.
    if (deviceId != platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX)
        return platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK;
    // That is 6,320,640 bytes, far from the file's 3000, so a mix-up of virtual and physical size
    // would show.
    geometry.virtualSize = 12345 * 512;
    geometry.blockSize = 1 << 20;
    geometry.sectorSize = 512;
    return 0;
}

class VirtualDiskApiTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-virtdisk-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "drives" / "C");
        // The platform root maps drive C to this folder, so the file is opened as C:\d.vhdx.
        std::ofstream(root_ / "drives" / "C" / "d.vhdx") << std::string(3000, 'x');
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        platform::registerVirtualDiskReader(vhdxOnly);
    }
    void TearDown() override
    {
        // Without this the reader would stay registered after the fixture that relies on it has
        // finished.
        platform::registerVirtualDiskReader(nullptr);
        platform::clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // The result is the error code itself, 0 for success, so these tests do not consult the last
    // error.
    uint32_t open(uint32_t deviceId, const wchar_t* path, platform::HANDLE& handle)
    {
        platform::VIRTUAL_STORAGE_TYPE type{deviceId, platform::VIRTUAL_STORAGE_TYPE_VENDOR_MICROSOFT};
        return platform::openVirtualDisk(&type, path, platform::VIRTUAL_DISK_ACCESS_GET_INFO,
                                         platform::OPEN_VIRTUAL_DISK_FLAG_NONE, nullptr, &handle);
    }

    fs::path root_;
};

TEST_F(VirtualDiskApiTest, SizeOfAnOpenDisk)
{
    platform::HANDLE disk = nullptr;
    ASSERT_EQ(open(platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, L"C:\\d.vhdx", disk), 0u);
    platform::GET_VIRTUAL_DISK_INFO info{};
    info.Version = platform::GET_VIRTUAL_DISK_INFO_SIZE;
    // 16 bytes are too few for the 32 the answer takes; the call fails but still reports the
    // needed 32 in used.
    uint32_t size = 16, used = 0;
    EXPECT_EQ(platform::getVirtualDiskInformation(disk, &size, &info, &used), platform::ERROR_INSUFFICIENT_BUFFER);
    EXPECT_EQ(used, 32u);
    size = sizeof(info);
    ASSERT_EQ(platform::getVirtualDiskInformation(disk, &size, &info, &used), 0u);
    EXPECT_EQ(info.Size.VirtualSize, 12345u * 512);
    // The physical size is the length of the file on disk, while the other three values come from
    // the reader.
    EXPECT_EQ(info.Size.PhysicalSize, 3000u);
    EXPECT_EQ(info.Size.BlockSize, 1u << 20);
    EXPECT_EQ(info.Size.SectorSize, 512u);
    // A version other than the size query is refused even though the handle and buffer are good.
    info.Version = 2;
    EXPECT_EQ(platform::getVirtualDiskInformation(disk, &size, &info, &used), platform::ERROR_NOT_SUPPORTED);
    EXPECT_TRUE(platform::closeHandle(disk));
    // Put back to the accepted version, so the error that follows can only come from the closed
    // handle.
    info.Version = platform::GET_VIRTUAL_DISK_INFO_SIZE;
    EXPECT_EQ(platform::getVirtualDiskInformation(disk, &size, &info, &used), platform::ERROR_INVALID_HANDLE);
}

// Goes through the failures one cause at a time; the last check confirms that disk is still null
// after all of them.
TEST_F(VirtualDiskApiTest, OpenFailures)
{
    platform::HANDLE disk = nullptr;
    EXPECT_EQ(open(platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, L"C:\\missing.vhdx", disk),
              platform::ERROR_FILE_NOT_FOUND);
    // The file exists, but the reader declines the VHD type and its error comes back unchanged.
    EXPECT_EQ(open(platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHD, L"C:\\d.vhdx", disk),
              platform::ERROR_VIRTDISK_NOT_VIRTUAL_DISK);
    // The device type is one the reader accepts, so the refusal comes from the vendor id differing
    // from Microsoft's.
    platform::VIRTUAL_STORAGE_TYPE otherVendor{platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, {}};
    EXPECT_EQ(platform::openVirtualDisk(&otherVendor, L"C:\\d.vhdx", platform::VIRTUAL_DISK_ACCESS_GET_INFO, 0, nullptr,
                                        &disk),
              platform::ERROR_INVALID_PARAMETER);
    platform::setFault("OpenVirtualDisk", 5);
    EXPECT_EQ(open(platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, L"C:\\d.vhdx", disk), 5u);
    // Cleared before the next open, so that its error comes from the absent reader and not from
    // the fault.
    platform::clearFaults();
    // Without a reader nothing can be told of any file.
    platform::registerVirtualDiskReader(nullptr);
    EXPECT_EQ(open(platform::VIRTUAL_STORAGE_TYPE_DEVICE_VHDX, L"C:\\d.vhdx", disk), platform::ERROR_NOT_SUPPORTED);
    EXPECT_EQ(disk, nullptr);
}

TEST_F(VirtualDiskApiTest, TheLibraryHandsOutBothFunctions)
{
    fs::create_directories(root_ / "drives" / "C" / "Windows" / "System32");
    // An empty file is enough, because the functions handed out below are the ones linked into
    // this program. Its name differs in case from the one loaded, so the lookup has to ignore
    // case.
    std::ofstream(root_ / "drives" / "C" / "Windows" / "System32" / "VirtDisk.dll");
    platform::HMODULE library = platform::loadLibraryW(L"virtdisk.dll");
    ASSERT_NE(library, nullptr);
    EXPECT_EQ(platform::getProcAddress(library, "OpenVirtualDisk"),
              reinterpret_cast<void*>(&platform::openVirtualDisk));
    EXPECT_EQ(platform::getProcAddress(library, "GetVirtualDiskInformation"),
              reinterpret_cast<void*>(&platform::getVirtualDiskInformation));
    // A name the library does not offer gives null, even though the library itself is loaded.
    EXPECT_EQ(platform::getProcAddress(library, "AttachVirtualDisk"), nullptr);
    EXPECT_TRUE(platform::freeLibrary(library));
}

} // namespace
