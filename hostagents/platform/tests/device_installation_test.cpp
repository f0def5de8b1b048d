/*
 * Checks that device nodes outlive the disk they describe. A simulated disk is an image file under
 * the platform root, so deleting the image makes the disk go away while its disk and volume nodes
 * stay listed as phantoms. The nodes() helper walks a device class and pairs each instance id with
 * whether its status can still be read; the test calls it before the deletion, after it, and after
 * the node is removed.
 */
#include "hostagents/platform/device_installation.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/testing/sim_disk_images.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

class DeviceInstallationTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-devnodes-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
    }
    void TearDown() override
    {
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // The instance ids of the class's nodes, each with whether the configuration manager knows it.
    std::vector<std::pair<std::wstring, bool>> nodes(const wchar_t* deviceClass, uint32_t flags)
    {
        std::vector<std::pair<std::wstring, bool>> result;
        platform::HDEVINFO set = platform::setupDiGetClassDevsW(deviceClass, nullptr, nullptr, flags);
        EXPECT_NE(set, nullptr);
        platform::SpDevInfoData data;
        // The walk stops when enumeration returns false. The last error is checked before the set
        // is destroyed, so that the value still comes from that final enumeration call.
        for (uint32_t i = 0; set && platform::setupDiEnumDeviceInfo(set, i, data); ++i) {
            wchar_t id[200];
            EXPECT_EQ(platform::cmGetDeviceIdW(data.devInst, id, 200, 0), platform::CR_SUCCESS);
            uint32_t status = 0, problem = 0;
            // Only the return code matters here; the status and problem values are not looked at.
            result.emplace_back(id, platform::cmGetDevNodeStatus(&status, &problem, data.devInst, 0) ==
                                        platform::CR_SUCCESS);
        }
        EXPECT_EQ(platform::getLastError(), 259u); // ERROR_NO_MORE_ITEMS ends the walk
        platform::setupDiDestroyDeviceInfoList(set);
        return result;
    }

    fs::path root_;
};

TEST_F(DeviceInstallationTest, ADiskThatGoesAwayLeavesPhantomNodes)
{
    platform::testing::writeMbrDisk(root_.string(), 1, 32 << 20, 7, {{0x07, 2048, 4096}});
    platform::testing::writeSideRecord(root_.string(), 1, "vendor=scst_bio\nproduct=I-lun 1\n");
    auto disks = nodes(platform::kDiskDriveClass, 0);
    ASSERT_EQ(disks.size(), 1u);
    // The id is built from the side record: letters become upper case and the space an underscore,
    // so "I-lun 1" turns into PROD_I-LUN_1.
    EXPECT_EQ(disks[0].first, L"SCSI\\DISK&VEN_SCST_BIO&PROD_I-LUN_1\\1&0&0&1");
    EXPECT_TRUE(disks[0].second);
    ASSERT_EQ(nodes(platform::kVolumeClass, 0).size(), 1u);

    fs::remove(root_ / "disks" / "1.img");
    disks = nodes(platform::kDiskDriveClass, 0);
    ASSERT_EQ(disks.size(), 1u);
    EXPECT_FALSE(disks[0].second); // a phantom: CR_NO_SUCH_DEVINST
    // With DIGCF_PRESENT the phantom is left out; flags of 0 list it as well.
    EXPECT_TRUE(nodes(platform::kDiskDriveClass, platform::DIGCF_PRESENT).empty());
    auto volumes = nodes(platform::kVolumeClass, 0);
    ASSERT_EQ(volumes.size(), 1u);
    EXPECT_FALSE(volumes[0].second);

    // Removal drops the node; an id that does not fit the caller's buffer is refused.
    platform::HDEVINFO set = platform::setupDiGetClassDevsW(platform::kDiskDriveClass, nullptr, nullptr, 0);
    platform::SpDevInfoData data;
    ASSERT_TRUE(platform::setupDiEnumDeviceInfo(set, 0, data));
    // Ten characters cannot hold the id, which is longer than that already at "SCSI\DISK&".
    wchar_t shortBuffer[10];
    EXPECT_EQ(platform::cmGetDeviceIdW(data.devInst, shortBuffer, 10, 0), platform::CR_BUFFER_SMALL);
    EXPECT_TRUE(platform::setupDiCallClassInstaller(platform::DIF_REMOVE, set, &data));
    platform::setupDiDestroyDeviceInfoList(set);
    // Flags of 0 listed the phantom earlier, so an empty result now means that the node itself is
    // gone, not merely filtered out.
    EXPECT_TRUE(nodes(platform::kDiskDriveClass, 0).empty());
}

} // namespace
