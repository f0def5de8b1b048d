// The mount service's volume sets over the real disk manager on a simulated mapped LUN: an MBR disk named on page
// 0x83 whose ext4 partition holds a machine's disk file, mounted for real on the loop tier and unmounted again by a
// later unmount request. Needs root, loop devices and the ext4 tools; skipped otherwise.
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/disk/testing/loop_tier_cleanup.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <unistd.h>

namespace {

namespace fs = std::filesystem;

const char kMappedLun[] = "60A9800002";

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class HypervMountLoopTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the loop tier needs root";
        for (const char* tool : {"losetup", "mkfs.ext4", "findmnt", "cmp"})
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (run("losetup -f") != 0)
            GTEST_SKIP() << "no loop device here";
        SimHostTest::SetUp();
        fs::create_directories(root_ + "/drives/C/Windows");
        std::ofstream(root_ + "/loop-tier") << "";
        writeMappedLun();
        setVdsManager(&manager_);
        ASSERT_EQ(manager_.initialize(), 0) << log_->text();
    }
    void TearDown() override
    {
        if (root_.empty())
            return;
        manager_.uninitialize();
        setVdsManager(nullptr);
        disk_testing::releaseLoopTier(root_, image());
        SimHostTest::TearDown();
    }

    std::string image() const { return root_ + "/disks/1.img"; }
    // The LUN as the appliance maps it: one ext4 partition holding VMs/vm1/disk0.vhdx.
    void writeMappedLun()
    {
        const std::string content = root_ + "/content";
        fs::create_directories(content + "/VMs/vm1");
        ASSERT_EQ(run("head -c 400000 /dev/urandom > " + reference()), 0);
        fs::copy_file(reference(), content + "/VMs/vm1/disk0.vhdx");
        mbr(1, 64 * kMiB, 0x6a6b, {{0x83, 2048, 40960, false}}, std::string("page83=") + kMappedLun + "\n");
        const std::string part = root_ + "/part.img";
        ASSERT_EQ(run("truncate -s 20M " + part + " && mkfs.ext4 -q -F -d " + content + " " + part +
                      " && dd if=" + part + " of=" + image() + " bs=1M seek=1 conv=notrunc"),
                  0);
        fs::remove(part);
        fs::remove_all(content);
    }
    std::string reference() const { return root_ + "/reference.vhdx"; }
    std::string mountRootFolder() { return platform::hostPath(manager_.getMountRoot()); }
    // The folders under the mount root where something is mounted.
    std::string mountsBelowRoot()
    {
        return disk_testing::commandOutput("findmnt -rn -o TARGET | grep '^" + mountRootFolder() + "/' || true");
    }

    OsdepVdsManager manager_;
    const HypervisorMountService::DiskMapList mappings_ = {DiskMapDetails("E:\\", "0", kMappedLun)};
};

TEST_F(HypervMountLoopTest, AMappedVolumeIsMountedBelowTheMountRootAndUnmountedByTheUnmountRequest)
{
    HypervMountService mount(nullptr, nullptr);
    mount.takeMountRequest("mount", "", nullptr, mappings_, {}, {}, false, false);
    ASSERT_EQ(mount.prepareMappedVolumes(), 0) << log_->text();
    ASSERT_EQ(mount.getVolumeSets().size(), 1u) << log_->text();
    ASSERT_EQ(mount.mountMappedVolumes(), 0) << log_->text();

    const auto found = mount.getMountPointMap().find("E:\\");
    ASSERT_NE(found, mount.getMountPointMap().end()) << log_->text();
    std::string folder = platform::hostPath(found->second);
    if (folder.back() == '/')
        folder.pop_back();
    EXPECT_EQ(mountsBelowRoot(), folder + "\n");
    EXPECT_EQ(run("findmnt -n -M " + folder), 0) << folder;
    // What is mounted there is the LUN's partition: a loop device of the image from the partition's first byte.
    std::string device = disk_testing::commandOutput("findmnt -n -o SOURCE -M " + folder);
    device = device.substr(0, device.find('\n'));
    const std::string attached = disk_testing::commandOutput("losetup -j " + image());
    EXPECT_EQ(attached.rfind(device + ": ", 0), 0u) << device << " " << attached;
    EXPECT_NE(attached.find("offset 1048576"), std::string::npos) << attached;
    EXPECT_EQ(run("cmp " + reference() + " " + folder + "/VMs/vm1/disk0.vhdx"), 0);

    // The unmount comes as a request of its own, to a service that knows only what the LUNs hold.
    HypervMountService unmount(nullptr, nullptr);
    unmount.takeMountRequest("unmount", "", nullptr, mappings_, {}, {}, false, false);
    ASSERT_EQ(unmount.prepareMappedVolumes(), 0) << log_->text();
    EXPECT_EQ(unmount.mountMappedVolumes(), 0);
    EXPECT_EQ(unmount.unmountMappedVolumes(), 0) << log_->text();
    EXPECT_TRUE(unmount.getMountPointMap().empty());
    EXPECT_NE(run("findmnt -n -M " + folder), 0) << folder << log_->text();
    EXPECT_EQ(mountsBelowRoot(), "");
    EXPECT_EQ(disk_testing::commandOutput("losetup -j " + image()), "");
}

} // namespace
