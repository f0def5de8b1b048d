/*
 * Runs a StagingVolumeGroup against volumes and a disk manager that write their calls as text
 * lines into one journal. A test adds volumes, may script a failure under the exact text of a
 * journal line, runs a group operation and compares the returned code, the journal and what the
 * volumes hold afterwards. The group is never handed the manager or the session, so the tests keep
 * a manager alive and a current session set while the group works. Whether a volume is LUN-mapped
 * and whether it has a mount point decide which operations reach it.
 */
#include "hostagents/zurozira/model/staging_volume_group.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/staging_volume.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::IsEmpty;

// A staging volume whose LUN removal and unmount show in the journal and answer its codes as they stand (the base
// has no LUNs to remove on this platform and turns every unmount failure into one code).
class JournaledStagingVolume : public StagingVolume {
public:
    // The uuid also goes into the metadata, so a journal line that shows only metadata, such as
    // removeVolume, can still be traced to its volume.
    JournaledStagingVolume(core_testing::CallJournal& journal, const std::string& uuid) : journal_(journal)
    {
        setUuid(uuid);
        setMetadata(metadataOf(uuid));
    }
    // Both flags are dropped from the line, so the same text matches however the group was called.
    // The result is 0 unless a test scripted a failure for this line.
    int removeMappedLuns(bool, bool) override { return journal_.record("removeMappedLuns " + uuid_); }
    int unmountVolume(const std::string& at, bool lock, bool force) override
    {
        // The arguments are part of the line, so a scripted failure has to spell them out:
        // "unmountVolume A at= lock=0 force=1" does not match an unforced unmount of A.
        return journal_.record("unmountVolume " + uuid_ + " at=" + at + " lock=" + (lock ? "1" : "0") +
                               " force=" + (force ? "1" : "0"));
    }

    // Static, so that a test can build the expected removeVolume line from a uuid alone, without a
    // volume at hand.
    static std::string metadataOf(const std::string& uuid) { return "<logicalVolume volName=\"" + uuid + "\"/>"; }

private:
    // Held by reference, so the journal has to outlive the volume.
    core_testing::CallJournal& journal_;
};

class StagingVolumeGroupTest : public ::testing::Test {
protected:
    StagingVolumeGroupTest()
    {
        session_.setJobName("Job_9");
        // The session is found through this global pointer, which is how "job=Job_9" gets into the
        // getNextFreeMountPoint and mountDev lines.
        SessionContext::setCurrent(&session_);
    }
    // The pointer refers to a member of this fixture and must be cleared before that member is
    // destroyed, or the next test would start with a dangling session.
    ~StagingVolumeGroupTest() override { SessionContext::setCurrent(nullptr); }

    // By default a volume is LUN-mapped and has no mount point, which is the state mountVolumes()
    // acts on. The returned pointer shares the volume with the group, so a test can look at it
    // after the group has changed it.
    std::shared_ptr<StagingVolume> add(const std::string& uuid, bool lunMapped = true,
                                       const std::string& mountPoint = "")
    {
        auto volume = std::make_shared<JournaledStagingVolume>(journal_, uuid);
        volume->setLunMapFlag(lunMapped);
        volume->setMountPoint(mountPoint);
        group_.addVolume(volume);
        return volume;
    }

    SessionContext session_;
    // Declared ahead of the manager and the group because members are built in this order and
    // destroyed in reverse: the manager takes the journal by reference, and so do the volumes the
    // group holds.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
    StagingVolumeGroup group_;
};

// Runs five group operations over the same three volumes, once with no failure and once with A and
// C failing. The table says for each operation which volumes it visits and which of the two codes
// it returns.
TEST_F(StagingVolumeGroupTest, LoopsTakeTheirVolumesAndStopAtTheFirstFailureOrAnswerTheLast)
{
    struct Case {
        const char* name;
        std::function<int(StagingVolumeGroup&)> run;
        // The journal line the operation leaves for a uuid. It serves both as the expected text
        // and as the key under which a failure is scripted, so the two cannot drift apart.
        std::function<std::string(const std::string&)> line;
        // True when the loop passes over B, the volume without a LUN mapping.
        bool lunMappedOnly;
        // True when A's code 11 ends the loop. Otherwise the loop goes on and C's 22 is the
        // answer.
        bool stopsAtFirstFailure;
    };
    const Case cases[] = {
        {"scan",
         [](StagingVolumeGroup& g) {
             bool avoid = false;
             return g.scanVolumes(false, avoid, true);
         },
         [](const std::string& uuid) { return "scanVolumeAndUpdateMetadata " + uuid + " mounted=1"; }, false, true},
        {"scan mapped",
         [](StagingVolumeGroup& g) {
             return g.scanMappedVolumes({{"k", "v"}}, false);
         },
         [](const std::string& uuid) { return "scanVolumeAndUpdateMetadata " + uuid + " mounted=0"; }, true, false},
        {"remove volumes", [](StagingVolumeGroup& g) { return g.removeMappedVolumes(); },
         [](const std::string& uuid) { return "removeVolume " + JournaledStagingVolume::metadataOf(uuid); }, false,
         false},
        {"remove LUNs", [](StagingVolumeGroup& g) { return g.removeMappedLuns(true, false); },
         [](const std::string& uuid) { return "removeMappedLuns " + uuid; }, false, false},
        {"export", [](StagingVolumeGroup& g) { return g.exportVolumes(); },
         [](const std::string& uuid) { return "exportVolume " + uuid; }, false, false},
    };
    for (const Case& c : cases) {
        for (bool failing : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (failing ? " failing" : ""));
            // These locals stand in for the fixture's members. Built anew for each pass, they keep
            // the failures and lines of one operation out of the next.
            core_testing::CallJournal journal;
            disk_testing::RecordingVdsManager manager(journal);
            StagingVolumeGroup group;
            // B is not LUN-mapped; A and C fail with different codes.
            for (auto [uuid, mapped] : {std::pair{"A", true}, std::pair{"B", false}, std::pair{"C", true}}) {
                auto volume = std::make_shared<JournaledStagingVolume>(journal, uuid);
                volume->setLunMapFlag(mapped);
                group.addVolume(volume);
            }
            if (failing) {
                journal.failWith(c.line("A"), 11);
                journal.failWith(c.line("C"), 22);
            }
            // A is LUN-mapped and comes first, so each operation reaches it, failing or not.
            std::vector<std::string> expected{c.line("A")};
            // The failing "scan" expects A alone; the failing "scan mapped" expects A and C; the
            // failing "export" expects A, B and C.
            if (!(failing && c.stopsAtFirstFailure)) {
                if (!c.lunMappedOnly)
                    expected.push_back(c.line("B"));
                expected.push_back(c.line("C"));
            }
            // The two codes differ so that the result shows which failure was kept: 11 for the
            // operation that stops, 22 for those that carry on.
            EXPECT_EQ(c.run(group), failing ? (c.stopsAtFirstFailure ? 11 : 22) : 0);
            // A mounted scan also asks for the mount points; only the loop's own operation counts here.
            std::string line = c.line("A");
            // Cuts the line at its first space, leaving the operation's name. Filtering by name
            // alone means that a call for an unexpected volume would show up too.
            EXPECT_EQ(journal.callsStartingWith(line.substr(0, line.find(' '))), expected);
        }
    }
}

// An empty group is a success for each operation, even with its flags set. The empty journal also
// shows that no free mount point is requested ahead of need.
TEST_F(StagingVolumeGroupTest, EmptyGroupAsksTheDiskManagerNothing)
{
    bool avoidRescan = false;
    StagingMountPointList pairs;
    EXPECT_EQ(group_.mountVolumes(), 0);
    EXPECT_EQ(group_.unmountVolumes(true, true), 0);
    EXPECT_EQ(group_.exportVolumes(), 0);
    EXPECT_EQ(group_.scanVolumes(false, avoidRescan, true), 0);
    EXPECT_EQ(group_.scanMappedVolumes({}, true), 0);
    EXPECT_EQ(group_.removeMappedVolumes(), 0);
    EXPECT_EQ(group_.removeMappedLuns(true, true), 0);
    EXPECT_EQ(group_.assignDefaultMountPoints(pairs), 0);
    EXPECT_THAT(pairs, IsEmpty());
    EXPECT_THAT(journal_.calls(), IsEmpty());
}

TEST_F(StagingVolumeGroupTest, MountsLunMappedVolumesAtNewMountPointsOfTheJob)
{
    auto first = add("A");
    auto skipped = add("B", false);
    auto second = add("C");
    EXPECT_EQ(group_.mountVolumes(), 0);
    // Each volume goes through request, prepare and mount before the next one begins. The mountDev
    // line carries no uuid, so the mount point is what tells A's mount from C's, and B leaves no
    // line at all.
    EXPECT_EQ(journal_.calls(), (std::vector<std::string>{
                                    "getNextFreeMountPoint job=Job_9",
                                    "prepareForMount M:\\mp1",
                                    "mountDev metadata at=M:\\mp1 options= job=Job_9 flag=0",
                                    "getNextFreeMountPoint job=Job_9",
                                    "prepareForMount M:\\mp2",
                                    "mountDev metadata at=M:\\mp2 options= job=Job_9 flag=0",
                                }));
    EXPECT_EQ(first->getMountPoint(), "M:\\mp1");
    EXPECT_EQ(second->getMountPoint(), "M:\\mp2");
    EXPECT_EQ(skipped->getMountPoint(), "");
}

// A mounts at mp1, B is given mp2 and fails there, and C is never reached. The group then undoes
// its work and still returns the code of the failed mount.
TEST_F(StagingVolumeGroupTest, SecondOfThreeMountsFailingUnmountsTheGroupAndReleasesItsMountPoints)
{
    auto first = add("A");
    auto second = add("B");
    auto third = add("C");
    journal_.failWith("mountDev metadata at=M:\\mp2 options= job=Job_9 flag=0", 5569);
    EXPECT_EQ(group_.mountVolumes(), 5569);
    // Two requests for three volumes: the loop ended at B, before C could take a mount point.
    EXPECT_EQ(journal_.callsStartingWith("getNextFreeMountPoint").size(), 2u);
    EXPECT_THAT(journal_.callsStartingWith("mountDev"),
                ::testing::ElementsAre("mountDev metadata at=M:\\mp1 options= job=Job_9 flag=0",
                                       "mountDev metadata at=M:\\mp2 options= job=Job_9 flag=0"));
    // Both mounted volumes are unmounted and their mount points go back, unforced and for no job.
    EXPECT_EQ(journal_.callsStartingWith("unmountVolume"),
              (std::vector<std::string>{"unmountVolume A at= lock=0 force=0", "unmountVolume B at= lock=0 force=0"}));
    EXPECT_EQ(journal_.callsStartingWith("releaseMountPoint"),
              (std::vector<std::string>{"releaseMountPoint M:\\mp1 force=false job= dir=",
                                        "releaseMountPoint M:\\mp2 force=false job= dir="}));
    // B's mount point was assigned before its mount failed, so the cleanup has to clear it as it
    // does A's. C never had one.
    for (const auto& volume : {first, second, third}) {
        EXPECT_EQ(volume->getMountPoint(), "");
        EXPECT_THAT(volume->getMountPoints(), IsEmpty());
    }
}

TEST_F(StagingVolumeGroupTest, NoFreeMountPointIs5054AndUnmountsWhatWasMounted)
{
    add("A");
    add("B");
    // The manager's own code 3 does not come through: both group calls below turn it into 5054.
    // The scripted failure stays in force for the second call as well.
    journal_.failWith("getNextFreeMountPoint job=Job_9", 3);
    EXPECT_EQ(group_.mountVolumes(), 5054);
    EXPECT_THAT(journal_.callsStartingWith("mountDev"), IsEmpty());

    StagingMountPointList pairs;
    // On failure the caller's list is left without entries.
    EXPECT_EQ(group_.assignDefaultMountPoints(pairs), 5054);
    EXPECT_THAT(pairs, IsEmpty());
}

// A and C fail to unmount, B succeeds, D is not LUN-mapped and E has no mount point. Only the
// first three are asked to unmount, and the loop goes on past A's failure.
TEST_F(StagingVolumeGroupTest, UnmountFailuresAnswerTheLaterCodeAndKeepTheirMountPoints)
{
    auto first = add("A", true, "M:\\a");
    auto good = add("B", true, "M:\\b");
    auto third = add("C", true, "M:\\c");
    auto unmapped = add("D", false, "M:\\d");
    auto unmounted = add("E", true, "");
    // B has a mount directory, yet its release line shows an empty dir, because the mount point is
    // taken from the volume's list. The directory appears only when that list is empty, as the
    // next test shows.
    good->getMountDirs().push_back("sub");
    journal_.failWith("unmountVolume A at= lock=0 force=1", 31);
    journal_.failWith("unmountVolume C at= lock=0 force=1", 32);
    // Although both flags are true, the volumes see lock=0 with force=1. The result is C's 32, not
    // A's 31.
    EXPECT_EQ(group_.unmountVolumes(true, true), 32);
    EXPECT_EQ(journal_.callsStartingWith("unmountVolume"),
              (std::vector<std::string>{"unmountVolume A at= lock=0 force=1", "unmountVolume B at= lock=0 force=1",
                                        "unmountVolume C at= lock=0 force=1"}));
    // Even when the caller asks for a forced release, only the agent's empty folder is given back.
    EXPECT_EQ(journal_.callsStartingWith("releaseMountPoint"),
              (std::vector<std::string>{"releaseMountPoint M:\\b force=false job= dir="}));
    // A failed unmount leaves the volume's mount point and list as they were, so the volume still
    // says where it is mounted.
    EXPECT_EQ(first->getMountPoint(), "M:\\a");
    EXPECT_EQ(third->getMountPoints(), std::vector<std::string>{"M:\\c"});
    EXPECT_EQ(good->getMountPoint(), "");
    EXPECT_THAT(good->getMountPoints(), IsEmpty());
    EXPECT_EQ(unmapped->getMountPoint(), "M:\\d");
}

TEST_F(StagingVolumeGroupTest, VolumeWithoutMountPointListReleasesItsMountPointWithItsFirstMountDirectory)
{
    // A volume whose list is emptied (as a lock-mode unmount does) still gives its own mount point back.
    struct ForgetfulVolume : JournaledStagingVolume {
        using JournaledStagingVolume::JournaledStagingVolume;
        int unmountVolume(const std::string& at, bool lock, bool force) override
        {
            // Emptied during the unmount, so that the group finds no list afterwards and has to
            // fall back on the volume's single mount point.
            mountPoints_.clear();
            return JournaledStagingVolume::unmountVolume(at, lock, force);
        }
    };
    StagingVolumeGroup group;
    auto forgetful = std::make_shared<ForgetfulVolume>(journal_, "F");
    forgetful->setLunMapFlag(true);
    forgetful->setMountPoint("M:\\f");
    // Two directories, to show that only the first one is passed on with the release.
    forgetful->getMountDirs() = {"dir1", "dir2"};
    group.addVolume(forgetful);
    EXPECT_EQ(group.unmountVolumes(false, false), 0);
    EXPECT_EQ(journal_.callsStartingWith("releaseMountPoint"),
              (std::vector<std::string>{"releaseMountPoint M:\\f force=false job= dir=dir1"}));
    EXPECT_EQ(forgetful->getMountPoint(), "");
}

TEST_F(StagingVolumeGroupTest, DefaultMountPointsGoToLunMappedVolumesOnTopOfTheirOwn)
{
    auto first = add("A", true, "M:\\own");
    add("B", false);
    auto second = add("C");
    StagingMountPointList pairs;
    EXPECT_EQ(group_.assignDefaultMountPoints(pairs), 0);
    // A appears twice, with its own mount point and then with a new one, and C once. B is not
    // LUN-mapped and gets no pair.
    ASSERT_EQ(pairs.size(), 3u);
    EXPECT_EQ(pairs[0].first, "M:\\own");
    EXPECT_EQ(pairs[1].first, "M:\\mp1");
    EXPECT_EQ(pairs[0].second, first);
    EXPECT_EQ(pairs[1].second, first);
    EXPECT_EQ(pairs[2].first, "M:\\mp2");
    EXPECT_EQ(pairs[2].second, second);
    // Two requests for three pairs: A's own mount point is listed without asking the manager for
    // it.
    EXPECT_EQ(journal_.callsStartingWith("getNextFreeMountPoint"),
              (std::vector<std::string>{"getNextFreeMountPoint job=Job_9", "getNextFreeMountPoint job=Job_9"}));
}

TEST_F(StagingVolumeGroupTest, CollectorsJoinTheVolumesListsInOrderAndFindGoesByExactUuid)
{
    auto first = add("A");
    // Differs from the first uuid in case only, so a lookup that ignored case would return the
    // wrong volume.
    auto second = add("a");
    first->addProtectableEntityXml("<entity entityName=\"1\"/>");
    second->addProtectableEntityXml("<entity entityName=\"2\"/>");
    second->addRecoverableEntityXml("<entity entityName=\"r\"/>");
    EXPECT_EQ(group_.getProtectableEntityXml(),
              (std::vector<std::string>{"<entity entityName=\"1\"/>", "<entity entityName=\"2\"/>"}));
    // The first volume has no recoverable entity and adds nothing to the joined list, not even an
    // empty string.
    EXPECT_EQ(group_.getRecoverableEntityXml(), std::vector<std::string>{"<entity entityName=\"r\"/>"});
    EXPECT_EQ(group_.findVolume("a"), second);
    EXPECT_EQ(group_.findVolume("x"), nullptr);
    std::vector<SyncerVolumeMetadataMap> maps;
    EXPECT_EQ(group_.getSyncerVolumeMetadataMaps(maps), 0);
    ASSERT_EQ(maps.size(), 2u);
    EXPECT_EQ(maps[1].getVolumeDetails().getVolUuid(), "a");
}

} // namespace
