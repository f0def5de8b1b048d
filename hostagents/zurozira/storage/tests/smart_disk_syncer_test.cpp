#include "hostagents/zurozira/storage/smart_disk_syncer.h"

#include "hostagents/zurozira/common/child_process_runner.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/installation_paths.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/partition_object.h"
#include "hostagents/zurozira/storage/disk_syncer.h"
#include "hostagents/zurozira/storage/testing/migration_vds_manager.h"
#include "hostagents/zurozira/syncers/testing/velmor_scripts.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace {

using storage_testing::kGiB;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

constexpr uint64_t kMiB = 1ull << 20;

// drive(3) gives \\.\PHYSICALDRIVE3, in upper case. The disks, the journal and the copy records
// are all compared with this spelling.
std::string drive(int number) { return "\\\\.\\PHYSICALDRIVE" + std::to_string(number); }

class SmartDiskSyncerTest : public ::testing::Test {
protected:
    // The scripts folder lies below the temporary root, so the root is made first.
    void SetUp() override
    {
        root_.emplace("smart-disk-syncer");
        scripts_.emplace(root_->path() / "velmor");
        // A copy of the whole process-wide object, taken before the next line changes it. Without
        // it the changed path would leak into later tests of the same binary.
        saved_ = *InstallationPaths::instance();
        InstallationPaths::instance()->executablePath =
            (std::filesystem::read_symlink("/proc/self/exe").parent_path() / "zur-fake-velmor").string();
    }
    // Undoes SetUp in reverse: the scripts go before the root folder that contains theirs.
    void TearDown() override
    {
        *InstallationPaths::instance() = saved_;
        scripts_.reset();
        root_.reset();
    }

    // Hands back migrateDisks' own return value. The tests below expect 0 when unmatched disks are
    // merely skipped, 1 when the migration is refused, and 2 when two copies fail.
    int migrate(const std::string& platform, const std::string& sourceType, XmlCommand* mountMap, XmlCommand* mapping)
    {
        SmartDiskSyncer syncer(platform, sourceType, ExecutionResult(), nullptr);
        return syncer.migrateDisks(mountMap, mapping);
    }
    // The source each copy onto the target was given; empty when no copy went there.
    std::string copiedFrom(const std::string& target)
    {
        // The record holds one entry per argument, each prefixed with "arg:". The entry after
        // "arg:--source" is the source, and substr(4) drops the prefix, so "arg:" followed by
        // drive(4) comes back as drive(4).
        const std::vector<std::string> record = scripts_->record(target);
        auto source = std::find(record.begin(), record.end(), "arg:--source");
        return source == record.end() || source + 1 == record.end() ? std::string() : (source + 1)->substr(4);
    }
    bool logged(const std::string& text) { return log_.text().find(text) != std::string::npos; }
    int timesLogged(const std::string& text)
    {
        // Searches one copy of the log, so the positions stay valid. The count covers the whole
        // test so far, which is why a test with several cases has to compare before and after.
        const std::string log = log_.text();
        int count = 0;
        for (size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1))
            ++count;
        return count;
    }
    // Keeps the journal's order but drops calls such as getDiskMappings and unmountLun, so a test
    // can state the exact sequence of state changes alone.
    std::vector<std::string> diskStateCalls()
    {
        std::vector<std::string> calls;
        for (const std::string& call : journal_.calls())
            if (call.rfind("offlineDisk", 0) == 0 || call.rfind("onlineDisk", 0) == 0)
                calls.push_back(call);
        return calls;
    }

    // Optional, so that SetUp can build these two in order and TearDown can destroy them in a
    // chosen order before the other members go.
    std::optional<core_testing::TempPlatformRoot> root_;
    std::optional<syncers_testing::VelmorScripts> scripts_;
    InstallationPaths saved_;
    syncers_testing::PollClock clock_;
    core_testing::LogCapture log_;
    // Declared before disks_, which is constructed from it; members are initialised in the order
    // of declaration.
    core_testing::CallJournal journal_;
    storage_testing::MigrationVdsManager disks_{journal_};
};

TEST_F(SmartDiskSyncerTest, VmwareDisksArePairedBySizeAndTheTargetsComeBackAfterTheCopies)
{
    disks_.addDisk(0, 100 * kGiB, false, true); // the boot disk, first in name order, never a target
    // The third argument of addDisk marks the appliance's disks, which are the copy sources; the
    // disks with false are local. Here 4 (100 GiB) must go to 3 and 5 (200 GiB) to 2, although
    // boot disk 0 also has 100 GiB.
    disks_.addDisk(2, 200 * kGiB, false);
    disks_.addDisk(3, 100 * kGiB, false);
    disks_.addDisk(4, 100 * kGiB, true);
    disks_.addDisk(5, 200 * kGiB, true);
    XmlCommand mountMap;
    mountMap.parse("<mountmap><app><vol backedupmountpoint=\"D:\\\" mountedvolumeid=\"V1\"/></app></mountmap>");
    // Pairing by size must leave the mount map as it was, so its text is kept for comparison after
    // the run.
    const std::string before = mountMap.toXml(true);

    EXPECT_EQ(migrate("", "vmware", &mountMap, nullptr), 0);

    EXPECT_EQ(copiedFrom(drive(3)), drive(4));
    EXPECT_EQ(copiedFrom(drive(2)), drive(5));
    EXPECT_EQ(copiedFrom(drive(0)), "");
    EXPECT_THAT(scripts_->record(drive(3)),
                ElementsAre("arg:velmor", "arg:--source", "arg:" + drive(4), "arg:--target", "arg:" + drive(3),
                            "arg:--block-device-copy", "arg:--report-progress"));
    EXPECT_EQ(mountMap.toXml(true), before);
    // Before the copies each pair has its source taken offline and its target brought online.
    // After both copies each target goes offline and online again. The order follows the sources,
    // 4 then 5, and so the targets come as 3 then 2.
    EXPECT_THAT(diskStateCalls(),
                ElementsAre("offlineDisk " + drive(4), "onlineDisk " + drive(3), "offlineDisk " + drive(5),
                            "onlineDisk " + drive(2), "offlineDisk " + drive(3), "onlineDisk " + drive(3),
                            "offlineDisk " + drive(2), "onlineDisk " + drive(2)));
    EXPECT_EQ(journal_.calls().front(), "getDiskMappings refresh=1 platform=");
    EXPECT_TRUE(
        logged("SmartDiskSyncer::getDiskBySize: Using local Disk " + drive(3) + " with Size 100 for migration"));
}

// A local disk is used up by its first match: disk 4 takes disk 2, and disk 5 of the same size is
// left without a target. That is a logged skip and not a failure, so the result stays 0.
TEST_F(SmartDiskSyncerTest, OfTwoApplianceDisksOfOneSizeOnlyTheFirstFindsTheOneLocalDisk)
{
    disks_.addDisk(2, 100 * kGiB, false);
    disks_.addDisk(4, 100 * kGiB, true);
    disks_.addDisk(5, 100 * kGiB, true);

    EXPECT_EQ(migrate("", "vmware", nullptr, nullptr), 0);

    EXPECT_EQ(copiedFrom(drive(2)), drive(4));
    EXPECT_TRUE(logged("SmartDiskSyncer::migrateDisks: Skipping Disk Migration for iscsi device " + drive(5) +
                       " size 100 GB as local disk not found"));
    // Disk 5 does not appear here: a source without a target is not even taken offline.
    EXPECT_THAT(diskStateCalls(), ElementsAre("offlineDisk " + drive(4), "onlineDisk " + drive(2),
                                              "offlineDisk " + drive(2), "onlineDisk " + drive(2)));
}

TEST_F(SmartDiskSyncerTest, ALocalDiskSmallerInBytesIsNoTargetThoughItCountsTheSameGiB)
{
    // In bytes this disk is 1022 MiB short of the source, so the copy would not fit, and a
    // comparison of whole GiB alone would miss that.
    disks_.addDisk(2, 99 * kGiB + 2 * kMiB, false); // counts as 100 GiB
    disks_.addDisk(4, 100 * kGiB, true);

    EXPECT_EQ(migrate("", "vmware", nullptr, nullptr), 0);

    EXPECT_EQ(copiedFrom(drive(2)), "");
    EXPECT_TRUE(
        logged("Skipping Disk Migration for iscsi device " + drive(4) + " size 100 GB as local disk not found"));
    EXPECT_THAT(diskStateCalls(), IsEmpty());
}

// The image's volume V1 of D:\ lies on appliance disk 4 (50 GiB, LUN "LUN4"); V2 of E:\ on no disk.
class MigrationByMappingTest : public SmartDiskSyncerTest {
protected:
    // The base SetUp runs first, as it prepares the scripts and the engine path. Disk 2 equals the
    // source in size, disk 3 is larger, disk 6 is just too small, and 0 and 5 are the boot disk
    // and a second appliance disk. V2 gets no entry in disksOfVolume.
    void SetUp() override
    {
        SmartDiskSyncerTest::SetUp();
        disks_.addDisk(0, 200 * kGiB, false, true);
        disks_.addDisk(2, 50 * kGiB, false);
        disks_.addDisk(3, 100 * kGiB, false);
        disks_.addDisk(4, 50 * kGiB, true);
        disks_.addDisk(5, 100 * kGiB, true);
        disks_.addDisk(6, 49 * kGiB + 2 * kMiB, false);
        disks_.disksOfVolume["V1"] = {drive(4)};
        disks_.lunIdsOfDisks[drive(4)] = "LUN4";
        mountMap_.parse("<mountmap><app>"
                        "<vol backedupmountpoint=\"D:\\\" mountedmountpoint=\"M:\\a\" mountedvolumeid=\"V1\"/>"
                        "<vol backedupmountpoint=\"E:\\\" mountedmountpoint=\"M:\\b\" mountedvolumeid=\"V2\"/>"
                        "</app></mountmap>");
    }
    void map(const std::vector<std::string>& devices, int capacity = 50)
    {
        std::string text = "<mapping><mappinginformation>";
        for (const std::string& device : devices)
            text += "<mountpoint sourcemountpoint=\"D:\\\" mappingdevice=\"" + device + "\" capacity=\"" +
                    std::to_string(capacity) + "\"/>";
        text += "<mountpoint sourcemountpoint=\"F:\\\" mappingdevice=\"" + drive(2) + "\" capacity=\"50\"/>";
        mapping_.parse(text + "</mappinginformation></mapping>");
    }
    std::string volumeIdOf(const std::string& backedUp)
    {
        XmlCommand* app = mountMap_.findChild("app");
        // findNextChild takes no name: it carries on from the search that findChild began on the
        // same app element.
        for (XmlCommand* vol = app->findChild("vol"); vol; vol = app->findNextChild())
            if (vol->getAttribute("backedupmountpoint") == backedUp)
                return vol->getAttribute("mountedvolumeid");
        return "";
    }

    // migrate receives a pointer to this document and rewrites volume ids in it, so volumeIdOf
    // shows the state after the run, and changes carry over to a later migrate in the same test.
    XmlCommand mountMap_;
    XmlCommand mapping_;
};

TEST_F(MigrationByMappingTest, TheMappingDeviceIsTheTargetAndTheVolumeIdFollowsIt)
{
    // The device is matched whatever its case, but the volume id ends up in the disk manager's
    // spelling, drive(3).
    map({"\\\\.\\PhysicalDrive3"}); // larger than the source, named in another case

    EXPECT_EQ(migrate("vmware-cloud", "physical", &mountMap_, &mapping_), 0);

    EXPECT_EQ(copiedFrom(drive(3)), drive(4));
    EXPECT_EQ(volumeIdOf("D:\\"), drive(3));
    EXPECT_EQ(volumeIdOf("E:\\"), "V2");
    EXPECT_TRUE(logged("SmartDiskSyncer::migrateDisks: Skipping Volume V2 as no mapping to Physical Disk"));
    EXPECT_TRUE(logged("SmartDiskSyncer::SmartDiskSyncer::migrateDisks: Replacing volume id from " + drive(4) + " to " +
                       drive(3)));
    EXPECT_TRUE(logged("Marking lun LUN4 offline"));
    const std::vector<std::string> calls = journal_.calls();
    // The LUN is looked up by device name and unmounted before its disk goes offline. The
    // assertion comes before the iterator arithmetic, which must not start from the end of the
    // list.
    const auto lookup = std::find(calls.begin(), calls.end(), "findLunUuidFromDeviceName " + drive(4));
    ASSERT_NE(lookup, calls.end());
    EXPECT_THAT(std::vector<std::string>(lookup + 1, lookup + 4),
                ElementsAre("unmountLun LUN4", "offlineDisk " + drive(4), "onlineDisk " + drive(3)));
    EXPECT_THAT(diskStateCalls(), ElementsAre("offlineDisk " + drive(4), "onlineDisk " + drive(3),
                                              "offlineDisk " + drive(3), "onlineDisk " + drive(3)));
}

// The mapping names disk 3, yet disk 2 is the target: it has the 50 GiB of both the entry's
// capacity and the source. Disk 6 counts as 50 GiB too but is short in bytes. The volume id
// follows the disk really used.
TEST_F(MigrationByMappingTest, AzureChoosesTheTargetByCapacity)
{
    map({drive(3)});

    EXPECT_EQ(migrate("azure", "physical", &mountMap_, &mapping_), 0);

    EXPECT_EQ(copiedFrom(drive(2)), drive(4));
    EXPECT_EQ(copiedFrom(drive(3)), "");
    EXPECT_EQ(volumeIdOf("D:\\"), drive(2));
}

// Each case logs exactly one skip and still returns 0. For the disk named twice the first entry
// takes disk 3 and the second finds it no longer free. That case stands last because it changes
// the volume id V1 in the shared mount map, which the other cases rely on.
TEST_F(MigrationByMappingTest, AMappingDeviceThatIsNoFreeLocalDiskLargeEnoughIsSkipped)
{
    const struct {
        const char* name;
        std::vector<std::string> devices;
        std::string copiedOnto;
    } cases[] = {
        {"an appliance disk", {drive(5)}, ""},
        {"the boot disk", {drive(0)}, ""},
        {"a disk that is not there", {drive(9)}, ""},
        {"a disk of the same whole GiB but fewer bytes", {drive(6)}, ""},
        {"one disk named twice", {drive(3), drive(3)}, drive(3)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Clears the records of the case before, which copiedFrom would otherwise read as copies
        // of this one.
        std::filesystem::remove_all(scripts_->folder());
        std::filesystem::create_directories(scripts_->folder());
        map(c.devices);
        const std::string skipped = "SmartDiskSyncer::migrateDisks: Skipping Disk Migration for volume D:\\ as "
                                    "matching disk not found with size 50";
        // The log gathers over all cases, so only the increase by one shows that this case was
        // skipped.
        const int skippedBefore = timesLogged(skipped);
        EXPECT_EQ(migrate("", "physical", &mountMap_, &mapping_), 0);
        for (int target : {0, 2, 3, 5, 6, 9})
            if (drive(target) != c.copiedOnto)
                EXPECT_EQ(copiedFrom(drive(target)), "") << target;
        if (!c.copiedOnto.empty())
            EXPECT_EQ(copiedFrom(c.copiedOnto), drive(4));
        EXPECT_EQ(timesLogged(skipped), skippedBefore + 1);
        EXPECT_EQ(volumeIdOf("D:\\"), c.copiedOnto.empty() ? "V1" : c.copiedOnto);
    }
}

// Unlike an unsuitable device, which is skipped with result 0, a disk with a partition makes the
// migration return 1. The refusal comes before any disk changes state. At 100 GiB the disk is big
// enough for the 50 GiB source, so the partition alone rules it out.
TEST_F(MigrationByMappingTest, AMappingDeviceThatHoldsAPartitionFailsTheMigrationAndTakesNoCopy)
{
    const std::string held = disks_.addDisk(7, 100 * kGiB, false);
    {
        // The partition is added under the manager's cache lock, and the inner block releases that
        // lock before migrate runs. The empty weak_ptr means that the partition belongs to no
        // volume; the disk counts as holding data all the same.
        std::unique_lock<ReadersWriterLock> lock(disks_.getCacheLock());
        disks_.getDiskFromDeviceName(held)->addPartition(
            std::make_shared<PartitionObject>(std::weak_ptr<VolumeObject>(), 7, 1 << 20, 1 << 30));
    }
    map({held}, 100);
    EXPECT_EQ(migrate("", "physical", &mountMap_, &mapping_), 1);
    EXPECT_EQ(copiedFrom(held), "");
    EXPECT_EQ(volumeIdOf("D:\\"), "V1");
    EXPECT_THAT(diskStateCalls(), IsEmpty());
    EXPECT_TRUE(logged("Mapping device " + held + " holds data: nothing is copied over it"));
}

// Either document missing is enough to fail with 1. The vmware source type pairs by size and
// accepts null for both, as the tests above show.
TEST_F(MigrationByMappingTest, APairingByMappingWithoutItsDocumentsCopiesNothingAndFails)
{
    map({drive(3)});
    EXPECT_EQ(migrate("", "physical", nullptr, &mapping_), 1);
    EXPECT_EQ(migrate("", "physical", &mountMap_, nullptr), 1);
    EXPECT_EQ(copiedFrom(drive(3)), "");
    EXPECT_THAT(diskStateCalls(), IsEmpty());
    EXPECT_TRUE(logged("SmartDiskSyncer::migrateDisks: No mount map or mapping information to migrate disks by"));
}

// Appliance disks 10 .. 10+n-1 and local disks 30 .. 30+n-1, all of 100 GiB.
class ManyPairsTest : public SmartDiskSyncerTest {
protected:
    // With equal sizes the pairs form in number order, 10 with 30, 11 with 31 and so on. The count
    // must not exceed 20, or the appliance numbers would run into the local ones at 30.
    void addPairs(int count)
    {
        for (int i = 0; i < count; ++i) {
            disks_.addDisk(10 + i, 100 * kGiB, true);
            disks_.addDisk(30 + i, 100 * kGiB, false);
        }
    }
    int started(int count)
    {
        int n = 0;
        for (int i = 0; i < count; ++i)
            n += scripts_->started(drive(30 + i)) ? 1 : 0;
        return n;
    }
};

TEST_F(ManyPairsTest, ElevenPairsRunInBatchesOfFiveFiveAndOne)
{
    addPairs(11);
    for (int i = 0; i < 11; ++i)
        scripts_->holdAt(drive(30 + i), 10);
    // Held copies cannot end: those seen started and held at once ran at once. A batch is let go once it is
    // complete; a copy started beyond it would show as a sixth one held.
    const std::vector<int> batches{5, 5, 1};
    std::vector<int> startedAtRelease;
    int mostHeld = 0;
    // Runs on each poll while migrate waits. Once the held copies equal the expected batch, it
    // notes how many have started in all and releases them: 5, then 10, then 11. The size check
    // guards the index after the last batch, and the poll limit lets a run with wrong batches end
    // in failed expectations and not hang.
    clock_.onPoll = [&](int polls) {
        int held = 0;
        for (int i = 0; i < 11; ++i)
            held += scripts_->started(drive(30 + i)) && scripts_->held(drive(30 + i)) ? 1 : 0;
        mostHeld = std::max(mostHeld, held);
        const size_t batch = startedAtRelease.size();
        if ((batch < batches.size() && held == batches[batch]) || polls > 20000) {
            startedAtRelease.push_back(started(11));
            for (int i = 0; i < 11; ++i)
                if (scripts_->started(drive(30 + i)))
                    scripts_->letGo(drive(30 + i));
        }
    };

    EXPECT_EQ(migrate("", "vmware", nullptr, nullptr), 0);

    EXPECT_THAT(startedAtRelease, ElementsAre(5, 10, 11));
    EXPECT_EQ(mostHeld, 5);
    for (int i = 0; i < 11; ++i)
        EXPECT_EQ(copiedFrom(drive(30 + i)), drive(10 + i));
}

// Targets 31 and 33 belong to the first five, so the batch runs to its end, migrate returns 2 for
// the two failed copies, and the remaining two pairs never start. In the closing loop drive(3)
// serves as a prefix that matches all targets from 30 to 36 but none of the sources from 10 to 16.
TEST_F(ManyPairsTest, AFailureInTheFirstBatchStopsAfterItWithItsCount)
{
    addPairs(7);
    scripts_->failWith(drive(31), 1, "copy failed");
    scripts_->failWith(drive(33), 2, "copy failed");

    EXPECT_EQ(migrate("", "vmware", nullptr, nullptr), 2);

    EXPECT_EQ(started(7), 5);
    EXPECT_TRUE(logged("SmartDiskSyncer::SmartDiskSyncer::migrateDisks: Failed to Migrate " + drive(11) + " Disk"));
    EXPECT_TRUE(logged("SmartDiskSyncer::SmartDiskSyncer::migrateDisks: Failed to Migrate " + drive(13) + " Disk"));
    // The targets were brought online for the copies, and nothing else.
    for (const std::string& call : diskStateCalls())
        EXPECT_EQ(call.rfind("offlineDisk " + drive(3), 0), std::string::npos) << call;
}

// start and waitForCompletion return 0 even when the copy fails, so a caller learns the outcome
// only from getResult. The case without an exit code stands last, because it changes the
// executable path for the rest of the test.
TEST_F(SmartDiskSyncerTest, TheSyncersResultFollowsTheEngine)
{
    const struct {
        const char* name;
        std::optional<int> exitCode; // none: the engine cannot be run
        int32_t status;
        int32_t code;
    } cases[] = {
        {"an engine that exits with 0", 0, ExecutionResult::kStatusSuccess, 0},
        {"an engine that exits with 3", 3, ExecutionResult::kStatusFailed, DiskSyncer::kErrorMigrationFailed},
        {"an engine that cannot be run", std::nullopt, ExecutionResult::kStatusFailed, DiskSyncer::kErrorStartFailed},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.exitCode)
            scripts_->failWith(drive(3), *c.exitCode, "Bytes Copied: 0 bytes");
        else
            InstallationPaths::instance()->executablePath = (root_->path() / "no-such-program").string();
        DiskSyncer syncer(drive(4), drive(3), nullptr);
        EXPECT_EQ(syncer.start(), 0);
        EXPECT_EQ(syncer.waitForCompletion(), 0);
        // After the wait no thread of the syncer is left, so it can be destroyed at the end of
        // each round.
        EXPECT_EQ(syncer.thr_count(), 0u);
        EXPECT_EQ(syncer.getResult().getStatus(), c.status);
        EXPECT_EQ(syncer.getResult().getErrorCode(), c.code);
        EXPECT_EQ(syncer.getSourceDevice(), drive(4));
        EXPECT_EQ(syncer.getTargetDevice(), drive(3));
    }
    EXPECT_TRUE(logged("DiskSyncer::syncDisks - Migration process (pid "));
    EXPECT_TRUE(logged(") ended with exit code: 3"));
}

// Only an exit with code 0 is a success. The other statuses fail even though they are paired with
// exit code 0 here, so the code counts for nothing unless the program exited by itself.
TEST_F(SmartDiskSyncerTest, ARunThatEndsAnyOtherWayIsAFailureNeverARunningCopy)
{
    using Runner = ChildProcessRunner;
    const struct {
        int32_t status;
        int32_t exitCode;
        int32_t expectedStatus;
        int32_t expectedCode;
    } cases[] = {
        {Runner::kNotStarted, 0, ExecutionResult::kStatusFailed, 5018},
        {Runner::kFailedToFork, 0, ExecutionResult::kStatusFailed, 5019},
        {Runner::kFailedToExec, 0, ExecutionResult::kStatusFailed, 5019},
        {Runner::kExited, 0, ExecutionResult::kStatusSuccess, 0},
        {Runner::kExited, 1, ExecutionResult::kStatusFailed, 5906},
        {Runner::kTimedOut, 0, ExecutionResult::kStatusFailed, 5906},
        {Runner::kCancelled, 0, ExecutionResult::kStatusFailed, 5906},
        {Runner::kNotAuthenticated, 0, ExecutionResult::kStatusFailed, 5906},
        {Runner::kStillRunning, 0, ExecutionResult::kStatusFailed, 5906},
    };
    for (const auto& c : cases) {
        ExecutionResult result = DiskSyncer::outcomeOf(c.status, c.exitCode);
        EXPECT_EQ(result.getStatus(), c.expectedStatus) << c.status << " " << c.exitCode;
        EXPECT_EQ(result.getErrorCode(), c.expectedCode) << c.status << " " << c.exitCode;
    }
}

// Waiting without a start returns at once and leaves a failed result. An unset one would look like
// a copy still under way.
TEST_F(SmartDiskSyncerTest, ASyncerThatWasNeverStartedIsNotWaitedForAsARunningCopy)
{
    DiskSyncer syncer(drive(4), drive(3), nullptr);
    EXPECT_EQ(syncer.waitForCompletion(), 0);
    EXPECT_EQ(syncer.getResult().getStatus(), ExecutionResult::kStatusFailed);
    EXPECT_EQ(syncer.getResult().getErrorCode(), DiskSyncer::kErrorSpawnFailed);
    EXPECT_FALSE(scripts_->started(drive(3)));
}

TEST_F(SmartDiskSyncerTest, ASyncerRunsUntilItsCopyEndsAndItsThreadIsJoinedBeforeItGoes)
{
    scripts_->holdAt(drive(3), 40);
    DiskSyncer syncer(drive(4), drive(3), nullptr);
    ASSERT_EQ(syncer.start(), 0);
    // The copy is held, so the wait cannot finish before this callback lets it go. Until then the
    // result must stay unset. A poll that comes before the copy has started releases nothing and
    // leaves that to a later one.
    clock_.onPoll = [&](int) {
        EXPECT_EQ(syncer.getResult().getStatus(), ExecutionResult::kStatusUnset);
        if (scripts_->started(drive(3)))
            scripts_->letGo(drive(3));
    };
    EXPECT_EQ(syncer.waitForCompletion(), 0);
    // Without at least one poll the check for the unset result would never have run.
    EXPECT_GE(clock_.polls, 1);
    EXPECT_EQ(syncer.thr_count(), 0u);
    EXPECT_TRUE(syncer.getResult().isSuccess());
    EXPECT_TRUE(logged("DiskSyncer: Migration thread 1 status 0"));
    EXPECT_TRUE(logged("VL"));
}

} // namespace
