// Snapshots on the loop tier: an ext4 partition of a disk image mounted for real, written without a pause by a
// writer outside the layer while its snapshot is taken. The kernel holds that writer for the copy, so the snapshot
// is one instant at once. Needs root, loop devices and mkfs.ext4; skipped otherwise.
#include "hostagents/platform/last_error.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/system_tools.h"
#include "hostagents/platform/volume_mount_points.h"
#include "hostagents/platform/vss_provider.h"
#include "hostagents/platform/vss_service.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/platform/testing/sim_disk_images.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fcntl.h>
#include <filesystem>
#include <fstream>
#include <thread>
#include <unistd.h>

namespace fs = std::filesystem;

namespace platform {
namespace {

using platform::testing::kMiB;

// Gives the raw std::system status: 0 when the shell command succeeded and another value
// otherwise, so callers compare with 0 and read nothing more into it.
int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

class VssSnapshotLoopTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A skip leaves SetUp at once, but TearDown still runs. The checks come before root_ is
        // set, so an empty root_ tells TearDown that nothing was built.
        if (::geteuid() != 0)
            GTEST_SKIP() << "the loop tier needs root";
        for (const char* tool : {"losetup", "mkfs.ext4", "findmnt"})
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (run("losetup -f") != 0)
            GTEST_SKIP() << "no loop device here";
        root_ = fs::temp_directory_path() / ("zur-vss-loop-" + std::to_string(::getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "disks");
        ::setenv("ZUROZIRA_PLATFORM_ROOT", root_.c_str(), 1);
        image_ = (root_ / "disks" / "1.img").string();
        // The partition starts at sector 2048 and has 40960 sectors; at 512 bytes each that is an
        // offset of 1 MiB and a size of 20 MiB. The file system made below must keep to the same
        // numbers: 20M long and written at seek=1 with 1M blocks.
        platform::testing::writeMbrDisk(root_.string(), 1, 64 * kMiB, 0x10c4, {{0x83, 2048, 40960, false}});
        const std::string part = (root_ / "part.img").string();
        // Without conv=notrunc, dd would cut the image off behind the partition, at 21 MiB instead
        // of 64.
        ASSERT_EQ(run("truncate -s 20M " + part + " && mkfs.ext4 -q -F " + part + " && dd if=" + part +
                      " of=" + image_ + " bs=1M seek=1 conv=notrunc && rm " + part),
                  0);
        std::ofstream(root_ / "loop-tier") << "";
        std::vector<SimVolume> volumes = listSimVolumes();
        ASSERT_EQ(volumes.size(), 1u);
        volume_ = volumes[0].guidPath;
        ASSERT_TRUE(setVolumeMountPointW(L"F:\\", volume_)) << getLastError();
        live_ = root_ / "drives" / "F";
        // findmnt -M succeeds only when the path is itself a mount point, so a plain folder in its
        // place stops the test here.
        ASSERT_EQ(run("findmnt -n -M " + live_.string()), 0) << "the volume is mounted for real";
    }
    void TearDown() override
    {
        // With an empty root_ the grep pattern below would shrink to a bare line start and match
        // each mount target of the machine, so this return must stay first.
        if (root_.empty())
            return;
        deleteVolumeMountPointW(L"F:\\");
        // Mounts go first, then loop devices, then files. Removing the root earlier would delete
        // through whatever is still mounted, and losetup -j needs the image to find its devices.
        run("findmnt -rn -o TARGET | grep '^" + root_.string() + "' | xargs -r -n1 umount -l");
        run("losetup -j " + image_ + " -O NAME -n | xargs -r -n1 losetup -d");
        fs::remove_all(root_);
        ::unsetenv("ZUROZIRA_PLATFORM_ROOT");
    }

    fs::path root_;
    fs::path live_;
    std::string image_;
    std::wstring volume_;
};

TEST_F(VssSnapshotLoopTest, TheKernelHoldsEveryWriterForTheCopy)
{
    // Twenty files rewritten in place, in order, round after round, with no pause: at any instant the first files
    // hold one round and the rest the round before.
    std::atomic<bool> stop{false};
    std::atomic<long> rounds{0};
    std::thread writer([&] {
        for (long round = 1; !stop; ++round) {
            char text[24];
            // Eight digits each time, so a rewrite in place covers the old number fully: round 12
            // is 00000012.
            std::snprintf(text, sizeof text, "%08ld", round);
            for (int i = 0; i < 20; ++i) {
                int fd = ::open((live_ / ("f" + std::to_string(100 + i))).c_str(), O_CREAT | O_WRONLY, 0644);
                if (fd >= 0) {
                    (void)!::pwrite(fd, text, 8, 0);
                    ::close(fd);
                }
            }
            rounds = round;
        }
    });
    // Two finished rounds mean that each file exists and has been rewritten before the snapshot
    // starts.
    while (rounds < 2)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));

    std::shared_ptr<VssBackupComponents> components;
    ASSERT_EQ(createVssBackupComponents(components), S_OK);
    ASSERT_EQ(components->initializeForBackup(), S_OK);
    ASSERT_EQ(components->setContext(VSS_CTX_BACKUP), S_OK);
    GUID setId{}, snapshotId{};
    ASSERT_EQ(components->startSnapshotSet(setId), S_OK);
    ASSERT_EQ(components->addToSnapshotSet(volume_, GUID{}, snapshotId), S_OK);
    std::shared_ptr<VssAsync> async;
    ASSERT_EQ(components->prepareForBackup(async), S_OK);
    ASSERT_EQ(async->wait(INFINITE_WAIT), S_OK);
    ASSERT_EQ(components->doSnapshotSet(async), S_OK);
    ASSERT_EQ(async->wait(INFINITE_WAIT), S_OK);
    HRESULT status = 0;
    ASSERT_EQ(async->queryStatus(status), S_OK);
    // The writer is still running here, so a count that grows during the pause shows it can write
    // again.
    const long before = rounds;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    const long after = rounds;
    stop = true;
    writer.join();
    ASSERT_EQ(status, VSS_S_ASYNC_FINISHED);
    EXPECT_GT(after, before) << "the volume is thawed after the copy";
    EXPECT_TRUE(!fs::exists(root_ / "vss" / "frozen") || fs::is_empty(root_ / "vss" / "frozen"));

    const fs::path copy = root_ / "devices" / "HarddiskVolumeShadowCopy1";
    std::vector<long> found;
    for (int i = 0; i < 20; ++i) {
        // A missing or empty file leaves -1, which no round uses.
        long round = -1;
        std::ifstream(copy / ("f" + std::to_string(100 + i))) >> round;
        found.push_back(round);
    }
    // A step down by one counts 1 and any other change counts 2. Rounds 7 7 6 6 give 1 and pass; 7
    // 6 7 gives 1 + 2 = 3, and 7 5 gives 2, so both fail.
    int boundaries = 0;
    for (size_t i = 0; i + 1 < found.size(); ++i)
        if (found[i] != found[i + 1])
            boundaries += found[i] == found[i + 1] + 1 ? 1 : 2;
    EXPECT_LE(boundaries, 1) << ::testing::PrintToString(found);
    // Needed beside the boundary check: twenty missing files would all read -1 and show no
    // boundary at all.
    EXPECT_GT(found.back(), 0);
    // mkfs.ext4 creates lost+found, so finding it shows that the copy was taken from the root of
    // the real file system.
    EXPECT_TRUE(fs::is_directory(copy / "lost+found"));
}

} // namespace
} // namespace platform
