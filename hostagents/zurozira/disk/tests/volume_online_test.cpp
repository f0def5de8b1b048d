/*
 * Checks taking a simulated volume offline and bringing it online, through the Win32 calls and
 * through VDS. Cases prepare the volume by attributes or by faults on platform calls, run
 * onlineVolume or offlineVolume, and then compare the result, the volume's state and the log. The
 * mounted flag from onlineVolume is checked separately from its result, since success does not
 * imply that a mount took place. Failed opens are retried for a while, so their tests also measure
 * the time that passes.
 */
#include "hostagents/zurozira/disk/testing/sim_volume_test.h"

#include "hostagents/platform/last_error.h"
#include "hostagents/platform/win32_errors.h"

#include <functional>

namespace {

using disk_testing::SimVolumeTest;

class VolumeOnlineTest : public SimVolumeTest {
protected:
    // Matches the log line of an enumeration limited to volumes. It says something about one call
    // only if the log was started afresh before that call.
    bool reenumerated() { return logged("OsdepVdsManager::reenumerate Enter - Disk=False Volume=True"); }
    int64_t seconds() { return platform::unixSeconds(); }
};

TEST_F(VolumeOnlineTest, TheWin32WayReportsTheStateTheVolumeCameFrom)
{
    // The earlier state is read from the device, and it decides just the message. A read error of
    // 87 is reported by name, ERROR_INVALID_PARAMETER, and does not keep the volume from being
    // brought online.
    struct Case {
        const char* what;
        bool wasOffline;
        uint32_t readFault;
        const char* message;
    } cases[] = {
        {"online", false, 0, "onlineVolume - Volume %s is already online"},
        {"offline", true, 0, "onlineVolume - Succeeded for %s, changed from offline to online"},
        // This message names the volume as the caller gave it.
        {"unreadable", false, 87, "onlineVolume - Succeeded for %v, changed from [ERROR_INVALID_PARAMETER] to online"},
    };
    OsdepVdsManager manager;
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        ASSERT_TRUE(platform::setVolumeOffline(platform::fromUtf8(volume_), c.wasOffline));
        if (c.readFault)
            platform::setFault("ReadFile", c.readFault);
        bool mounted = false;
        // The name's trailing backslashes go before the open.
        EXPECT_EQ(manager.onlineVolume(volume_ + "\\", mounted), 0) << log_->text();
        // The read fault is lifted before the state is looked at, so that it cannot affect the
        // checks or the next case.
        platform::clearFaults();
        EXPECT_FALSE(mounted);
        EXPECT_FALSE(offline());
        std::string expected = c.message;
        // %s and %v are placeholders of this table: the first becomes the device path without
        // trailing backslashes, the second the name exactly as passed, including the extra
        // backslash.
        if (expected.find("%s") != std::string::npos)
            expected.replace(expected.find("%s"), 2, device_);
        else
            expected.replace(expected.find("%v"), 2, volume_ + "\\");
        EXPECT_TRUE(logged(expected)) << log_->text();
    }

    // A volume whose device cannot be opened is given about 10 s.
    platform::setFault("CreateFile", 2);
    const int64_t start = seconds();
    bool mounted = false;
    EXPECT_EQ(manager.onlineVolume(volume_, mounted), -1);
    EXPECT_GE(seconds() - start, 10);
    // The clock counts whole seconds, so one more than the waiting time is allowed.
    EXPECT_LE(seconds() - start, 11);
    EXPECT_TRUE(logged("onlineVolume - CreateFile failed for volume " + device_));
}

TEST_F(VolumeOnlineTest, TheVdsWayClearsReadOnlyAndMountsAPermanentlyDismountedVolume)
{
    // A permanently dismounted volume is the one case in which mounted comes back true. If its
    // mount fails, the call returns -1 and no enumeration follows.
    struct Case {
        const char* what;
        std::function<void()> prepare;
        int result;
        bool mounted;
        // Reenumerated, and read-only and dismounted cleared.
        bool done;
    } cases[] = {
        {"plain", [] {}, 0, false, true},
        {"read-only", [&] { platform::setVolumeAttribute(guid_, "readonly", "true"); }, 0, false, true},
        {"permanently dismounted", [&] { platform::setVolumeAttribute(guid_, "dismounted", "permanent"); }, 0, true,
         true},
        {"mount fails",
         [&] {
             platform::setVolumeAttribute(guid_, "dismounted", "permanent");
             platform::setFault("Mount", 0x80042405);
         },
         -1, false, false},
        {"no IVdsVolumeMF",
         [&] {
             platform::setVolumeAttribute(guid_, "dismounted", "permanent");
             // Without the interface nothing is mounted and nothing is enumerated, yet the call
             // still returns 0 with mounted false.
             platform::setFault("QueryInterface(IVdsVolumeMF)", 0x80004002);
         },
         0, false, false},
    };
    // VDS has to be forced before the manager scans; the assertion after the scan makes sure the
    // cases do not run on the Win32 way unnoticed.
    forceVds();
    OsdepVdsManager manager;
    ASSERT_EQ(manager.rescanDisks(true, true, true), 0);
    ASSERT_TRUE(manager.isVdsInUse());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        c.prepare();
        // A fresh log for each case keeps reenumerated() from matching a line left by the case
        // before.
        log_.emplace();
        bool mounted = false;
        EXPECT_EQ(manager.onlineVolume(volume_, mounted), c.result) << log_->text();
        EXPECT_EQ(mounted, c.mounted);
        EXPECT_EQ(reenumerated(), c.done);
        if (c.done) {
            EXPECT_NE(attribute("readonly"), "true");
            EXPECT_NE(attribute("dismounted"), "permanent");
        }
        platform::clearFaults();
        // The two failing cases leave the volume dismounted, so the attribute is reset for the
        // next one.
        platform::setVolumeAttribute(guid_, "dismounted", "");
    }
    // A volume the cache does not hold: -1 at once.
    bool mounted = false;
    EXPECT_EQ(manager.onlineVolume("\\\\?\\Volume{00000000-0000-0000-0000-00000000abcd}\\", mounted), -1);
}

TEST_F(VolumeOnlineTest, OfflineRemovesTheMountPointsAndTakesTheVolumeOffline)
{
    std::filesystem::create_directories(root_ + "/drives/E");
    ASSERT_TRUE(platform::setVolumeAttribute(guid_, "letter", "E"));
    std::filesystem::create_directories(root_ + "/drives/C/mnt/data");
    ASSERT_TRUE(platform::setVolumeAttribute(guid_, "mountpoint", "C:\\mnt\\data"));
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    std::vector<std::string> mountPoints;
    ASSERT_EQ(manager.getVolumeMountPoints(volume_, mountPoints), 0);
    // The letter and the folder both count, so offlineVolume has two kinds of mount point to
    // remove.
    ASSERT_EQ(mountPoints.size(), 2u);

    EXPECT_EQ(manager.offlineVolume(volume_), 0) << log_->text();
    EXPECT_TRUE(offline());
    ASSERT_EQ(manager.getVolumeMountPoints(volume_, mountPoints), 0);
    EXPECT_TRUE(mountPoints.empty());
    EXPECT_FALSE(std::filesystem::exists(root_ + "/drives/C/mnt/data")); // the emptied folder went
    // Reading the offline volume's device fails as not ready; onlineVolume brings it back.
    platform::HANDLE reader = hold();
    char sector[512];
    uint32_t read = 0;
    EXPECT_FALSE(platform::readFile(reader, sector, sizeof sector, &read));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_READY);
    bool mounted = false;
    EXPECT_EQ(manager.onlineVolume(volume_, mounted), 0);
    EXPECT_TRUE(platform::readFile(reader, sector, sizeof sector, &read));

    // An empty name is refused with -1.
    EXPECT_EQ(manager.offlineVolume(""), -1);
}

TEST_F(VolumeOnlineTest, OfflineFailsWhileTheVolumeIsHeldOrItsMountPointsStay)
{
    OsdepVdsManager manager;
    manager.rescanDisks(true, true, true);
    // Another handle keeps the volume open: the exclusive open is given up after about 15 s.
    platform::HANDLE holder = hold();
    const int64_t start = seconds();
    EXPECT_EQ(manager.offlineVolume(volume_), -1);
    EXPECT_GE(seconds() - start, 15);
    EXPECT_LE(seconds() - start, 16);
    EXPECT_TRUE(logged("offlineVolume - CreateFile failed for volume " + device_));
    EXPECT_FALSE(offline());
    // The handle is released before the second part, so that the failure there comes from the
    // mount point and not from the held volume.
    platform::closeHandle(holder);
    held_.clear();

    // A mount point that cannot be removed: the volume stays online and mounted.
    std::filesystem::create_directories(root_ + "/drives/E");
    ASSERT_TRUE(platform::setVolumeAttribute(guid_, "letter", "E"));
    // With deletion refused by error 5, offlineVolume must give up before changing the volume's
    // state, so the letter still leads to a usable volume.
    platform::setFault("DeleteVolumeMountPointW", 5);
    EXPECT_EQ(manager.offlineVolume(volume_), -1);
    EXPECT_TRUE(logged("offlineVolume - deleteVolumeMountPoints for volume " + volume_ + " failed: "));
    EXPECT_FALSE(offline());
    EXPECT_EQ(attribute("letter"), "E");
}

} // namespace
