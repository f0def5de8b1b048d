/*
 * Checks how a staging volume gets its size, name and file system from its source components, and
 * how it writes itself as XML and reads itself back. Initialisation sizes the volume first, then
 * reads the first component's file system and last takes its name, so a failing step leaves the
 * later values empty. The XML combines the volume's flags, its entities and a cached description
 * from the disk manager. Loading changes that cache along with the file system, but only for an
 * element with this volume's source uuid.
 */
#include "hostagents/zurozira/model/backup_staging_volume.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/common/testing/xml_lint.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::HasSubstr;
using ::testing::IsEmpty;
using ::testing::Not;

std::string attribute(const std::string& document, const std::string& name)
{
    XmlCommand parsed;
    parsed.parse(document);
    return parsed.getAttribute(name, "<none>");
}

class BackupStagingVolumeTest : public ::testing::Test {
protected:
    // A component on a volume of that size with NTFS on it.
    std::shared_ptr<PhysicalComponent> component(const std::string& path, uint64_t size,
                                                 const std::string& fsType = "NTFS")
    {
        // The manager's tables are keyed by path, so each component needs its own path or it would
        // overwrite the size of another.
        manager_.sizes[path] = {size, 0};
        FsProp prop;
        prop.fsType = fsType;
        prop.blockSize = 4096;
        manager_.fsProps[path] = {prop, path};
        // Only the first letter is used: "C:\\" gives a device name containing Volume{C}.
        manager_.volumeUuids[path] = "\\\\?\\Volume{" + path.substr(0, 1) + "}\\";
        return std::make_shared<PhysicalComponent>(path, "", "volume", "", 0, 0,
                                                   std::make_shared<FilesetDesc>(path, "*", true, true));
    }
    StagingDiskDetails disk(const std::string& lun, uint64_t size)
    {
        StagingDiskDetails made;
        made.setStagingLun(lun);
        made.setSize(size);
        return made;
    }

    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
};

// Growth is a percentage of the summed capacity, rounded down to whole sectors of 512 bytes. For
// 3000 bytes, 20 percent is 600, which leaves one sector and gives 3512; for 1000 it is 200, which
// leaves none. Volumes of 1000 and 2000 are added before rounding, since 200 and 400 taken apart
// would give no growth at all.
TEST_F(BackupStagingVolumeTest, StagingSizeIsTheCapacityPlusTheGrowthInWholeSectors)
{
    const struct {
        const char* name;
        std::vector<uint64_t> sizes;
        int32_t percent;
        bool marked;
        uint64_t data;
        uint64_t staging;
    } cases[] = {
        {"10 GiB", {10737418240ull}, 20, false, 10737418240ull, 12884901888ull},
        {"growth under a sector", {1000}, 20, false, 1000, 1000},
        {"one sector of growth", {3000}, 20, false, 3000, 3512},
        {"volumes add up", {1000, 2000}, 20, false, 3000, 3512},
        {"no growth", {10737418240ull}, 0, false, 10737418240ull, 10737418240ull},
        {"marked: page files too", {1000}, 20, true, 3048, 3560},
    };
    // This space is added before the growth: 1000 + 2048 is 3048, 20 percent of that is 609, and
    // one sector makes 3560.
    manager_.pageFileSpace = 2048;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<std::shared_ptr<PhysicalComponent>> components;
        // The number of components so far is put in the path, giving "C:\\v0", "C:\\v1" and so on.
        for (uint64_t size : c.sizes)
            components.push_back(component("C:\\v" + std::to_string(components.size()), size));
        BackupStagingVolume volume;
        // The percentage and the mark must be set before initialisation, which works out the
        // sizes.
        volume.setSizeGrowthPercent(c.percent);
        if (c.marked)
            volume.setMarked();
        ASSERT_EQ(volume.initialize(components), 0);
        EXPECT_EQ(volume.getDataSize(), c.data);
        EXPECT_EQ(volume.getStagingSize(), c.staging);
    }
    // Only marked volumes ask for the page files' space.
    EXPECT_EQ(journal_.callsStartingWith("getAdditionalPageFileSpace").size(), 1u);
}

TEST_F(BackupStagingVolumeTest, InitialisationNamesTheVolumeAfterTheFirstComponentAndTakesItsFileSystem)
{
    BackupStagingVolume volume;
    auto first = component("C:\\", 1000, "mmfs");
    // The second component adds its 1000 bytes to the size and nothing else: name, file system and
    // device come from the first.
    ASSERT_EQ(volume.initialize({first, component("D:\\", 1000)}), 0);
    EXPECT_EQ(volume.getDetailsUuid(), "C:\\");
    EXPECT_EQ(volume.getFsProp().fsType, "mmfs");
    EXPECT_EQ(volume.getFsProp().blockSize, 4096);
    // The type "mmfs" is what marks the volume as being on a parallel file system.
    EXPECT_TRUE(volume.getGpfs());
    EXPECT_EQ(volume.getStagingVolumeDetails().getDeviceName(), "\\\\?\\Volume{C}\\");
    EXPECT_EQ(journal_.callsStartingWith("getFSProp"), std::vector<std::string>{"getFSProp C:\\"});

    // A second sizing finds the sizes set and asks nothing.
    journal_.clear();
    EXPECT_EQ(volume.computeSize({component("E:\\", 5)}), 0);
    // Still 1000 + 1000: the 5 bytes of the new component are ignored because the sizes are
    // already set.
    EXPECT_EQ(volume.getDataSize(), 2000u);
    EXPECT_THAT(journal_.calls(), IsEmpty());

    // Another file system is no parallel one; a component without a name leaves the uuid empty.
    BackupStagingVolume unnamed;
    auto nameless = component("F:\\", 1000);
    nameless->setName("");
    ASSERT_EQ(unnamed.initialize({nameless}), 0);
    EXPECT_FALSE(unnamed.getGpfs());
    EXPECT_EQ(unnamed.getDetailsUuid(), "");
}

TEST_F(BackupStagingVolumeTest, FailuresAreReportedAsTheirCodesAndInitialisationAnswersOne)
{
    BackupStagingVolume empty;
    // The vector type is written out because a bare {} would also fit the overload that takes a
    // size.
    EXPECT_EQ(empty.initialize(std::vector<std::shared_ptr<PhysicalComponent>>{}), 5044);
    EXPECT_EQ(empty.getDataSize(), 0u);
    EXPECT_EQ(empty.computeSize({}), 5050);

    auto unmeasured = component("C:\\", 1000);
    journal_.failWith("computeSize C:\\", 21);
    BackupStagingVolume sizeless;
    // The manager's code 21 becomes 5050 when sizing is called directly and 1 through
    // initialisation. A failure stays set until it is changed, so both calls meet it.
    EXPECT_EQ(sizeless.computeSize({unmeasured}), 5050);
    EXPECT_EQ(sizeless.initialize({unmeasured}), 1);
    EXPECT_EQ(sizeless.getStagingSize(), 0u);
    // Sizing failed, so initialisation never got as far as asking for the file system.
    EXPECT_THAT(journal_.callsStartingWith("getFSProp"), IsEmpty());

    auto unknownFs = component("D:\\", 1000);
    journal_.failWith("getFSProp D:\\", 22);
    BackupStagingVolume propless;
    EXPECT_EQ(propless.initFSProp(unknownFs), 5051);
    EXPECT_EQ(propless.initialize({unknownFs}), 1);
    // The name is taken after the file system, so a failure there leaves it empty.
    EXPECT_EQ(propless.getDetailsUuid(), "");

    EXPECT_EQ(propless.initUuid(nullptr), -22);
}

TEST_F(BackupStagingVolumeTest, ServicesSizeIsTakenAsItStandsWithoutGrowth)
{
    BackupStagingVolume volume;
    volume.addProtectableEntity(component("C:\\", 1000));
    // The explicit uint64_t picks the overload that takes a size. The components then come from
    // the protectable entities added before, and still provide the name.
    ASSERT_EQ(volume.initialize(uint64_t{5000}), 0);
    EXPECT_EQ(volume.getDataSize(), 5000u);
    EXPECT_EQ(volume.getStagingSize(), 5000u);
    EXPECT_THAT(journal_.callsStartingWith("computeSize"), IsEmpty());
    EXPECT_EQ(volume.getDetailsUuid(), "C:\\");

    // Without a size the components are measured.
    BackupStagingVolume measured;
    measured.addProtectableEntity(component("D:\\", 3000));
    ASSERT_EQ(measured.initialize(uint64_t{0}), 0);
    // No percentage is set in this test, so the default growth applies and adds one sector to the
    // 3000 bytes.
    EXPECT_EQ(measured.getStagingSize(), 3512u);
}

// Adds a check of the written XML to the fixture that the sizing tests use.
class StagingVolumeElementTest : public BackupStagingVolumeTest {
protected:
    std::string metadataOf(BackupStagingVolume& volume)
    {
        std::string text;
        // The fatal ASSERT macros need a function returning void, so a failure is noted here and
        // the text is returned all the same.
        EXPECT_EQ(volume.getMetadata(text), 0);
        EXPECT_TRUE(common_testing::passesXmllint(text)) << text;
        return text;
    }
};

TEST_F(StagingVolumeElementTest, TransactionLogVolumesRecordTheirDiskAndDataSizes)
{
    // The name is compared as a whole and without regard to case, so one more letter at the end is
    // enough to leave the sizes out.
    const struct {
        const char* uuid;
        bool sized;
    } cases[] = {
        {"SQLDBTransactionLog", true},
        {"sqldbtransactionlog", true},
        {"TransactionLog", true},
        {"TransactionLogX", false},
        {"C:\\", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.uuid);
        BackupStagingVolume volume;
        StagingVolumeDetails details;
        details.setUuid(c.uuid);
        details.addStagingDisk(disk("lun1", 100));
        details.addStagingDisk(disk("lun2", 50));
        details.setDataSize(70);
        volume.setStagingVolumeDetails(details);
        std::string text = metadataOf(volume);
        // The disk size is the sum over the staging disks, 100 + 50. The volume size is the 70
        // recorded in the details, not a measured value.
        EXPECT_EQ(attribute(text, "disksize"), c.sized ? "150" : "<none>");
        EXPECT_EQ(attribute(text, "volumesize"), c.sized ? "70" : "<none>");
        EXPECT_EQ(attribute(text, "uuid"), c.uuid);
    }
}

TEST_F(StagingVolumeElementTest, ElementCarriesTheFlagsEntitiesAndCurrentMetadata)
{
    BackupStagingVolume volume;
    // This is the source uuid in the details. The volume's own uuid is still empty, so the manager
    // has nothing to describe.
    volume.setDetailsUuid("C:\\");
    std::string text = metadataOf(volume);
    // Nothing recorded yet: no change identifier, no free space, no volume metadata (the volume has no uuid).
    EXPECT_EQ(text, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><stagingVolume extendfs=\"false\" freespace=\"0\" "
                    "mkfs=\"false\" uuid=\"C:\\\"><protectableEntities/><recoverableEntities/></stagingVolume>");
    EXPECT_THAT(journal_.calls(), IsEmpty());

    volume.setUuid("\\\\?\\Volume{s}\\");
    volume.setMkfs(true);
    volume.setFreeSpace(123);
    volume.setSpec("*");
    // The details are copied, changed and set again, which keeps the source uuid already stored in
    // them.
    StagingVolumeDetails details = volume.getStagingVolumeDetails();
    details.setChangeId("c-7");
    volume.setStagingVolumeDetails(details);
    volume.addProtectableEntityXml("<entity entityName=\"first\"/>");
    // Empty text adds no entity and leaves no trace in the element.
    volume.addProtectableEntityXml("");
    volume.addProtectableEntityXml("<entity entityName=\"second\"/>");
    volume.addRecoverableEntityXml("<entity entityName=\"r\"/>");
    manager_.volumeMetadata["\\\\?\\Volume{s}\\"] = "<logicalVolume volName=\"s\" fsType=\"NTFS\"/>";
    text = metadataOf(volume);
    EXPECT_EQ(attribute(text, "changeid"), "c-7");
    EXPECT_EQ(attribute(text, "freespace"), "123");
    EXPECT_EQ(attribute(text, "mkfs"), "true");
    EXPECT_EQ(attribute(text, "spec"), "*");
    // Protectable entities are listed with the last added first, and the manager's description
    // follows both entity lists.
    EXPECT_THAT(text, HasSubstr("<protectableEntities><entity entityName=\"second\"/><entity entityName=\"first\"/>"
                                "</protectableEntities><recoverableEntities><entity entityName=\"r\"/>"
                                "</recoverableEntities><logicalVolume fsType=\"NTFS\" volName=\"s\"/>"
                                "</stagingVolume>"));
}

TEST_F(StagingVolumeElementTest, CachedLogicalVolumeNamesTheSourceAndShowsTheZpoolChoice)
{
    BackupStagingVolume volume;
    volume.setUuid("VOL");
    FsProp prop;
    prop.fsType = "NTFS";
    prop.mountOptions = "defaults";
    volume.setFsProp(prop);
    StagingVolumeDetails details;
    details.setUuid("D:\\data");
    details.addStagingDisk(disk("lunA", 1));
    details.addStagingDisk(disk("lunB", 1));
    details.setZpoolChosen(true);
    volume.setStagingVolumeDetails(details);
    // The list is changed in place through the returned reference, which is why the request below
    // reports luns=1.
    volume.getLunDescriptors().push_back(LunDescriptor());
    manager_.volumeMetadata["VOL"] = "<logicalVolume volName=\"VOL\" mountPoint=\"X:\\\" fsType=\"nas\"/>";

    std::string current = volume.getCurrentVolMetadata();
    // The mount point X: from the manager is replaced by the source's uuid.
    EXPECT_EQ(attribute(current, "mountPoint"), "D:\\data");
    // The manager is asked with fs=nas and options=rw, although the volume holds "NTFS" and
    // "defaults". These values are for the request alone, as the unchanged type below shows.
    EXPECT_EQ(journal_.calls(),
              std::vector<std::string>{"getFsMetadata VOL at=D:\\data fs=nas options=rw disks=lunA,lunB luns=1"});
    EXPECT_EQ(volume.getFsProp().fsType, "NTFS");
    // The cache is kept: the disk manager is asked once.
    volume.getCurrentVolMetadata();
    EXPECT_THAT(metadataOf(volume), HasSubstr("mountPoint=\"D:\\data\""));
    // Two direct reads and one written element share this single call.
    EXPECT_EQ(journal_.callsStartingWith("getFsMetadata").size(), 1u);

    // A failed build leaves no element behind.
    BackupStagingVolume failing;
    failing.setUuid("VOL");
    // The text must match the call exactly. A volume without details, file system or LUNs sends
    // empty values and luns=0.
    journal_.failWith("getFsMetadata VOL at= fs= options= disks= luns=0", 5);
    EXPECT_EQ(failing.getCurrentVolMetadata(), "");
    // The element is still written with result 0, just without the volume's description.
    EXPECT_THAT(metadataOf(failing), Not(HasSubstr("logicalVolume")));
}

TEST_F(StagingVolumeElementTest, LoadingTakesTheFileSystemOfThisVolumesElementOnly)
{
    BackupStagingVolume volume;
    volume.setUuid("VOL");
    volume.setDetailsUuid("C:\\");
    FsProp prop;
    prop.fsType = "NTFS";
    prop.blockSize = 4096;
    volume.setFsProp(prop);
    manager_.volumeMetadata["VOL"] = "<logicalVolume volName=\"VOL\" fsType=\"NTFS\" blockSize=\"4096\"/>";
    // Reading once fills the cache, so the loop can show that a refused element changes neither it
    // nor the file system.
    const std::string before = volume.getCurrentVolMetadata();

    // Refused in turn: another source's uuid, no uuid, another root element, and empty text.
    const char* refused[] = {
        "<stagingVolume uuid=\"D:\\\"><logicalVolume volName=\"VOL\" fsType=\"ReFS\"/></stagingVolume>",
        "<stagingVolume><logicalVolume volName=\"VOL\" fsType=\"ReFS\"/></stagingVolume>",
        "<liveVolume uuid=\"C:\\\"><logicalVolume volName=\"VOL\" fsType=\"ReFS\"/></liveVolume>",
        "",
    };
    for (const char* text : refused) {
        SCOPED_TRACE(text);
        EXPECT_EQ(volume.loadMetadata(text), -22);
        EXPECT_EQ(volume.getFsProp().fsType, "NTFS");
        EXPECT_EQ(volume.getCurrentVolMetadata(), before);
    }

    ASSERT_EQ(volume.loadMetadata("<stagingVolume uuid=\"C:\\\" mkfs=\"true\"><logicalVolume volName=\"VOL\" "
                                  "fsType=\"ReFS\" mountOptions=\"ro\" blockSize=\"65536\"/></stagingVolume>"),
              0);
    EXPECT_EQ(volume.getFsProp().fsType, "ReFS");
    EXPECT_EQ(volume.getFsProp().blockSize, 65536);
    // The manager's own text still says NTFS and 4096, so these values show that loading also
    // updated the cached description.
    std::string current = volume.getCurrentVolMetadata();
    EXPECT_EQ(attribute(current, "fsType"), "ReFS");
    EXPECT_EQ(attribute(current, "mountOptions"), "ro");
    EXPECT_EQ(attribute(current, "blockSize"), "65536");
    // The element said mkfs="true", but loading takes over the file system's properties and not
    // the flags.
    EXPECT_FALSE(volume.getMkfs());
}

TEST_F(BackupStagingVolumeTest, SyncerMapCarriesTheChangeIdentifier)
{
    BackupStagingVolume volume;
    volume.setUuid("VOL");
    StagingVolumeDetails details;
    details.setChangeId("c-9");
    volume.setStagingVolumeDetails(details);
    manager_.volumeMetadata["VOL"] = "<logicalVolume volName=\"VOL\" fsType=\"NTFS\"/>";
    volume.addProtectableEntityXml("<entity entityName=\"e\"/>");
    // The map joins the change identifier from the details with the volume's own uuid, and carries
    // the entity texts as they were added.
    SyncerVolumeMetadataMap map = volume.getSyncerVolumeMetadataMap();
    EXPECT_EQ(map.getVolumeDetails().getChangeId(), "c-9");
    EXPECT_EQ(map.getVolumeDetails().getVolUuid(), "VOL");
    EXPECT_EQ(map.getEntityXmls(), std::vector<std::string>{"<entity entityName=\"e\"/>"});
}

} // namespace
