/*
 * Checks how a RestoreLiveVolumeGroup reads its volumes from XML and in what order it mounts,
 * unmounts, exports and imports them. The ordering tests fill the group with fakes that write into
 * one shared log, so calls to different volumes can be compared in sequence, while the disk
 * manager's journal shows the mount points being handed out and released. The tests about
 * documents and NAS shares use real LiveVolume objects, because they look at the metadata and
 * flags the group leaves in them.
 */
#include "hostagents/zurozira/model/restore_live_volume_group.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/live_volume.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// A group whose list a test fills with volumes of its own.
class FilledRestoreLiveVolumeGroup : public RestoreLiveVolumeGroup {
public:
    // Bypasses initialize(), so a test can put in fakes without writing a document for them.
    void add(const std::shared_ptr<LiveVolume>& volume) { volumes_.push_back(volume); }
};

class RestoreLiveVolumeGroupTest : public ::testing::Test {
protected:
    RestoreLiveVolumeGroupTest()
    {
        session_.setJobName("Job_7");
        // The releases are still expected with an empty job, so this name shows that the group
        // does not pass the session's job on when it gives a production folder back.
        SessionContext::setCurrent(&session_);
    }
    // The body runs before the members are destroyed, so the static pointer is cleared while
    // session_ still exists.
    ~RestoreLiveVolumeGroupTest() override { SessionContext::setCurrent(nullptr); }

    // The returned pointer shares the volume with the group, so a test may change its settings
    // after adding it. Volumes start out mapped; a test about unmapped ones clears the flag
    // itself.
    std::shared_ptr<FakeLiveVolume> add(const std::string& uuid, const std::string& mountPoint,
                                        const std::string& fsType = "NTFS")
    {
        auto volume = std::make_shared<FakeLiveVolume>(log_, uuid, mountPoint, fsType);
        volume->lunMapFlag = true;
        group_.add(volume);
        return volume;
    }
    // The calls of the log that start with one of the prefixes, in order.
    std::vector<std::string> calls(std::initializer_list<const char*> prefixes) const
    {
        std::vector<std::string> out;
        // rfind with position 0 matches only at the start of the call, so "mountVolume" does not
        // pick up "unmountVolume". A call is added once per matching prefix, so no prefix should
        // begin with another one.
        for (const std::string& call : log_->calls)
            for (const char* prefix : prefixes)
                if (call.rfind(prefix, 0) == 0)
                    out.push_back(call);
        return out;
    }

    SessionContext session_;
    CallLogPtr log_ = std::make_shared<CallLog>();
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
    // Declared last and therefore destroyed first, while the manager and the log its volumes may
    // use are still there.
    FilledRestoreLiveVolumeGroup group_;
};

const char* const kVolumeA =
    "<liveVolume mntspec=\"m1\" spec=\"s1\"><logicalVolume volName=\"A\" mountPoint=\"C:\\\"/></liveVolume>";

// Empty text, text that is not XML and a different root element are all refused with -22 and a log
// line that quotes the text. An empty group is valid and returns 0.
TEST_F(RestoreLiveVolumeGroupTest, ReadsVolumesWithChildrenAndRefusesOtherDocuments)
{
    struct Case {
        std::string text;
        int result;
        size_t volumes;
    };
    const Case cases[] = {
        {"", -22, 0},
        {"<stagingVolumeGroup/>", -22, 0},
        {"not xml", -22, 0},
        {"<liveVolumeGroup/>", 0, 0},
        // A "liveVolume" without child elements is skipped, and so is any other child.
        {"<liveVolumeGroup><liveVolume/><other><x/></other></liveVolumeGroup>", 0, 0},
        {std::string("<liveVolumeGroup><liveVolume/>") + kVolumeA + "</liveVolumeGroup>", 0, 1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture capture;
        // A new group for each row, so that volumes read from one document cannot be counted for
        // the next.
        RestoreLiveVolumeGroup group;
        EXPECT_EQ(group.initialize(c.text), c.result);
        EXPECT_EQ(group.getVolumes().size(), c.volumes);
        if (c.result == -22) {
            EXPECT_THAT(capture.text(), HasSubstr(std::string("LiveVolumeGroup::initialize  liveVolumeGroup xml "
                                                              "element not found in the metadata ") +
                                                  c.text + ", returning EINVAL"));
        }
    }
}

// The rescan is the default: a missing or empty attribute, "true" and even "False" with a capital
// letter all keep it. The volume attributes are checked along the way, mntspec and spec each going
// to their own setter.
TEST_F(RestoreLiveVolumeGroupTest, OnlyAnExactFalseClearsTheRescan)
{
    for (const char* attribute :
         {" rescanReqd=\"false\"", " rescanReqd=\"true\"", " rescanReqd=\"False\"", " rescanReqd=\"\"", ""}) {
        SCOPED_TRACE(attribute);
        RestoreLiveVolumeGroup group;
        ASSERT_EQ(group.initialize(std::string("<liveVolumeGroup") + attribute + ">" + kVolumeA + "</liveVolumeGroup>"),
                  0);
        EXPECT_EQ(group.getRescanReqd(), std::string(attribute) != " rescanReqd=\"false\"");
        ASSERT_EQ(group.getVolumes().size(), 1u);
        EXPECT_EQ(group.getVolumes()[0]->getMntSpec(), "m1");
        EXPECT_EQ(group.getVolumes()[0]->getSpec(), "s1");
    }
}

// A nested volume has to leave before the one it is mounted in, and can only be mounted after it.
// The length of the mount point decides: C:\data\logs is longer than C:\data, so it is unmounted
// first.
TEST_F(RestoreLiveVolumeGroupTest, NestedMountPointsUnmountExportAndImportFirstAndMountLast)
{
    // Added before the inner volume, so that plain insertion order would give the wrong sequence
    // for the unmount.
    auto outer = add("outer", "C:\\data");
    auto inner = add("inner", "C:\\data\\logs");
    EXPECT_EQ(group_.unmountVolumes(false, true), 0);
    EXPECT_EQ(group_.exportVolumes(), 0);
    EXPECT_EQ(group_.importVolumes(), 0);
    EXPECT_THAT(calls({"unmountVolume", "exportVolume", "importVolume"}),
                ElementsAre("unmountVolume inner C:\\data\\logs 0 1", "unmountVolume outer C:\\data 0 1",
                            "exportVolume inner", "exportVolume outer", "importVolume inner", "importVolume outer"));
    // The mount points went back, never forced: a production folder is removed only when it is empty.
    EXPECT_EQ(journal_.callsStartingWith("releaseMountPoint"),
              (std::vector<std::string>{"releaseMountPoint C:\\data\\logs force=false job= dir=",
                                        "releaseMountPoint C:\\data force=false job= dir="}));

    // Mounting takes the shortest mount point first; the nested folder has a longer one again.
    log_->calls.clear();
    // New mount points are needed because the unmount gave the old ones back. C:\x is the shorter
    // one, so outer goes first again.
    outer->setMountPoint("C:\\x");
    inner->setMountPoint("C:\\x\\y");
    // A normal mount does not return to C:\x but takes the next free mount point, so the numbers
    // follow the mount order. The gap after M:\mp1 is the empty options field.
    EXPECT_EQ(group_.mountVolumes(false), 0);
    EXPECT_THAT(calls({"mountVolume"}),
                ElementsAre("mountVolume outer M:\\mp1  0 0", "mountVolume inner M:\\mp2  0 0"));
}

// The group stops at the first failure, so C is never mounted, yet the clean-up covers it too,
// with an empty mount point. The caller gets the mount's 5056, not a result of the clean-up.
TEST_F(RestoreLiveVolumeGroupTest, AFailedNormalMountUnmountsTheWholeGroup)
{
    add("A", "");
    auto failing = add("B", "");
    add("C", "");
    failing->mountResult = 5056;
    EXPECT_EQ(group_.mountVolumes(false), 5056);
    EXPECT_THAT(calls({"mountVolume", "unmountVolume"}),
                ElementsAre("mountVolume A M:\\mp1  0 0", "mountVolume B M:\\mp2  0 0", "unmountVolume A M:\\mp1 0 0",
                            "unmountVolume B M:\\mp2 0 0", "unmountVolume C  0 0"));
}

// Lock mode is for production volumes that have to come back to the same place. Their mount points
// are therefore neither released by the unmount nor replaced by the mount.
TEST_F(RestoreLiveVolumeGroupTest, LockModeKeepsTheMountPointForTheUnlockModeMount)
{
    auto plain = add("plain", "C:\\a");
    auto journaled = add("journaled", "C:\\b");
    // The unlocking mount passes RETAINLOG for a volume with a journal, where a normal mount would
    // name the journal volume instead.
    journaled->logDeviceId = "journal-id";
    auto journal = add("journal", "C:\\j");
    journal->logDevice = true;
    // Everything else about this volume is ordinary, so it is skipped because of its file system
    // type alone.
    add("unknown", "C:\\u", "__unknown__");

    EXPECT_EQ(group_.unmountVolumes(true, false), 0);
    EXPECT_THAT(journal_.callsStartingWith("releaseMountPoint"), IsEmpty());
    EXPECT_EQ(plain->mountPoint, "C:\\a");
    EXPECT_EQ(group_.mountVolumes(true), 0);
    // Journal volumes and volumes without a known file system are neither unmounted nor mounted.
    EXPECT_THAT(calls({"mountVolume", "unmountVolume"}),
                ElementsAre("unmountVolume plain C:\\a 1 0", "unmountVolume journaled C:\\b 1 0",
                            "mountVolume plain C:\\a  1 0", "mountVolume journaled C:\\b RETAINLOG 1 0"));
    // Proves that the unlocking mount reused C:\a and C:\b rather than asking for new folders.
    EXPECT_THAT(journal_.callsStartingWith("getNextFreeMountPoint"), IsEmpty());
}

// The journal volume is found by comparing its uniqueId with the logDeviceId of the volume that
// needs it. Its uuid, "journal", is then passed in the options field of the mount.
TEST_F(RestoreLiveVolumeGroupTest, NormalMountNamesTheJournalVolumeOrFailsWithoutIt)
{
    auto journaled = add("journaled", "");
    journaled->logDeviceId = "journal-id";
    auto journal = add("journal", "C:\\j");
    journal->logDevice = true;
    journal->uniqueId = "journal-id";
    EXPECT_EQ(group_.mountVolumes(false), 0);
    EXPECT_THAT(calls({"mountVolume"}), ElementsAre("mountVolume journaled M:\\mp1 journal 0 0"));

    // No volume carries "journal-id" any longer, so the mount ends with 5905 instead of going
    // ahead without the journal.
    journal->uniqueId = "another";
    EXPECT_EQ(group_.mountVolumes(false), 5905);
}

// One unmapped volume is enough to make the whole group unaffected, and so is having no volumes at
// all.
TEST_F(RestoreLiveVolumeGroupTest, AffectedOnlyWhenEveryVolumeIsMapped)
{
    EXPECT_FALSE(group_.isAffectedForRestore());
    add("A", "C:\\a");
    EXPECT_TRUE(group_.isAffectedForRestore());
    auto unmapped = add("B", "C:\\b");
    unmapped->lunMapFlag = false;
    core_testing::LogCapture capture;
    EXPECT_FALSE(group_.isAffectedForRestore());
    // Volume A is reported as affected although the group as a whole is not; the messages are per
    // volume.
    EXPECT_THAT(capture.text(), HasSubstr("live volume A is affected for restore"));
    EXPECT_THAT(capture.text(), HasSubstr("live volume B is not affected for restore"));
}

TEST_F(RestoreLiveVolumeGroupTest, ANasGroupMarksItsVolumesMappedForModeTwoOnly)
{
    NasMountReq request;
    request.setServerName("nas1");
    request.setSharePath("/export/a");
    for (int mode : {0, 1, 2, 3}) {
        SCOPED_TRACE(mode);
        // The group and the volume are new for each mode, because a flag set by mode 2 would still
        // be there for mode 3.
        FilledRestoreLiveVolumeGroup group;
        auto volume = std::make_shared<LiveVolume>(false);
        group.add(volume);
        // Turns the group into a NAS group first; the mapping by mode is checked for such a group.
        ASSERT_EQ(group.updateVolumesFromNasShare(request), 0);
        EXPECT_EQ(group.updateVolumeWithLunMaps({}, {}, mode), 0);
        EXPECT_EQ(volume->getLunMapFlag(), mode == 2);
    }
}

// The group replaces each volume's metadata with an element built from the share, and only the
// mount point is carried over from the old one.
TEST_F(RestoreLiveVolumeGroupTest, ANasShareKeepsTheMountPointOfTheMetadataAndNoneWithout)
{
    NasMountReq request;
    request.setServerName("nas1");
    request.setSharePath("/export/a");
    request.setShareType("cifs");
    request.setId("share-7");
    auto described = std::make_shared<LiveVolume>(false);
    described->setMetadata("<logicalVolume volName=\"A\" mountPoint=\"D:\\data\"/>");
    // Without metadata and without a uuid there is nothing to read a mount point from.
    auto bare = std::make_shared<LiveVolume>(false);
    group_.add(described);
    group_.add(bare);

    EXPECT_EQ(group_.updateVolumesFromNasShare(request), 0);
    EXPECT_TRUE(group_.isNasShare());
    // Both entries have to deduce the same pair type for the braced list to compile, which is why
    // described and bare are both shared pointers to LiveVolume.
    for (const auto& [volume, mountPoint] : {std::pair{described, "D:\\data"}, std::pair{bare, ""}}) {
        SCOPED_TRACE(mountPoint);
        // The uuid is the server name and share path joined by a colon, and the same text becomes
        // volName below.
        EXPECT_EQ(volume->getUuid(), "nas1:/export/a");
        EXPECT_TRUE(volume->isNasStaging());
        ASSERT_NE(volume->getNasMountReq(), nullptr);
        // The original metadata is replaced along with the current one, so the document set before
        // the update is gone from both.
        EXPECT_EQ(volume->getOriginalMetadata(), volume->getMetadata());
        XmlCommand element;
        element.parse(volume->getOriginalMetadata());
        EXPECT_EQ(element.name, "logicalVolume");
        EXPECT_EQ(element.getAttribute("mountPoint"), mountPoint);
        EXPECT_EQ(element.getAttribute("volName"), "nas1:/export/a");
        // The request's share type is cifs, yet the element says nfs: the type is not taken from
        // the request.
        EXPECT_EQ(element.getAttribute("fsType"), "nfs");
        EXPECT_EQ(element.getAttribute("nasStaging"), "true");
        // Checked with ASSERT because the next line dereferences the pointer.
        ASSERT_NE(element.firstChild, nullptr);
        EXPECT_EQ(element.firstChild->name, "nas-share");
    }
}

} // namespace
