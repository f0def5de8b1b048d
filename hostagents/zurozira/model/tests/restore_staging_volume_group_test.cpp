/*
 * Checks how a group of staging volumes is read from XML, scanned, given volume maps, unmounted
 * and turned into a NAS group. The fixture publishes a session and a configuration directory under
 * a temporary root, while the recording disk manager writes the calls it receives into a journal.
 * A test fills a group through add(), scripts failures by the journal text of a call, runs a group
 * operation, and then compares the return code, the volumes' state and the journal. Session and
 * configuration are process-wide, so the destructor puts them back.
 */
#include "hostagents/zurozira/model/restore_staging_volume_group.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/restore_staging_volume.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Has a uuid and child elements, which is enough for the group to accept it. The reading test
// pastes in two copies with the same uuid and expects two volumes, so duplicates are not merged.
const char* const kVolume =
    "<stagingVolume uuid=\"S\"><protectableEntities/><logicalVolume volName=\"S\"/></stagingVolume>";

class RestoreStagingVolumeGroupTest : public ::testing::Test {
protected:
    RestoreStagingVolumeGroupTest()
    {
        session_.setJobName("Job_3");
        // The context keeps a pointer to a member of the fixture, so the destructor has to reset
        // it to null before session_ goes away.
        SessionContext::setCurrent(&session_);
        // The directory has to exist before resetDiskSignature() runs, because an ofstream creates
        // a file but not its parent directories. C:\cfg is looked up as drives/C/cfg below the
        // temporary root.
        std::filesystem::create_directories(root_.path() / "drives/C/cfg");
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    ~RestoreStagingVolumeGroupTest() override
    {
        ConnectorConfig::instance()->setConfigDirectory("");
        SessionContext::setCurrent(nullptr);
    }

    // Opening the stream truncates connector.conf, so each call replaces the earlier setting. The
    // temporary stream closes at the end of the statement, which puts the text on disk before a
    // scan reads it.
    void resetDiskSignature(bool on)
    {
        std::ofstream(root_.path() / "drives/C/cfg/connector.conf")
            << "ResetDiskSignature = " << (on ? "true" : "false") << "\n";
    }
    // Returns the same object the group holds, so a test can look at the volume after a group
    // operation changed it. Volumes count as mapped unless the caller passes false.
    std::shared_ptr<RestoreStagingVolume> add(RestoreStagingVolumeGroup& group, const std::string& uuid,
                                              bool mapped = true)
    {
        auto volume = std::make_shared<RestoreStagingVolume>();
        volume->setUuid(uuid);
        volume->setMetadata("<logicalVolume volName=\"" + uuid + "\"/>");
        volume->setLunMapFlag(mapped);
        group.addVolume(volume);
        return volume;
    }

    core_testing::TempPlatformRoot root_{"restore-staging"};
    SessionContext session_;
    core_testing::CallJournal journal_;
    // Built on journal_, so it must stay declared after it: members are initialized in declaration
    // order.
    disk_testing::RecordingVdsManager manager_{journal_};
    RestoreStagingVolumeGroup group_;
};

TEST_F(RestoreStagingVolumeGroupTest, ReadsEveryStagingVolumeAndStopsAtTheFirstThatFails)
{
    struct Case {
        std::string text;
        int result;
        size_t volumes;
        bool rescan;
    };
    const std::string volume = kVolume;
    // The rescan flag starts as true and only the exact text "false" clears it: "FALSE" in the
    // fourth row leaves it set. A failed read also leaves it true here. Unknown children such as
    // <other/> are passed over without an error.
    const Case cases[] = {
        {"", -22, 0, true},
        {"<liveVolumeGroup/>", -22, 0, true},
        {"<stagingVolumeGroup rescanReqd=\"false\"><other/>" + volume + volume + "</stagingVolumeGroup>", 0, 2, false},
        {"<stagingVolumeGroup rescanReqd=\"FALSE\">" + volume + "</stagingVolumeGroup>", 0, 1, true},
        // A childless "stagingVolume" is read, fails, and keeps the volume read before it.
        {"<stagingVolumeGroup>" + volume + "<stagingVolume uuid=\"T\"/>" + volume + "</stagingVolumeGroup>", -22, 1,
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture capture;
        RestoreStagingVolumeGroup group;
        EXPECT_EQ(group.initialize(c.text), c.result);
        EXPECT_EQ(group.getVolumes().size(), c.volumes);
        EXPECT_EQ(group.getRescanReqd(), c.rescan);
        // The childless volume also gives -22, but there the group element was found and one
        // volume was kept, so the message about a missing group does not apply to it.
        if (c.result == -22 && c.volumes == 0) {
            EXPECT_THAT(capture.text(),
                        HasSubstr("RestoreStagingVolumeGroup: Cannot find stagingVolumeGroup xml element "
                                  "in the metadata " +
                                  c.text + ", returning EINVAL "));
        }
    }
}

TEST_F(RestoreStagingVolumeGroupTest, ResetsTheSignatureOfEachMappedDiskOnceInTheGroupsLife)
{
    resetDiskSignature(true);
    add(group_, "A");
    add(group_, "B");
    add(group_, "C", false);
    // A and B share disk1, so two lookups must end in a single reset. C is not mapped, so neither
    // it nor disk2 may show up in the journal.
    manager_.disksOfVolume = {{"A", {"disk1"}}, {"B", {"disk1"}}, {"C", {"disk2"}}};

    EXPECT_EQ(group_.scanMappedVolumes({}, false), 0);
    EXPECT_TRUE(group_.getSignaturesReset());
    // The second scan succeeds but adds no lookup and no reset, since the group is already marked.
    // The journal assertions below cover both scans together.
    EXPECT_EQ(group_.scanMappedVolumes({}, false), 0);
    EXPECT_THAT(journal_.callsStartingWith("findDisksOfVolume"),
                ElementsAre("findDisksOfVolume A", "findDisksOfVolume B"));
    EXPECT_THAT(journal_.callsStartingWith("setUniqueDiskSignature"), ElementsAre("setUniqueDiskSignature disk1"));
}

TEST_F(RestoreStagingVolumeGroupTest, ResetsNothingWhenTheScanOrTheConfigurationSaysNoOrTheDisksAreUnknown)
{
    struct Case {
        const char* name;
        bool configured;
        bool scan;
        // Journal text of the call that is made to fail, or null when nothing fails.
        const char* failingCall;
        int result;
    };
    const Case cases[] = {
        {"key off", false, false, nullptr, 0},
        {"scan flag", true, true, nullptr, 0},
        {"scan fails", true, false, "scanVolumeAndUpdateMetadata A mounted=0", 5},
        {"disks unknown", true, false, "findDisksOfVolume A", 9},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        resetDiskSignature(c.configured);
        // A new journal for each case keeps a scripted failure from leaking into the next one. The
        // local manager receives the calls while it lives, not the fixture's: the codes 5 and 9
        // scripted here come back from the scan.
        core_testing::CallJournal journal;
        disk_testing::RecordingVdsManager manager(journal);
        manager.disksOfVolume = {{"A", {"disk1"}}};
        if (c.failingCall)
            journal.failWith(c.failingCall, c.result);
        RestoreStagingVolumeGroup group;
        add(group, "A");
        EXPECT_EQ(group.scanMappedVolumes({}, c.scan), c.result);
        EXPECT_FALSE(group.getSignaturesReset());
        EXPECT_THAT(journal.callsStartingWith("setUniqueDiskSignature"), IsEmpty());
    }
}

TEST_F(RestoreStagingVolumeGroupTest, ASignatureFailurePartWayStillMarksTheGroupReset)
{
    resetDiskSignature(true);
    add(group_, "A");
    manager_.disksOfVolume = {{"A", {"disk1", "disk2", "disk3"}}};
    // The disks are taken in order: disk1 is reset, disk2 returns 31, and disk3 is never tried.
    // The mark is set all the same, and a marked group does no further reset.
    journal_.failWith("setUniqueDiskSignature disk2", 31);
    EXPECT_EQ(group_.scanMappedVolumes({}, false), 31);
    EXPECT_TRUE(group_.getSignaturesReset());
    EXPECT_THAT(journal_.callsStartingWith("setUniqueDiskSignature"),
                ElementsAre("setUniqueDiskSignature disk1", "setUniqueDiskSignature disk2"));
}

TEST_F(RestoreStagingVolumeGroupTest, AVolumeMapChangesMountDirectoriesOnlyOnAnExactMountPoint)
{
    auto matching = add(group_, "A");
    matching->setMountPoint("M:\\mp1");
    auto other = add(group_, "B");
    other->setMountPoint("M:\\mp10");
    auto unmounted = add(group_, "C");
    // The comparison covers the whole string and respects case, so M:\mp10 is not matched by its
    // prefix and m:\mp1 changes nothing. Two maps match A, and the later one replaces D1 with D3
    // instead of adding to it.
    group_.fetchVolumeMaps({"", "not xml", "<map mountedmountpoint=\"M:\\mp1\" mountedmountdirs=\"D1\"/>",
                            "<map mountedmountpoint=\"m:\\mp1\" mountedmountdirs=\"D2\"/>",
                            "<map mountedmountpoint=\"M:\\mp1\" mountedmountdirs=\"D3\"/>"});
    EXPECT_THAT(matching->getMountDirs(), ElementsAre("D3"));
    EXPECT_THAT(other->getMountDirs(), IsEmpty());
    // An empty mount point equals a missing attribute: the map without one (and the one that does not parse).
    EXPECT_THAT(unmounted->getMountDirs(), ElementsAre(""));
}

TEST_F(RestoreStagingVolumeGroupTest, TheRestoreUnmountAppliesTheStoredVolumeMapsAndReleasesUnforced)
{
    auto volume = add(group_, "A");
    volume->setMountPoint("M:\\mp1");
    // The single mount point survives this call: the stored map can still be matched by it, and
    // the release names it.
    volume->clearMountPoints();
    group_.setVolumeMaps({"<map mountedmountpoint=\"M:\\mp1\" mountedmountdirs=\"E:\\dir\"/>"});
    // The stored map supplies dir=E:\dir at this point. The job in the release stays empty
    // although the session's job is Job_3, and a successful release clears the volume's mount
    // point.
    EXPECT_EQ(group_.unmountVolumes(false), 0);
    EXPECT_THAT(journal_.callsStartingWith("releaseMountPoint"),
                ElementsAre("releaseMountPoint M:\\mp1 force=false job= dir=E:\\dir"));
    EXPECT_EQ(volume->getMountPoint(), "");
}

TEST_F(RestoreStagingVolumeGroupTest, ANasGroupMarksItsVolumesMappedForModeOneOnly)
{
    NasMountReq request;
    request.setServerName("nas1");
    request.setSharePath("/export/b");
    request.setId("share-9");
    for (int mode : {0, 1, 2}) {
        SCOPED_TRACE(mode);
        RestoreStagingVolumeGroup group;
        auto first = add(group, "A", false);
        auto second = add(group, "B", false);
        ASSERT_EQ(group.updateVolumesFromNasShare(request), 0);
        EXPECT_TRUE(group.isNasStaging());
        // No disk maps are passed, so the flags can only come from the mode.
        EXPECT_EQ(group.updateVolumesWithLunMaps({}, {}, mode), 0);
        EXPECT_EQ(first->getLunMapFlag(), mode == 1);
        EXPECT_EQ(second->getLunMapFlag(), mode == 1);
        EXPECT_EQ(group.isAffectedForRestore(), mode == 1);
    }
    RestoreStagingVolumeGroup group;
    auto volume = add(group, "A");
    ASSERT_EQ(group.updateVolumesFromNasShare(request), 0);
    // The uuid is the server name, a colon and the share path: nas1 and /export/b give
    // nas1:/export/b. The original metadata is replaced along with the current one, and the
    // request's id ends up as the mountPoint attribute.
    EXPECT_EQ(volume->getUuid(), "nas1:/export/b");
    EXPECT_EQ(volume->getOriginalMetadata(), volume->getMetadata());
    XmlCommand element;
    element.parse(volume->getMetadata());
    EXPECT_EQ(element.getAttribute("mountPoint"), "share-9");
    EXPECT_EQ(element.getAttribute("volName"), "nas1:/export/b");
    EXPECT_EQ(element.getAttribute("fsType"), "nfs");
    ASSERT_NE(element.firstChild, nullptr);
    EXPECT_EQ(element.firstChild->name, "nas-share");
}

} // namespace
