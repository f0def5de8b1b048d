/*
 * Checks how one staging volume is read from its XML element, which metadata maps it hands out,
 * and how restore options are applied to it. Reading fills the specs, entity texts and metadata
 * that the later calls depend on, so the option test first tries a volume without usable metadata.
 * The journal behind the recording disk manager shows whether a call got as far as the disk layer.
 */
#include "hostagents/zurozira/model/restore_staging_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

class RestoreStagingVolumeTest : public ::testing::Test {
protected:
    // Must be declared before manager_, which is constructed from it.
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
};

std::string attribute(const std::string& document, const std::string& name)
{
    XmlCommand parsed;
    parsed.parse(document);
    return parsed.getAttribute(name, "<none>");
}

TEST_F(RestoreStagingVolumeTest, MissingPiecesGiveEinvalAndNameWhatIsMissing)
{
    // The rows show the order of the checks. Without a uuid the specs are not stored, so "s:e:o"
    // in the third row reads back empty. In the last row both specs are already stored when the
    // missing children are noticed, and they stay after the failure.
    const struct {
        const char* text;
        const char* missing;
        const char* spec;
        const char* mntSpec;
    } cases[] = {
        {"", "stagingVolume", "", ""},
        {"<liveVolume uuid=\"u\"><protectableEntities/></liveVolume>", "stagingVolume", "", ""},
        {"<stagingVolume spec=\"s:e:o\"><protectableEntities/></stagingVolume>", "uuid", "", ""},
        {"<stagingVolume uuid=\"u\" spec=\"s:e:o\" mntspec=\"d:e:o\"/>", "protectableEntities", "s:e:o", "d:e:o"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture log;
        RestoreStagingVolume volume;
        EXPECT_EQ(volume.initialize(c.text), -22);
        EXPECT_THAT(log.text(), HasSubstr(std::string("Cannot find ") + c.missing + " xml element"));
        EXPECT_EQ(volume.getSpec(), c.spec);
        EXPECT_EQ(volume.getMntSpec(), c.mntSpec);
    }
}

TEST_F(RestoreStagingVolumeTest, ReadsEntitiesAndTheLastLogicalVolume)
{
    RestoreStagingVolume volume;
    ASSERT_EQ(volume.initialize("<stagingVolume uuid=\"from-xml\">"
                                "<protectableEntities>"
                                "<entity entityName=\"/data\" fsType=\"Generic LVM Volume\"/>"
                                "<application entityName=\"db\" fsType=\"ext4\"/>"
                                "</protectableEntities>"
                                "<logicalVolume volName=\"first\"/>"
                                "<recoverableEntities><entity entityName=\"r\"/></recoverableEntities>"
                                "<logicalVolume volName=\"second\"/>"
                                "<unknown/>"
                                "</stagingVolume>"),
              0);
    // The uuid attribute is required for reading but is not copied into the volume. The syncer
    // part below depends on it still being empty.
    EXPECT_EQ(volume.getUuid(), "");
    std::vector<std::string> entities = volume.getProtectableEntityXml();
    // Both <entity> and <application> children count as protectable entities, in document order.
    ASSERT_EQ(entities.size(), 2u);
    EXPECT_EQ(attribute(entities[0], "entityName"), "/data");
    // The value "Generic LVM Volume" is dropped from the entity text, while ext4 on the second
    // entity is kept.
    EXPECT_EQ(attribute(entities[0], "fsType"), "<none>");
    EXPECT_EQ(attribute(entities[1], "fsType"), "ext4");
    ASSERT_EQ(volume.getRecoverableEntityXml().size(), 1u);
    EXPECT_EQ(attribute(volume.getRecoverableEntityXml()[0], "entityName"), "r");
    // With two logicalVolume elements the later one wins, and it fills both the original and the
    // current metadata.
    EXPECT_EQ(attribute(volume.getOriginalMetadata(), "volName"), "second");
    EXPECT_EQ(volume.getMetadata(), volume.getOriginalMetadata());

    RestoreVolumeMetadataMap map = volume.getRestoreVolumeMetadataMap();
    EXPECT_EQ(map.getVolumeDetails().getVolUuid(), "second");
    EXPECT_EQ(map.getTexts(), entities);

    // Without a uuid the syncer's map is built without the disk manager.
    journal_.clear();
    SyncerVolumeMetadataMap syncer = volume.getSyncerVolumeMetadataMap();
    EXPECT_THAT(journal_.calls(), IsEmpty());
    EXPECT_EQ(syncer.getVolumeDetails().getVolUuid(), "");
    EXPECT_EQ(syncer.getEntityXmls(), entities);
    // With a uuid set, the syncer's details are filled from the metadata: the result is "second",
    // the volName, and not "vol1".
    volume.setUuid("vol1");
    EXPECT_EQ(volume.getSyncerVolumeMetadataMap().getVolumeDetails().getVolUuid(), "second");
}

TEST_F(RestoreStagingVolumeTest, RestoreOptionsNeedTheBackedUpMetadata)
{
    NameValueCollection parameters;
    bool mountFlag = true;
    RestoreStagingVolume empty;
    // Absent and unparsable metadata give the same code, and both are refused before the disk
    // manager is asked for anything.
    EXPECT_EQ(empty.updateVolumeWithRestoreOptions("<restore-options/>", parameters, &mountFlag), 5001);
    RestoreStagingVolume broken;
    broken.setOriginalMetadata("not xml");
    EXPECT_EQ(broken.updateVolumeWithRestoreOptions("<restore-options/>", parameters, &mountFlag), 5001);
    EXPECT_THAT(journal_.calls(), IsEmpty());

    RestoreStagingVolume volume;
    // This element has no protectableEntities and still reads successfully, because it has another
    // child. Only the part of mntspec before the first colon, oradata, shows up in the expected
    // call as the prefix.
    ASSERT_EQ(volume.initialize("<stagingVolume uuid=\"u\" mntspec=\"oradata:ext4:rw\">"
                                "<logicalVolume volName=\"v\"/></stagingVolume>"),
              0);
    journal_.failWith("fetchMountOptions restore prefix=oradata star=0 job=", 12);
    EXPECT_EQ(volume.updateVolumeWithRestoreOptions("<restore-options/>", parameters, &mountFlag), 12);
    // The options text is stored before the mount options are fetched, so it remains set although
    // the fetch failed with 12.
    EXPECT_EQ(volume.getRestoreOptions(), "<restore-options/>");
    EXPECT_THAT(journal_.calls(), ElementsAre("fetchMountOptions restore prefix=oradata star=0 job="));
}

TEST_F(RestoreStagingVolumeTest, StagingVolumeMarksAndEntityTexts)
{
    StagingVolume volume;
    EXPECT_FALSE(volume.isMarked());
    volume.setMarked();
    EXPECT_TRUE(volume.isMarked());
    volume.addProtectableEntityXml("<entity/>");
    volume.addRecoverableEntityXml("<r/>");
    EXPECT_THAT(volume.getProtectableEntityXml(), ElementsAre("<entity/>"));
    EXPECT_THAT(volume.getRecoverableEntityXml(), ElementsAre("<r/>"));
    // The two adders fill separate lists, and neither of them feeds the additional entities.
    EXPECT_THAT(volume.getAdditionalEntities(), IsEmpty());
}

} // namespace
