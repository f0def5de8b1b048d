/*
 * Checks how OsdepVdsManager::makeFS fits a requested file system to the volume and then makes it.
 * The fixture builds a simulated disk with lun(), whose rescan puts the volume into the manager's
 * cache; makeFS then runs, and its work is read back from the FsProp it fills, the recorded format
 * calls, the log, and blkid on the partition itself. Without further setup the format goes through
 * the storage management API. A derived fixture switches VDS on first and drives that second route
 * with its polling, retries and cancellation, measured by the pauses that clock_ records.
 */
#include "hostagents/zurozira/disk/testing/diskpart_tool.h"
#include "hostagents/zurozira/disk/testing/sim_host_test.h"

#include "hostagents/platform/boot_sector.h"
#include "hostagents/platform/faults.h"
#include "hostagents/platform/sim_store.h"
#include "hostagents/platform/volumes_file.h"
#include "hostagents/platform/wide_text.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/disk/records/fs_prop.h"

#include <chrono>
#include <fstream>
#include <sstream>

namespace {

using disk_testing::commandOutput;

constexpr uint64_t kVolumeFormattingGiB = 1ull << 30;
constexpr int32_t kUnsetUnit = -1;

// The label is a prefix followed by what is left of the given text. Types 2 and 3 get 8 characters
// and at most 3 more, 11 in all; types 4 and 9 get 15 and at most 17 more, 32 in all. In the short
// form unfit characters go before the cut: my.vol:1 becomes myvol1 and then myv, where cutting
// first would leave only my.
TEST(StagingLabelTest, ShortLabelsDropWhatFatCannotHoldAndLongOnesKeepEverything)
{
    struct Case {
        int32_t type;
        const char* label;
        const wchar_t* made;
    } cases[] = {
        {2, "my.vol:1", L"Tal-Bkp-myv"},
        {3, "my.vol:1", L"Tal-Bkp-myv"},
        {4, "my.vol:1", L"Talvoro-Backup-my.vol:1"},
        {9, "my.vol:1", L"Talvoro-Backup-my.vol:1"},
        {2, "*?.,;:/\\|+=<>[]\t\n\rab", L"Tal-Bkp-ab"},
        {4, "0123456789abcdefghijklmnopqrstuvwxyz", L"Talvoro-Backup-0123456789abcdefg"},
        // Trailing backslashes go after the cut.
        {4, "0123456789abcdef\\\\xyz", L"Talvoro-Backup-0123456789abcdef"},
        {4, "data\\", L"Talvoro-Backup-data"},
        {2, "", L"Tal-Bkp-"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(OsdepVdsManager::makeStagingLabel(c.type, c.label), c.made) << c.label;
}

// One staging LUN (disk 1) with one MBR partition at 1 MiB of the size the test asks for.
class VolumeFormattingTest : public disk_testing::SimHostTest {
protected:
    // ConnectorConfig::instance() and the platform faults outlive the fixture object, so a test
    // that forced VDS or set a fault would change the next test in the same process if they were
    // not put back here.
    void TearDown() override
    {
        ConnectorConfig::instance()->setConfigDirectory("");
        platform::clearFaults();
        SimHostTest::TearDown();
    }
    // Can be called again for each case of a test. The partition starts at sector 2048, and 2048 *
    // 512 = 1048576 bytes is the offset that probe() and the boot sector check use. The disk gets
    // 2 MiB more than the partition, 1 MiB in front and 1 MiB behind. A size of 64 MiB gives
    // 131072 sectors; the count has to fit 32 bits.
    void lun(uint64_t partitionBytes, const std::string& record = "page83=60a9800001\n")
    {
        // The old image could still hold a file system made by an earlier case, and probe() would
        // then find that one.
        std::filesystem::remove(image());
        const uint64_t sectors = partitionBytes / 512;
        mbr(1, partitionBytes + 2 * kMiB, 0x4d4d, {{0x07, 2048, static_cast<uint32_t>(sectors)}}, record);
        volume_.clear();
        for (const auto& volume : platform::listSimVolumes())
            volume_ = platform::toUtf8(volume.guidPath);
        ASSERT_FALSE(volume_.empty());
        // makeFS turns away a volume that is not in the object cache, so this rescan has to come
        // before a format.
        ASSERT_EQ(manager_.rescanDisks(true, true, true), 0);
    }
    // Has to run before the rescan that is to use VDS, which is why VdsFormattingTest calls it
    // ahead of lun(). The simulated host keeps drive C under root_/drives/C, so the file written
    // there is the one that C:\cfg leads to.
    void forceVds()
    {
        std::filesystem::create_directories(root_ + "/drives/C/cfg");
        std::ofstream(root_ + "/drives/C/cfg/connector.conf") << "ForceVDS = true\n";
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    std::string image() { return root_ + "/disks/1.img"; }
    // What blkid finds in the partition.
    std::string probe() { return commandOutput("blkid -p -O 1048576 '" + image() + "'"); }
    // A file of recorded calls can also hold those of earlier cases, so the last line is taken as
    // the latest call. A file that does not exist gives an empty text.
    std::string lastLine(const std::string& relative)
    {
        std::ifstream in(root_ + "/" + relative);
        std::string line, last;
        while (std::getline(in, line))
            last = line;
        return last;
    }
    // mountOptions holds a marker that the tests look for in the result, to see that makeFS
    // carries over a field of the request that it does not adjust.
    FsProp request(int32_t type, int32_t unit, uint32_t fileRecordSize = 0)
    {
        FsProp prop;
        prop.fsTypeCode = type;
        prop.blockSize = unit;
        prop.fileRecordSize = fileRecordSize;
        prop.mountOptions = "kept";
        return prop;
    }

    OsdepVdsManager manager_;
    std::string volume_;
};

// The rows walk along the size limits. Type 2 at 5 GiB is made as type 4, while at 3 GiB it stays
// type 2 and its unit of 0 becomes 65536. Type 3 holds at exactly 32 GiB and becomes type 4 at 40
// GiB. Types 0 and -1 end as type 4, where units of 0 and 512 become 4096. The label follows the
// type that is made, so the 5 GiB row has the long form.
TEST_F(VolumeFormattingTest, TheRequestIsFittedToTheVolumeAndWrittenThroughTheStorageApi)
{
    struct Case {
        uint64_t size;
        int32_t type;
        int32_t unit;
        const char* label;
        int32_t madeType;
        int32_t madeUnit;
        const char* received; // the parameters the Format method was given
        const char* blkid;    // what the partition holds afterwards
    } cases[] = {
        {5 * kVolumeFormattingGiB, 2, 0, "a-label-of-many-many-words", 4, 4096,
         "FileSystem=NTFS FileSystemLabel=Talvoro-Backup-a-label-of-many-m AllocationUnitSize=4096 Full=false "
         "Force=true Compress=false ShortFileNameSupport=false UseLargeFRS=false DisableHeatGathering=true",
         "LABEL=\"Talvoro-Backup-a-label-of-many-m\""},
        {3 * kVolumeFormattingGiB, 2, 0, "my.vol:1", 2, 65536,
         "FileSystem=FAT FileSystemLabel=Tal-Bkp-myv AllocationUnitSize=65536", "VERSION=\"FAT16\""},
        {1 * kVolumeFormattingGiB, 2, 32768, "x", 2, 32768,
         "FileSystem=FAT FileSystemLabel=Tal-Bkp-x AllocationUnitSize=32768", "LABEL=\"Tal-Bkp-x\""},
        {40 * kVolumeFormattingGiB, 3, 4096, "big", 4, 4096, "FileSystem=NTFS FileSystemLabel=Talvoro-Backup-big",
         "TYPE=\"ntfs\""},
        {32 * kVolumeFormattingGiB, 3, 4096, "edge", 3, 4096, "FileSystem=FAT32 FileSystemLabel=Tal-Bkp-edg",
         "VERSION=\"FAT32\""},
        // A unit of -1 stays 4,294,967,295, which no format takes.
        {64 * kMiB, 8, kUnsetUnit, "csv", 4, kUnsetUnit, "", ""},
        {64 * kMiB, 0, 512, "zero", 4, 4096, "FileSystem=NTFS FileSystemLabel=Talvoro-Backup-zero", "TYPE=\"ntfs\""},
        {64 * kMiB, -1, 0, "none", 4, 4096, "FileSystem=NTFS", "TYPE=\"ntfs\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.label);
        lun(c.size);
        FsProp made;
        const int expected = c.madeUnit == kUnsetUnit ? -1 : 0; // mkntfs takes no 4 GiB cluster
        ASSERT_EQ(manager_.makeFS(volume_, c.label, request(c.type, c.unit), made), expected) << log_->text();
        // Searched for as a part of the line, because some rows give only the parameters that
        // matter to them.
        EXPECT_NE(lastLine("storage/format-calls.txt").find(c.received), std::string::npos)
            << lastLine("storage/format-calls.txt");
        // A failed format leaves no result to compare, so for such a row the logged failure is the
        // last thing checked.
        if (expected != 0) {
            EXPECT_TRUE(logged("makeFS - makeFsWithStorageManagementApi " + volume_ + " failed: "));
            continue;
        }
        EXPECT_EQ(made.fsTypeCode, c.madeType);
        EXPECT_EQ(made.fsType, manager_.getFsTypeName(c.madeType)); // what was made, by name too
        EXPECT_EQ(made.blockSize, c.madeUnit);
        EXPECT_EQ(made.mountOptions, "kept");
        // Asks the disk image itself, so a format that was reported but not carried out would fail
        // here.
        std::string found = probe();
        EXPECT_NE(found.find(c.blkid), std::string::npos) << found;
        // The cached volume object has to follow the format without another rescan by the test.
        // The flag also stays false when the volume is no longer in the cache at all.
        bool cachedFs = false;
        for (const auto& volume : manager_.cachedVolumes())
            if (volume->getName() == volume_)
                cachedFs = volume->getFileSystemName() == manager_.getFsTypeName(c.madeType) &&
                           volume->getBlockSize() == static_cast<uint32_t>(c.madeUnit);
        EXPECT_TRUE(cachedFs);
    }
}

TEST_F(VolumeFormattingTest, ATypeThisPlatformCannotMakeFailsTheJob)
{
    lun(64 * kMiB);
    FsProp made;
    // A marker: finding 77 afterwards shows that the failed job left the caller's record alone.
    made.fsTypeCode = 77;
    // ReFS takes a unit of 64 KiB at least; the job that cannot make it fails.
    EXPECT_EQ(manager_.makeFS(volume_, "r", request(9, 4096), made), -1);
    // The recorded call already has the raised unit, 65536 for the requested 4096, so the failure
    // comes from the job and not from a check of the request.
    EXPECT_EQ(lastLine("storage/format-calls.txt"),
              "FileSystem=ReFS FileSystemLabel=Talvoro-Backup-r AllocationUnitSize=65536 Full=false Force=true "
              "Compress=false SetIntegrityStreams=false DisableHeatGathering=true");
    EXPECT_EQ(made.fsTypeCode, 77);
    EXPECT_TRUE(logged("makeFS - makeFsWithStorageManagementApi " + volume_ + " failed: "));
    EXPECT_EQ(probe().find("TYPE="), std::string::npos);
}

TEST_F(VolumeFormattingTest, ScriptedJobStatesAreFollowedToTheFormatsEnd)
{
    lun(64 * kMiB);
    // The script has to be in place before makeFS starts the job. It answers two polls, at 30 and
    // 80 percent, and neither is the end: makeFS must log both, go on polling, and return 0 only
    // once the file system is there for probe() to find.
    std::filesystem::create_directories(root_ + "/storage");
    std::ofstream(root_ + "/storage/format-job.txt") << "poll JobState=4 PercentComplete=30\n"
                                                        "poll JobState=4 PercentComplete=80\n";
    FsProp made;
    ASSERT_EQ(manager_.makeFS(volume_, "j", request(4, 4096), made), 0) << log_->text();
    EXPECT_TRUE(logged("Format 30%")) << log_->text();
    EXPECT_TRUE(logged("Format 80%"));
    EXPECT_NE(probe().find("TYPE=\"ntfs\""), std::string::npos);
}

// Each row departs in one point from a volume that makeFS would format. The expected log text
// names the check that stopped it, so a refusal for some other reason does not pass.
TEST_F(VolumeFormattingTest, OnlyACachedVolumeOfAnApplianceLunThatHoldsNothingOfTheHostIsFormatted)
{
    struct Case {
        const char* what;
        std::string record;
        std::string letter;
        bool uncached;
        const char* logged;
    } cases[] = {
        {"no identifier", "", "", false, "refusing to re-initialize disk"},
        {"mounted at a drive letter", "page83=60a9800001\n", "E", false, "is mounted at E:"},
        {"not cached", "page83=60a9800001\n", "", true, "is not in the object cache"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::filesystem::remove(root_ + "/formats.txt");
        lun(64 * kMiB, c.record);
        if (!c.letter.empty()) {
            // The letter is given after lun() has rescanned, so the volume was cached without it.
            // The refusal has to come from mount points looked up after that.
            std::filesystem::create_directories(root_ + "/drives/" + c.letter);
            ASSERT_TRUE(platform::setVolumeAttribute(platform::guidOfVolumePath(platform::fromUtf8(volume_)), "letter",
                                                     c.letter));
        }
        const std::string name = c.uncached ? "\\\\?\\Volume{12121212-0000-0000-0000-000000000012}\\" : volume_;
        FsProp made;
        EXPECT_EQ(manager_.makeFS(name, "x", request(4, 4096), made), -1);
        EXPECT_TRUE(logged(c.logged)) << log_->text();
        // Nothing reached the stand-in.
        EXPECT_FALSE(std::filesystem::exists(root_ + "/formats.txt"));
        EXPECT_EQ(probe().find("TYPE="), std::string::npos);
        // The letter is taken off again so that it cannot be what stops a later case.
        if (!c.letter.empty())
            platform::setVolumeAttribute(platform::guidOfVolumePath(platform::fromUtf8(volume_)), "letter", "");
    }
}

class VdsFormattingTest : public VolumeFormattingTest {
protected:
    // The order matters. The setting must be there before lun() rescans, because that rescan is
    // where the manager takes up VDS, and the mark is taken last so that the pauses of the rescan
    // stay out of newSleeps().
    void SetUp() override
    {
        VolumeFormattingTest::SetUp();
        forceVds();
        lun(64 * kMiB);
        ASSERT_TRUE(manager_.isVdsInUse());
        sleepMark_ = clock_.sleeps().size();
    }
    // The pauses since the host was set up (the VDS enumeration pauses too).
    std::vector<std::chrono::milliseconds> newSleeps()
    {
        std::vector<std::chrono::milliseconds> all = clock_.sleeps();
        return {all.begin() + static_cast<std::ptrdiff_t>(sleepMark_), all.end()};
    }

    // Index in clock_.sleeps() of the first pause that belongs to the test body.
    size_t sleepMark_ = 0;
};

// A request of type 0 and unit 0 leaves both to makeFS, which submits type 4 with 4096. With
// pendingpolls=3 the fourth poll finds the format done, so the wait is 3 * 3000 ms = 9 s of
// simulated time.
TEST_F(VdsFormattingTest, VdsFormatsWithTheFittedRequestAndWaitsForTheOperation)
{
    std::filesystem::create_directories(root_ + "/vds");
    std::ofstream(root_ + "/vds/format.conf") << "pendingpolls=3\n";
    FsProp made;
    ASSERT_EQ(manager_.makeFS(volume_, "my.vol:1", request(0, 0), made), 0) << log_->text();
    EXPECT_EQ(made.fsTypeCode, 4);
    EXPECT_EQ(made.blockSize, 4096);
    EXPECT_EQ(lastLine("formats.txt"), volume_ + " fs=NTFS label=Talvoro-Backup-my.vol:1 unit=4096 largefrs=0 quick=1");
    EXPECT_TRUE(
        logged("makeFSWithVdsVolumeId - Submitting Format FsType=4 name=Talvoro-Backup-my.vol:1 blockSize=4096"));
    EXPECT_NE(probe().find("LABEL=\"Talvoro-Backup-my.vol:1\""), std::string::npos);
    // Three polls found it running, each followed by a pause.
    EXPECT_EQ(newSleeps(), std::vector<std::chrono::milliseconds>(3, std::chrono::milliseconds(3000)));
}

// 5000 pending polls are more than makeFS makes, so the wait runs to its limit: 1200 pauses of 3
// s, one hour on the simulated clock. The cancelled operation must leave neither a record nor a
// file system.
TEST_F(VdsFormattingTest, AFormatStillRunningAfterTheLastPollIsCancelledAndWritesNothing)
{
    std::filesystem::create_directories(root_ + "/vds");
    std::ofstream(root_ + "/vds/format.conf") << "pendingpolls=5000\n";
    FsProp made;
    EXPECT_EQ(manager_.makeFS(volume_, "x", request(4, 4096), made), -1);
    EXPECT_TRUE(logged("Format did not finish in stipulated time. cancelling the opertation"));
    EXPECT_TRUE(logged("makeFS - makeFSWithVdsVolumeId " + volume_ + " failed: E_FAIL"));
    // 1201 polls, 1200 pauses between them.
    EXPECT_EQ(newSleeps(), std::vector<std::chrono::milliseconds>(1200, std::chrono::milliseconds(3000)));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/formats.txt"));
    EXPECT_EQ(probe().find("TYPE="), std::string::npos);
}

// A file record size of 4096 sends the request to the storage API even though VDS is in use, so
// the call is looked for in storage/format-calls.txt.
TEST_F(VdsFormattingTest, LargeFileRecordsGoThroughTheStorageApi)
{
    FsProp made;
    ASSERT_EQ(manager_.makeFS(volume_, "frs", request(4, 4096, 4096), made), 0) << log_->text();
    EXPECT_NE(lastLine("storage/format-calls.txt").find("FileSystem=NTFS"), std::string::npos);
    EXPECT_NE(lastLine("storage/format-calls.txt").find("UseLargeFRS=true"), std::string::npos);
    uint8_t sector[512];
    platform::BootSectorFacts facts;
    // One sector is enough: the boot sector is the first 512 bytes of the partition, at 1 MiB, and
    // it states the size of a file record.
    ASSERT_TRUE(platform::readSimDiskBytes(1, kMiB, sector, sizeof sector));
    ASSERT_TRUE(platform::readBootSector(sector, facts));
    EXPECT_EQ(facts.bytesPerFileRecordSegment, 4096u);
    EXPECT_NE(probe().find("TYPE=\"ntfs\""), std::string::npos);
    EXPECT_EQ(made.fileRecordSize, 4096u);
}

// The VDS route fails here in three ways on the same volume. None of them may get as far as a
// format, so one check for an absent formats.txt at the end covers them all.
TEST_F(VdsFormattingTest, FailuresBeforeTheFormatEndIt)
{
    FsProp made;
    // GetObject failing 20 times, 5 s apart.
    platform::setFault("GetObject", 0x80042405);
    EXPECT_EQ(manager_.makeFS(volume_, "x", request(4, 4096), made), -1);
    // Retries are numbered from 0, so retry=19 is the twentieth failure. The 20 pauses show that
    // the last failure is followed by one too, unlike the polls of a running format, where 1201
    // polls have 1200.
    EXPECT_TRUE(logged("makeFSWithVdsVolumeId - getVdsObject failed with error 0x80042405, retry=19"));
    EXPECT_EQ(newSleeps(), std::vector<std::chrono::milliseconds>(20, std::chrono::milliseconds(5000)));
    platform::clearFaults();
    // Access paths that cannot be listed do not stop the format; a failed submission does.
    platform::setFault("QueryAccessPaths", 0x80070005);
    // Both faults are in force during one call. The log has to show the failed listing and also
    // the failed submission, which proves that the first did not end the job.
    platform::setFault("Format", 0x80042413);
    EXPECT_EQ(manager_.makeFS(volume_, "x", request(4, 4096), made), -1);
    EXPECT_TRUE(logged("QueryAccessPaths"));
    EXPECT_TRUE(logged("makeFSWithVdsVolumeId - Failed to submit format request to VDS for volume with id"));
    platform::clearFaults();
    // A volume without a VDS id is not formatted.
    {
        // The cache is changed under its exclusive lock, and the block ends before makeFS so that
        // the lock is free again when the volume is looked up.
        std::unique_lock<ReadersWriterLock> lock(manager_.getCacheLock());
        manager_.setVdsObjectId(volume_, VdsObjectId{});
    }
    EXPECT_EQ(manager_.makeFS(volume_, "x", request(4, 4096), made), -1);
    EXPECT_TRUE(logged("makeFS - makeFSWithVdsVolumeId " + volume_ + " has vds guid as NULL"));
    EXPECT_FALSE(std::filesystem::exists(root_ + "/formats.txt"));
}

} // namespace
