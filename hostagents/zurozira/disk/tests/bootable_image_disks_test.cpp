#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/jobs/backup/records/staging_disk_details.h"
#include "hostagents/zurozira/model/records/aux_volume_details.h"
#include "hostagents/zurozira/model/records/staging_volume_details.h"

#include <fstream>
#include <mutex>
#include <thread>
#include <sstream>

namespace {

using disk_testing::commandOutput;

const char* const kStagingDisk = "\\\\.\\PHYSICALDRIVE1";

// Time that moves with the sleeps asked for, as a fake clock's, while each sleep also lets a little real time pass:
// the diskpart stand-in runs real tools, and the runner's time limit must not pass before they could end.
class PacedClock final : public platform::Clock {
public:
    std::chrono::system_clock::time_point now() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        // A fixed base of 18,250 days plus the elapsed time; steadyNow adds the same elapsed_, so
        // both clocks advance together.
        return std::chrono::system_clock::time_point() + std::chrono::hours(24 * 365 * 50) + elapsed_;
    }
    std::chrono::steady_clock::time_point steadyNow() override
    {
        std::lock_guard<std::mutex> lock(mutex_);
        return std::chrono::steady_clock::time_point() + elapsed_;
    }
    void sleepFor(std::chrono::milliseconds duration) override
    {
        // The real wait comes before the lock is taken, so other threads can still read the time
        // meanwhile. A request for 30 s really asks for 2 ms but moves elapsed_ by the full 30 s.
        std::this_thread::sleep_for(std::min(duration, std::chrono::milliseconds(2)));
        std::lock_guard<std::mutex> lock(mutex_);
        elapsed_ += duration;
        sleeps_.push_back(duration);
    }
    // The pauses of a second or more: those the operation takes, not the runner's polls.
    std::vector<std::chrono::milliseconds> longSleeps()
    {
        std::lock_guard<std::mutex> lock(mutex_);
        std::vector<std::chrono::milliseconds> found;
        for (auto sleep : sleeps_)
            if (sleep >= std::chrono::seconds(1))
                found.push_back(sleep);
        return found;
    }

private:
    // Guards elapsed_ and sleeps_, which change together in sleepFor.
    std::mutex mutex_;
    std::chrono::milliseconds elapsed_{0};
    std::vector<std::chrono::milliseconds> sleeps_;
};

// The host's boot disk layout is the test's choice; the plain staging-partition operation only records its call,
// and the free space of a volume is a share of its size.
class BootableHost : public OsdepVdsManager {
public:
    bool isGptBootDisk() override { return gptBoot; }
    int fetchPartition(const StagingVolumeDetails&, const PartitionRequest&, std::string& volumeName, bool,
                       bool& repartitioned, bool& secondFlag, uint8_t, std::string jobName) override
    {
        // Fills the outputs with fixed values, so a test can tell that the bootable operation
        // passed the delegate's answer on to its caller.
        ++delegated;
        EXPECT_EQ(jobName, "job-1");
        repartitioned = delegateRepartitions;
        secondFlag = false;
        volumeName = "delegated";
        return delegateResult;
    }
    // Asked while the cache is held: the share is of the system reserved partition the layout makes (100 MiB).
    int queryVolumeFreeSpace(std::string volumeName, uint64_t& freeBytes) override
    {
        freeQueried.push_back(volumeName);
        // Multiplying before dividing keeps the integer share exact: 75 percent gives 78643200
        // bytes, 74 percent gives 77594624.
        freeBytes = 104857600 * freePercent / 100;
        return 0;
    }

    bool gptBoot = false;
    int delegated = 0;
    bool delegateRepartitions = false;
    int delegateResult = 0;
    uint64_t freePercent = 90;
    std::vector<std::string> freeQueried;
};

class BootableImageDisksTest : public disk_testing::SimHostTest {
protected:
    void SetUp() override
    {
        SimHostTest::SetUp();
        // The same folder is named twice: by its Windows path for the code under test, and below
        // by its place under the root's drives/C.
        InstallationPaths::instance()->tmpDataDir = "C:\\Program Files\\Talvoro\\tmpdata";
        std::filesystem::create_directories(root_ + "/drives/C/Program Files/Talvoro/tmpdata");
        disk_testing::installDiskPartStandIn(root_);
        // This fixture's clock_ hides the base's member of that name. The base SetUp has just
        // installed its own fake clock, so the paced one must be installed after it; the base
        // TearDown clears either.
        platform::setClock(&clock_);
    }
    void TearDown() override
    {
        // The paths object is shared by the process, so the folder of this test must not stay set
        // for later ones.
        InstallationPaths::instance()->tmpDataDir.clear();
        SimHostTest::TearDown();
    }
    // The host's disk 0: a system partition of `systemSectors` at 1 MiB and the Windows volume after it.
    void hostDisk(uint64_t systemSectors, bool separate = true)
    {
        // With 204800 system sectors the first partition is 100 MiB and the second starts at
        // sector 206848, with 2097152 sectors, or 1 GiB.
        mbr(0, 2048 * kMiB, 0x0b0b, {{0x07, 2048, systemSectors, true}, {0x07, 2048 + systemSectors, 1024 * 2048}});
        std::vector<platform::SimVolume> volumes = platform::listSimVolumes();
        // Exactly two volumes are expected, so this must run before another disk with volumes
        // exists. A failed ASSERT leaves only this helper; the calling test goes on.
        ASSERT_EQ(volumes.size(), 2u);
        system_ = platform::toUtf8(volumes[0].guidPath);
        // Without `separate` both roles fall on the first volume, which then gets the system and
        // the boot attribute.
        boot_ = platform::toUtf8(volumes[separate ? 1 : 0].guidPath);
        ASSERT_TRUE(platform::setVolumeAttribute(platform::guidOfVolumePath(volumes[0].guidPath), "system", "true"));
        ASSERT_TRUE(
            platform::setVolumeAttribute(platform::guidOfVolumePath(platform::fromUtf8(boot_)), "boot", "true"));
    }
    // A blank staging LUN as disk 1.
    void stagingLun(uint64_t size)
    {
        {
            // Opening the stream creates the file or empties an old one, and the inner block
            // closes it before resize_file, which needs an existing file and fills the new length
            // with zeros.
            std::ofstream created(image());
        }
        std::filesystem::resize_file(image(), size);
        platform::testing::writeSideRecord(root_, 1, "page83=60a9800001\n");
    }
    void rescan()
    {
        ASSERT_EQ(manager_.rescanDisks(true, true, true), 0);
        // Cleared first, so that an identifier from an earlier scan does not survive when the
        // staging disk is not found.
        lunId_.clear();
        for (const auto& disk : manager_.cachedDisks())
            if (disk->getName() == kStagingDisk)
                lunId_ = disk->getLunId();
    }
    // An empty `lun` stands for the scanned identifier. A count above one repeats the same disk,
    // and zero gives details without a staging disk.
    StagingVolumeDetails staging(uint32_t preformatted = 0, int disks = 1, const std::string& lun = "")
    {
        StagingVolumeDetails details;
        for (int i = 0; i < disks; ++i) {
            StagingDiskDetails disk;
            disk.setDiskName(kStagingDisk);
            disk.setStagingLun(lun.empty() ? lunId_ : lun);
            disk.setPreformatted(preformatted);
            details.addStagingDisk(disk);
        }
        return details;
    }
    int run(const StagingVolumeDetails& details)
    {
        bool third = true;
        // The outputs are reset so that a run cannot pass on what the previous one left. second_
        // is not reset: it starts as true, so a test can see the operation turn it off.
        repartitioned_ = false;
        volume_.clear();
        aux_.clear();
        return manager_.fetchPartitionBootableVolume(details, PartitionRequest{}, volume_, aux_, false, repartitioned_,
                                                     second_, third, 0, "job-1");
    }
    std::string image() { return root_ + "/disks/1.img"; }
    std::string volumeAt(uint64_t offset)
    {
        for (const auto& volume : platform::listSimVolumes())
            if (volume.disk == 1 && volume.offset == offset)
                return platform::toUtf8(volume.guidPath);
        // Not an empty string, since run clears volume_ to one and a missing volume would then
        // compare equal to a missing result.
        return "none";
    }
    // A diskpart that keeps each script it is given (scripts/<n>) and answers the exit code.
    void recordingDiskPart(int exitCode)
    {
        std::filesystem::create_directories(root_ + "/scripts");
        // The script's name is the number of files already there, so the first is 0 and the next
        // 1. The copy is needed because the operation removes its own script file. Calling this
        // again changes the exit code but keeps earlier scripts.
        disk_testing::installFakeDiskPart(root_, "n=$(ls '" + root_ + "/scripts' | wc -l)\ncp \"$script\" '" + root_ +
                                                     "/scripts/'$n\nexit " + std::to_string(exitCode));
    }
    std::vector<std::string> scripts()
    {
        std::vector<std::string> texts;
        // Stops at the first missing number, so the texts come in the order the scripts were run.
        for (int n = 0; std::filesystem::exists(root_ + "/scripts/" + std::to_string(n)); ++n) {
            std::ifstream in(root_ + "/scripts/" + std::to_string(n));
            std::stringstream text;
            text << in.rdbuf();
            texts.push_back(text.str());
        }
        return texts;
    }

    PacedClock clock_;
    BootableHost manager_;
    std::string system_, boot_, lunId_, volume_;
    bool repartitioned_ = false, second_ = true;
    std::vector<std::shared_ptr<AuxVolumeDetails>> aux_;
};

TEST_F(BootableImageDisksTest, OneVolumeForBootAndSystemDelegatesAndMarksTheFirstPartitionActive)
{
    // Passing false puts the boot and system roles on one volume, the case in which the operation
    // hands over to the plain one.
    hostDisk(204800, false);
    stagingLun(512 * kMiB);
    rescan();
    recordingDiskPart(0);
    // No re-partitioning: nothing is run.
    EXPECT_EQ(run(staging()), 0);
    EXPECT_EQ(manager_.delegated, 1);
    EXPECT_EQ(volume_, "delegated");
    EXPECT_TRUE(scripts().empty());
    // Re-partitioned: the three-line script, and the delegate's result.
    manager_.delegateRepartitions = true;
    manager_.delegateResult = 0;
    EXPECT_EQ(run(staging()), 0);
    ASSERT_EQ(scripts().size(), 1u);
    EXPECT_EQ(scripts()[0], "Select Disk 1\r\nSelect partition 1 \r\nActive \r\n");
    EXPECT_TRUE(aux_.empty());
    // A failed run fails the operation; the script file is gone either way.
    recordingDiskPart(2);
    // The delegate still answers 0 here, so the -1 comes from diskpart's exit code 2.
    EXPECT_EQ(run(staging()), -1);
    EXPECT_TRUE(logged("failed to mark the partition active on disk \\\\.\\PHYSICALDRIVE1, error 2"));
    EXPECT_TRUE(std::filesystem::is_empty(root_ + "/drives/C/Program Files/Talvoro/tmpdata/diskpart"));
}

TEST_F(BootableImageDisksTest, TheSystemPartitionSizeIsWholeMegabytesAndTheMbrLimitIsTwoTebibytes)
{
    hostDisk(204800);
    stagingLun(512 * kMiB);
    rescan();
    // With exit code 1 a run ends in -1 after its first script, so these cases compare script text
    // without any layout being made.
    recordingDiskPart(1);
    // The boundary lies just above a whole megabyte: exactly 101 MiB (105905152) still asks for
    // 100, and one byte more asks for 101. Exactly 100 MiB asks for 100, not 99.
    struct Case {
        uint64_t length;
        const char* line;
    } cases[] = {
        {104857600, "create partition primary size=100 offset=1024\r\n"},
        {104857601, "create partition primary size=100 offset=1024\r\n"},
        {105905152, "create partition primary size=100 offset=1024\r\n"},
        {105905153, "create partition primary size=101 offset=1024\r\n"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.length);
        // Removing the folder restarts the numbering at 0, and the recorder has to be installed
        // again because that also recreates the folder.
        std::filesystem::remove_all(root_ + "/scripts");
        recordingDiskPart(1);
        {
            // The system volume's partition as the cache holds it.
            std::unique_lock<ReadersWriterLock> lock(manager_.getCacheLock());
            auto volume = std::make_shared<VolumeObject>(system_, c.length);
            volume->setSystemVolume(true);
            manager_.cacheVolume(volume);
            // The extent is on disk 0 at 1 MiB, as hostDisk laid it out, so the length alone
            // differs between cases. The block releases the cache lock before run.
            manager_.addPartitionsFromExtents(volume, {{0, kMiB, static_cast<int64_t>(c.length)}});
        }
        EXPECT_EQ(run(staging()), -1);
        ASSERT_EQ(scripts().size(), 1u);
        EXPECT_EQ(scripts()[0], std::string("Select Disk 1\r\nClean \r\nconvert MBR noerr\r\n") + c.line +
                                    "online volume\r\nformat quick fs=ntfs label=\"System Reserved\"\r\nactive\r\n"
                                    "create partition primary\r\nonline volume\r\n");
    }

    // 2199023255552 bytes, exactly 2 TiB, is refused, and one byte less is accepted.
    struct SizeCase {
        uint64_t size;
        bool refused;
    } sizes[] = {{1ull << 41, true}, {(1ull << 41) - 1, false}};
    for (const SizeCase& c : sizes) {
        SCOPED_TRACE(c.size);
        std::filesystem::remove_all(root_ + "/scripts");
        recordingDiskPart(1);
        {
            std::unique_lock<ReadersWriterLock> lock(manager_.getCacheLock());
            // Changing the size in the cache is enough; the image itself stays at 512 MiB.
            manager_.getDiskFromDeviceName(kStagingDisk)->setSize(c.size);
        }
        EXPECT_EQ(run(staging()), -1);
        // Both cases return -1, one by refusal and one by the recorder's exit code, so the
        // presence of a script tells them apart.
        EXPECT_EQ(scripts().empty(), c.refused);
    }
    EXPECT_TRUE(logged("boot disk is MBR, but the staging disk size is more than 2TB(max MBR size)"));
}

TEST_F(BootableImageDisksTest, AStagingDiskIsCleanedOnlyWhenItIsTheNamedLunAndHoldsNothingOfTheHost)
{
    hostDisk(204800);
    stagingLun(512 * kMiB);
    rescan();
    ASSERT_FALSE(lunId_.empty());
    recordingDiskPart(0);
    // The details name another LUN than the one the disk reports, so the disk must be left alone.
    EXPECT_EQ(run(staging(0, 1, "60a98000ff")), -1);
    EXPECT_TRUE(logged("refusing to clean disk \\\\.\\PHYSICALDRIVE1"));
    // Not a LUN of the appliance: no page-0x83 identifier.
    platform::testing::writeSideRecord(root_, 1, "");
    rescan();
    // lunId_ was read again by the rescan, so the details agree with the cached disk and the
    // refusal is not caused by a mismatch.
    EXPECT_EQ(run(staging(0, 1, lunId_)), -1);
    EXPECT_TRUE(scripts().empty());
    // The flag is true although no script ran, so it does not prove that the disk was cleaned.
    EXPECT_TRUE(repartitioned_);
    // Zero or several staging disks.
    EXPECT_EQ(run(staging(0, 2)), 5238);
    EXPECT_EQ(run(staging(0, 0)), 5238);
}

TEST_F(BootableImageDisksTest, APreformattedDiskIsSearchedWithoutCleaning)
{
    hostDisk(204800);
    // The disk already has the finished layout: an active 100 MiB partition at 1 MiB and a data
    // partition from sector 206848 (2048 + 204800).
    mbr(1, 512 * kMiB, 0x1111, {{0x07, 2048, 204800, true}, {0x07, 206848, 409600}}, "page83=60a9800001\n");
    rescan();
    recordingDiskPart(0);
    EXPECT_EQ(run(staging(1)), 0) << log_->text();
    EXPECT_FALSE(repartitioned_);
    EXPECT_FALSE(second_);
    EXPECT_TRUE(scripts().empty());
    EXPECT_EQ(volume_, volumeAt(206848 * 512));
    ASSERT_EQ(aux_.size(), 1u);
    // The auxiliary entry pairs the host's system volume with its counterpart on the staging disk,
    // while volume_ is the data partition.
    EXPECT_EQ(aux_[0]->getDisk(), system_);
    EXPECT_EQ(aux_[0]->getVolume(), volumeAt(kMiB));
    EXPECT_EQ(aux_[0]->getKind(), 1);
    EXPECT_TRUE(clock_.longSleeps().empty());
}

TEST_F(BootableImageDisksTest, TheMbrLayoutGetsAnActiveSystemReservedPartitionRemadeWhenTooFull)
{
    struct Case {
        uint64_t freePercent;
        bool remade;
    } cases[] = {{75, false}, {74, true}};
    // 75 percent free is still enough and 74 is not, which fixes the threshold from both sides.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.freePercent);
        std::filesystem::remove(image());
        // The previous pass's image and its entries in the volumes file must both go, or the new
        // blank disk would start with old volumes.
        ASSERT_TRUE(platform::removeVolumeElements("disk", "1"));
        // The host disk is made in the first pass only and kept for the second.
        if (c.freePercent == 75)
            hostDisk(204800);
        stagingLun(512 * kMiB);
        rescan();
        manager_.freePercent = c.freePercent;
        ASSERT_EQ(run(staging()), 0) << log_->text();
        EXPECT_TRUE(repartitioned_);
        EXPECT_EQ(logged("on MBR system reserved partition"), c.remade);
        // One query even when the partition is remade: the free space is not asked for again
        // afterwards.
        EXPECT_EQ(manager_.freeQueried.size(), 1u);
        manager_.freeQueried.clear();
        // The pause after the layout, and one more between the remake and the extend.
        std::vector<std::chrono::milliseconds> sleeps = clock_.longSleeps();
        // The clock keeps its sleeps across passes. The first pass adds one pause and the second
        // adds two, hence 3 in total rather than 3 for the remake.
        EXPECT_EQ(std::count(sleeps.begin(), sleeps.end(), std::chrono::milliseconds(30000)), c.remade ? 3 : 1);

        // Partition 1: 100 MiB at 1 MiB, active, NTFS "System Reserved" (grown back after an 8 MB remake).
        std::string dump = commandOutput("sfdisk --dump '" + image() + "'");
        EXPECT_NE(dump.find("start=        2048, size=      204800, type=7, bootable"), std::string::npos) << dump;
        EXPECT_NE(dump.find("start=      206848"), std::string::npos) << dump;
        // 1048576 is the byte offset of sector 2048, so blkid probes the partition's file system
        // instead of the whole disk.
        std::string probe = commandOutput("blkid -p -O 1048576 '" + image() + "'");
        EXPECT_NE(probe.find("LABEL=\"System Reserved\""), std::string::npos) << probe;
        EXPECT_NE(probe.find("TYPE=\"ntfs\""), std::string::npos) << probe;
        EXPECT_EQ(volume_, volumeAt(206848 * 512));
        ASSERT_EQ(aux_.size(), 1u);
        EXPECT_EQ(aux_[0]->getVolume(), volumeAt(kMiB));
        EXPECT_EQ(aux_[0]->getKind(), 1);
        // A fresh capture, so that the next pass searches its own log text only.
        log_.emplace();
    }
}

TEST_F(BootableImageDisksTest, TheGptLayoutHasReservedEfiAndDataPartitions)
{
    // The override alone selects the GPT layout; hostDisk still writes disk 0 as MBR.
    manager_.gptBoot = true;
    hostDisk(204800);
    stagingLun(1024 * kMiB);
    rescan();
    ASSERT_EQ(run(staging()), 0) << log_->text();
    std::string verify = commandOutput("sgdisk -v '" + image() + "'");
    EXPECT_NE(verify.find("No problems found"), std::string::npos) << verify;
    std::string dump = commandOutput("sfdisk --dump '" + image() + "'");
    // The partitions follow one another: 2048 + 262144 sectors (128 MiB, Microsoft reserved) gives
    // 264192, and another 204800 (100 MiB, EFI system) gives 468992, where the data partition
    // starts.
    EXPECT_NE(dump.find("start=        2048, size=      262144, type=E3C9E316-0B5C-4DB8-817D-F92DF00215AE"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("start=      264192, size=      204800, type=C12A7328-F81F-11D2-BA4B-00A0C93EC93B"),
              std::string::npos)
        << dump;
    EXPECT_NE(dump.find("start=      468992"), std::string::npos) << dump;
    // fsck.fat expects the file system at the start of its file, so the EFI partition is copied
    // out first; -n keeps the check read-only. The echoed exit code is how the result reaches the
    // captured text, and a failed copy shows there too.
    std::string fsck = commandOutput("dd if='" + image() + "' of='" + root_ +
                                     "/efi.img' bs=512 skip=264192 count=204800 2>/dev/null && fsck.fat -n '" + root_ +
                                     "/efi.img'; echo rc=$?");
    EXPECT_NE(fsck.find("rc=0"), std::string::npos) << fsck;
    EXPECT_EQ(volume_, volumeAt(468992ull * 512));
    ASSERT_EQ(aux_.size(), 1u);
    // Unlike the MBR layout, which reports a volume path with kind 1, this one reports the text
    // "1" with kind 2.
    EXPECT_EQ(aux_[0]->getVolume(), "1");
    EXPECT_EQ(aux_[0]->getKind(), 2);
}

} // namespace
