/*
 * Checks how a volume is taken from its other users and given back, and how mount points are
 * removed. lockDev waits, locks, dismounts and takes the volume offline, and hands out a handle
 * that unlockDev has to get back; the tests judge this by the offline state, a second open and the
 * log. The unmount tests first set the simulated host's attributes, rescan where the cache
 * matters, and then follow the Win32 way, the VDS way, or the switch from one to the other. Retry
 * loops are measured by the pauses that clock_ records.
 */
#include "hostagents/zurozira/disk/testing/sim_volume_test.h"

#include "hostagents/platform/folder_mount_points.h"
#include "hostagents/zurozira/core/job_hooks.h"

#include <atomic>

namespace {

using disk_testing::SimVolumeTest;

// How many more times the quit check answers no. It lives outside the fixture because the check is
// a lambda without captures.
std::atomic<int> quitAfter{-1};

class VolumeLockingTest : public SimVolumeTest {
protected:
    void TearDown() override
    {
        // The check is not part of the fixture, so one left behind could make lockDev give up in a
        // later test.
        job_hooks::setQuitCheck(nullptr);
        SimVolumeTest::TearDown();
    }
    // Counts hits in everything captured so far, so a test that counts a second run has to start a
    // new capture first.
    size_t count(const std::string& text)
    {
        std::string all = log_->text();
        size_t n = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++n;
        return n;
    }
    // Only pauses of exactly this length count, which keeps other waits out of the number.
    size_t sleepsOf(int64_t ms)
    {
        auto sleeps = clock_.sleeps();
        return static_cast<size_t>(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(ms)));
    }
    // Whether another handle can open the volume for reading now.
    bool opens()
    {
        platform::HANDLE other =
            platform::createFileW(platform::fromUtf8(device_), platform::GENERIC_READ,
                                  platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE, platform::OPEN_EXISTING, 0);
        if (other == platform::INVALID_HANDLE_VALUE)
            return false;
        // An open handle elsewhere keeps lockDev from locking the volume, so this probe must not
        // leave one behind.
        platform::closeHandle(other);
        return true;
    }
};

// A manager whose volumes lie on dynamic disks.
class DynamicVolumes : public OsdepVdsManager {
public:
    // Says yes for whatever volume it is asked about and leaves the second argument as it was, so
    // the dynamic branch of lockDev can be tested without a dynamic disk.
    bool isDynamicVolume(const std::string&, std::string&) override { return true; }
};

// Locks twice with the same handle variable. The second lockDev could not succeed if the first
// unlockDev had left the volume locked.
TEST_F(VolumeLockingTest, LockHoldsTheVolumeAloneAndUnlockGivesItBack)
{
    OsdepVdsManager manager;
    platform::HANDLE lock = nullptr;
    // The name's backslash is dropped for the device.
    ASSERT_EQ(manager.lockDev(volume_, lock), 0) << log_->text();
    ASSERT_NE(lock, nullptr);
    EXPECT_TRUE(logged("lockDev - Locked volume " + volume_ + " successfully after 1/200 retries"));
    EXPECT_EQ(sleepsOf(2000), 1u); // also before the first attempt
    EXPECT_TRUE(offline());
    EXPECT_FALSE(opens());

    EXPECT_EQ(manager.unlockDev(volume_, lock), 0);
    EXPECT_EQ(lock, nullptr);
    EXPECT_FALSE(offline());
    EXPECT_TRUE(opens());
    EXPECT_TRUE(logged("unlockDev - Unlocked volume " + volume_ + " successfully"));

    // A dynamic volume is locked and dismounted but stays online.
    DynamicVolumes dynamic;
    ASSERT_EQ(dynamic.lockDev(volume_, lock), 0);
    EXPECT_FALSE(offline());
    EXPECT_EQ(dynamic.unlockDev(volume_, lock), 0);

    EXPECT_EQ(manager.lockDev("", lock), -1);
    EXPECT_TRUE(logged("lockDev - volumeGuid is empty"));
}

TEST_F(VolumeLockingTest, LockGivesUpAfterTwoHundredAttemptsOrWhenTheJobQuits)
{
    OsdepVdsManager manager;
    // This handle stays open, so each attempt to lock the volume fails.
    hold();
    platform::HANDLE lock = nullptr;
    EXPECT_EQ(manager.lockDev(volume_, lock), -1);
    EXPECT_EQ(lock, nullptr);
    // Each of the 200 failures is logged and has its own pause of 2 s, together 400 s of simulated
    // time.
    EXPECT_EQ(count("lockDev - FSCTL_LOCK_VOLUME failed for the volume " + volume_), 200u);
    EXPECT_TRUE(logged("retrying 200/200"));
    EXPECT_TRUE(logged("lockDev - Locking volume " + volume_ + " failed after 200 retries"));
    EXPECT_EQ(sleepsOf(2000), 200u);
    // The volume goes offline only after it is locked, so giving up leaves it online.
    EXPECT_FALSE(offline());

    // The job is told to quit during the third wait: the fourth attempt never starts.
    log_.emplace();
    quitAfter = 3;
    // The value is compared before it is lowered: 3, 2 and 1 answer no and let three attempts fail
    // on the held volume, then 0 answers yes. The new capture keeps the 200 earlier failures out
    // of the count below.
    job_hooks::setQuitCheck([] { return quitAfter-- <= 0; });
    EXPECT_EQ(manager.lockDev(volume_, lock), -1);
    EXPECT_TRUE(logged("lockDev - Detected quit event, aborting mkfs"));
    EXPECT_EQ(count("FSCTL_LOCK_VOLUME failed"), 3u);
}

// Whichever step fails, unlockDev goes on to close the handle: it returns -1 and names the step in
// the log, yet the handle comes back null and the volume can be opened again.
TEST_F(VolumeLockingTest, UnlockReportsAVolumeLeftOfflineOrLockedAndStillClosesTheHandle)
{
    struct Case {
        const char* fault;
        const char* message;
    } cases[] = {
        {"IOCTL_VOLUME_ONLINE", "unlockDev - IOCTL_VOLUME_ONLINE failed for volume "},
        {"FSCTL_UNLOCK_VOLUME", "unlockDev - FSCTL_UNLOCK_VOLUME failed for volume "},
    };
    OsdepVdsManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.fault);
        platform::HANDLE lock = nullptr;
        ASSERT_EQ(manager.lockDev(volume_, lock), 0);
        platform::setFault(c.fault, 31);
        EXPECT_EQ(manager.unlockDev(volume_, lock), -1);
        platform::clearFaults();
        EXPECT_EQ(lock, nullptr);
        EXPECT_TRUE(logged(c.message + volume_));
        EXPECT_TRUE(opens()); // the closed handle let the lock go
        // A failed online step leaves the volume offline, so it is put back by hand for the next
        // case.
        platform::setVolumeOffline(platform::fromUtf8(volume_), false);
    }
    // Null and INVALID_HANDLE_VALUE are both turned away before the unlocking is announced. The
    // new capture drops whatever the cases above logged, so that the text can be required to be
    // absent.
    log_.emplace();
    platform::HANDLE none = nullptr;
    EXPECT_EQ(manager.unlockDev(volume_, none), -1);
    platform::HANDLE invalid = platform::INVALID_HANDLE_VALUE;
    EXPECT_EQ(manager.unlockDev(volume_, invalid), -1);
    EXPECT_FALSE(logged("Unlocking volumee"));
}

TEST_F(VolumeLockingTest, UnmountMntptRemovesTheMountPointAndForgetsIt)
{
    std::filesystem::create_directories(root_ + "/drives/E");
    ASSERT_TRUE(platform::setVolumeAttribute(guid_, "letter", "E"));
    OsdepVdsManager manager;
    // Runs after the letter is set; otherwise the cached volume would have no drive root for
    // unmountMntpt to clear.
    manager.rescanDisks(true, true, true);
    EXPECT_EQ(manager.unmountMntpt("E:", false, false), 0) << log_->text();
    EXPECT_EQ(attribute("letter"), "");
    EXPECT_FALSE(logged("Trying VDS way"));
    for (const auto& volume : manager.cachedVolumes())
        EXPECT_EQ(volume->getDriveRoot(), "");

    EXPECT_EQ(manager.unmountMntpt("", true, false), -1);
    EXPECT_TRUE(logged("unmountMntpt - volMountPoint is empty"));
    // A mount point that leads nowhere is done already.
    EXPECT_EQ(manager.unmountMntpt("E:\\", true, false), 0);
    EXPECT_TRUE(logged("Volume may be already unmounted"));
}

// The folder is tied to the volume while that still exists. Then the disk image and its entry go,
// which leaves a mount point that leads to nothing. Both values of the second argument must give
// 0, the later call on what the earlier one left.
TEST_F(VolumeLockingTest, UnmountOfAVolumeThatIsGoneSucceedsTheWin32Way)
{
    std::filesystem::create_directories(root_ + "/drives/C/mnt/old");
    ASSERT_TRUE(platform::setFolderMountPoint(L"C:\\mnt\\old", platform::fromUtf8(volume_)));
    std::filesystem::remove(root_ + "/disks/1.img");
    ASSERT_TRUE(platform::removeVolumeElements("disk", "1"));
    OsdepVdsManager manager;
    for (bool all : {false, true})
        EXPECT_EQ(manager.unmountVolume("C:\\mnt\\old", all), 0) << log_->text();
    EXPECT_FALSE(logged("Trying VDS way"));
}

class VdsUnmountTest : public VolumeLockingTest {
protected:
    // VDS, the letter and the folder mount point all have to be set up before the rescan, because
    // the rescan caches the volume together with the VDS id that unmountVolumeVds looks up.
    void SetUp() override
    {
        VolumeLockingTest::SetUp();
        forceVds();
        std::filesystem::create_directories(root_ + "/drives/E");
        ASSERT_TRUE(platform::setVolumeAttribute(guid_, "letter", "E"));
        std::filesystem::create_directories(root_ + "/drives/C/mnt/data");
        ASSERT_TRUE(platform::setVolumeAttribute(guid_, "mountpoint", "C:\\mnt\\data"));
        ASSERT_EQ(manager_.rescanDisks(true, true, true), 0);
        ASSERT_TRUE(manager_.isVdsInUse());
    }
    OsdepVdsManager manager_;
};

// Called with one path, E:\, and true, it removes the folder path as well. The directory behind
// the folder mount point is deleted, while the one that simulates drive E has to stay, so the log
// may call only the former a mount point.
TEST_F(VdsUnmountTest, AllAccessPathsGoAndOnlyTheFolderIsRemoved)
{
    EXPECT_EQ(manager_.unmountVolumeVds("E:\\", true), 0) << log_->text();
    EXPECT_EQ(attribute("letter"), "");
    EXPECT_EQ(attribute("mountpoint"), "");
    EXPECT_FALSE(std::filesystem::exists(root_ + "/drives/C/mnt/data"));
    EXPECT_TRUE(std::filesystem::exists(root_ + "/drives/E"));
    EXPECT_TRUE(logged("unmountVolumeVds - C:\\mnt\\data\\ is a mount point"));
    EXPECT_FALSE(logged("unmountVolumeVds - E:\\ is a mount point"));
    EXPECT_TRUE(logged("unmountVolumeVds - Graceful Dismount succeeded after 0 retries"));
    EXPECT_EQ(attribute("dismounted"), "permanent");
    // onlineVolume mounts it again.
    bool mounted = false;
    EXPECT_EQ(manager_.onlineVolume(volume_, mounted), 0);
    EXPECT_TRUE(mounted);
}

// An unsupported graceful dismount is not repeated: one attempt, then the forced one. A volume in
// use gets 1 + 20 = 21 graceful attempts first. Either way one forced dismount follows and the
// result is 0.
TEST_F(VdsUnmountTest, GracefulDismountsGiveWayToOneForcedDismount)
{
    struct Case {
        const char* what;
        bool holdVolume;
        uint32_t firstFault;
        size_t graceful;
    } cases[] = {
        {"not supported", false, 0x80042400, 1},
        {"in use", true, 0, 21},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.emplace();
        platform::HANDLE holder = c.holdVolume ? hold() : nullptr;
        // The last argument picks the use that fails. Only the first Dismount does, so the forced
        // one after it goes through.
        if (c.firstFault)
            platform::setFault("Dismount", c.firstFault, 1);
        EXPECT_EQ(manager_.unmountVolumeVds("E:\\", false), 0) << log_->text();
        platform::clearFaults();
        EXPECT_EQ(count("unmountVolumeVds - Attempting graceful unmount of volume"), c.graceful);
        EXPECT_EQ(count("unmountVolumeVds - Failed to gracefully unmount staging volume. Doing a forced unmount"), 1u);
        EXPECT_EQ(attribute("dismounted"), "permanent");
        // The handle is closed here, so held_ must stop listing it.
        if (holder) {
            platform::closeHandle(holder);
            held_.clear();
        }
        platform::setVolumeAttribute(guid_, "dismounted", "");
        platform::setVolumeAttribute(guid_, "letter", "E");
    }
    // A forced dismount that fails too gives its result.
    platform::setFault("Dismount", 0x80042405);
    // The fault was set without a count, so the forced dismount fails as well. Its HRESULT comes
    // back unchanged as an int, negative because the top bit is set.
    EXPECT_EQ(manager_.unmountVolumeVds("E:\\", false), static_cast<int>(0x80042405));
    EXPECT_TRUE(logged("unmountVolumeVds - Forced Dismount failed: "));
}

TEST_F(VdsUnmountTest, TheVdsWayTakesOverWhenTheWin32WayFailsAndSkipsVolumesVdsDoesNotKnow)
{
    platform::setFault("FSCTL_DISMOUNT_VOLUME", 5, 1);
    EXPECT_EQ(manager_.unmountVolume("E:\\", false), 0) << log_->text();
    // Win32 error 5 appears here as an HRESULT: 0x80070000 + 5.
    EXPECT_TRUE(logged("unmountVolume - unmountVolumeWin32 failed for E:\\ 0x80070005. Trying VDS way"));
    // The Win32 way removed the mount point already, so it leads VDS nowhere.
    EXPECT_EQ(attribute("letter"), "");

    // A volume outside the VDS cache: nothing to do there.
    OsdepVdsManager fresh;
    fresh.setVdsInUse();
    ASSERT_TRUE(platform::setVolumeAttribute(guid_, "letter", "F"));
    EXPECT_EQ(fresh.unmountVolumeVds("F:\\", true), 0);
    EXPECT_TRUE(logged("unmountVolumeVds - getVdsObjectIdFromName failed for " + volume_));
    EXPECT_EQ(attribute("letter"), "F");
}

} // namespace
