/*
 * Tests how a live volume group is built from backup components and how it answers questions about
 * the volumes it holds. The building tests prepare components against a recording disk manager,
 * hand them to the group through initExtents, initializeFromComponents or initializeFromEntities,
 * and look at the extents and volumes that result. The later tests skip that path and put
 * ready-made volumes straight into the group's list. Disk manager calls land in a journal that can
 * also make a call fail, while the fake volumes write to a log of their own.
 */
#include "hostagents/zurozira/model/live_volume_group.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/logical_component.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A group whose list a test fills with volumes of its own.
class FilledLiveVolumeGroup : public LiveVolumeGroup {
public:
    // Goes around the component path, so the group holds no recorded components or extents for a
    // volume added this way.
    void add(const std::shared_ptr<LiveVolume>& volume) { volumes_.push_back(volume); }
};

// Tests never hand manager_ to the group or its volumes, yet its tables and the failures set on
// the journal decide what they get. It therefore has to exist for the whole test, which membership
// in the fixture ensures.
class LiveVolumeGroupTest : public ::testing::Test {
protected:
    LiveVolumeGroupTest()
    {
        // The job name reaches the disk manager: the mount point test expects it in the journal as
        // "job=Job_5".
        session_.setJobName("Job_5");
        SessionContext::setCurrent(&session_);
    }
    // session_ is destroyed right after this body, so the current pointer has to be cleared first
    // or it would dangle.
    ~LiveVolumeGroupTest() override { SessionContext::setCurrent(nullptr); }

    // A component on the volume that holds the path, initialised against the disk manager; the manager also knows
    // the volume's file system (mounted at the path's drive).
    std::shared_ptr<PhysicalComponent> component(const std::string& path, const std::string& volumeUuid,
                                                 std::vector<LunExtent> extents, const char* spec = "*")
    {
        // The tables are filled before initialize() runs below. An entry changed afterwards is not
        // seen by the component, which the test for missing extents relies on.
        manager_.volumeUuids[path] = volumeUuid;
        manager_.sizes[path] = {1000, 10};
        manager_.lunExtents[path] = extents;
        FsProp prop;
        prop.fsType = "NTFS";
        // The first three characters are the drive root, so "C:\data" is mounted at "C:\".
        manager_.fsProps[path] = {prop, path.substr(0, 3)};
        auto made = std::make_shared<PhysicalComponent>(path, "", "volume", "on " + path, 0, 0,
                                                        std::make_shared<FilesetDesc>(path, spec, true, true));
        // EXPECT is used because gtest's ASSERT macros return without a value and cannot stand in
        // a function that returns one.
        EXPECT_EQ(made->initialize(), 0);
        return made;
    }
    // The group and the caller share the volume, so a test can still change its flags and results
    // after it has been added.
    std::shared_ptr<FakeLiveVolume> fakeVolume(const std::string& uuid, const std::string& mountPoint = "")
    {
        auto volume = std::make_shared<FakeLiveVolume>(log_, uuid, mountPoint);
        // Mapped is the starting state here, because assignMountPoints passes over volumes without
        // this flag; a test clears it to get one left out.
        volume->lunMapFlag = true;
        group_.add(volume);
        return volume;
    }
    // Keeps the group's order, so comparing the result checks the order of the volumes as well as
    // their presence.
    std::vector<std::string> uuidsOf(const LiveVolumeGroup& group)
    {
        std::vector<std::string> out;
        for (const auto& volume : group.getVolumes())
            out.push_back(volume->getUuid());
        return out;
    }

    SessionContext session_;
    // One log for all fakes, so calls made on different volumes can be checked as a single
    // sequence.
    CallLogPtr log_ = std::make_shared<CallLog>();
    // Must stay above manager_: members are constructed in the order of declaration, and manager_
    // takes the journal in its initialiser.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
    FilledLiveVolumeGroup group_;
};

TEST_F(LiveVolumeGroupTest, TwoComponentsOnOneVolumeGiveBothExtentsAndOneVolumeFromTheFirst)
{
    // The spec differs from the second component's "*", so the spec check below shows which of the
    // two shaped the volume.
    auto first = component("C:\\data", "V1", {LunExtent("lun1", 0, 100)}, "*.mdf");
    auto second = component("C:\\logs", "V1", {LunExtent("lun1", 100, 50)});
    LiveVolumeGroup group;
    ASSERT_EQ(group.initializeFromComponents({first, second}), 0);
    EXPECT_EQ(group.getLunExtents().size(), 2u);
    // Drops what was recorded so far, so the next check sees only the calls of
    // initializeLiveVolume.
    journal_.clear();
    ASSERT_EQ(group.initializeLiveVolume(), 0);
    // One query for two components: the second has the same volume uuid V1, so its path C:\logs is
    // never asked about.
    EXPECT_EQ(journal_.callsStartingWith("getFSProp"), std::vector<std::string>{"getFSProp C:\\data"});
    ASSERT_EQ(uuidsOf(group), std::vector<std::string>{"V1"});
    std::shared_ptr<LiveVolume> volume = group.getVolumes().front();
    EXPECT_EQ(volume->getSpec(), "*.mdf");
    EXPECT_EQ(volume->getMountPoint(), "C:\\");
    EXPECT_EQ(volume->getFsProp().fsType, "NTFS");
}

TEST_F(LiveVolumeGroupTest, ExtentsComeFromTheDiskManagerWhenTheComponentHasNone)
{
    auto withoutExtents = component("D:\\", "V2", {});
    // Set after the component was initialised with an empty list, so an extent of length 7 can
    // only come from a new question to the disk manager.
    manager_.lunExtents["D:\\"] = {LunExtent("lun2", 0, 7)};
    LiveVolumeGroup group;
    ASSERT_EQ(group.initExtents(withoutExtents), 0);
    ASSERT_EQ(group.getLunExtents().size(), 1u);
    EXPECT_EQ(group.getLunExtents()[0].getLength(), 7u);

    // The disk manager cannot find them either: 5052, and the component is not recorded.
    auto lost = component("E:\\", "V3", {});
    journal_.failWith("findLunExtents E:\\", 2);
    EXPECT_EQ(group.initExtents(lost), 5052);
    ASSERT_EQ(group.initializeLiveVolume(), 0);
    EXPECT_EQ(uuidsOf(group), std::vector<std::string>{"V2"});
}

TEST_F(LiveVolumeGroupTest, UninitialisedComponentIsEinvalAndStopsTheComponentList)
{
    auto uninitialised = std::make_shared<PhysicalComponent>("X", "", "volume", "", 0, 0,
                                                             std::make_shared<FilesetDesc>("X:\\", "*", true, true));
    auto good = component("C:\\", "V1", {LunExtent("lun1", 0, 1)});
    LiveVolumeGroup group;
    EXPECT_EQ(group.initExtents(nullptr), -22);
    EXPECT_EQ(group.initExtents(std::make_shared<PhysicalComponent>()), -22);
    // The bad component comes first and ends the loop, so the good one adds no extent either.
    EXPECT_EQ(group.initializeFromComponents({uninitialised, good}), -22);
    EXPECT_THAT(group.getLunExtents(), IsEmpty());
}

TEST_F(LiveVolumeGroupTest, FailedFileSystemPropertiesAre5051AndKeepTheVolumesMadeBefore)
{
    auto first = component("C:\\", "V1", {LunExtent("lun1", 0, 1)});
    auto second = component("D:\\", "V2", {LunExtent("lun2", 0, 1)});
    auto third = component("E:\\", "V3", {LunExtent("lun3", 0, 1)});
    LiveVolumeGroup group;
    ASSERT_EQ(group.initializeFromComponents({first, second, third}), 0);
    // The manager's own code 5 is not passed on; the group answers 5051 instead. The loop ends
    // there, so V3 is not made although its properties could be read.
    journal_.failWith("getFSProp D:\\", 5);
    EXPECT_EQ(group.initializeLiveVolume(), 5051);
    EXPECT_EQ(uuidsOf(group), std::vector<std::string>{"V1"});
}

TEST_F(LiveVolumeGroupTest, EntitiesGiveTheirComponentsAndUnknownOrFailingOnesAreLoggedAndSkipped)
{
    core_testing::LogCapture capture;
    auto application = std::make_shared<Application>("app", "", "SqlServerWriter", "", "");
    application->addPhysicalComponent(component("C:\\", "V1", {LunExtent("lun1", 0, 1)}));
    auto logical = std::make_shared<LogicalComponent>("db", "", "t", "", 0, 0);
    logical->addPhysicalComponent(component("D:\\", "V2", {LunExtent("lun2", 0, 1)}));
    // It has no fileset and was never initialised, so the group cannot take it.
    auto failing = std::make_shared<PhysicalComponent>("bare", "", "volume", "", 0, 0, nullptr);
    auto unknown = std::make_shared<ProtectableEntity>("stranger", "", "Oddity", "");
    LiveVolumeGroup group;
    // Two of the four entities are skipped and the result is still 0. The volumes are there
    // without a separate call to initializeLiveVolume.
    EXPECT_EQ(group.initializeFromEntities({unknown, application, failing, logical}), 0);
    EXPECT_EQ(uuidsOf(group), (std::vector<std::string>{"V1", "V2"}));
    std::string text = capture.text();
    EXPECT_NE(text.find("found an unknown protectable entity name stranger type Oddity"), std::string::npos) << text;
    EXPECT_NE(text.find("couldn't initialize live volume group from from physical component bare"), std::string::npos)
        << text;

    LiveVolumeGroup empty;
    EXPECT_EQ(empty.initializeFromEntities({unknown}), 0);
    EXPECT_THAT(empty.getVolumes(), IsEmpty());
}

TEST_F(LiveVolumeGroupTest, GetVolumeAnswersTheSnapshotOnlyWhenThereIsOne)
{
    FsProp ntfs;
    ntfs.fsType = "NTFS";
    auto plain = std::make_shared<LiveVolume>("V1", ntfs);
    auto snapped = std::make_shared<LiveVolume>("V2", ntfs);
    manager_.snapshots["V2"] = "S2";
    ASSERT_EQ(snapped->doSnapshot(0, false, 0), 0);
    group_.add(plain);
    group_.add(snapped);

    // Starts as true so that the false below proves getVolume writes the flag even when it returns
    // the live volume.
    bool isSnapshot = true;
    EXPECT_EQ(group_.getVolume("V1", true, isSnapshot), plain);
    EXPECT_FALSE(isSnapshot);
    // V2 has a snapshot, but the second argument does not ask for it, so the live volume itself
    // comes back.
    EXPECT_EQ(group_.getVolume("V2", false, isSnapshot), snapped);
    EXPECT_FALSE(isSnapshot);
    std::shared_ptr<MountableVolume> snapshot = group_.getVolume("V2", true, isSnapshot);
    ASSERT_NE(snapshot, nullptr);
    EXPECT_EQ(snapshot->getUuid(), "S2");
    EXPECT_TRUE(isSnapshot);
    isSnapshot = true;
    // Uuids are compared with case, so "v1" finds nothing, and the flag is reset to false along
    // with the null result.
    EXPECT_EQ(group_.getVolume("v1", true, isSnapshot), nullptr);
    EXPECT_FALSE(isSnapshot);
}

TEST_F(LiveVolumeGroupTest, JournalVolumeIsFoundByTheUniqueIdOfTheJournal)
{
    auto data = fakeVolume("V1", "C:\\");
    data->logDeviceId = "J-ID";
    // Has the right id but is not a log device. It stands before V3, so a search by id alone would
    // wrongly answer V2.
    auto notJournal = fakeVolume("V2");
    notJournal->uniqueId = "J-ID";
    auto journalVolume = fakeVolume("V3");
    journalVolume->logDevice = true;
    journalVolume->uniqueId = "J-ID";
    std::string uuid;
    EXPECT_EQ(group_.findJournalVolume(data, uuid), 0);
    EXPECT_EQ(uuid, "V3");

    // No log device carries J-ID any more; V2 still does, and is still not accepted.
    journalVolume->uniqueId = "other";
    uuid.clear();
    EXPECT_EQ(group_.findJournalVolume(data, uuid), 5905);
    EXPECT_EQ(uuid, "");
}

TEST_F(LiveVolumeGroupTest, AssignMountPointsTakesMappedKnownDataVolumesAndFillsTheUnmounted)
{
    auto mounted = fakeVolume("V1", "C:\\");
    mounted->mountPoints.push_back("C:\\also");
    auto unmounted = fakeVolume("V2");
    // This volume and the next two each break one condition: a log device, an unknown file system
    // and a volume that is not mapped. None of them appears in either list.
    fakeVolume("V3", "J:\\")->logDevice = true;
    fakeVolume("V4", "U:\\")->fsProp.fsType = "__unknown__";
    fakeVolume("V5", "N:\\")->lunMapFlag = false;

    // With true, V2 is left out and the disk manager is not asked. V1 gives one pair for each of
    // its two mount points.
    LiveMountPointList skipped;
    EXPECT_EQ(group_.assignMountPoints(true, skipped), 0);
    EXPECT_THAT(journal_.calls(), IsEmpty());
    ASSERT_EQ(skipped.size(), 2u);
    EXPECT_EQ(skipped[0].first, "C:\\");
    EXPECT_EQ(skipped[1].first, "C:\\also");

    LiveMountPointList filled;
    EXPECT_EQ(group_.assignMountPoints(false, filled), 0);
    EXPECT_EQ(journal_.calls(), std::vector<std::string>{"getNextFreeMountPoint job=Job_5"});
    ASSERT_EQ(filled.size(), 3u);
    EXPECT_EQ(filled[2].first, "M:\\mp1");
    EXPECT_EQ(filled[2].second, unmounted);
    // The new mount point is stored on the volume too, so V2 counts as mounted in the next call.
    EXPECT_EQ(unmounted->getMountPoints(), std::vector<std::string>{"M:\\mp1"});

    // Only V6 now needs a mount point, so the failure hits it alone. The list keeps the three
    // pairs found before it: two of V1 and one of V2.
    fakeVolume("V6");
    journal_.failWith("getNextFreeMountPoint job=Job_5", 3);
    LiveMountPointList failed;
    EXPECT_EQ(group_.assignMountPoints(false, failed), 5054);
    EXPECT_EQ(failed.size(), 3u);
}

TEST_F(LiveVolumeGroupTest, AccessorsSkipWhatTheyMustAndRemovingLunsStopsAtTheFirstFailure)
{
    auto first = fakeVolume("V1", "C:\\");
    auto second = fakeVolume("", "D:\\");
    fakeVolume("V3", "J:\\")->logDevice = true;
    auto last = fakeVolume("V4");
    std::vector<std::string> mountPoints;
    EXPECT_EQ(group_.getMountPoints(mountPoints), 0);
    EXPECT_EQ(mountPoints, (std::vector<std::string>{"C:\\", "D:\\"}));
    std::vector<std::string> uuids;
    EXPECT_EQ(group_.getVolumeUuids(uuids), 0);
    EXPECT_EQ(uuids, (std::vector<std::string>{"V1", "V3", "V4"}));

    second->removeMappedLunsResult = 8;
    last->removeMappedLunsResult = 9;
    EXPECT_EQ(group_.removeMappedLuns(true, false), 8);
    // V4 is never called, so its result 9 cannot show up. The double space is the empty uuid of
    // the second volume, and "1 0" are the two arguments.
    EXPECT_THAT(log_->calls, ElementsAre("removeMappedLuns V1 1 0", "removeMappedLuns  1 0"));
}

} // namespace
