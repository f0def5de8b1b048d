/*
 * Checks how a group of live volumes takes, verifies and deletes snapshots, and how it writes its
 * volumes as XML. Fake volumes append their calls to a shared log and answer with results the test
 * sets, so a test can compare both the group's answer and the exact order of calls. One test uses
 * real live volumes with a recording disk manager instead, and the documents are also validated
 * against the volume-set schema through xmllint.
 */
#include "hostagents/zurozira/model/backup_live_volume_group.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/model/testing/volume_set_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The group with volumes a test gives it.
class TestLiveGroup : public BackupLiveVolumeGroup {
public:
    // Puts the volume straight into the base class's list, so the order of add calls is the order
    // in which the group works through them.
    void add(const std::shared_ptr<LiveVolume>& volume) { volumes_.push_back(volume); }
};

class BackupLiveVolumeGroupTest : public ::testing::Test {
protected:
    std::shared_ptr<FakeLiveVolume> addFake(const std::string& uuid)
    {
        // The group and the caller share the volume, so results set on the returned pointer after
        // it was added still take effect.
        auto volume = std::make_shared<FakeLiveVolume>(log_, uuid, "");
        group_.add(volume);
        return volume;
    }

    CallLogPtr log_ = std::make_shared<CallLog>();
    TestLiveGroup group_;
};

TEST_F(BackupLiveVolumeGroupTest, FailedSnapshotRollsBackEverySnapshotAndAnswersItsCode)
{
    auto first = addFake("V1");
    auto second = addFake("V2");
    auto third = addFake("V3");
    group_.setSnapshotOption(7);
    second->snapshotResult = 31;
    third->deleteSnapshotResult = 2;

    // The rollback's own failure only logs: the snapshot's code is the answer.
    EXPECT_EQ(group_.snapshotVolumes(4, true), 31);
    // The numbers are snapshotVolumes' two arguments, with true logged as 1, and then the snapshot
    // option. V2 fails, so V3 is never tried, yet the rollback deletes on all three, including V2
    // and V3, which have no snapshot.
    EXPECT_THAT(log_->calls, ElementsAre("doSnapshot V1 4 1 7", "doSnapshot V2 4 1 7", "deleteSnapshot V1",
                                         "deleteSnapshot V2", "deleteSnapshot V3"));

    log_->calls.clear();
    second->snapshotResult = 0;
    EXPECT_EQ(group_.snapshotVolumes(4, false), 0);
    EXPECT_EQ(log_->count("doSnapshot"), 3u);
    EXPECT_EQ(log_->count("deleteSnapshot"), 0u);
}

TEST_F(BackupLiveVolumeGroupTest, DeletingGoesOnAfterFailuresAndAnswersTheLastOne)
{
    // The codes in order are 7, success and 9: the answer is the later failure, and the first one
    // does not stop the loop.
    addFake("V1")->deleteSnapshotResult = 7;
    addFake("V2");
    addFake("V3")->deleteSnapshotResult = 9;
    EXPECT_EQ(group_.deleteSnapshots(), 9);
    EXPECT_EQ(log_->count("deleteSnapshot"), 3u);
}

TEST_F(BackupLiveVolumeGroupTest, OneVolumeOperationsFindTheVolumeByItsExactUuid)
{
    addFake("V1")->snapshotResult = 0;
    auto second = addFake("V2");
    second->deleteSnapshotResult = 5;
    group_.setSnapshotOption(3);

    EXPECT_EQ(group_.snapshotVolume("V1", 6), 0);
    EXPECT_EQ(group_.deleteSnapshot("V2"), 5);
    // The single-volume call logs 0 where the group call with true logged 1, and it passes on the
    // group's snapshot option, 3.
    EXPECT_THAT(log_->calls, ElementsAre("doSnapshot V1 6 0 3", "deleteSnapshot V2"));
    // Different case, a prefix, a trailing space and an empty string: none may match. The call
    // count after the loop stays at 2, so no volume was touched for them.
    const char* unknown[] = {"v1", "V", "V1 ", ""};
    for (const char* uuid : unknown) {
        SCOPED_TRACE(uuid);
        EXPECT_EQ(group_.snapshotVolume(uuid, 6), -22);
        EXPECT_EQ(group_.deleteSnapshot(uuid), -22);
        EXPECT_FALSE(group_.hasSnapshot(uuid));
    }
    EXPECT_EQ(log_->calls.size(), 2u);
}

TEST_F(BackupLiveVolumeGroupTest, PostFreezeStopsAtTheFirstVolumeWithoutASnapshotWithoutRollback)
{
    addFake("V1");
    addFake("V2")->verifyResult = 1;
    addFake("V3");
    // V2 answers 1, but the group answers its own code. V3 is not asked, and no deleteSnapshot
    // appears in the log, so undoing the snapshots is left to the caller.
    EXPECT_EQ(group_.postFreezeApplicaitonVolumes(), 5249);
    EXPECT_THAT(log_->calls, ElementsAre("verifySnapshot V1", "verifySnapshot V2"));
}

TEST_F(BackupLiveVolumeGroupTest, SnapshotOfARealVolumeIsKnownToTheGroup)
{
    core_testing::CallJournal journal;
    disk_testing::RecordingVdsManager manager(journal);
    FsProp prop;
    prop.fsType = "NTFS";
    group_.add(std::make_shared<LiveVolume>("V1", prop));
    group_.add(std::make_shared<LiveVolume>("V2", prop));
    // The manager answers S1 as the snapshot of V1 and has no entry for V2.
    manager.snapshots["V1"] = "S1";
    EXPECT_EQ(group_.snapshotVolume("V1", 0), 0);
    EXPECT_TRUE(group_.hasSnapshot("V1"));
    EXPECT_FALSE(group_.hasSnapshot("V2"));
    // This host's disk manager takes no snapshot of its own: the volume without one answers -1.
    EXPECT_EQ(group_.snapshotVolume("V2", 0), -1);
}

TEST_F(BackupLiveVolumeGroupTest, DocumentsListTheVolumesLastFirst)
{
    for (const char* uuid : {"A", "B", "C"}) {
        auto volume = addFake(uuid);
        volume->setSpec(std::string("spec") + uuid);
        // The attributes are given with volName first but come out with fsType first, so the
        // metadata is parsed and written anew, not pasted in as text.
        volume->metadata = std::string("<logicalVolume volName=\"") + uuid + "\" fsType=\"NTFS\"/>";
    }
    std::string group;
    ASSERT_EQ(group_.getMetadata(group), 0);
    EXPECT_EQ(group, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><liveVolumeGroup>"
                     "<liveVolume spec=\"specC\" uuid=\"C\"><logicalVolume fsType=\"NTFS\" volName=\"C\"/></liveVolume>"
                     "<liveVolume spec=\"specB\" uuid=\"B\"><logicalVolume fsType=\"NTFS\" volName=\"B\"/></liveVolume>"
                     "<liveVolume spec=\"specA\" uuid=\"A\"><logicalVolume fsType=\"NTFS\" volName=\"A\"/></liveVolume>"
                     "</liveVolumeGroup>");
    EXPECT_EQ(volumeSetSchemaErrors(group), "");

    std::string logical;
    ASSERT_EQ(group_.getLogicalVolumeMetadata(logical), 0);
    EXPECT_EQ(logical, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logicalVolumes>"
                       "<logicalVolume fsType=\"NTFS\" volName=\"C\"/><logicalVolume fsType=\"NTFS\" volName=\"B\"/>"
                       "<logicalVolume fsType=\"NTFS\" volName=\"A\"/></logicalVolumes>");
    EXPECT_EQ(volumeSetSchemaErrors(logical), "");

    // A volume without current metadata still has its element, without child, but no logical-volume document.
    addFake("D");
    // The two documents treat the gap differently: here the call still answers 0, while the
    // logical-volume document below fails as a whole and leaves the caller's string as it was.
    ASSERT_EQ(group_.getMetadata(group), 0);
    EXPECT_NE(group.find("<liveVolume uuid=\"D\"/>"), std::string::npos);
    std::string untouched = "before";
    EXPECT_EQ(group_.getLogicalVolumeMetadata(untouched), 5055);
    EXPECT_EQ(untouched, "before");
}

TEST_F(BackupLiveVolumeGroupTest, ExtentsAreCopiedAndAnEmptyListIsMinusOne)
{
    std::vector<LunExtent> extents;
    EXPECT_EQ(group_.getLunExtents(extents), -1);
    group_.setLunExtents({LunExtent("lun-a", 0, 100), LunExtent("lun-b", 100, 50)});
    ASSERT_EQ(group_.getLunExtents(extents), 0);
    ASSERT_EQ(extents.size(), 2u);
    // The identifier was given in lower case and reads back in upper case, so compare LUN
    // identifiers in that form.
    EXPECT_EQ(extents[1].getLunDescriptor().lunId, "LUN-B");
}

} // namespace
