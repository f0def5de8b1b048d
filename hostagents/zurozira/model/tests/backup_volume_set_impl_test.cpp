#include "hostagents/zurozira/model/backup_volume_set_impl.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/backup_staging_volume.h"
#include "hostagents/zurozira/model/fileset_desc.h"
#include "hostagents/zurozira/model/live_volume_group.h"
#include "hostagents/zurozira/model/physical_component.h"
#include "hostagents/zurozira/model/testing/volume_set_schema.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

const char kLiveMetadata[] = "<logicalVolume volName=\"VLIVE\" fsType=\"NTFS\"/>";
const char kStagingMetadata[] = "<logicalVolume volName=\"VSTAGE\" fsType=\"NTFS\" mountPoint=\"x\"/>";

class BackupVolumeSetImplTest : public ::testing::Test {
protected:
    // A set "A" with one staging volume, made for "D:" and found as VSTAGE, whose component lies on the live
    // volume VLIVE; the staging volume has a staging LUN when asked.
    void build(bool withStagingDisk)
    {
        const std::string path = "D:\\data";
        manager_.volumeUuids[path] = "VLIVE";
        manager_.sizes[path] = {1000, 10};
        manager_.lunExtents[path] = {LunExtent("lun-live", 0, 1000)};
        FsProp prop;
        prop.fsType = "NTFS";
        manager_.fsProps[path] = {prop, "D:\\"};
        manager_.volumeMetadata["VLIVE"] = kLiveMetadata;
        manager_.volumeMetadata["VSTAGE"] = kStagingMetadata;
        auto component = std::make_shared<PhysicalComponent>("D:", "", "volume", "", 0, 0,
                                                             std::make_shared<FilesetDesc>(path, "*", true, true));
        ASSERT_EQ(component->initialize(), 0);

        staging_ = std::make_shared<BackupStagingVolume>();
        staging_->addProtectableEntity(component);
        ASSERT_EQ(staging_->initialize(uint64_t{0}), 0);
        staging_->setUuid("VSTAGE");
        if (withStagingDisk) {
            StagingVolumeDetails details = staging_->getStagingVolumeDetails();
            StagingDiskDetails disk;
            disk.setStagingLun("lun-stage");
            details.addStagingDisk(disk);
            staging_->setStagingVolumeDetails(details);
        }
        set_.setUuid("A");
        set_.addStagingVolume(staging_);
        ASSERT_EQ(set_.initializeLiveVolumeGroup(), 0);
        ASSERT_EQ(set_.getLiveVolumeGroup()->getVolumes().size(), 1u);
        journal_.clear();
    }

    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
    BackupVolumeSetImpl set_;
    std::shared_ptr<BackupStagingVolume> staging_;
};

TEST_F(BackupVolumeSetImplTest, WithoutStagingDisksTheStagingOperationsDoNothingAndTheLiveGroupDescribesTheSet)
{
    build(false);
    const struct {
        const char* name;
        std::function<int()> operation;
    } guarded[] = {
        {"prepareVolumes", [&] { return set_.prepareVolumes(true); }},
        {"scanVolumes",
         [&] {
             bool removeStale = true;
             bool mapped = false;
             return set_.scanVolumes(removeStale, mapped);
         }},
        {"mountVolumes", [&] { return set_.mountVolumes(); }},
        {"unmountVolumes", [&] { return set_.unmountVolumes(true); }},
        {"exportVolumes", [&] { return set_.exportVolumes(); }},
        {"removeMappedVolumes", [&] { return set_.removeMappedVolumes(); }},
        {"prepareUnmountMappedVolumes", [&] { return set_.prepareUnmountMappedVolumes(false); }},
    };
    for (const auto& each : guarded) {
        SCOPED_TRACE(each.name);
        EXPECT_EQ(each.operation(), -1);
    }
    EXPECT_THAT(journal_.calls(), IsEmpty());

    ASSERT_EQ(set_.computeLogicalVolumeMetadata(), 0);
    std::string logical;
    ASSERT_EQ(set_.getLogicalVolumeMetadata(logical), 0);
    EXPECT_EQ(logical, "<?xml version=\"1.0\" encoding=\"UTF-8\"?><logicalVolumes>"
                       "<logicalVolume fsType=\"NTFS\" volName=\"VLIVE\"/></logicalVolumes>");
    EXPECT_EQ(volumeSetSchemaErrors(logical), "");
}

TEST_F(BackupVolumeSetImplTest, StagingLogicalVolumesAreComputedOnceAndAFailureKeepsNothing)
{
    build(true);
    // A failure stores nothing, so the next call computes again.
    journal_.failWith("getFsMetadata VSTAGE", 4);
    EXPECT_EQ(set_.computeLogicalVolumeMetadata(), 5055);
    std::string logical = "before";
    ASSERT_EQ(set_.getLogicalVolumeMetadata(logical), 0);
    EXPECT_EQ(logical, "");
    journal_.failWith("getFsMetadata VSTAGE", 0);

    ASSERT_EQ(set_.computeLogicalVolumeMetadata(), 0);
    std::string first;
    set_.getLogicalVolumeMetadata(first);
    EXPECT_THAT(first, HasSubstr("volName=\"VSTAGE\""));
    EXPECT_EQ(volumeSetSchemaErrors(first), "");

    manager_.volumeMetadata["VSTAGE"] = "<logicalVolume volName=\"CHANGED\"/>";
    EXPECT_EQ(set_.computeLogicalVolumeMetadata(), 0);
    std::string second;
    set_.getLogicalVolumeMetadata(second);
    EXPECT_EQ(second, first);
}

TEST_F(BackupVolumeSetImplTest, SetDocumentHoldsTheStagingGroupThenTheLiveGroupAndValidates)
{
    build(true);
    std::string document;
    ASSERT_EQ(set_.getMetadata(document), 0);
    EXPECT_EQ(volumeSetSchemaErrors(document), "");
    XmlCommand parsed;
    parsed.parse(document);
    EXPECT_EQ(parsed.name, "volumeSet");
    EXPECT_EQ(parsed.getAttribute("uuid", ""), "A");
    ASSERT_NE(parsed.firstChild, nullptr);
    EXPECT_EQ(parsed.firstChild->name, "stagingVolumeGroup");
    ASSERT_NE(parsed.firstChild->nextSibling, nullptr);
    EXPECT_EQ(parsed.firstChild->nextSibling->name, "liveVolumeGroup");
    EXPECT_EQ(parsed.firstChild->nextSibling->nextSibling, nullptr);
    EXPECT_THAT(document, HasSubstr("uuid=\"VLIVE\"><logicalVolume fsType=\"NTFS\" volName=\"VLIVE\"/></liveVolume>"));
    // The staging volume's own element names the source it was made for.
    EXPECT_THAT(document, HasSubstr("mountPoint=\"D:\" volName=\"VSTAGE\""));

    // What the set wrote, it reads back.
    EXPECT_EQ(set_.initialize(document), 0);
}

TEST_F(BackupVolumeSetImplTest, ReloadRefusesOtherDocumentsWithTheirMessages)
{
    build(true);
    const struct {
        const char* text;
        int result;
        const char* message;
    } cases[] = {
        {"", -22, "BackupeVolumeSet: Cannot find volumeSet xml element in the metadata , returning EINVAL "},
        {"<stagingVolumeGroup/>", -22, "BackupeVolumeSet: Cannot find volumeSet xml element in the metadata "},
        {"<volumeSet/>", -22,
         "BackupVolumeSet: Cannot find uuid xml element in the metadata <volumeSet/>, returning "
         "EINVAL "},
        {"<volumeSet uuid=\"A\"/>", -22,
         "BackupVolumeSet: Cannot find liveVolumeGroup/stagingVolumeGroup xml elements in the metadata "},
        {"<volumeSet uuid=\"A\"><liveVolumeGroup/></volumeSet>", -1, nullptr},
        {"<volumeSet uuid=\"other\"><stagingVolumeGroup/><liveVolumeGroup/></volumeSet>", 0, nullptr},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture log;
        EXPECT_EQ(set_.initialize(c.text), c.result);
        if (c.message) {
            EXPECT_THAT(log.text(), HasSubstr(c.message));
        }
    }
    // The set keeps its own name whatever the document says.
    EXPECT_EQ(set_.getUuid(), "A");
}

TEST_F(BackupVolumeSetImplTest, ConfigFilesOfTheStagingGroupStayWhenTheLiveGroupFails)
{
    build(true);
    journal_.failWith("fetchConfigFiles VLIVE", 6);
    ConfigFileTable files;
    EXPECT_EQ(set_.getVolumeConfigFiles(files), 5053);
    EXPECT_TRUE(files.empty());
    journal_.failWith("fetchConfigFiles VLIVE", 0);
    EXPECT_EQ(set_.collectConfigFiles(), 0);
    EXPECT_EQ(set_.getVolumeConfigFiles(files), 0);
    EXPECT_THAT(journal_.callsStartingWith("fetchConfigFiles"),
                ElementsAre("fetchConfigFiles VLIVE", "fetchConfigFiles VSTAGE", "fetchConfigFiles VLIVE"));
}

TEST_F(BackupVolumeSetImplTest, ApplicationListsEveryDiskOfItsSetsOnceInDescendingOrderAndEveryStagingVolume)
{
    auto first = std::make_shared<BackupVolumeSetImpl>();
    first->setLunExtents({LunExtent("lun-b", 0, 1), LunExtent("lun-a", 1, 1)});
    auto second = std::make_shared<BackupVolumeSetImpl>();
    second->setLunExtents({LunExtent("lun-c", 0, 1), LunExtent("lun-b", 5, 1)});
    auto staging = std::make_shared<BackupStagingVolume>();
    staging->setDetailsUuid("D:");
    staging->setDataSize(10);
    staging->setStagingSize(12);
    second->addStagingVolume(staging);
    Application application("app", "App", "FileSystem", "", "");
    application.getVolumeSets() = {first, second};
    std::string document;
    ASSERT_EQ(application.saveAsXml(document), 0);
    EXPECT_THAT(document, HasSubstr("<disks><disk uid=\"LUN-C\"/><disk uid=\"LUN-B\"/><disk uid=\"LUN-A\"/></disks>"));
    // Each staging volume of the sets is one of the application's components.
    EXPECT_THAT(document, HasSubstr("<appcomponents><appcomponent compdesiredsize=\"12\" compsize=\"10\" "
                                    "compuuid=\"D:\"/></appcomponents>"));
}

} // namespace
