// A staging volume scanned and prepared by the real disk manager on a simulated staging LUN, the way a backup does
// it: the LUN found by its page-0x83 identifier, partitioned and formatted when blank, kept when presented again as
// preformatted, mounted for real on the loop tier. What the catalog records is checked against what blkid reads
// from the disk. Needs root, loop devices, ntfs-3g and the file-system tools; skipped otherwise.
#include "hostagents/platform/files.h"
#include "hostagents/platform/path_mapping.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/disk/testing/loop_tier_cleanup.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <unistd.h>

namespace {

constexpr uint64_t kMiB = 1ull << 20;
constexpr uint64_t kGiB = 1ull << 30;
const char kLun[] = "60A9800001";

int run(const std::string& command) { return std::system((command + " >/dev/null 2>&1").c_str()); }

// One value of blkid's export form ("KEY=value" lines).
std::string blkidValue(const std::string& text, const std::string& key)
{
    size_t at = text.find("\n" + key + "=");
    if (at == std::string::npos && text.compare(0, key.size() + 1, key + "=") == 0)
        at = 0;
    else if (at != std::string::npos)
        ++at;
    else
        return {};
    at += key.size() + 1;
    return text.substr(at, text.find('\n', at) - at);
}

// The name the catalog uses for what blkid read.
std::string catalogName(const std::string& probe)
{
    const std::string type = blkidValue(probe, "TYPE");
    if (type == "ntfs")
        return "NTFS";
    if (type == "vfat")
        return blkidValue(probe, "VERSION") == "FAT32" ? "FAT32" : "FAT";
    return type.empty() ? "(nothing)" : type;
}

FsProp sourceFs(const std::string& name, int32_t code)
{
    FsProp prop;
    prop.fsType = name;
    prop.fsTypeCode = code;
    prop.blockSize = 4096;
    return prop;
}

class StagingVolumeDiskTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        if (::geteuid() != 0)
            GTEST_SKIP() << "the loop tier needs root";
        for (const char* tool : {"losetup", "mkntfs", "ntfs-3g", "mkfs.fat", "blkid", "findmnt", "cmp"})
            if (run(std::string("command -v ") + tool) != 0)
                GTEST_SKIP() << tool << " is not installed";
        if (::access("/dev/fuse", R_OK | W_OK) != 0 || run("losetup -f") != 0)
            GTEST_SKIP() << "no loop device or FUSE here";
        SimHostTest::SetUp();
        std::filesystem::create_directories(root_ + "/drives/C/Windows");
        std::ofstream(root_ + "/loop-tier") << "";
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
    // A staging LUN of the appliance as it is first presented: blank, named on page 0x83.
    void blankLun(uint64_t size)
    {
        std::ofstream(image()).close();
        std::filesystem::resize_file(image(), size);
        platform::testing::writeSideRecord(root_, 1, "page83=60a9800001\n");
    }
    std::shared_ptr<BackupStagingVolume> stagingVolume(const FsProp& source, const std::string& requested,
                                                       bool preformatted)
    {
        auto staging = std::make_shared<BackupStagingVolume>();
        StagingVolumeDetails details;
        details.setUuid("D:");
        StagingDiskDetails disk;
        disk.setStagingLun(kLun);
        disk.setLunIdType(0);
        disk.setPreformatted(preformatted ? 1 : 0);
        details.addStagingDisk(disk);
        staging->setStagingVolumeDetails(details);
        staging->setFsProp(source);
        staging->setRequestedFsType(requested);
        return staging;
    }
    // Scan and prepare, as the backup's prepare step runs them.
    void prepare(BackupStagingVolume& staging)
    {
        ASSERT_EQ(staging.scanVolume(false, true), 0) << log_->text();
        ASSERT_EQ(staging.prepareVolume(true), 0) << log_->text();
    }
    // The fsType of the catalog's "logicalVolume" of the staging volume.
    std::string catalogFsType(BackupStagingVolume& staging)
    {
        std::string text;
        EXPECT_EQ(staging.getMetadata(text), 0);
        XmlCommand document;
        document.parse(text);
        XmlCommand* logical = document.findChild("logicalVolume");
        return logical ? logical->getAttribute("fsType", "") : "(no logicalVolume)";
    }
    std::string probe() { return disk_testing::commandOutput("blkid -p -o export -O 1048576 '" + image() + "'"); }
    uint64_t firstPartitionOffset()
    {
        for (const auto& disk : platform::listSimDisks())
            if (disk.number == 1 && !disk.layout.partitions.empty())
                return disk.layout.partitions.front().startingOffset;
        return 0;
    }
    // Mounts the staging volume on a folder the manager hands the job, and the Linux path of that folder.
    std::string mount(const std::string& volume, std::string& mountPoint)
    {
        EXPECT_EQ(manager_.getBackupStagingMountPoint("", "D", "Job_9", mountPoint, "D:"), 0);
        std::vector<std::string> list = {mountPoint};
        EXPECT_EQ(manager_.mountDev(std::string(volume), list, "", "Job_9", "", false), 0) << log_->text();
        std::string folder = platform::hostPath(mountPoint);
        EXPECT_EQ(run("findmnt -n -M " + folder), 0) << folder;
        return folder;
    }
    void unmount(const std::string& volume, const std::string& mountPoint)
    {
        EXPECT_EQ(manager_.deleteVolumeMountPoints(volume, false, "Job_9"), 0);
        EXPECT_EQ(manager_.releaseMountPoint(mountPoint, false, "Job_9", ""), 0);
    }

    OsdepVdsManager manager_;
};

TEST_F(StagingVolumeDiskTest, ABlankLunIsPartitionedAndFormattedThenKeptWhenPresentedAgain)
{
    blankLun(256 * kMiB);
    auto first = stagingVolume(sourceFs("NTFS", 4), "", false);
    prepare(*first);
    EXPECT_TRUE(first->getMkfs());
    EXPECT_EQ(firstPartitionOffset(), 2048 * 512);
    const std::string made = probe();
    EXPECT_EQ(blkidValue(made, "TYPE"), "ntfs") << made;
    const std::string uuid = blkidValue(made, "UUID");
    ASSERT_FALSE(uuid.empty()) << made;
    EXPECT_EQ(catalogFsType(*first), catalogName(made));

    // The backup writes into the mounted staging volume.
    const std::string volume = first->getUuid();
    ASSERT_EQ(volume.rfind("\\\\?\\Volume{", 0), 0u) << volume;
    std::string mountPoint;
    std::string folder = mount(volume, mountPoint);
    const std::string reference = root_ + "/reference.bin";
    ASSERT_EQ(run("head -c 700000 /dev/urandom > " + reference + " && cp " + reference + " " + folder + "/copy.bin"),
              0);
    unmount(volume, mountPoint);

    // The next backup is presented the same LUN as preformatted: the file system and what it holds stay.
    auto again = stagingVolume(sourceFs("NTFS", 4), "", true);
    prepare(*again);
    EXPECT_FALSE(again->getMkfs());
    EXPECT_EQ(again->getUuid(), volume);
    const std::string kept = probe();
    EXPECT_EQ(blkidValue(kept, "UUID"), uuid) << kept;
    EXPECT_EQ(catalogFsType(*again), catalogName(kept));
    folder = mount(volume, mountPoint);
    EXPECT_EQ(run("cmp " + reference + " " + folder + "/copy.bin"), 0);
    unmount(volume, mountPoint);
}

TEST_F(StagingVolumeDiskTest, TheCatalogNamesTheFileSystemThatWasMadeNotTheOneAskedFor)
{
    struct Case {
        const char* what;
        FsProp source;
        const char* requested;
        const char* made; // what blkid must read, in the catalog's names
    } cases[] = {
        // A FAT volume of 5 GiB asked to become FAT32: FAT32 holds it.
        {"FAT source, FAT32 asked", sourceFs("FAT", 2), "FAT32", "FAT32"},
        // FAT cannot hold 5 GiB: the volume is made NTFS, and the catalog must say so.
        {"NTFS source, FAT asked", sourceFs("NTFS", 4), "FAT", "NTFS"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        log_.emplace();
        std::filesystem::remove(image());
        blankLun(5 * kGiB + 2 * kMiB);
        manager_.rescanDisks(true, true, true);
        auto staging = stagingVolume(c.source, c.requested, false);
        prepare(*staging);
        EXPECT_TRUE(staging->getMkfs());
        const std::string made = probe();
        EXPECT_EQ(catalogName(made), c.made) << made;
        EXPECT_EQ(catalogFsType(*staging), catalogName(made));
        EXPECT_EQ(staging->getFsProp().fsType, c.made);
    }
}

} // namespace
