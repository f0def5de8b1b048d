// Mounting for real: the loop tier attaches a simulated NTFS partition and mounts it through ntfs-3g where the
// agent mounts the volume. Needs root, loop devices and ntfs-3g; skipped otherwise.
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/zurozira/disk/testing/mount_root_fixture.h"
#include "rux/common/utils/encoding.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t kVolumeMountingLoopMiB = 1ull << 20;

// Returns the raw status of std::system, so compare it only with 0. The redirection is appended to
// the end of the string and therefore covers just the last command of a chain or pipeline.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// Supplies one disk image with a single NTFS partition and the volume name it is listed under. The
// checks ask the host's own tools about mounts and loop devices, not the manager.
class VolumeMountingLoopTest : public disk_testing::MountRootFixture {
protected:
    void SetUp() override
    {
        // The skips come before the base SetUp so that nothing is created on a host that cannot
        // run the test.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the loop tier needs root";
        for (const char* tool : {"losetup", "mkntfs", "ntfs-3g", "findmnt", "cmp", "setfacl", "getfacl", "setfattr",
                                 "getfattr"})
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || run("losetup -f") != 0)
            GTEST_SKIP() << "no loop device or FUSE here";
        disk_testing::MountRootFixture::SetUp();

        image_ = (root_->path() / "disks" / "1.img").string();
        std::filesystem::create_directories(root_->path() / "disks");
        // The partition starts at sector 2048 and has 40960 sectors. At 512 bytes each that is an
        // offset of 1 MiB and a size of 20 MiB, and the commands below depend on both numbers.
        platform::testing::writeMbrDisk(root_->path().string(), 1, 64 * kVolumeMountingLoopMiB, 0x5eed,
                                        {{0x07, 2048, 40960, false}});
        std::string part = (root_->path() / "part.img").string();
        // The file system is made in a file of its own and copied in at 1 MiB, behind the
        // partition table. Without conv=notrunc, dd would cut the 64 MiB image off after the
        // copied part.
        ASSERT_EQ(run("truncate -s 20M " + part + " && mkntfs -F -Q -q " + part + " && dd if=" + part +
                      " of=" + image_ + " bs=1M seek=1 conv=notrunc"),
                  0);
        std::ofstream(root_->path() / "loop-tier") << "";
        std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
        // Exactly one volume has to be listed, otherwise volumes[0] might not be the partition
        // written above.
        ASSERT_EQ(volumes.size(), 1u);
        volume_ = wideToUtf8(volumes[0].guidPath);
    }
    void TearDown() override
    {
        // TearDown also runs after a skip in SetUp, when the base SetUp has not been called.
        if (root_) {
            // Whatever a failed step left: the mounts under the root, then the image's loop devices.
            run("findmnt -rn -o TARGET | grep '^" + root_->path().string() + "' | xargs -r -n1 umount -l");
            run("losetup -j " + image_ + " -O NAME -n | xargs -r -n1 losetup -d");
        }
        disk_testing::MountRootFixture::TearDown();
    }
    // With -M, findmnt accepts only a mount point itself, so a plain folder that merely lies
    // inside some other file system counts as not mounted.
    bool mountedAt(const std::string& hostFolder) { return run("findmnt -n -M " + hostFolder) == 0; }
    // The loop device goes once ntfs-3g has let it go, a moment after the unmount.
    bool imageAttached()
    {
        // Polls up to 600 times at 50 ms, about 30 seconds, and returns as soon as losetup lists
        // nothing for the image. Use it where a detach is expected, since a device that stays
        // attached costs the full wait.
        for (int i = 0; i < 600; ++i) {
            if (run("test -n \"$(losetup -j " + image_ + ")\"") != 0)
                return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(50));
        }
        return true;
    }

    std::string image_;
    std::string volume_;
};

TEST_F(VolumeMountingLoopTest, AnNtfsVolumeMountsOnAJobMountPointAndKeepsWhatWasWritten)
{
    std::string mountPoint;
    ASSERT_EQ(manager_.getNextVolumeMountPoint("C:\\Windows\\tal\\loopjob", "job", mountPoint, volume_), 0);
    std::string hostFolder = host(mountPoint).string();

    std::vector<std::string> list = {mountPoint};
    ASSERT_EQ(manager_.mountDev(std::string(volume_), list, "", "job", "", false), 0) << log_->text();
    EXPECT_EQ(list, (std::vector<std::string>{mountPoint}));
    ASSERT_TRUE(mountedAt(hostFolder));

    // Kept outside the mounted folder so that it is still readable for the comparison after the
    // unmount.
    std::string reference = (root_->path() / "reference.bin").string();
    ASSERT_EQ(
        run("head -c 300000 /dev/urandom > " + reference + " && cp " + reference + " " + hostFolder + "/data.bin"), 0);
    // Owner, mode, a POSIX ACL and an xattr are what a copy onto a staging volume must keep.
    const std::string data = hostFolder + "/data.bin";
    // The ACL is set after chmod because a later chmod would change the ACL mask. Read access for
    // the extra user fits in the group's read bit, so the mode still reads 640 afterwards.
    ASSERT_EQ(run("chown 1234:2345 " + data + " && chmod 640 " + data + " && setfacl -m u:4321:r-- " + data +
                  " && setfattr -n user.origin -v ledger " + data),
              0);
    // Unmounting and waiting for the loop device to go makes the second mount read from the image,
    // so the checks below see what was really written there.
    ASSERT_EQ(manager_.deleteVolumeMountPoints(volume_, false, "job"), 0);
    EXPECT_FALSE(mountedAt(hostFolder));
    EXPECT_FALSE(imageAttached());

    list = {mountPoint};
    ASSERT_EQ(manager_.mountDev(std::string(volume_), list, "", "job", "", false), 0);
    ASSERT_TRUE(mountedAt(hostFolder));
    EXPECT_EQ(run("cmp " + reference + " " + hostFolder + "/data.bin"), 0);
    EXPECT_EQ(run("test \"$(stat -c %u:%g:%a " + data + ")\" = 1234:2345:640"), 0);
    // The whole line has to match, so an entry that the mask limits, which getfacl prints with an
    // extra remark, would fail.
    EXPECT_EQ(run("getfacl -c " + data + " | grep -qx user:4321:r--"), 0);
    EXPECT_EQ(run("test \"$(getfattr --only-values -n user.origin " + data + ")\" = ledger"), 0);

    ASSERT_EQ(manager_.deleteVolumeMountPoints(volume_, false, "job"), 0);
    EXPECT_FALSE(mountedAt(hostFolder));
    EXPECT_FALSE(imageAttached());
}

} // namespace
