/*
 * Tests a single live volume: how it reads its metadata from XML, how it takes, checks and deletes
 * a snapshot through the disk manager, and how it answers questions from its current details. The
 * volume keeps an original and a current metadata text, and the tests check which of the two each
 * answer comes from. The recording disk manager supplies snapshot ids and parses metadata, and its
 * journal shows when a request ended before reaching it.
 */
#include "hostagents/zurozira/model/live_volume.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::IsEmpty;

FsProp fs(const std::string& type)
{
    FsProp prop;
    prop.fsType = type;
    return prop;
}

class LiveVolumeTest : public ::testing::Test {
protected:
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
};

TEST_F(LiveVolumeTest, InitializeKeepsTheLastLogicalVolume)
{
    // The last logicalVolume child wins, whatever the root is called. A document without one is
    // still accepted and leaves the metadata empty, while an empty text gives -22.
    const struct {
        const char* text;
        int result;
        const char* metadata;
    } cases[] = {
        {"<liveVolume uuid=\"u\"><logicalVolume volName=\"a\"/><other/><logicalVolume volName=\"b\"/></liveVolume>", 0,
         "b"},
        {"<anything><logicalVolume volName=\"a\"/></anything>", 0, "a"},
        {"<liveVolume uuid=\"u\"><other volName=\"x\"/></liveVolume>", 0, ""},
        {"", -22, ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        LiveVolume volume(false);
        EXPECT_EQ(volume.initialize(c.text, true), c.result);
        VolumeDetails details;
        // The metadata is XML text, so the manager parses it and the volume name shows which
        // element was kept.
        manager_.getVolumeDetailsFromMetadata(volume.getOriginalMetadata(), details);
        EXPECT_EQ(details.getVolUuid(), c.metadata);
        EXPECT_EQ(volume.getMetadata(), volume.getOriginalMetadata());
        EXPECT_EQ(volume.getUuid(), "");
    }

    // Without a rescan the uuid comes from the volume's current metadata.
    LiveVolume known("vol9", fs("NTFS"));
    // Differs from the "b" in the text given to initialize, so the uuid below can only have come
    // from here.
    manager_.volumeMetadata["vol9"] = "<logicalVolume volName=\"\\\\?\\Volume{9}\\\"/>";
    ASSERT_EQ(known.initialize("<liveVolume><logicalVolume volName=\"b\"/></liveVolume>", false), 0);
    EXPECT_EQ(known.getUuid(), "\\\\?\\Volume{9}\\");
}

TEST_F(LiveVolumeTest, SnapshotsGoToTheDiskManager)
{
    LiveVolume noUuid(false);
    EXPECT_EQ(noUuid.doSnapshot(0, false, 0), -22);
    LiveVolume logDevice("log1", fs("logdev"));
    EXPECT_EQ(logDevice.doSnapshot(0, false, 0), 0);
    EXPECT_FALSE(logDevice.hasSnapshot());
    // Neither request reached the manager: a missing uuid is refused with -22, and a log device
    // reports success without taking a snapshot.
    EXPECT_THAT(journal_.calls(), IsEmpty());

    LiveVolume volume("vol1", fs("NTFS"));
    // Without a snapshot, verifying is an error but deleting succeeds, and both finish without a
    // disk manager call.
    EXPECT_EQ(volume.verifySnapshot(), 5249);
    EXPECT_EQ(volume.deleteSnapshot(), 0);
    EXPECT_THAT(journal_.calls(), IsEmpty());

    journal_.failWith("snapshotVolume vol1", -1);
    EXPECT_EQ(volume.doSnapshot(1, true, 2), -1);
    EXPECT_FALSE(volume.hasSnapshot());

    LiveVolume snapped("vol2", fs("ext4"));
    manager_.snapshots["vol2"] = "snap2";
    ASSERT_EQ(snapped.doSnapshot(1, true, 2), 0);
    ASSERT_TRUE(snapped.hasSnapshot());
    EXPECT_EQ(snapped.getSnapshot()->getUuid(), "snap2");
    EXPECT_EQ(snapped.getSnapshot()->getFsProp().fsType, "ext4");
    EXPECT_EQ(snapped.verifySnapshot(), 0);
    // A failed delete keeps the snapshot on the volume, so its id is not lost.
    journal_.failWith("deleteSnapshot snap2", -1);
    EXPECT_EQ(snapped.deleteSnapshot(), -1);
    EXPECT_TRUE(snapped.hasSnapshot());
    // Only the verification of snap2 asked the manager; the earlier one on vol1 had no snapshot to
    // ask about.
    EXPECT_EQ(journal_.callsStartingWith("querySnapshot"), std::vector<std::string>{"querySnapshot snap2 "});
}

TEST_F(LiveVolumeTest, QuestionsAreAnsweredFromTheCurrentDetails)
{
    // The marker is matched exactly, with case and underscores, and an empty type does not count
    // as unknown.
    const struct {
        const char* fsType;
        bool unknown;
    } cases[] = {{"__unknown__", true}, {"__UNKNOWN__", false}, {"unknown", false}, {"", false}};
    for (const auto& c : cases) {
        LiveVolume volume("vol1", fs("NTFS"));
        volume.setMetadata(std::string("<logicalVolume volName=\"vol1\" uniqueId=\"id7\" fsType=\"") + c.fsType +
                           "\"/>");
        EXPECT_EQ(volume.hasUnknownFsType(), c.unknown) << c.fsType;
        EXPECT_EQ(volume.getUniqueId(), "id7");
        EXPECT_FALSE(volume.getDetailsFlag());
        EXPECT_FALSE(volume.hasDetailsText1());
        EXPECT_EQ(volume.getDetailsText1(), "");
        EXPECT_FALSE(volume.isUnmountExempt());
    }

    // The two names differ to catch a swap: the original metadata fills the volume details and the
    // current metadata the current ones.
    LiveVolume restored(false);
    restored.setOriginalMetadata("<logicalVolume volName=\"then\"/>");
    restored.setMetadata("<logicalVolume volName=\"now\"/>");
    RestoreVolumeMetadataMap map = restored.getRestoreVolumeMetadataMap();
    EXPECT_EQ(map.getVolumeDetails().getVolUuid(), "then");
    EXPECT_EQ(map.getCurrentVolumeDetails().getVolUuid(), "now");
    EXPECT_THAT(map.getTexts(), IsEmpty());
}

} // namespace
