/*
 * Checks how a staging volume group hands work to its volumes, matches records and XML elements to
 * them, and builds documents from them. A volume has two names here: the source uuid kept in its
 * details and the uuid it has on the host. Disk calls end in a recording manager, which writes
 * each one as a line of text into the journal and answers with the code set for that exact text.
 * Failures and the manager's tables must therefore be set before the group is called.
 */
#include "hostagents/zurozira/model/backup_staging_volume_group.h"

#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/testing/volume_set_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class BackupStagingVolumeGroupTest : public ::testing::Test {
protected:
    // A staging volume made for the source volume, found on the host as `volumeUuid`, on one staging LUN.
    std::shared_ptr<BackupStagingVolume> add(const std::string& source, const std::string& volumeUuid,
                                             bool withDisk = true)
    {
        // The disk carries both a LUN and a share path, so the same volume serves the LUN tests
        // and the NAS test. Without a disk the volume does not count as an active staging volume.
        auto volume = std::make_shared<BackupStagingVolume>();
        StagingVolumeDetails details;
        details.setUuid(source);
        if (withDisk) {
            StagingDiskDetails disk;
            disk.setStagingLun("LUN-" + source);
            disk.setNasSharePath("/exports/" + source);
            details.addStagingDisk(disk);
        }
        volume->setStagingVolumeDetails(details);
        volume->setUuid(volumeUuid);
        FsProp prop;
        prop.fsType = "NTFS";
        prop.blockSize = 4096;
        volume->setFsProp(prop);
        // The group and the test share the same object, so a test can read from its own pointer
        // what the group changed.
        group_.addVolume(volume);
        return volume;
    }

    // The journal must stay declared before the manager, because members are built in declaration
    // order and the manager is built from it.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
    BackupStagingVolumeGroup group_;
};

TEST_F(BackupStagingVolumeGroupTest, VolumeOperationsStopAtTheFirstFailure)
{
    add("A", "VA");
    add("B", "VB");
    add("C", "VC");
    // Partitions are looked up by source uuid, while export and free space use the host uuid. That
    // is why the failures below name B in one call and VB in the others.
    manager_.partitionVolumes = {{"A", "VA"}, {"B", "VB"}, {"C", "VC"}};
    journal_.failWith("fetchPartition B fix=1", 87);
    journal_.failWith("exportVolume VB", 19);
    journal_.failWith("queryVolumeFreeSpace VB", 21);

    // Each failure has its own code, and the group returns it unchanged. The volume C after the
    // failing one is not reached, yet a failed preparation does not keep the later export from
    // starting again at VA.
    EXPECT_EQ(group_.prepareVolumes(true), 87);
    EXPECT_EQ(group_.exportVolumes(), 19);
    EXPECT_EQ(group_.prepareUnmountVolumes(false), 21);
    EXPECT_THAT(journal_.callsStartingWith("fetchPartition"),
                ElementsAre("fetchPartition A fix=1", "fetchPartition B fix=1"));
    EXPECT_THAT(journal_.callsStartingWith("exportVolume"), ElementsAre("exportVolume VA", "exportVolume VB"));
    EXPECT_THAT(journal_.callsStartingWith("queryVolumeFreeSpace"),
                ElementsAre("queryVolumeFreeSpace VA", "queryVolumeFreeSpace VB"));
}

TEST_F(BackupStagingVolumeGroupTest, DetailsGoToTheVolumeMadeForTheSameSourceOnly)
{
    auto a = add("A", "VA", false);
    add("B", "VB", false);
    EXPECT_FALSE(group_.hasActiveStagingVolumes());

    StagingVolumeDetails other;
    other.setUuid("Z");
    other.addStagingDisk(StagingDiskDetails());
    StagingVolumeDetails forA;
    forA.setUuid("A");
    forA.setChangeId("change-7");
    forA.addStagingDisk(StagingDiskDetails());
    // A record whose source has no volume is no error: the answer is 0 and both volumes stay
    // without disks.
    EXPECT_EQ(group_.setStagingVolumeDetails({other}), 0);
    EXPECT_FALSE(group_.hasActiveStagingVolumes());
    EXPECT_EQ(group_.setStagingVolumeDetails({forA}), 0);
    EXPECT_TRUE(group_.hasActiveStagingVolumes());

    // The records come in the order the volumes were added, so index 0 is A with its new change
    // identifier and index 1 is B, still without a disk.
    std::vector<StagingVolumeDetails> records = group_.getStagingVolumeDetails();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].getChangeId(), "change-7");
    EXPECT_EQ(records[1].getUuid(), "B");
    EXPECT_TRUE(records[1].getStagingDisks().empty());
}

TEST_F(BackupStagingVolumeGroupTest, ReloadHandsEachElementToTheVolumeOfItsSource)
{
    auto a = add("A", "VA");
    auto b = add("B", "VB");
    // Empty text, text that is not XML, another root, and a lone volume element without the group
    // around it are each refused with -22.
    const char* badRoots[] = {"", "not xml", "<volumeSet uuid=\"s\"/>", "<stagingVolume uuid=\"A\"/>"};
    for (const char* text : badRoots) {
        SCOPED_TRACE(text);
        EXPECT_EQ(group_.initialize(text), -22);
    }
    // Elements of a source no volume was made for, or without uuid, are passed over; no volume is made.
    EXPECT_EQ(
        group_.initialize("<stagingVolumeGroup>"
                          "<stagingVolume uuid=\"Z\"><logicalVolume volName=\"x\" fsType=\"ReFS\"/></stagingVolume>"
                          "<stagingVolume><logicalVolume volName=\"x\" fsType=\"ReFS\"/></stagingVolume>"
                          "<stagingVolume uuid=\"B\"><logicalVolume volName=\"VB\" fsType=\"ReFS\" "
                          "blockSize=\"65536\"/></stagingVolume>"
                          "</stagingVolumeGroup>"),
        0);
    EXPECT_EQ(group_.getVolumes().size(), 2u);
    // Had the element for Z or the one without uuid reached A, its type would now read ReFS.
    EXPECT_EQ(a->getFsProp().fsType, "NTFS");
    EXPECT_EQ(b->getFsProp().fsType, "ReFS");
    EXPECT_EQ(b->getFsProp().blockSize, 65536);

    // The volume itself refuses an element of another source.
    EXPECT_EQ(a->loadMetadata("<stagingVolume uuid=\"B\"><logicalVolume volName=\"VB\" fsType=\"FAT\"/>"
                              "</stagingVolume>"),
              -22);
    EXPECT_EQ(a->getFsProp().fsType, "NTFS");
}

TEST_F(BackupStagingVolumeGroupTest, GroupDocumentListsTheVolumesLastFirstAndValidates)
{
    for (const char* source : {"A", "B", "C"})
        add(source, std::string("V") + source);
    std::string document;
    ASSERT_EQ(group_.getMetadata(document), 0);
    EXPECT_EQ(volumeSetSchemaErrors(document), "");
    // A uuid that is missing gives npos, the largest size_t. With A known to be found, the two
    // less-than checks also fail if B or C is missing.
    size_t c = document.find("uuid=\"C\"");
    size_t b = document.find("uuid=\"B\"");
    size_t a = document.find("uuid=\"A\"");
    ASSERT_NE(a, std::string::npos);
    EXPECT_LT(c, b);
    EXPECT_LT(b, a);
}

TEST_F(BackupStagingVolumeGroupTest, LogicalVolumesComeFromTheDiskManagerOrTheShares)
{
    add("A", "VA");
    add("B", "VB");
    manager_.volumeMetadata["VA"] = "<logicalVolume volName=\"VA\" fsType=\"NTFS\"/>";
    manager_.volumeMetadata["VB"] = "<logicalVolume volName=\"VB\" fsType=\"NTFS\"/>";
    std::string document;
    ASSERT_EQ(group_.getLogicalVolumeMetadata(document), 0);
    // VB was added last and is listed first. The attributes come out in alphabetical order, fsType
    // before volName, although the manager's text has them the other way round.
    EXPECT_EQ(document, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logicalVolumes>"
                        "<logicalVolume fsType=\"NTFS\" volName=\"VB\"/><logicalVolume fsType=\"NTFS\" volName=\"VA\"/>"
                        "</logicalVolumes>");
    EXPECT_EQ(volumeSetSchemaErrors(document), "");

    // A volume the disk manager cannot describe leaves no document.
    journal_.failWith("getFsMetadata VB", 1);
    std::string untouched = "before";
    // The manager's code 1 becomes 5055, and the output string is written only on success.
    EXPECT_EQ(group_.getLogicalVolumeMetadata(untouched), 5055);
    EXPECT_EQ(untouched, "before");

    // A NAS group names each volume's share mount point; a volume without a disk has none to name.
    add("C", "VC", false);
    group_.setNasStaging(true);
    journal_.clear();
    ASSERT_EQ(group_.getLogicalVolumeMetadata(document), 0);
    // The empty first element belongs to C, which was added last and has no disk.
    EXPECT_EQ(document, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logicalVolumes><logicalVolume/>"
                        "<logicalVolume mountpoint=\"/exports/B\"/><logicalVolume mountpoint=\"/exports/A\"/>"
                        "</logicalVolumes>");
    EXPECT_THAT(journal_.calls(), IsEmpty());
    EXPECT_EQ(volumeSetSchemaErrors(document), "");
}

TEST_F(BackupStagingVolumeGroupTest, ConfigFilesAreGatheredPerVolumeExceptOnNas)
{
    add("A", "VA");
    add("B", "VB");
    journal_.failWith("fetchConfigFiles VB", 3);
    // The manager's code 3 is replaced by 5053. A failing call is journalled too, so the two runs
    // leave two calls each, which makes the four counted below.
    EXPECT_EQ(group_.collectConfigFiles(), 5053);
    // Setting code 0 takes the failure back, so that the second run succeeds.
    journal_.failWith("fetchConfigFiles VB", 0);
    EXPECT_EQ(group_.collectConfigFiles(), 0);
    EXPECT_EQ(journal_.callsStartingWith("fetchConfigFiles").size(), 4u);

    // Nothing collected: the caller's table stays as it was.
    ConfigFileTable files;
    files["kept"] = nullptr;
    EXPECT_EQ(group_.takeConfigFiles(files), 0);
    EXPECT_EQ(files.size(), 1u);

    group_.setNasStaging(true);
    journal_.clear();
    EXPECT_EQ(group_.collectConfigFiles(), 0);
    EXPECT_THAT(journal_.calls(), IsEmpty());
}

} // namespace
