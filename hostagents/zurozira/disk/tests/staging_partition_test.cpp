/*
 * Checks how OsdepVdsManager::fetchPartition turns the single disk of a staging volume into a
 * usable volume name, run against simulated disks backed by image files. SetUp lays out four
 * disks, points the shared ConnectorConfig at a file under the test's root and rescans, so the
 * manager's cache knows the disks before a test asks for one. Tests build a StagingVolumeDetails,
 * call fetchPartition, mostly through fetch, and compare the result with the simulation's own disk
 * and volume lists. The results seen are 0, 5238 for a disk count other than one, 5239 when a new
 * disk is not partitioned, and 5578 when the LUN has to be reverted.
 */
#include "hostagents/platform/faults.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"

#include <fstream>

namespace {

using disk_testing::commandOutput;

// The same spelling appears in the manager's log lines, so drive(3) has to give \\.\PHYSICALDRIVE3
// exactly.
std::string drive(uint32_t n) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(n); }

class StagingPartitionTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        // Disk 1: a FAT volume at 1 MiB; disk 2: one at sector 63 (32,256 bytes); disk 3: a blank LUN; disk 4: a
        // partition without a file system.
        fatDisk(1, 2048);
        fatDisk(2, 63);
        // resize_file needs an existing file, so an empty one is created and closed first. Growing
        // it to 64 MiB leaves only zeros, which means no partition table.
        std::ofstream(image(3)).close();
        std::filesystem::resize_file(image(3), 64 * kMiB);
        platform::testing::writeSideRecord(root_, 3, "page83=60aa0003\n");
        mbr(4, 64 * kMiB, 0x4444, {{0x07, 2048, 16384}}, "page83=60aa0004\n");
        config("");
        // The rescan comes last because the manager has to see the finished disks and the
        // configuration.
        manager_.rescanDisks(true, true, true);
    }
    void TearDown() override
    {
        // ConnectorConfig is one instance for the whole process, and faults outlive a test as
        // well, so both are reset before the base class takes down the simulated host.
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    void fatDisk(uint32_t n, uint64_t sector)
    {
        mbr(n, 64 * kMiB, 0x1000 + n, {{0x0e, sector, 16384}}, "page83=60aa000" + std::to_string(n) + "\n");
        // mkfs.fat counts its size in 1 KiB blocks, so 8192 blocks fill the 16384 sectors of the
        // partition exactly. The offset is given in sectors and has to equal the partition's
        // start. With one sector per cluster the small volume still has enough clusters for FAT16.
        std::string made =
            commandOutput("mkfs.fat -F 16 -s 1 --offset " + std::to_string(sector) + " '" + image(n) + "' 8192");
        // A fatal assertion leaves only this helper, not the calling SetUp. The tool's output is
        // attached so that a failed format can be told from the message.
        ASSERT_NE(made.find("mkfs.fat"), std::string::npos) << made;
    }
    // The FAT boot sector's dirty bit (byte 0x25).
    void setFatDirty(uint32_t n, uint64_t sector, bool dirty)
    {
        // Opening for both reading and writing keeps the image's content; opening for output alone
        // would truncate it. For sector 2048 the byte written is at 2048 * 512 + 37 = 1048613.
        std::fstream file(image(n), std::ios::in | std::ios::out | std::ios::binary);
        file.seekp(static_cast<std::streamoff>(sector * 512 + 0x25));
        file.put(dirty ? 1 : 0);
    }
    std::string image(uint32_t n) { return root_ + "/disks/" + std::to_string(n) + ".img"; }
    void config(const std::string& lines)
    {
        std::filesystem::create_directories(root_ + "/drives/C/cfg");
        // Each call replaces the whole file, so settings from an earlier call do not add up. The
        // temporary stream is closed at the end of the statement, before the directory is set
        // again.
        std::ofstream(root_ + "/drives/C/cfg/connector.conf") << lines;
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    std::string volumeOn(uint32_t disk)
    {
        // Asks the simulation and not the manager, so the expected name does not depend on the
        // code under test. Call it after fetch when the disk may have been partitioned anew, as
        // its volume may then be a different one.
        for (const auto& volume : platform::listSimVolumes())
            if (volume.disk == disk)
                return platform::toUtf8(volume.guidPath);
        return "none";
    }
    std::vector<platform::PartitionEntry> partitions(uint32_t n)
    {
        // An unknown disk number gives the same empty list as a disk without partitions.
        for (const auto& disk : platform::listSimDisks())
            if (disk.number == n)
                return disk.layout.partitions;
        return {};
    }
    static StagingDiskDetails stagingDisk(uint32_t n, bool preformatted, const std::string& lun = "")
    {
        StagingDiskDetails disk;
        disk.setDiskName(drive(n));
        disk.setPreformatted(preformatted ? 1 : 0);
        // Without an explicit LUN the disk gets the identifier that SetUp wrote as its page83
        // value, in upper case: disk 3 gets 60AA0003. Passing another one simulates a drive name
        // that now belongs to a different LUN.
        disk.setStagingLun(lun.empty() ? "60AA000" + std::to_string(n) : lun);
        return disk;
    }
    static StagingVolumeDetails staging(std::vector<StagingDiskDetails> disks)
    {
        StagingVolumeDetails details;
        for (auto& disk : disks)
            details.addStagingDisk(disk);
        return details;
    }
    int fetch(const StagingVolumeDetails& details, std::string& volume, bool repartitionWhenMisaligned,
              bool& repartitioned)
    {
        // Starts as true so that the check below proves fetchPartition cleared it.
        bool second = true;
        int result = manager_.fetchPartition(details, PartitionRequest{}, volume, repartitionWhenMisaligned,
                                             repartitioned, second, 0, "job");
        EXPECT_FALSE(second);
        return result;
    }
    // A chkdsk of the test's own that ends with the exit code.
    void fakeChkdsk(int exitCode)
    {
        std::filesystem::create_directories(root_ + "/tools");
        const std::string tool = root_ + "/tools/chkdsk";
        // The script is closed at the end of this statement and made executable afterwards;
        // without the owner's execute permission it could not be started.
        std::ofstream(tool) << "#!/bin/sh\nexit " << exitCode << "\n";
        std::filesystem::permissions(tool, std::filesystem::perms::owner_all);
    }

    OsdepVdsManager manager_;
};

TEST_F(StagingPartitionTest, OnlyOneStagingDiskIsTakenAndNothingIsTouchedOtherwise)
{
    // The name and the three flags start with values a successful call would not leave, so the
    // checks show that the flags are cleared and the name is kept. This call passes one more
    // output flag than fetch does.
    std::string volume = "uuid";
    bool repartitioned = true, second = true, third = true;
    EXPECT_EQ(manager_.fetchPartition(staging({stagingDisk(3, false), stagingDisk(1, true)}), PartitionRequest{},
                                      volume, true, repartitioned, second, third, 0, "job"),
              5238);
    EXPECT_FALSE(repartitioned);
    EXPECT_FALSE(second);
    EXPECT_FALSE(third);
    EXPECT_EQ(volume, "uuid");
    // Disk 3 is blank and comes first in the list, so an attempt to work on the first disk before
    // counting would show up here.
    EXPECT_TRUE(partitions(3).empty());
    EXPECT_TRUE(logged("fetchPartition: Found 2 disks in staging volume while expecting 1 disk"));
    EXPECT_EQ(fetch(staging({}), volume, true, repartitioned), 5238);
}

TEST_F(StagingPartitionTest, AlignmentOfAPreformattedPartition)
{
    struct Case {
        const char* what;
        uint32_t disk;
        bool allowRepartition;
        bool repartitioned;
        const char* message; // nullptr: no alignment message at all
        uint64_t offsetAfter;
    } cases[] = {
        {"at 1 MiB", 1, true, false, nullptr, kMiB},
        {"misaligned, kept", 2, false, false, "Partition on staging disk is not aligned on a 1MB boundary (32256)\n",
         32256},
        {"misaligned, partitioned anew", 2, true, true,
         "Partition on staging disk is not aligned on a 1MB boundary (32256), re-partitioning disk", kMiB},
    };
    // The order of the rows matters: both misaligned cases use disk 2, and the last one moves its
    // partition from 32256 to 1 MiB.
    for (const Case& c : cases) {
        log_.emplace();
        std::string volume;
        // Starts as the opposite of the expected value, so a call that never sets the flag fails.
        bool repartitioned = !c.repartitioned;
        EXPECT_EQ(fetch(staging({stagingDisk(c.disk, true)}), volume, c.allowRepartition, repartitioned), 0)
            << c.what << log_->text();
        EXPECT_EQ(repartitioned, c.repartitioned) << c.what;
        EXPECT_EQ(volume, volumeOn(c.disk)) << c.what;
        EXPECT_EQ(logged("not aligned on a 1MB boundary"), c.message != nullptr) << c.what;
        if (c.message) {
            // The message for the kept partition ends in a line break right after the bracket, so
            // it cannot match the longer line about re-partitioning.
            EXPECT_TRUE(logged(c.message)) << c.what << log_->text();
        }
        EXPECT_EQ(partitions(c.disk).front().startingOffset, c.offsetAfter) << c.what;
    }
}

TEST_F(StagingPartitionTest, ANewDiskIsPartitionedOnlyWhenItIsTheStagingLun)
{
    std::string volume;
    bool repartitioned = false;
    // 60aa0001 is the LUN of disk 1, while the drive name is that of disk 3. The mismatch has to
    // be found before anything is written.
    EXPECT_EQ(fetch(staging({stagingDisk(3, false, "60aa0001")}), volume, false, repartitioned), 5239);
    EXPECT_TRUE(partitions(3).empty());
    EXPECT_TRUE(logged("fetchPartition - refusing to partition \\\\.\\PHYSICALDRIVE3: it is not the staging lun "
                       "60aa0001 (it reports 60AA0003)"));

    platform::setFault("IOCTL_DISK_CREATE_DISK", 5);
    // Here the LUN matches and creating the partition table fails, which gives the same 5239 as a
    // wrong LUN. Only the log line tells the two apart.
    EXPECT_EQ(fetch(staging({stagingDisk(3, false)}), volume, false, repartitioned), 5239);
    EXPECT_TRUE(logged("fetchPartition - createPartition \\\\.\\PHYSICALDRIVE3 failed: "));
    platform::clearFaults();

    log_.emplace();
    EXPECT_EQ(fetch(staging({stagingDisk(3, false)}), volume, false, repartitioned), 0) << log_->text();
    // Set although repartitionWhenMisaligned is false: that argument concerns preformatted disks,
    // while a new disk has to be partitioned in any case.
    EXPECT_TRUE(repartitioned);
    EXPECT_EQ(volume, volumeOn(3));
    ASSERT_EQ(partitions(3).size(), 1u);
    EXPECT_EQ(partitions(3).front().startingOffset, kMiB);
    // The dirty check is skipped for a volume just created. The fresh log capture limits this to
    // the last call.
    EXPECT_FALSE(logged("IsDirty="));
}

TEST_F(StagingPartitionTest, ADirtyVolumeAndTheChkDskSetting)
{
    setFatDirty(1, 2048, true);
    struct Case {
        const char* setting;
        int chkdskExit; // -1: no chkdsk program at all
        int result;
        int32_t eventType;
        const char* event;
    } cases[] = {
        {"OFF", 0, 0, 2, "dirty. Not running ChkDsk as the setting is disabled from Connector configuration."},
        {"auto", 1, 0, 3, "dirty. ChkDsk successfully repaired the volume."},
        {"on", 3, 5578, 2, "dirty. ChkDsk failed to repair the volume."},
        {"auto", -1, 5578, 2, "dirty. ChkDsk did not run to its end."},
    };
    for (const Case& c : cases) {
        config(std::string("ChkDsk = ") + c.setting + "\n");
        // Removing a file that does not exist is no error, so the first row passes here too. It
        // also makes sure that the row with -1 finds no program left by the row before.
        std::filesystem::remove(root_ + "/tools/chkdsk");
        if (c.chkdskExit >= 0)
            fakeChkdsk(c.chkdskExit);
        std::string volume;
        bool repartitioned = false;
        // The fake program never touches the image, so the dirty bit stays set from row to row.
        EXPECT_EQ(fetch(staging({stagingDisk(1, true)}), volume, false, repartitioned), c.result) << c.setting;
        AgentEventList events = manager_.getJobEvents("job");
        ASSERT_EQ(events.size(), 1u) << c.setting;
        EXPECT_EQ(events.front().type, c.eventType) << c.setting;
        EXPECT_EQ(events.front().id, 43959) << c.setting;
        EXPECT_EQ(events.front().message, "Found the staging volume " + volumeOn(1) + " " + c.event) << c.setting;
        // Events pile up under the job's name; without this the next row would find two instead of
        // one.
        manager_.clearJobEvents("job");
    }
    EXPECT_TRUE(logged("fetchPartition - Volume " + volumeOn(1) + " IsDirty=true chkdskConfig=OFF"));

    // A clean volume is not checked further, whatever the setting.
    config("ChkDsk = on\n");
    // Exit code 3 gave 5578 above, so a result of 0 without an event shows that the program was
    // not run.
    fakeChkdsk(3);
    setFatDirty(1, 2048, false);
    std::string volume;
    bool repartitioned = false;
    EXPECT_EQ(fetch(staging({stagingDisk(1, true)}), volume, false, repartitioned), 0);
    EXPECT_TRUE(manager_.getJobEvents("job").empty());
}

TEST_F(StagingPartitionTest, AVolumeThatCannotBeUsedMakesTheLunReverted)
{
    // A file system reported as raw, in whatever case.
    for (const auto& cachedVolume : manager_.cachedVolumes())
        if (cachedVolume->getName() == volumeOn(4))
            cachedVolume->setFileSystemName("RAW");
    std::string volume;
    bool repartitioned = false;
    EXPECT_EQ(fetch(staging({stagingDisk(4, true)}), volume, false, repartitioned), 5578);
    EXPECT_TRUE(logged("fetchPartition - Volume " + volumeOn(4) +
                       " has FileSystem RAW. Will request engine to revert the staging lun"));

    // No volume shows within DiskScanTimeout seconds.
    config("DiskScanTimeout = 4\n");
    const auto start = clock_.now();
    // There is no disk 9, so the wait has to run out. The limit of 6 seconds leaves 2 beyond the
    // configured 4.
    EXPECT_EQ(fetch(staging({stagingDisk(9, true)}), volume, false, repartitioned), 5578);
    EXPECT_LE(clock_.now() - start, std::chrono::seconds(6));
    EXPECT_TRUE(logged("fetchPartition - getVolumeFromPartitionInfo failed for lunid \\\\.\\PHYSICALDRIVE9: E_FAIL. "
                       "Will request engine to revert the staging lun"));
    // The searched text stops after the blank, so it matches whatever volume name follows.
    EXPECT_TRUE(logged("fetchPartition: could not find partition on the volume uuid "));
}

} // namespace
