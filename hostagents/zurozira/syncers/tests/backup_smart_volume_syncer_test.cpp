/*
 * Checks how the backup syncer picks the volumes of its applications, mounts their snapshots for
 * the copy and puts them back afterwards. The volumes are fakes that write mounts and unmounts
 * into one list shared by the fixture, while the handing out and release of mount point folders
 * goes to the host's journal. A syncer is given applications and the entities of its metadata, and
 * prepare() needs an application that matches an entity. Tests mostly call prepare() and finish()
 * directly; only the test of the primary mount point goes through open() and wait().
 */
#include "hostagents/zurozira/syncers/backup_smart_volume_syncer.h"

#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/mountable_volume.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/syncers/testing/syncer_host.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

namespace {

using Args = std::vector<std::string>;
using syncers_testing::kSetUuid;

// A volume that records its mounts (with the mount options it has at that moment) and unmounts.
class RecordingVolume : public MountableVolume {
public:
    // The list is held by reference, so several volumes given the same one leave a single order of
    // calls. It has to outlive them.
    RecordingVolume(const std::string& uuid, const std::string& fsType, const std::string& options,
                    std::vector<std::string>& calls)
        : MountableVolume(false), calls_(calls)
    {
        setUuid(uuid);
        FsProp prop;
        prop.fsType = fsType;
        prop.mountOptions = options;
        setFsProp(prop);
    }
    int mountVolume(const std::string&, const std::string&, bool, bool) override
    {
        // The call is recorded before the result is returned, so a mount that is set to fail still
        // appears in the list.
        calls_.push_back("mount " + getUuid() + " at " + getMountPoint() + " options " + getFsProp().mountOptions);
        return mountResult;
    }
    int unmountVolume(const std::string&, bool, bool) override
    {
        calls_.push_back("unmount " + getUuid());
        return unmountResult;
    }
    int mountResult = 0;
    int unmountResult = 0;

private:
    std::vector<std::string>& calls_;
};

// A component whose volume is known without asking the host.
class VolumeComponent : public PhysicalComponent {
public:
    explicit VolumeComponent(const std::string& uuid) : uuid_(uuid) {}
    std::string getVolumeUuid() const override { return uuid_; }

private:
    std::string uuid_;
};

// A backup set whose live volumes (and their snapshots) a test names by uuid.
class SnapshotVolumeSet : public FakeBackupVolumeSet {
public:
    using FakeBackupVolumeSet::FakeBackupVolumeSet;
    // An unknown uuid gives null and leaves isSnapshot untouched. A component naming a volume that
    // is not in the map thus stands for one whose volume cannot be found.
    std::shared_ptr<MountableVolume> getLiveVolume(const std::string& uuid, bool, bool& isSnapshot) override
    {
        auto found = volumes.find(uuid);
        if (found == volumes.end())
            return nullptr;
        isSnapshot = found->second.second;
        return found->second.first;
    }
    // Keyed by volume uuid; the flag beside the volume says whether it is a snapshot.
    std::map<std::string, std::pair<std::shared_ptr<MountableVolume>, bool>> volumes;
};

class BackupSmartVolumeSyncerTest : public syncers_testing::SyncerHost {
public:
    // Public, for the table cases that arrange the host.
    void SetUp() override
    {
        SyncerHost::SetUp();
        writeConnectorConf("");
        freshSet();
    }
    // A new set and application, with nothing recorded or failing yet.
    void freshSet()
    {
        journal_.clear();
        // Answering 0 again undoes the table case that makes this call fail, which would otherwise
        // hit the cases after it.
        journal_.failWith("getNextFreeMountPoint job=Job_4711", 0);
        // Counting starts over so that the first folder is M:\mp1 again, which the expected mount
        // lines name.
        manager_->mountPointsGiven = 0;
        volumeCalls_.clear();
        set_ = std::make_shared<SnapshotVolumeSet>(std::make_shared<CallLog>(), kSetUuid);
        set_->addStagingVolume(stagingVolume_);
        // The one mount point of the primary live volume, which the syncer reports as its source.
        // The copy fails unless there is exactly one.
        set_->extraLiveMountPoints = {"D:\\"};
        // The name and type equal those in entityXml("D:\\", "filesystem"), the entity the default
        // syncer gets, so the application matches it.
        application_ = std::make_shared<Application>("D:\\", "D:\\", "filesystem", "File system", "");
    }
    // A live volume of the set, with or without a snapshot, and a component of the application on it.
    std::shared_ptr<RecordingVolume> addVolume(const std::string& uuid, bool snapshot,
                                               const std::string& fsType = "NTFS", const std::string& options = "rw")
    {
        // The volume goes into the set and a component with the same uuid into the application,
        // because the syncer gets from one to the other by uuid. The returned pointer lets a test
        // set a mount point or a failing result afterwards.
        auto volume = std::make_shared<RecordingVolume>(uuid, fsType, options, volumeCalls_);
        set_->volumes[uuid] = {volume, snapshot};
        application_->addPhysicalComponent(std::make_shared<VolumeComponent>(uuid));
        return volume;
    }
    std::unique_ptr<BackupSmartVolumeSyncer> makeBackupSyncer(std::vector<std::shared_ptr<Application>> applications,
                                                              const Args& entities)
    {
        return std::make_unique<BackupSmartVolumeSyncer>(set_, metadataWith(entities), "", "", "",
                                                         std::move(applications), &session_, false, "", Args{});
    }
    std::unique_ptr<BackupSmartVolumeSyncer> makeBackupSyncer()
    {
        return makeBackupSyncer({application_}, {entityXml("D:\\", "filesystem")});
    }
    // Calling prepare() directly skips open(), so the session is registered here for the length of
    // the call. The registration ends on return, and a later finish() runs without it.
    int32_t prepareAsJob(BackupSmartVolumeSyncer& syncer)
    {
        SessionContext::SessionRegistration registration(&session_);
        return syncer.prepare();
    }

    std::shared_ptr<SnapshotVolumeSet> set_;
    std::shared_ptr<Application> application_;
    std::vector<std::string> volumeCalls_;
};

TEST_F(BackupSmartVolumeSyncerTest, SnapshotsAreMountedForTheCopyAndUnmountedAfter)
{
    addVolume("vol-live", false)->setMountPoint("D:\\");
    addVolume("vol-snap", true);
    auto syncer = makeBackupSyncer();
    ASSERT_EQ(prepareAsJob(*syncer), 0);
    EXPECT_EQ(volumeCalls_, Args{"mount vol-snap at M:\\mp1 options rw"});
    EXPECT_TRUE(journal_.contains("getNextFreeMountPoint job=Job_4711"));
    EXPECT_TRUE(logged("Affected PET physical component's volUuid vol-live"));
    EXPECT_TRUE(
        logged("DAS application affected PET volume set: <entity entityName=\"D:\\\" entityType=\"filesystem\"/>"));

    EXPECT_EQ(syncer->getSource(), "D:\\");
    EXPECT_EQ(syncer->getSnapshot(), "M:\\mp1");
    EXPECT_TRUE(syncer->isSnapshotSource());

    EXPECT_EQ(syncer->finish(), 0);
    // Unmounting the snapshot and releasing its folder are separate calls, recorded in different
    // places, so both are checked.
    EXPECT_EQ(volumeCalls_.back(), "unmount vol-snap");
    EXPECT_TRUE(journal_.contains("releaseMountPoint M:\\mp1 force=false job= dir="));
    // The volumes stay recorded.
    EXPECT_EQ(syncer->getSnapshot(), "M:\\mp1");
}

TEST_F(BackupSmartVolumeSyncerTest, EachFileSystemTypeOfSnapshotIsMountedItsOwnWay)
{
    auto jfs = addVolume("vol-jfs2", true, "jfs2", "rw,log=/dev/loglv");
    auto gpfs = addVolume("snap-gpfs", true, "mmfs");
    auto syncer = makeBackupSyncer();
    ASSERT_EQ(prepareAsJob(*syncer), 0);
    // The jfs2 snapshot is mounted with ",snapshot" and keeps its own options after.
    EXPECT_EQ(volumeCalls_, Args{"mount vol-jfs2 at M:\\mp1 options rw,log=/dev/loglv,snapshot"});
    // The extra option is temporary: it was present when the mount was recorded and is gone from
    // the volume once prepare() has returned.
    EXPECT_EQ(jfs->getFsProp().mountOptions, "rw,log=/dev/loglv");
    // The GPFS snapshot is not mounted; it is reached by its name.
    EXPECT_EQ(gpfs->getMountPoint(), "snap-gpfs");
    EXPECT_TRUE(logged("Setting Snapshot mountpoint to: snap-gpfs"));
    // Two snapshots but one request for a folder, since only the jfs2 one needs it.
    EXPECT_EQ(journal_.callsStartingWith("getNextFreeMountPoint").size(), 1u);
}

TEST_F(BackupSmartVolumeSyncerTest, WithoutSnapshotsTheVolumeItselfIsTheSnapshotPath)
{
    addVolume("vol-a", false)->setMountPoint("D:\\");
    auto syncer = makeBackupSyncer();
    // Before prepare() no volumes are known, so the snapshot path is empty rather than D:\.
    EXPECT_EQ(syncer->getSnapshot(), "");
    ASSERT_EQ(prepareAsJob(*syncer), 0);
    EXPECT_FALSE(syncer->isSnapshotSource());
    EXPECT_EQ(syncer->getSnapshot(), "D:\\");
    EXPECT_TRUE(volumeCalls_.empty());
    EXPECT_EQ(syncer->finish(), 0);
    EXPECT_TRUE(volumeCalls_.empty());
}

TEST_F(BackupSmartVolumeSyncerTest, PrepareFailuresAndTheSnapshotsTheyPutBack)
{
    // Each case changes a fresh set through arrange, then names the applications and entities for
    // the syncer, the code prepare() must return and the volume calls it must leave.
    struct Case {
        const char* name;
        std::function<void(BackupSmartVolumeSyncerTest&)> arrange;
        // A function rather than a ready list, because freshSet() replaces application_ in every
        // round; it is called after arrange, so the syncer gets the current one.
        std::vector<std::shared_ptr<Application>> (*applications)(BackupSmartVolumeSyncerTest&);
        Args entities;
        int32_t code;
        Args volumeCalls;
    };
    auto own = [](BackupSmartVolumeSyncerTest& t) { return std::vector<std::shared_ptr<Application>>{t.application_}; };
    auto none = [](BackupSmartVolumeSyncerTest&) { return std::vector<std::shared_ptr<Application>>{}; };
    const Args matching{entityXml("D:\\", "filesystem")};
    const Case cases[] = {
        {"no application", [](auto&) {}, none, matching, -1, {}},
        {"no matching application",
         [](auto& t) { t.addVolume("vol-a", true); },
         own,
         {entityXml("D:\\", "share")},
         -1,
         {}},
        {"no entity", [](auto& t) { t.addVolume("vol-a", true); }, own, {}, -1, {}},
        {"no components", [](auto&) {}, own, matching, -1, {}},
        {"a component without a volume",
         [](auto& t) {
             // vol-a is mounted before the missing volume is reached, so this case also shows that
             // a failure of the lookup unmounts what was mounted earlier.
             t.addVolume("vol-a", true);
             t.application_->addPhysicalComponent(std::make_shared<VolumeComponent>("vol-gone"));
         },
         own,
         matching,
         -1,
         {"mount vol-a at M:\\mp1 options rw", "unmount vol-a"}},
        {"no free mount point",
         [](auto& t) {
             t.addVolume("vol-a", true);
             // The host's own code 7 is not passed on; prepare() returns 5054 for it.
             t.journal_.failWith("getNextFreeMountPoint job=Job_4711", 7);
         },
         own,
         matching,
         5054,
         {}},
        {"a failed mount after a good one",
         [](auto& t) {
             t.addVolume("vol-a", true);
             // The code of the failed mount is returned as it is. Both mounts are recorded, but
             // only vol-a is unmounted, as vol-b never got mounted.
             t.addVolume("vol-b", true)->mountResult = 5056;
         },
         own,
         matching,
         5056,
         {"mount vol-a at M:\\mp1 options rw", "mount vol-b at M:\\mp2 options rw", "unmount vol-a"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshSet();
        c.arrange(*this);
        auto syncer = makeBackupSyncer(c.applications(*this), c.entities);
        EXPECT_EQ(prepareAsJob(*syncer), c.code);
        // In the count that follows, a failed request for a folder is still in the journal though
        // it gave nothing to release, hence one less for 5054. The failed mount of vol-b makes two
        // requests and two releases.
        EXPECT_EQ(volumeCalls_, c.volumeCalls);
        // Every folder handed out is given back: the mounted ones after their unmount, the unused one at once.
        EXPECT_EQ(journal_.callsStartingWith("releaseMountPoint").size(),
                  journal_.callsStartingWith("getNextFreeMountPoint").size() - (c.code == 5054 ? 1 : 0));
    }
}

TEST_F(BackupSmartVolumeSyncerTest, NotExactlyOnePrimaryMountPointFailsTheCopyWith5000)
{
    // Two mount points and none are both wrong. The second round keeps the same set and
    // application, so vol-a is replaced in the map and the application then has two components
    // naming it.
    for (const Args& mountPoints : {Args{"D:\\", "E:\\"}, Args{}}) {
        SCOPED_TRACE(std::to_string(mountPoints.size()));
        // A new log for each round, so that the line with the count found, 2 and then 0, must come
        // from this round.
        log_.emplace();
        set_->extraLiveMountPoints = mountPoints;
        addVolume("vol-a", false);
        stagingVolume_->setMountPoint("S:\\mounted");
        auto syncer = makeBackupSyncer();
        ASSERT_EQ(syncer->open(), 0);
        ASSERT_EQ(syncer->wait(), 0);
        // open() and wait() both give 0 here; the failure is carried by the execution result.
        EXPECT_EQ(syncer->getExecutionResult().getErrorCode(), 5000);
        EXPECT_TRUE(logged("Internal error: Failed to get mountpoint of the primary live volume of volume set "
                           "set-0001. Found " +
                           std::to_string(mountPoints.size()) + " while expecting 1 mountpoint"));
    }
}

TEST_F(BackupSmartVolumeSyncerTest, TheVolumeMapsOfAllApplicationsInOrder)
{
    auto second = std::make_shared<Application>("E:\\", "E:\\", "filesystem", "File system", "");
    // The binding copies the shared pointer, not the application, so the map is added to the
    // application the syncer is given below.
    for (auto [application, name] : {std::pair{application_, "vol1"}, std::pair{second, "vol2"}}) {
        NASVolumeMap map;
        map.setName(name);
        application->getVolumeMappings().push_back(map);
    }
    auto syncer = makeBackupSyncer({application_, second}, {});
    // Three entries to begin with, so a size of 2 afterwards proves that old contents are replaced
    // and not added to.
    std::vector<NASVolumeMap> maps(3);
    ASSERT_TRUE(syncer->getVolumeMappings(maps));
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[0].getName(), "vol1");
    EXPECT_EQ(maps[1].getName(), "vol2");
    // Without applications the answer is false, and the two maps from the call before are cleared
    // as well.
    EXPECT_FALSE(makeBackupSyncer({}, {})->getVolumeMappings(maps));
    EXPECT_TRUE(maps.empty());
}

} // namespace
