/*
 * Checks how isUnderMountRoot decides whether a path belongs to the mount folder, by the path's
 * text or by where its volume is also mounted. The second test asks a manager that was never
 * initialized.
 */
#include "hostagents/zurozira/disk/osdep_vds_manager.h"

#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"

#include <gtest/gtest.h>

namespace {

using MountRootTest = disk_testing::MountRootFixture;

TEST_F(MountRootTest, PathsInTheMountFolderAndVolumesAlsoMountedThereAreUnderIt)
{
    // E: also mounted in the agent's folder, as the disk manager mounts a staging volume that has a letter.
    makeFolder("C:\\Windows\\tal\\stage1");
    // This second mount is why "E:\\" and "E:" count as under the root although their text does
    // not.
    ASSERT_TRUE(platform::setVolumeMountPointW(L"C:\\Windows\\tal\\stage1\\", platform::testing::kVolumeE));
    struct Case {
        const char* path;
        bool under;
    };
    const Case cases[] = {
        {"C:\\Windows\\tal", true},
        {"C:\\Windows\\tal\\stage1", true},
        {"c:\\windows\\TAL\\stage1\\", true},
        {"C:\\Windows\\talx", false},
        {"C:\\Windows", false},
        {"C:\\", false},
        {"E:\\", true},
        {"E:", true},
        {"C:\\mnt\\vol1\\", false},
        {"R:\\", false},
        {"Z:\\", false}, // no such volume: judged by its text
        {"", false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(manager_.isUnderMountRoot(c.path), c.under) << c.path;
}

TEST(MountRootBeforeInitialize, TheFolderInitializeWouldMakeCounts)
{
    // Declared before the manager so that the temporary root outlives it.
    core_testing::TempPlatformRoot root("mountroot-uninit");
    OsdepVdsManager manager;
    EXPECT_TRUE(manager.isUnderMountRoot("C:\\Windows\\tal\\x"));
    EXPECT_FALSE(manager.isUnderMountRoot("C:\\Windows\\x"));
}

} // namespace
