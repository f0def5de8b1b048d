/*
 * Runs the scan, mount and unmount steps for mapped volumes by calling their _Impl methods
 * directly, so that each step's return code can be compared at once and no queue takes part. Fake
 * volume sets and volumes write their calls to one shared log, and the journal handed to the disk
 * manager is mirrored into the same log, which makes the order across all of them visible. A test
 * puts sets into the service, tells the fakes which codes to answer, runs a step and compares the
 * log filtered by call name.
 */
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_restore_service.h"

#include <gtest/gtest.h>

#include <initializer_list>
#include <optional>

namespace {

// The order of the members matters. The log capture comes first and is destroyed last, and the
// journal stands before the disk manager that is built on it.
class RestoreServiceMappedVolumesTest : public ::testing::Test {
protected:
    RestoreServiceMappedVolumesTest()
    {
        // The lambda holds its own copy of the shared pointer, so the log stays alive for as long
        // as the journal can still mirror a call into it.
        journal_.mirrorTo([log = log_](const std::string& call) { log->add(call); });
    }

    // The service and the test share the set, so a test can still change its answers after adding
    // it. The order of the calls is the order in which the service meets the sets.
    std::shared_ptr<FakeRestoreVolumeSet> addSet(const std::string& uuid)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, uuid);
        set->rescanReqd = true;
        service_.getVolumeSets().push_back(set);
        return set;
    }
    // A staging volume of the image that takes part in the restore, with its mount folder.
    std::shared_ptr<FakeLiveVolume> addStagingVolume(FakeRestoreVolumeSet& set, const std::string& uuid,
                                                     const std::string& mountPoint)
    {
        auto volume = std::make_shared<FakeLiveVolume>(log_, uuid, mountPoint);
        volume->lunMapFlag = true;
        // This folder comes back as the dir= part of the releaseMountPoint calls. A volume without
        // mount folders leaves that part empty, as the in-band test shows.
        volume->mountDirs = {"C:\\Program Files\\Talvoro\\mnt\\" + uuid};
        set.stagingPairs.emplace_back(mountPoint, volume);
        return volume;
    }
    // Keeps the order of the log across all the prefixes. A prefix has to match at the start of a
    // call, so "mountVolume" does not pick up "unmountVolume".
    std::vector<std::string> calls(std::initializer_list<const char*> prefixes) const
    {
        return services_testing::callsStartingWith(*log_, prefixes);
    }
    size_t timesLogged(const std::string& text)
    {
        const std::string all = capture_->text();
        size_t count = 0;
        // The search goes on one character after the last hit, so the loop moves forward after
        // each match and ends at the first npos.
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + 1))
            ++count;
        return count;
    }

    std::optional<core_testing::LogCapture> capture_{std::in_place};
    CallLogPtr log_ = std::make_shared<CallLog>();
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    services_testing::TestRestoreService service_;
    ExecutionResult result_;
};

TEST_F(RestoreServiceMappedVolumesTest, TheScanStepRemovesAndScansLunsOnlyWhereTheJobNeedsIt)
{
    // Each row after the first changes one input of the mount row. A file restore (4) and a set
    // that needs no rescan leave out both calls. A reboot remount or avoidRescan leaves out only
    // the removal, and the scan still runs.
    const struct {
        const char* what;
        int32_t operationType;
        bool rebootRemount;
        bool avoidRescan;
        bool rescanReqd;
        std::vector<std::string> expected;
    } cases[] = {
        {"mount", 1, false, false, true, {"removeMappedLuns vs-1 1 1", "scanVolumes vs-1 0"}},
        {"file restore", 4, false, false, true, {}},
        {"reboot remount", 1, true, false, true, {"scanVolumes vs-1 0"}},
        {"avoided rescan", 1, false, true, true, {"scanVolumes vs-1 0"}},
        {"no rescan needed", 1, false, false, false, {}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Log and sets are emptied for each row, since a set left from the row before would add
        // its own calls. The captured log text is not emptied, so the count after the loop covers
        // the whole table.
        log_->calls.clear();
        service_.getVolumeSets().clear();
        auto set = addSet("vs-1");
        set->avoidRescan = c.avoidRescan;
        set->rescanReqd = c.rescanReqd;
        service_.setOperationType(c.operationType);
        service_.setRebootRemount(c.rebootRemount);
        EXPECT_EQ(service_.scanMappedVolumes_Impl(result_), 0);
        EXPECT_EQ(calls({"removeMappedLuns", "scanVolumes"}), c.expected);
    }
    // The file-restore line stands once for each pass.
    EXPECT_EQ(timesLogged("RestoreService::scanMappedVolumes_Impl: skipping removeMappedLuns for volumeset vs-1 "
                          "since not needed for File Level Restore"),
              2u);
}

TEST_F(RestoreServiceMappedVolumesTest, AScanFailureEndsTheScanStepWithItsCode)
{
    auto first = addSet("vs-1");
    auto second = addSet("vs-2");
    addSet("vs-3");
    second->scanResult = 5202;
    // Set before the step runs, so that the check on lastMappings proves the service's mappings
    // were handed to the set's scan.
    service_.getObjectMappings() = {{"lun-1", "local-1"}};
    // The scan of vs-2 answers 5202, which is returned at once, and vs-3 is never scanned.
    EXPECT_EQ(service_.scanMappedVolumes_Impl(result_), 5202);
    EXPECT_EQ(calls({"scanVolumes"}), (std::vector<std::string>{"scanVolumes vs-1 0", "scanVolumes vs-2 0"}));
    EXPECT_EQ(first->lastMappings, service_.getObjectMappings());
}

TEST_F(RestoreServiceMappedVolumesTest, AMountPointThatCannotBeHadStopsTheMountOtherFailuresDoNot)
{
    // With 5517 the step gives up at s2 and never tries s3. With 31 it goes on to s3 but still
    // returns 31. Either way the volumes that did mount are unmounted again and their mount points
    // released, while the failed s2 is neither unmounted nor released.
    const struct {
        int secondResult;
        std::vector<std::string> expected;
    } cases[] = {
        {5517,
         {"mountVolume s1 X:\\  0 0", "mountVolume s2 X:\\a\\  0 0", "unmountVolume s1 X:\\ 0 0",
          "releaseMountPoint X:\\ force=true job= dir=C:\\Program Files\\Talvoro\\mnt\\s1"}},
        {31,
         {"mountVolume s1 X:\\  0 0", "mountVolume s2 X:\\a\\  0 0", "mountVolume s3 X:\\a\\b\\  0 0",
          "unmountVolume s3 X:\\a\\b\\ 0 0",
          "releaseMountPoint X:\\a\\b\\ force=true job= dir=C:\\Program Files\\Talvoro\\mnt\\s3",
          "unmountVolume s1 X:\\ 0 0",
          "releaseMountPoint X:\\ force=true job= dir=C:\\Program Files\\Talvoro\\mnt\\s1"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.secondResult);
        log_->calls.clear();
        service_.getVolumeSets().clear();
        auto set = addSet("vs-1");
        // Added out of order on purpose. A nested mount point needs its parent first, so the
        // expected order is X:\, X:\a\, X:\a\b\, and the way back starts at the deepest one.
        addStagingVolume(*set, "s3", "X:\\a\\b\\");
        addStagingVolume(*set, "s1", "X:\\");
        addStagingVolume(*set, "s2", "X:\\a\\")->mountResult = c.secondResult;
        EXPECT_EQ(service_.mountMappedVolumes_Impl(result_), c.secondResult);
        EXPECT_EQ(calls({"mountVolume", "unmountVolume", "releaseMountPoint"}), c.expected);
        // A failed mount is no reason to scan the sets.
        EXPECT_TRUE(calls({"scanVolumes"}).empty());
    }
}

// All mounts succeed here and only the scans that follow them fail, yet s1 has to be unmounted
// again. Unlike the scan step, which stops at the first failure, this pass goes on after an
// ordinary code: 7 from vs-1 still lets vs-2 and vs-3 be scanned, which makes three scans.
TEST_F(RestoreServiceMappedVolumesTest, AScanFailureAfterTheMountUnmountsTheImageAgain)
{
    const struct {
        int firstScan;
        int secondScan;
        int expected;
        size_t scans;
    } cases[] = {
        {7, 0, 7, 3},       // remembered, the pass goes on; a later success keeps it
        {5569, 9, 5569, 1}, // a mount-point code ends the pass
        {7, 9, 9, 3},       // the last one is returned
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.expected);
        log_->calls.clear();
        service_.getVolumeSets().clear();
        auto first = addSet("vs-1");
        auto second = addSet("vs-2");
        addSet("vs-3");
        addStagingVolume(*first, "s1", "Y:\\");
        first->scanResult = c.firstScan;
        second->scanResult = c.secondScan;
        EXPECT_EQ(service_.mountMappedVolumes_Impl(result_), c.expected);
        EXPECT_EQ(calls({"scanVolumes"}).size(), c.scans);
        EXPECT_EQ(calls({"unmountVolume"}), (std::vector<std::string>{"unmountVolume s1 Y:\\ 0 0"}));
    }
}

TEST_F(RestoreServiceMappedVolumesTest, UnmountGivesBackTheMountPointsOfWhatWentAndKeepsTheRest)
{
    auto set = addSet("vs-1");
    auto first = addStagingVolume(*set, "s1", "Z:\\");
    auto stuck = addStagingVolume(*set, "s2", "Z:\\a\\");
    addStagingVolume(*set, "s3", "Z:\\a\\b\\");
    // The volume in the middle refuses. The step still goes on to its parent s1, returns 32 at the
    // end, and s2 keeps its mount point and gets no release.
    stuck->unmountResult = 32;
    // Force shows up as the last number of each unmountVolume call, 1 here and 0 in the tests that
    // leave it unset.
    service_.setForce(true);

    EXPECT_EQ(service_.unmountMappedVolumes_Impl(result_), 32);
    // For each volume that went, the release comes before the mount point is cleared. The clearing
    // is the setMountPoint call with an empty text at its end.
    EXPECT_EQ(
        calls({"scanVolumes", "fetchVolumeMaps", "unmountVolume", "releaseMountPoint", "setMountPoint"}),
        (std::vector<std::string>{
            "scanVolumes vs-1 1", "fetchVolumeMaps vs-1", "unmountVolume s3 Z:\\a\\b\\ 0 1",
            "releaseMountPoint Z:\\a\\b\\ force=true job= dir=C:\\Program Files\\Talvoro\\mnt\\s3", "setMountPoint s3 ",
            "unmountVolume s2 Z:\\a\\ 0 1", "unmountVolume s1 Z:\\ 0 1",
            "releaseMountPoint Z:\\ force=true job= dir=C:\\Program Files\\Talvoro\\mnt\\s1", "setMountPoint s1 "}));
    EXPECT_TRUE(first->mountPoints.empty());
    EXPECT_EQ(stuck->mountPoints, (std::vector<std::string>{"Z:\\a\\"}));
}

TEST_F(RestoreServiceMappedVolumesTest, InBandTheImageIsMountedAndUnmountedAsFreshLiveVolumes)
{
    auto set = addSet("vs-1");
    auto volume = std::make_shared<FakeLiveVolume>(log_, "img", "P:\\");
    volume->lunMapFlag = true;
    // In-band volumes come from the live group of the set, not from its staging pairs, so no
    // staging volume is added here.
    set->liveGroup->volumes.push_back(volume);
    disks_.disksOfVolume["P:\\"] = {"Disk 9"};
    service_.setDataMovementMode(RestoreService::kInBand);

    ASSERT_EQ(service_.mountMappedVolumes_Impl(result_), 0);
    ASSERT_EQ(service_.unmountMappedVolumes_Impl(result_), 0);
    // The two scans in a row belong to different steps: the first ends the mount, the second opens
    // the unmount. Mount points are assigned anew in each step before a volume is touched.
    EXPECT_EQ(calls({"assignMountPoints", "mountVolume", "unmountVolume", "releaseMountPoint", "scanVolumes"}),
              (std::vector<std::string>{"assignMountPoints 0", "mountVolume img P:\\  0 0", "scanVolumes vs-1 1",
                                        "scanVolumes vs-1 1", "assignMountPoints 0", "unmountVolume img P:\\ 0 0",
                                        "releaseMountPoint P:\\ force=true job= dir="}));
    EXPECT_TRUE(calls({"assignDefaultMountPoints"}).empty());
}

TEST_F(RestoreServiceMappedVolumesTest, RestoreInPlaceOverLiveVolumesLeavesTheMappedVolumesAlone)
{
    auto first = addSet("vs-1");
    addStagingVolume(*first, "s1", "Q:\\");
    auto live = addSet("vs-live");
    live->useVolumeMaps = true;
    addStagingVolume(*live, "s2", "Q:\\a\\");
    service_.setOperationType(RestoreService::kOperationRestoreInPlace);

    // The set vs-1 comes before the live-restore set, yet not even its volume is mounted. One set
    // with useVolumeMaps is enough to make an in-place restore skip the whole mount with success.
    EXPECT_EQ(service_.mountMappedVolumes_Impl(result_), 0);
    EXPECT_TRUE(log_->calls.empty());
    // The unmount scans the other sets, then stops at the live-restore set: the sets before it keep their
    // refreshed volume maps, nothing is unmounted.
    EXPECT_EQ(service_.unmountMappedVolumes_Impl(result_), 0);
    EXPECT_EQ(calls({"scanVolumes", "fetchVolumeMaps", "unmountVolume"}),
              (std::vector<std::string>{"scanVolumes vs-1 1", "fetchVolumeMaps vs-1"}));
}

TEST_F(RestoreServiceMappedVolumesTest, MountedApplicationsAreThoseOfSupportedEntities)
{
    auto set = addSet("vs-1");
    set->mount2Bkp = {{"M:\\", "D:\\"}};
    // Two entities go in, but only the FileSystem one reaches the map. The SqlServerWriter one is
    // passed over without making the step fail.
    set->entityXml = {"<entity entityName=\"D:\\\" entityType=\"FileSystem\"/>",
                      "<entity entityName=\"db1\" entityType=\"SqlServerWriter\"/>"};
    // A reference to the service's own map, handed back to the step as its output, so the entries
    // of the first request are still there for the second.
    auto& mounted = service_.getMountedApplicationMap();

    ASSERT_EQ(service_.mountMappedApplications_Impl(result_, {}, mounted, false), 0);
    ASSERT_EQ(mounted.size(), 1u);
    EXPECT_EQ(mounted.begin()->first->getName(), "D:\\ mounted at D:\\");
    EXPECT_EQ(mounted.begin()->second->getName(), "D:\\");
    // The map grows with every request.
    ASSERT_EQ(service_.mountMappedApplications_Impl(result_, {}, mounted, false), 0);
    EXPECT_EQ(mounted.size(), 2u);
}

} // namespace
