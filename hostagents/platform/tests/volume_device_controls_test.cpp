/*
 * Exercises a volume opened as a device: how opens exclude each other, how a lock is taken, and
 * how the offline state and a dismount act. Most tests use a partition inside an image file, with
 * a known text written where the volume device can read it; the last one mounts a real loop device
 * when the machine allows it. Handles pass through the fixture's open and close, which keep a list
 * so that TearDown releases whatever a test leaves open. This matters because sharing and locking
 * depend on which handles are still held.
 */
#include "hostagents/platform/volume_device_controls.h"

#include "hostagents/platform/faults.h"
#include "hostagents/platform/file_io.h"
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/win32_errors.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <unistd.h>

namespace fs = std::filesystem;

namespace {

using platform::testing::kMiB;

class VolumeDeviceControlsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        root_ = fs::temp_directory_path() / ("zur-volume-controls-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        platform::testing::writeMbrDisk(root_, 1, 16 * kMiB, 0x77, {{0x07, 2048, 4096}});
        // A mark at the partition's start, read back through the volume device.
        std::fstream image(root_ / "disks/1.img", std::ios::in | std::ios::out | std::ios::binary);
        // The partition starts at sector 2048, which is 1 MiB, so this is byte 512 of the volume.
        // Opening for both input and output keeps the rest of the image instead of truncating it.
        image.seekp(kMiB + 512);
        image << "volume bytes";
        // Closed here so that the text has reached the file before the volume is read.
        image.close();
        device_ = platform::listSimVolumes().at(0).guidPath;
        // Drops the trailing backslash: on Windows the path with it names the volume's root
        // folder, and without it the device.
        device_.pop_back();
    }
    void TearDown() override
    {
        // Handles are closed before their files are deleted.
        for (platform::HANDLE handle : open_)
            platform::closeHandle(handle);
        platform::clearFaults();
        fs::remove_all(root_);
        unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }
    // Only a successful open is recorded, so a test can expect a failure here and TearDown will
    // not close an invalid handle.
    platform::HANDLE open(uint32_t access, uint32_t share)
    {
        platform::HANDLE handle = platform::createFileW(device_, access, share, platform::OPEN_EXISTING, 0);
        if (handle != platform::INVALID_HANDLE_VALUE)
            open_.push_back(handle);
        return handle;
    }
    // Also forgets the handle, so TearDown does not close it twice. The handle has to be in open_,
    // because erasing the end iterator is undefined.
    void close(platform::HANDLE handle)
    {
        platform::closeHandle(handle);
        open_.erase(std::find(open_.begin(), open_.end(), handle));
    }

    static constexpr uint32_t kShared = platform::FILE_SHARE_READ | platform::FILE_SHARE_WRITE;
    fs::path root_;
    std::wstring device_;
    std::vector<platform::HANDLE> open_;
};

// Tries the conflict in both directions: an exclusive open against shared holders, then a shared
// open against an exclusive holder.
TEST_F(VolumeDeviceControlsTest, ExclusiveAndSharedOpensExcludeEachOther)
{
    const uint32_t rw = platform::GENERIC_READ | platform::GENERIC_WRITE;
    platform::HANDLE shared = open(platform::GENERIC_READ, kShared);
    ASSERT_NE(shared, platform::INVALID_HANDLE_VALUE);
    EXPECT_NE(open(rw, kShared), platform::INVALID_HANDLE_VALUE);
    // A share mode of 0 tolerates no other data handle, and two are open at this point.
    EXPECT_EQ(open(rw, 0), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_SHARING_VIOLATION);
    // Asking where the volume lies needs no data access and never conflicts.
    EXPECT_NE(open(0, 0), platform::INVALID_HANDLE_VALUE);

    // Loops over a copy, because close erases from open_ and would invalidate the iterators of a
    // loop over it.
    for (platform::HANDLE handle : std::vector<platform::HANDLE>(open_))
        close(handle);
    platform::HANDLE exclusive = open(rw, 0);
    ASSERT_NE(exclusive, platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(open(platform::GENERIC_READ, kShared), platform::INVALID_HANDLE_VALUE);
    EXPECT_EQ(platform::getLastError(), platform::ERROR_SHARING_VIOLATION);
}

TEST_F(VolumeDeviceControlsTest, ALockNeedsTheOnlyHandleAndKeepsOthersOut)
{
    platform::HANDLE first = open(platform::GENERIC_READ | platform::GENERIC_WRITE, kShared);
    platform::HANDLE second = open(platform::GENERIC_READ, kShared);
    // The second handle only reads and shares everything, yet it is enough to deny the lock.
    EXPECT_FALSE(platform::lockVolume(first));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_ACCESS_DENIED);
    close(second);
    // The failed attempt kept the handle's own hold: it can still lock once alone.
    ASSERT_TRUE(platform::lockVolume(first));
    // While the lock is held a new open fails even with full sharing; after the unlock the same
    // open succeeds.
    EXPECT_EQ(open(platform::GENERIC_READ, kShared), platform::INVALID_HANDLE_VALUE);
    ASSERT_TRUE(platform::unlockVolume(first));
    // The lock is already released, so a second unlock is an error of its own and not a harmless
    // repeat.
    EXPECT_FALSE(platform::unlockVolume(first));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_LOCKED);
    EXPECT_NE(open(platform::GENERIC_READ, kShared), platform::INVALID_HANDLE_VALUE);
}

TEST_F(VolumeDeviceControlsTest, ReadsGiveThePartitionUntilTheVolumeGoesOffline)
{
    platform::HANDLE volume = open(platform::GENERIC_READ, kShared);
    // Seeks to byte 512 of the volume, where SetUp left the text 1 MiB further into the image.
    ASSERT_TRUE(platform::setFilePointerEx(volume, 512, nullptr, platform::FILE_BEGIN));
    // Exactly the 12 characters of the text with no room for a terminator, so the string is built
    // from the count read.
    char text[12];
    uint32_t read = 0;
    ASSERT_TRUE(platform::readFile(volume, text, sizeof text, &read));
    EXPECT_EQ(std::string(text, read), "volume bytes");

    ASSERT_TRUE(platform::volumeOffline(volume));
    close(volume);
    // The state outlives the handle.
    volume = open(platform::GENERIC_READ, kShared);
    // Asked by device path, not by handle. Opening an offline volume still works; it is the read
    // that fails.
    EXPECT_TRUE(platform::isVolumeOffline(device_));
    EXPECT_FALSE(platform::readFile(volume, text, sizeof text, &read));
    EXPECT_EQ(platform::getLastError(), platform::ERROR_NOT_READY);
    ASSERT_TRUE(platform::volumeOnline(volume));
    // The same handle reads again without being reopened. Only success is checked, as this handle
    // was never moved to the text.
    EXPECT_TRUE(platform::readFile(volume, text, sizeof text, &read));
    EXPECT_TRUE(platform::dismountVolume(volume)); // the image tier has nothing to unmount

    // A handle that is no volume device has none of these controls.
    fs::create_directories(root_ / "drives/C");
    std::ofstream(root_ / "drives/C/file.txt") << "x";
    platform::HANDLE file =
        platform::createFileW(L"C:\\file.txt", platform::GENERIC_READ, kShared, platform::OPEN_EXISTING, 0);
    ASSERT_NE(file, platform::INVALID_HANDLE_VALUE);
    // Opened without the fixture's open, which always uses device_, so it is added by hand for
    // TearDown to close.
    open_.push_back(file);
    // These controls share one signature, so a table of function pointers can put each through the
    // same check of result and last error.
    for (bool (*control)(platform::HANDLE) :
         {platform::volumeOnline, platform::volumeOffline, platform::dismountVolume, platform::lockVolume}) {
        EXPECT_FALSE(control(file));
        EXPECT_EQ(platform::getLastError(), platform::ERROR_INVALID_FUNCTION);
    }
}

TEST_F(VolumeDeviceControlsTest, DismountUnmountsALoopMountForReal)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to mount a loop device";
    fs::path image = root_ / "loop.img", folder = root_ / "mnt";
    fs::create_directories(folder);
    // Each step runs only if the one before it succeeded, so any failure gives a nonzero status
    // and the test is skipped, not failed.
    std::string prepare = "truncate -s 8M '" + image.string() + "' && mkfs.ext4 -q '" + image.string() +
                          "' && mount -o loop '" + image.string() + "' '" + folder.string() + "' 2>/dev/null";
    if (std::system(prepare.c_str()) != 0)
        GTEST_SKIP() << "loop devices cannot be mounted here";
    // Ties the volume's guid to the mounted folder, so that the device path set next leads the
    // dismount to it.
    ASSERT_TRUE(platform::appendVolumeElement("guid=\"{0000aaaa-0000-4000-8000-00000000000f}\" folder=\"" +
                                              folder.string() + "\""));
    device_ = L"\\\\?\\Volume{0000aaaa-0000-4000-8000-00000000000f}";
    platform::HANDLE volume = open(platform::GENERIC_READ, kShared);
    ASSERT_NE(volume, platform::INVALID_HANDLE_VALUE);
    EXPECT_TRUE(platform::dismountVolume(volume));
    close(volume);
    // mountpoint exits with 0 while the folder is still a mount point, so the result comes from
    // the system itself and not from the platform layer.
    bool mounted = std::system(("mountpoint -q '" + folder.string() + "'").c_str()) == 0;
    // Unmounts before the check is reported, since TearDown would otherwise delete its way into a
    // mounted file system.
    if (mounted)
        std::system(("umount '" + folder.string() + "'").c_str());
    EXPECT_FALSE(mounted);
}

} // namespace
