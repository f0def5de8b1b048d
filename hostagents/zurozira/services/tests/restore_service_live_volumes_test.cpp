/*
 * Checks how a restore service takes live volumes offline and brings them back, by comparing the
 * calls logged by fakes with the order expected. Unmounting scans the volume sets, collects pairs
 * of mount point and volume, finds their disks, takes clustered disks out of the cluster and then
 * unmounts the deepest paths first; mounting puts the disks back and goes parents first. The
 * service keeps what it learned at the unmount for the later mount, so tests of putting production
 * volumes back must unmount first.
 */
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/testing/fake_clock.h"
#include "hostagents/platform/testing/sim_disk_images.h"
#include "hostagents/platform/testing/wmi_repository_fixture.h"
#include "hostagents/zurozira/cluster/cluster_resource_operations.h"
#include "hostagents/zurozira/cluster/testing/recording_cluster_disk_helpers.h"
#include "hostagents/zurozira/common/wmi_instance.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_restore_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <initializer_list>
#include <map>
#include <optional>

namespace {

// The live group as the model builds its list: one pair per current mount point of each volume that takes part,
// is no journal volume and has a known file system.
class HandledVolumesGroup : public FakeLiveVolumeGroup {
public:
    using FakeLiveVolumeGroup::FakeLiveVolumeGroup;
    int assignMountPoints(bool skipUnmounted, LiveMountPointList& pairs) override
    {
        // The flag tells the two paths apart: the unmount of production volumes logs 1, a fresh
        // mount logs 0.
        log->add(std::string("assignMountPoints ") + (skipUnmounted ? "1" : "0"));
        for (const auto& volume : volumes) {
            // A volume skipped here gets no pair and so drops out of the disk lookups, unmounts
            // and mounts that follow. In the nested test the journal volume and the one with file
            // system __unknown__ go this way, which leaves root and deep.
            if (!volume->getLunMapFlag() || volume->getDetailsFlag() || volume->hasUnknownFsType())
                continue;
            for (const std::string& mountPoint : volume->getMountPoints())
                pairs.emplace_back(mountPoint, volume);
        }
        return 0;
    }
};

class RestoreServiceLiveVolumesTest : public ::testing::Test {
protected:
    RestoreServiceLiveVolumesTest()
    {
        // Disk and cluster calls are copied into the same log as the volume calls, so a test can
        // check the order between them. The lambda holds its own reference to the log.
        journal_.mirrorTo([log = log_](const std::string& call) { log->add(call); });
    }

    std::shared_ptr<FakeRestoreVolumeSet> addSet(const std::string& uuid)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, uuid);
        set->liveGroup = std::make_shared<HandledVolumesGroup>(log_);
        service_.getVolumeSets().push_back(set);
        return set;
    }
    // A volume that takes part in the restore, on one disk named after it.
    std::shared_ptr<FakeLiveVolume> addVolume(FakeRestoreVolumeSet& set, const std::string& uuid,
                                              const std::string& mountPoint, const std::string& fsType = "NTFS")
    {
        auto volume = std::make_shared<FakeLiveVolume>(log_, uuid, mountPoint, fsType);
        volume->lunMapFlag = true;
        set.liveGroup->volumes.push_back(volume);
        disks_.disksOfVolume[mountPoint] = {"Disk " + uuid};
        return volume;
    }
    std::vector<std::string> calls(std::initializer_list<const char*> prefixes) const
    {
        // A prefix has to match at the start of a call, so mountVolume does not pick up
        // unmountVolume lines. Other calls are dropped, so a test says nothing about them.
        return services_testing::callsStartingWith(*log_, prefixes);
    }
    bool logged(const std::string& text) { return capture_->text().find(text) != std::string::npos; }

    // Optional so that a test can start over with an empty capture, as the table of failures does
    // for each case.
    std::optional<core_testing::LogCapture> capture_{std::in_place};
    CallLogPtr log_ = std::make_shared<CallLog>();
    // Declared before the disk and cluster fakes, which take a reference to it in their
    // constructors; members are built in this order and destroyed in reverse.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager disks_{journal_};
    cluster_testing::RecordingClusterDiskHelpers cluster_{journal_};
    services_testing::TestRestoreService service_;
    ExecutionResult result_;
};

TEST_F(RestoreServiceLiveVolumesTest, NestedVolumesGoDeepestFirstAndComeBackParentFirst)
{
    auto set = addSet("vs-1");
    addVolume(*set, "root", "E:\\");
    addVolume(*set, "deep", "E:\\data\\db\\");
    auto journalVolume = addVolume(*set, "journal", "J:\\");
    journalVolume->logDevice = true;
    addVolume(*set, "raw", "R:\\", "__unknown__");

    ASSERT_EQ(service_.unmountLiveVolumes_Impl(result_), 0);
    EXPECT_EQ(calls({"scanLiveVolumes", "assignMountPoints", "findDisksOfVolume", "unmountVolume"}),
              (std::vector<std::string>{"scanLiveVolumes vs-1", "assignMountPoints 1",
                                        "findDisksOfVolume E:\\data\\db\\", "findDisksOfVolume E:\\",
                                        "unmountVolume deep E:\\data\\db\\ 1 0", "unmountVolume root E:\\ 1 0"}));
    EXPECT_EQ(service_.getLiveVolumeDisks(), (std::set<std::string>{"Disk deep", "Disk root"}));

    log_->calls.clear();
    ASSERT_EQ(service_.mountLiveVolumes_Impl(result_), 0);
    // The cluster call is made even with an empty list of disks. The two spaces in the mount lines
    // enclose empty options; the digits after them are unlock 1 and keepMountPoint 0.
    EXPECT_EQ(calls({"addDisksToCluster", "mountVolume"}),
              (std::vector<std::string>{"addDisksToCluster ", "mountVolume root E:\\  1 0",
                                        "mountVolume deep E:\\data\\db\\  1 0"}));
    // A production volume is only put back where it was: its mount point stays reserved.
    EXPECT_TRUE(calls({"releaseMountPoint", "setMountPoint"}).empty());
}

TEST_F(RestoreServiceLiveVolumesTest, AFailedProductionUnmountMountsEveryUnmountedVolumeAgainParentFirst)
{
    auto set = addSet("vs-1");
    std::shared_ptr<FakeLiveVolume> volumes[5];
    const char* mountPoints[] = {"F:\\", "F:\\a\\", "F:\\a\\b\\", "F:\\a\\b\\c\\", "F:\\a\\b\\c\\d\\"};
    for (int i = 0; i < 5; ++i)
        volumes[i] = addVolume(*set, "v" + std::to_string(i + 1), mountPoints[i]);
    // Unmounting goes v5, v4, v3. The failure at v3 ends it, so v2 and v1 are not touched, and v4
    // and v5 are mounted again, v4 first because v5 lies inside it. The caller gets 5059, not the
    // volume's own 87.
    volumes[2]->unmountResult = 87; // the third to go
    // A volume with a journal device is remounted with the option RETAINLOG; v5 has none and gets
    // empty options.
    volumes[3]->logDeviceId = "journal-of-v4";

    EXPECT_EQ(service_.unmountLiveVolumes_Impl(result_), 5059);
    EXPECT_EQ(calls({"unmountVolume", "mountVolume", "addDisksToCluster"}),
              (std::vector<std::string>{"unmountVolume v5 F:\\a\\b\\c\\d\\ 1 0", "unmountVolume v4 F:\\a\\b\\c\\ 1 0",
                                        "unmountVolume v3 F:\\a\\b\\ 1 0",
                                        "addDisksToCluster ", "mountVolume v4 F:\\a\\b\\c\\ RETAINLOG 1 0",
                                        "mountVolume v5 F:\\a\\b\\c\\d\\  1 0"}));
    EXPECT_TRUE(logged("unmountLiveVolumesHelper: failed to unmount volume v3"));
    EXPECT_TRUE(logged("processUnmountLiveVolumes: unmount of production volumes as failed, so remounting volumes"));
}

TEST_F(RestoreServiceLiveVolumesTest, OneFailedRemountDoesNotKeepTheOtherProductionVolumesOffline)
{
    auto set = addSet("vs-1");
    auto parent = addVolume(*set, "p", "G:\\");
    auto child = addVolume(*set, "child", "G:\\x\\");
    addVolume(*set, "grandchild", "G:\\x\\y\\");
    // By the time the parent refuses, grandchild and child are already unmounted. Remounting child
    // then fails with 21, but grandchild is still tried.
    parent->unmountResult = 5; // the last to go
    child->mountResult = 21;

    // The unmount failure stays the returned code; the remount's 5057 just goes to the log.
    EXPECT_EQ(service_.unmountLiveVolumes_Impl(result_), 5059);
    EXPECT_EQ(calls({"mountVolume"}),
              (std::vector<std::string>{"mountVolume child G:\\x\\  1 0", "mountVolume grandchild G:\\x\\y\\  1 0"}));
    EXPECT_TRUE(logged("mountLiveVolumesHelper: failed re-mounting live volume child, err 21"));
    EXPECT_TRUE(logged("remounting the production volumes failed, err 5057"));
}

TEST_F(RestoreServiceLiveVolumesTest, ClusteredDisksLeaveTheClusterBeforeTheUnmountAndComeBackBeforeTheMount)
{
    auto set = addSet("vs-1");
    addVolume(*set, "local", "H:\\");
    addVolume(*set, "shared", "S:\\");
    // Replaces the disk that addVolume assigned. The disks are given as 7 and 3 but handled in
    // sorted order, 3 and then 7.
    disks_.disksOfVolume["S:\\"] = {"Disk 7", "Disk 3"};
    disks_.clusteredVolumes = {"S:\\"};

    // Both disks are out of the cluster before the first unmount. For each disk the details are
    // read first, since the cluster no longer has them once the resource is removed, and the disk
    // is brought online before the next one is handled.
    ASSERT_EQ(service_.unmountLiveVolumes_Impl(result_), 0);
    EXPECT_EQ(calls({"isClusteredVolume", "getDiskResourceDetails", "removeDiskFromCluster", "onlineDiskNoFlag",
                     "unmountVolume"}),
              (std::vector<std::string>{"isClusteredVolume S:\\", "isClusteredVolume H:\\",
                                        "getDiskResourceDetails Disk 3", "removeDiskFromCluster Disk 3",
                                        "onlineDiskNoFlag Disk 3", "getDiskResourceDetails Disk 7",
                                        "removeDiskFromCluster Disk 7", "onlineDiskNoFlag Disk 7",
                                        "unmountVolume shared S:\\ 1 0", "unmountVolume local H:\\ 1 0"}));
    ASSERT_EQ(service_.getClusterDiskMap().size(), 2u);
    EXPECT_EQ(service_.getClusterDiskMap().at("Disk 7").name, "Cluster Disk 7");
    EXPECT_TRUE(logged("unmountLiveVolumesHelper - Volume S:\\ is a Clustered volume on Disks Disk 3, Disk 7"));

    log_->calls.clear();
    ASSERT_EQ(service_.mountLiveVolumes_Impl(result_), 0);
    EXPECT_EQ(calls({"addDisksToCluster", "mountVolume"}),
              (std::vector<std::string>{"addDisksToCluster Disk 3,Disk 7", "mountVolume local H:\\  1 0",
                                        "mountVolume shared S:\\  1 0"}));
    // The details saved at the unmount are handed back to the cluster helper, not just the disk
    // names.
    EXPECT_EQ(cluster_.lastAdded.at("Disk 3").name, "Cluster Disk 3");
}

TEST_F(RestoreServiceLiveVolumesTest, ADiskOrClusterFailureStopsBeforeAnyVolumeIsTouched)
{
    const struct {
        const char* failingCall;
        bool duringMount;
        const char* warning;
    } cases[] = {
        {"findDisksOfVolume S:\\", false, "findDisksOfVolume for S:\\ failed with error 33"},
        {"getDiskResourceDetails Disk 1", false, "getDiskResourceDetails for Disk 1 failed with error 33"},
        {"removeDiskFromCluster Disk 1", false, "removeDiskFromCluster for Disk 1 failed with error 33"},
        {"addDisksToCluster Disk 1", true, "mountLiveVolumesHelper: addDisksToCluster failed , err 33"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.failingCall);
        // A new capture per case keeps a warning from an earlier case from satisfying this one.
        capture_.emplace();
        services_testing::TestRestoreService service;
        log_->calls.clear();
        // The failure set below lives in this journal, so it ends with the case. The calls still
        // go to the fixture's log, which is where the calls helper looks.
        core_testing::CallJournal journal;
        journal.mirrorTo([log = log_](const std::string& call) { log->add(call); });
        disk_testing::RecordingVdsManager disks(journal);
        cluster_testing::RecordingClusterDiskHelpers cluster(journal);
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, "vs-1");
        set->liveGroup = std::make_shared<HandledVolumesGroup>(log_);
        auto volume = std::make_shared<FakeLiveVolume>(log_, "shared", "S:\\");
        volume->lunMapFlag = true;
        set->liveGroup->volumes.push_back(volume);
        service.getVolumeSets().push_back(set);
        disks.disksOfVolume["S:\\"] = {"Disk 1"};
        disks.clusteredVolumes = {"S:\\"};
        journal.failWith(c.failingCall, 33);
        // A completed unmount is what leaves a disk to be added back, so the mount case needs one
        // first. The log is then cleared to show that no mount follows the failure.
        if (c.duringMount) {
            ASSERT_EQ(service.unmountLiveVolumes_Impl(result_), 0);
            log_->calls.clear();
            EXPECT_EQ(service.mountLiveVolumes_Impl(result_), 33);
            EXPECT_TRUE(calls({"mountVolume"}).empty());
        } else {
            // The helper's own 33 comes back here, unlike a failed volume unmount, which gives
            // 5059. As no volume has gone offline yet, there is nothing to mount again.
            EXPECT_EQ(service.unmountLiveVolumes_Impl(result_), 33);
            EXPECT_TRUE(calls({"unmountVolume", "mountVolume"}).empty());
        }
        EXPECT_TRUE(logged(c.warning));
    }
}

TEST_F(RestoreServiceLiveVolumesTest, AFailedFreshMountUnmountsWhatItMountedAndGivesItsMountPointBack)
{
    auto set = addSet("vs-1");
    addVolume(*set, "v1", "K:\\");
    auto second = addVolume(*set, "v2", "K:\\a\\");
    addVolume(*set, "v3", "K:\\a\\b\\");
    second->mountResult = 21;
    // Mounts in this mode pass keepMountPoint as 1; the journal test below leaves the mode off and
    // logs 0.
    service_.setReprovision(true);

    // No unmount comes before this, so the mount is a fresh one. v1 is mounted, v2 fails with 21
    // and v3 is not tried; then v1 is unmounted without a lock and its mount point is released,
    // set to empty and cleared. The caller still gets the 21 of the failed mount.
    EXPECT_EQ(service_.processMountLiveVolumes(false), 21);
    EXPECT_EQ(calls({"assignMountPoints", "mountVolume", "unmountVolume", "releaseMountPoint", "setMountPoint",
                     "clearMountPoints"}),
              (std::vector<std::string>{"assignMountPoints 0", "mountVolume v1 K:\\  0 1",
                                        "mountVolume v2 K:\\a\\  0 1", "unmountVolume v1 K:\\ 0 0",
                                        "releaseMountPoint K:\\ force=true job= dir=", "setMountPoint v1 ",
                                        "clearMountPoints v1"}));
}

TEST_F(RestoreServiceLiveVolumesTest, AFreshMountNamesTheJournalVolumeWhenItCanFindIt)
{
    auto set = addSet("vs-1");
    auto data = addVolume(*set, "data", "L:\\");
    // Matched against the uniqueId of the group's volumes: jid-1 leads to the journal volume,
    // whose name is then passed as the mount option.
    data->logDeviceId = "jid-1";
    auto orphan = addVolume(*set, "orphan", "L:\\o\\");
    // No volume has this id. The orphan is still mounted, with empty options and a line in the
    // log.
    orphan->logDeviceId = "jid-missing";
    auto journalVolume = addVolume(*set, "journal", "");
    journalVolume->logDevice = true;
    journalVolume->uniqueId = "jid-1";

    ASSERT_EQ(service_.processMountLiveVolumes(false), 0);
    EXPECT_EQ(calls({"mountVolume"}),
              (std::vector<std::string>{"mountVolume data L:\\ journal 0 0", "mountVolume orphan L:\\o\\  0 0"}));
    EXPECT_TRUE(logged("findLogVolume: unable to find log volume for liveVolume orphan"));
    std::string name;
    // Called directly, the lookup does report the miss, with 5905, and leaves the name empty.
    EXPECT_EQ(service_.findLogVolume(orphan, name), 5905);
    EXPECT_TRUE(name.empty());
}

TEST_F(RestoreServiceLiveVolumesTest, OutOfBandLeavesLiveVolumesAloneUnlessEverySetIsALiveRestore)
{
    auto live = addSet("vs-live");
    addVolume(*live, "a", "M:\\");
    live->useVolumeMaps = true;
    auto other = addSet("vs-other");
    addVolume(*other, "b", "N:\\");
    service_.setDataMovementMode(RestoreService::kOutOfBand);

    // Both calls succeed without going beyond the scan: one set that is no live restore is enough
    // to hold back the volumes of the other set too.
    EXPECT_EQ(service_.unmountLiveVolumes_Impl(result_), 0);
    EXPECT_EQ(service_.mountLiveVolumes_Impl(result_), 0);
    // Only the live-restore set is scanned; nothing is unmounted or mounted, not even its volumes.
    EXPECT_EQ(calls({"scanLiveVolumes", "unmountVolume", "mountVolume", "addDisksToCluster"}),
              (std::vector<std::string>{"scanLiveVolumes vs-live"}));

    other->useVolumeMaps = true;
    EXPECT_EQ(service_.unmountLiveVolumes_Impl(result_), 0);
    EXPECT_EQ(calls({"unmountVolume"}).size(), 2u);
}

TEST_F(RestoreServiceLiveVolumesTest, ScanExportAndImportStopAtTheFirstFailingSet)
{
    auto first = addSet("vs-1");
    auto second = addSet("vs-2");
    auto third = addSet("vs-3");
    second->scanLiveResult = 14;
    second->exportLiveResult = 15;
    second->importLiveResult = 16;
    service_.getObjectMappings() = {{"lun-1", "local-1"}};

    EXPECT_EQ(service_.unmountLiveVolumes_Impl(result_), 14);
    EXPECT_EQ(first->lastMappings, service_.getObjectMappings());
    EXPECT_TRUE(logged("RestoreService::unmountLiveVolumes_Impl scanLiveVolumes failed for vs-2"));
    EXPECT_EQ(service_.exportLiveVolumes_Impl(result_), 15);
    EXPECT_EQ(service_.importLiveVolumes_Impl(result_), 16);
    // vs-3 is absent because each operation ends at vs-2 and returns that set's code. No mount
    // point is assigned, as the failed scan ends the unmount before that step.
    EXPECT_EQ(calls({"scanLiveVolumes", "exportLiveVolumes", "importLiveVolumes", "assignMountPoints"}),
              (std::vector<std::string>{"scanLiveVolumes vs-1", "scanLiveVolumes vs-2", "exportLiveVolumes vs-1",
                                        "exportLiveVolumes vs-2", "importLiveVolumes vs-1", "importLiveVolumes vs-2"}));
    (void)third;
}

// A clustered volume whose every unmount and mount notes whether the cluster held its disk at that moment.
class ClusterWatchingVolume : public FakeLiveVolume {
public:
    using FakeLiveVolume::FakeLiveVolume;
    int unmountVolume(const std::string& at, bool lock, bool force) override
    {
        // Noted before the base class acts, and worded so that the prefix "unmountVolume while"
        // tells this line from the one the base class logs.
        log->add("unmountVolume while " + diskResource());
        return FakeLiveVolume::unmountVolume(at, lock, force);
    }
    int mountVolume(const std::string& at, const std::string& options, bool unlock, bool keepMountPoint) override
    {
        log->add("mountVolume while " + diskResource());
        return FakeLiveVolume::mountVolume(at, options, unlock, keepMountPoint);
    }

private:
    static std::string diskResource()
    {
        // Looked up anew at each call, so the note reflects the cluster at that moment; null means
        // that the cluster has no such resource.
        std::shared_ptr<WmiInstance> resource = getClusterResourceByName("Cluster Disk 1");
        return resource ? "Cluster Disk 1 in " + resource->getStringProperty("OwnerGroup") : "no disk resource";
    }
};

TEST(RestoreServiceClusterDisksTest, AClusteredDiskLeavesTheClusterForTheUnmountAndComesBackWithItsDependent)
{
    namespace fs = std::filesystem;
    platform::testing::WmiRepositoryFixture wmi("restore-cluster");
    platform::testing::FakeClock clock;
    core_testing::LogCapture capture;
    const std::string root = wmi.root();
    // The signature 0x51A7E001 is 1369956353 in decimal, the DiskSignature of Cluster Disk 1
    // below. That match ties this disk to its cluster resource.
    platform::testing::writeMbrDisk(root, 1, 32 * platform::testing::kMiB, 0x51A7E001u, {{0x07, 2048, 8192}});
    // Serves twice: as the cluster's starting state on disk and as the state expected at the end.
    const std::map<std::string, std::string> files{
        {"cluster.conf", "name=CL01\n"},
        {"nodes/1.conf", "name=NODE1\n"},
        {"nodes/2.conf", "name=NODE2\n"},
        {"groups/sql.conf", "name=SQL Server (INST)\ntype=9999\nowner=NODE1\n"},
        {"groups/storage.conf", "name=Available Storage\ntype=2\nowner=NODE2\n"},
        {"disks/1.conf", "disk=1\nconnected=NODE1\nconnected=NODE2\n"},
        {"resources/cluster-disk-1.conf", "name=Cluster Disk 1\ntype=Physical Disk\nstate=2\nowner=NODE1\n"
                                          "group=SQL Server (INST)\nprivate.DiskIdType=0\n"
                                          "private.DiskSignature=1369956353\n"},
        {"resources/sql.conf", "name=SQL Server (INST)\ntype=SQL Server\ngroup=SQL Server (INST)\nowner=NODE1\n"
                               "dependson=Cluster Disk 1\n"},
    };
    for (const auto& [name, text] : files) {
        fs::create_directories((fs::path(root) / "cluster" / name).parent_path());
        ASSERT_EQ(platform::writeFileAtomically(root + "/cluster/" + name, text), 0);
    }
    // Reads the cluster folder back in the same shape as the map above, relative path to text. An
    // extra, missing or unreadable file makes the two maps differ.
    const auto clusterFiles = [&] {
        std::map<std::string, std::string> found;
        for (const auto& entry : fs::recursive_directory_iterator(fs::path(root) / "cluster")) {
            std::string text;
            if (entry.is_regular_file() && platform::readWholeFile(entry.path().string(), text))
                found[fs::relative(entry.path(), fs::path(root) / "cluster").string()] = text;
        }
        return found;
    };

    CallLogPtr log = std::make_shared<CallLog>();
    core_testing::CallJournal journal;
    journal.mirrorTo([log](const std::string& call) { log->add(call); });
    disk_testing::RecordingVdsManager disks(journal);
    // The disk manager's own enumeration of the host's disks (the recording one only journals a rescan).
    disks.OsdepVdsManager::rescanDisks(true, true, true);
    disks.disksOfVolume["S:\\"] = {"\\\\.\\PHYSICALDRIVE1"};
    disks.clusteredVolumes = {"S:\\"};
    services_testing::TestRestoreService service;
    auto set = std::make_shared<FakeRestoreVolumeSet>(log, "vs-1");
    set->liveGroup = std::make_shared<HandledVolumesGroup>(log);
    auto volume = std::make_shared<ClusterWatchingVolume>(log, "shared", "S:\\");
    volume->lunMapFlag = true;
    set->liveGroup->volumes.push_back(volume);
    service.getVolumeSets().push_back(set);
    ExecutionResult result;

    ASSERT_EQ(service.unmountLiveVolumes_Impl(result), 0) << capture.text();
    // The resource has to be gone by the time the volume's unmount begins, not merely by the end
    // of the call.
    EXPECT_EQ(services_testing::callsStartingWith(*log, {"unmountVolume while"}),
              std::vector<std::string>{"unmountVolume while no disk resource"});
    // Comes from the dependson line of sql.conf. It has to be remembered here, because the mount
    // must restore that dependency after the disk resource was removed.
    EXPECT_EQ(service.getClusterDiskMap().at("\\\\.\\PHYSICALDRIVE1").dependentResources,
              std::vector<std::string>{"SQL Server (INST)"});
    ASSERT_EQ(service.mountLiveVolumes_Impl(result), 0) << capture.text();
    // Back where it was, the SQL Server resource depending on it again: every file of the cluster as before.
    EXPECT_EQ(clusterFiles(), files);
}

} // namespace
