/*
 * Checks a restore volume set, which joins a live and a staging volume group: how it is read from
 * XML, which group an operation goes to, and how flags and results of the two groups are combined.
 * The logging volumes replace the real work with an entry in a shared call log, so a test can see
 * which volumes were reached and in what order. makeSet() builds a set of two live and two staging
 * volumes with chosen mapping flags. Tests that reuse the fixture for several sets must clear the
 * log and the volume lists themselves.
 */
#include "hostagents/zurozira/model/restore_volume_set_impl.h"

#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/core/testing/call_journal.h"
#include "hostagents/zurozira/disk/records/disk_map_details.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/disk/records/volume_details.h"
#include "hostagents/zurozira/disk/testing/recording_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/records/nas_mount_req.h"
#include "hostagents/zurozira/model/records/name_value_collection.h"
#include "hostagents/zurozira/model/restore_live_volume_group.h"
#include "hostagents/zurozira/model/restore_staging_volume.h"
#include "hostagents/zurozira/model/restore_staging_volume_group.h"
#include "hostagents/zurozira/model/testing/fake_live_volume.h"
#include "hostagents/zurozira/model/testing/volume_set_schema.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// Records, as "<operation> <uuid>", the volume operations the groups dispatch to that the live fake does not
// record itself.
class LoggedLiveVolume : public FakeLiveVolume {
public:
    // The mount point is derived from the uuid, so L1 sits at C:\L1.
    LoggedLiveVolume(CallLogPtr log, const std::string& uuid) : FakeLiveVolume(std::move(log), uuid, "C:\\" + uuid) {}
    int removeVolume() override { return record("removeVolume"); }
    int scanVolume(std::map<std::string, std::string>, bool, bool) override { return record("scanVolume"); }
    int fetchRestoreOptions(const std::string&, const NameValueCollection&, bool*, bool*) override
    {
        return record("fetchRestoreOptions");
    }
    int updateVolumeWithVolumeMaps(std::vector<std::string>, bool) override
    {
        return record("updateVolumeWithVolumeMaps");
    }
    int updateVolumeWithLunMaps(const std::vector<DiskMapDetails>&, const std::map<std::string, std::string>&) override
    {
        return record("updateVolumeWithLunMaps");
    }
    // Logs the call and returns an empty map. The tests check only that a live volume was asked,
    // not what it answered.
    RestoreVolumeMetadataMap getRestoreVolumeMetadataMap() override
    {
        record("getRestoreVolumeMetadataMap");
        return {};
    }

    // Result of updateVolumeWithLunMaps alone. The other recorded operations return 0, so a test
    // can make just this step fail.
    int lunMapsResult = 0;

private:
    // The entry is the operation, one space and the uuid. touched() cuts the uuid out after that
    // space, so the format must stay the same in both logging classes.
    int record(const std::string& operation)
    {
        log->add(operation + " " + uuid);
        return operation == "updateVolumeWithLunMaps" ? lunMapsResult : 0;
    }
};

class LoggedStagingVolume : public RestoreStagingVolume {
public:
    // The base class has no uuid parameter here, so the uuid is set afterwards, and record() reads
    // it back at the time of each call.
    LoggedStagingVolume(CallLogPtr log, const std::string& uuid) : log_(std::move(log)) { setUuid(uuid); }
    int removeVolume() override { return record("removeVolume"); }
    int removeMappedLuns(bool, bool) override { return record("removeMappedLuns"); }
    int scanVolume(std::map<std::string, std::string>, bool, bool) override { return record("scanVolume"); }
    int fetchRestoreOptions(const std::string&, const NameValueCollection&, bool*, bool*) override
    {
        return record("fetchRestoreOptions");
    }
    int updateVolumeWithVolumeMaps(std::vector<std::string>, bool) override
    {
        return record("updateVolumeWithVolumeMaps");
    }
    int updateVolumeWithLunMaps(const std::vector<DiskMapDetails>&, const std::map<std::string, std::string>&) override
    {
        return record("updateVolumeWithLunMaps");
    }
    int mountVolume(const std::string&, const std::string&, bool, bool) override { return record("mountVolume"); }
    int unmountVolume(const std::string&, bool, bool) override { return record("unmountVolume"); }
    // Builds the answer from the two mount points below. fetchMount2BkpVolumeMappings() uses the
    // current one as the key and the recorded one as the value.
    RestoreVolumeMetadataMap getRestoreVolumeMetadataMap() override
    {
        record("getRestoreVolumeMetadataMap");
        VolumeDetails current;
        current.setMountPoint(currentMountPoint);
        VolumeDetails recorded;
        recorded.setMountPoint(recordedMountPoint);
        RestoreVolumeMetadataMap map;
        map.setCurrentVolumeDetails(current);
        map.setVolumeDetails(recorded);
        return map;
    }

    // Separate from the mount point set with setMountPoint(): this one appears only in the
    // metadata map above.
    std::string currentMountPoint;
    std::string recordedMountPoint;

private:
    int record(const std::string& operation)
    {
        log_->add(operation + " " + getUuid());
        return 0;
    }

    CallLogPtr log_;
};

// Gives the tests a way to put ready-made volumes straight into the group's list without reading
// XML.
class FilledRestoreLiveVolumeGroup : public RestoreLiveVolumeGroup {
public:
    void add(const std::shared_ptr<LiveVolume>& volume) { volumes_.push_back(volume); }
};

class RestoreVolumeSetImplTest : public ::testing::Test {
protected:
    RestoreVolumeSetImplTest()
    {
        session_.setJobName("Job_4");
        // Points at the fixture's own member, so the destructor must clear it before that member
        // is destroyed.
        SessionContext::setCurrent(&session_);
        // The staging scan reads connector.conf: one under the test's own root, which sets nothing.
        std::filesystem::create_directories(root_.path() / "drives/C/cfg");
        ConnectorConfig::instance()->setConfigDirectory("C:\\cfg");
    }
    ~RestoreVolumeSetImplTest() override
    {
        // The configuration object is shared by the whole process. Without this reset the next
        // test would start with a directory whose temporary root is gone.
        ConnectorConfig::instance()->setConfigDirectory("");
        SessionContext::setCurrent(nullptr);
    }

    // A set with live volumes L1, L2 and staging volumes S1, S2, mapped as asked.
    RestoreVolumeSetImpl& makeSet(bool liveMapped, bool stagingMapped)
    {
        auto live = std::make_shared<FilledRestoreLiveVolumeGroup>();
        for (const char* uuid : {"L1", "L2"}) {
            auto volume = std::make_shared<LoggedLiveVolume>(log_, uuid);
            // Both live volumes get the same flag, so the live group is either fully mapped or not
            // mapped at all.
            volume->lunMapFlag = liveMapped;
            live->add(volume);
            // The lists are appended to, not replaced. After a second makeSet() call the new
            // volumes sit at indexes 2 and 3, unless the test cleared the lists first.
            liveVolumes_.push_back(volume);
        }
        auto staging = std::make_shared<RestoreStagingVolumeGroup>();
        for (const char* uuid : {"S1", "S2"}) {
            auto volume = std::make_shared<LoggedStagingVolume>(log_, uuid);
            // Mounted already, so that an unmount has something to do.
            volume->setMountPoint(std::string("M:\\old") + uuid);
            // One mapped staging volume is enough for the staging group.
            volume->setLunMapFlag(stagingMapped && std::string(uuid) == "S2");
            staging->addVolume(volume);
            stagingVolumes_.push_back(volume);
        }
        // Destroys the set from an earlier call, so a reference returned by that call must not be
        // used any more. The earlier volumes live on through the lists.
        set_ = std::make_unique<RestoreVolumeSetImpl>(live, staging);
        return *set_;
    }
    // The uuids of the volumes that received a call.
    std::set<std::string> touched() const
    {
        std::set<std::string> out;
        // Takes the two characters after the first space: "scanVolume S1" gives S1. Uuids in
        // makeSet() therefore have to be exactly two characters long.
        for (const std::string& call : log_->calls)
            out.insert(call.substr(call.find(' ') + 1, 2));
        return out;
    }

    core_testing::TempPlatformRoot root_{"restore-set"};
    SessionContext session_;
    // Held by shared pointer because the logging volumes keep their own reference to the same log.
    CallLogPtr log_ = std::make_shared<CallLog>();
    core_testing::CallJournal journal_;
    disk_testing::RecordingVdsManager manager_{journal_};
    std::vector<std::shared_ptr<LoggedLiveVolume>> liveVolumes_;
    std::vector<std::shared_ptr<LoggedStagingVolume>> stagingVolumes_;
    std::unique_ptr<RestoreVolumeSetImpl> set_;
};

// A complete live group whose volume carries no uuid; the set still accepts it.
const char* const kLiveGroup =
    "<liveVolumeGroup><liveVolume><logicalVolume volName=\"L\"/></liveVolume></liveVolumeGroup>";
// The children matter here: a staging volume without any makes its group fail, as the test for a
// good group of each kind shows.
const char* const kStagingVolume =
    "<stagingVolume uuid=\"x\"><protectableEntities/><logicalVolume volName=\"S\"/></stagingVolume>";

TEST_F(RestoreVolumeSetImplTest, ReadsTheDocumentABackupWrote)
{
    const std::string document =
        R"(<volumeSet uuid="app-1"><stagingVolumeGroup rescanReqd="false">)"
        R"(<stagingVolume extendfs="false" freespace="10" mkfs="false" mntspec="sm" uuid="sv1">)"
        R"(<protectableEntities/><recoverableEntities/>)"
        R"(<logicalVolume volName="\\?\Volume{1}" mountPoint="M:\mp1" fsType="NTFS"/></stagingVolume>)"
        R"(</stagingVolumeGroup><liveVolumeGroup rescanReqd="true">)"
        R"(<liveVolume uuid="lv1" mntspec="lm"><logicalVolume volName="\\?\Volume{2}" fsType="NTFS"/></liveVolume>)"
        R"(<liveVolume uuid="lv2"/></liveVolumeGroup></volumeSet>)";
    // Confirms first that the sample fits the schema, so a failure further down points at the
    // reader and not at a malformed sample.
    ASSERT_EQ(volumeSetSchemaErrors(document), "");
    RestoreVolumeSetImpl set;
    EXPECT_EQ(set.initialize(document), 0);
    EXPECT_EQ(set.getUuid(), "app-1");
    ASSERT_EQ(set.getStagingVolumes().size(), 1u);
    EXPECT_EQ(set.getStagingVolumes()[0]->getMntSpec(), "sm");
    EXPECT_THAT(set.getStagingVolumes()[0]->getOriginalMetadata(), HasSubstr("Volume{1}"));
    // The childless live volume is skipped.
    ASSERT_EQ(set.getLiveVolumeGroup()->getVolumes().size(), 1u);
    EXPECT_EQ(set.getLiveVolumeGroup()->getVolumes()[0]->getMntSpec(), "lm");
    EXPECT_THAT(set.getLiveVolumeGroup()->getVolumes()[0]->getOriginalMetadata(), HasSubstr("Volume{2}"));
    // The staging group says false and the live group says true. One group asking for a rescan is
    // enough.
    EXPECT_TRUE(set.getRescanReqd());
    // Reading a document maps no disks, so neither group can take a restore operation yet.
    EXPECT_FALSE(set.isAffectedForRestore());
}

TEST_F(RestoreVolumeSetImplTest, ReadingRefusesOtherDocumentsWithTheirMessages)
{
    struct Case {
        std::string text;
        std::string message;
    };
    // The third row has a usable live group but no uuid, and the fourth has a uuid but no group,
    // so each fails for one reason only. An empty text is reported like a wrong root element, with
    // nothing after "metadata".
    const Case cases[] = {
        {"", "Cannot find volumeSet xml element in the metadata , returning EINVAL "},
        {"<liveVolumeGroup uuid=\"u\"/>", "Cannot find volumeSet xml element in the metadata <liveVolumeGroup"},
        {"<volumeSet>" + std::string(kLiveGroup) + "</volumeSet>", "Cannot find uuid xml element in the metadata"},
        {"<volumeSet uuid=\"u\"/>",
         "Cannot find liveVolumeGroup/stagingVolumeGroup xml elements in the metadata <volumeSet uuid=\"u\"/>, "
         "returning EINVAL "},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        core_testing::LogCapture capture;
        RestoreVolumeSetImpl set;
        EXPECT_EQ(set.initialize(c.text), -22);
        // Only a part of the log is compared, because two of the expected messages stop before the
        // end of the line.
        EXPECT_THAT(capture.text(), HasSubstr("RestoreVolumeSet: " + c.message));
    }
}

TEST_F(RestoreVolumeSetImplTest, ReadingNeedsAGoodGroupOfEachKind)
{
    const std::string live = kLiveGroup;
    const std::string volume = kStagingVolume;
    {
        // Only a live group: filled, yet the set is not usable.
        RestoreVolumeSetImpl set;
        // A group that is missing gives -1, whereas a document without any group gives -22. The
        // uuid and the live volumes read so far stay in the set even though the result is a
        // failure.
        EXPECT_EQ(set.initialize("<volumeSet uuid=\"only-live\">" + live + "</volumeSet>"), -1);
        EXPECT_EQ(set.getLiveVolumeGroup()->getVolumes().size(), 1u);
        EXPECT_EQ(set.getUuid(), "only-live");
    }
    {
        // The first staging element fails part-way (its second volume has no children); the second succeeds.
        RestoreVolumeSetImpl set;
        // The first volume of this element is kept before the second one fails.
        std::string failing = "<stagingVolumeGroup>" + volume + "<stagingVolume uuid=\"y\"/></stagingVolumeGroup>";
        std::string good = "<stagingVolumeGroup>" + volume + volume + "</stagingVolumeGroup>";
        // One good element of each kind is enough for success, even after a failed one. Elements
        // of the same kind fill the same group: one volume left by the failing element plus two
        // from the good one make the three expected below.
        EXPECT_EQ(set.initialize("<volumeSet uuid=\"vs\">" + live + failing + good + "</volumeSet>"), 0);
        EXPECT_EQ(set.getUuid(), "vs");
        EXPECT_EQ(set.getStagingVolumes().size(), 3u);
    }
}

TEST_F(RestoreVolumeSetImplTest, DispatchGoesToTheStagingGroupElseToAWhollyMappedLiveGroupElseNowhere)
{
    NameValueCollection parameters;
    // Each entry wraps one operation of the set behind the same signature, so the loop below can
    // run it against the three mapping states. The lambda for the restore options holds parameters
    // by reference, which is why that object is declared outside the table.
    const std::vector<std::pair<const char*, std::function<int(RestoreVolumeSetImpl&)>>> operations = {
        {"removeMappedVolumes", [](RestoreVolumeSetImpl& s) { return s.removeMappedVolumes(); }},
        {"restore options",
         [&](RestoreVolumeSetImpl& s) {
             bool mount = false;
             bool logVolume = false;
             return s.updateVolumesWithRestoreOptions("<o/>", parameters, &mount, &logVolume);
         }},
        {"volume maps", [](RestoreVolumeSetImpl& s) { return s.updateVolumesWithVolumeMaps({"<m/>"}, true); }},
        {"metadata maps",
         [](RestoreVolumeSetImpl& s) {
             std::vector<RestoreVolumeMetadataMap> maps;
             return s.getRestoreVolumeMetadataMaps(maps);
         }},
        {"scan", [](RestoreVolumeSetImpl& s) { return s.scanVolumes({}, false); }},
        {"removeMappedLuns", [](RestoreVolumeSetImpl& s) { return s.removeMappedLuns(true, true); }},
        {"mount", [](RestoreVolumeSetImpl& s) { return s.mountVolumes(); }},
        {"unmount", [](RestoreVolumeSetImpl& s) { return s.unmountVolumes(true); }},
    };
    struct Case {
        bool liveMapped;
        bool stagingMapped;
        std::set<std::string> touched;
    };
    // When both groups are mapped the staging group takes the call and the live volumes stay out
    // of it. The live group is used only if no staging volume is mapped. With nothing mapped the
    // call reaches no volume.
    const Case cases[] = {
        {true, true, {"S2"}},
        {true, false, {"L1", "L2"}},
        {false, false, {}},
    };
    for (const Case& c : cases) {
        for (const auto& [name, run] : operations) {
            SCOPED_TRACE(std::string(name) + " live " + std::to_string(c.liveMapped) + " staging " +
                         std::to_string(c.stagingMapped));
            // makeSet() adds to the lists and the log is shared, so entries of the previous
            // operation would otherwise be counted for this one.
            log_->calls.clear();
            liveVolumes_.clear();
            stagingVolumes_.clear();
            RestoreVolumeSetImpl& set = makeSet(c.liveMapped, c.stagingMapped);
            int result = run(set);
            // An operation that finds no affected group answers -1 instead of quietly reporting
            // success.
            EXPECT_EQ(result, c.touched.empty() ? -1 : 0);
            std::set<std::string> seen = touched();
            // Operations that take every staging volume reach S1 as well; none reaches the other group.
            if (c.stagingMapped)
                seen.erase("S1");
            EXPECT_EQ(seen, c.touched);
        }
    }
}

TEST_F(RestoreVolumeSetImplTest, AFailingLiveLunMapLeavesTheStagingGroupUntouched)
{
    // Nothing is mapped yet. Unlike the dispatched operations above, handing out the disk maps
    // does not depend on the mapping flags.
    RestoreVolumeSetImpl& set = makeSet(false, false);
    // Index 1 is L2, so L1 succeeds first and the failure comes from the last live volume.
    liveVolumes_[1]->lunMapsResult = 17;
    EXPECT_EQ(set.updateVolumesWithLunMaps({}, {}, 0), 17);
    // The staging volumes are missing from the log: the code 17 from the live group ends the call
    // before their turn.
    EXPECT_THAT(log_->calls, ElementsAre("updateVolumeWithLunMaps L1", "updateVolumeWithLunMaps L2"));
    log_->calls.clear();
    liveVolumes_[1]->lunMapsResult = 0;
    // Once the live group succeeds, the same set goes on to the staging group. The exact list also
    // fixes the order, live volumes first.
    EXPECT_EQ(set.updateVolumesWithLunMaps({}, {}, 0), 0);
    EXPECT_THAT(log_->calls, ElementsAre("updateVolumeWithLunMaps L1", "updateVolumeWithLunMaps L2",
                                         "updateVolumeWithLunMaps S1", "updateVolumeWithLunMaps S2"));
}

TEST_F(RestoreVolumeSetImplTest, RescanIsAskedByEitherGroupAndAvoidedOnlyByBoth)
{
    // The staging group always declines the rescan here, so the result follows the live group's
    // attribute alone.
    const std::string staging =
        "<stagingVolumeGroup rescanReqd=\"false\">" + std::string(kStagingVolume) + "</stagingVolumeGroup>";
    for (const char* liveRescan : {"false", "true"}) {
        SCOPED_TRACE(liveRescan);
        RestoreVolumeSetImpl set;
        ASSERT_EQ(set.initialize(std::string("<volumeSet uuid=\"u\"><liveVolumeGroup rescanReqd=\"") + liveRescan +
                                 "\"><liveVolume><logicalVolume/></liveVolume></liveVolumeGroup>" + staging +
                                 "</volumeSet>"),
                  0);
        EXPECT_EQ(set.getRescanReqd(), std::string(liveRescan) == "true");
    }
    RestoreVolumeSetImpl set;
    EXPECT_FALSE(set.getAvoidRescan());
    // Setting the flag on the live group alone does not change the set's answer. Setting it
    // through the set does.
    set.getRestoreLiveVolumeGroup()->setAvoidRescan(true);
    EXPECT_FALSE(set.getAvoidRescan());
    set.setAvoidRescan(true);
    EXPECT_TRUE(set.getAvoidRescan());
}

TEST_F(RestoreVolumeSetImplTest, MountToBackupMappingsKeepAKeysFirstValueAndAreEmptyWhenNotAffected)
{
    // Must be finished with before the next makeSet() call, which destroys this set.
    RestoreVolumeSetImpl& unaffected = makeSet(false, false);
    EXPECT_THAT(unaffected.fetchMount2BkpVolumeMappings(), IsEmpty());

    RestoreVolumeSetImpl& set = makeSet(false, false);
    // The lists now hold four staging volumes, two from each makeSet() call. Changing the first
    // two has no effect on the result, since they belong to the discarded set.
    for (const auto& volume : stagingVolumes_) {
        volume->setLunMapFlag(true);
        volume->currentMountPoint = "M:\\mp1";
    }
    // Indexes 2 and 3 are S1 and S2 of the current set. Both report M:\mp1 as the current mount
    // point, so they compete for one key; S1 comes first and its D:\first stays, while D:\second
    // is dropped.
    stagingVolumes_[2]->recordedMountPoint = "D:\\first";
    stagingVolumes_[3]->recordedMountPoint = "D:\\second";
    EXPECT_EQ(set.fetchMount2BkpVolumeMappings(), (std::map<std::string, std::string>{{"M:\\mp1", "D:\\first"}}));
}

TEST_F(RestoreVolumeSetImplTest, NasShareIsRefusedOnThisPlatformWithoutTouchingAVolume)
{
    RestoreVolumeSetImpl& set = makeSet(true, true);
    NasMountReq request;
    request.setServerName("nas1");
    request.setSharePath("/export/c");
    // The client check is the only disk call, and the refusal comes before either group is
    // changed. Both groups were mapped, so the result does not come from a lack of affected
    // volumes.
    EXPECT_EQ(set.updateVolumesFromNasShare(request), 1);
    EXPECT_THAT(journal_.calls(), ElementsAre("checkNasClient"));
    EXPECT_THAT(log_->calls, IsEmpty());
    EXPECT_FALSE(set.getRestoreLiveVolumeGroup()->isNasShare());
    EXPECT_FALSE(set.getStagingVolumeGroup()->isNasStaging());
    // An accepted share would have replaced the uuid with nas1:/export/c, as the staging group
    // does when it is called directly.
    EXPECT_EQ(stagingVolumes_[0]->getUuid(), "S1");
}

TEST_F(RestoreVolumeSetImplTest, UseVolumeMapsReachesTheStagingGroupAndStagingVolumesAreNotAddedByHand)
{
    RestoreVolumeSetImpl& set = makeSet(false, false);
    set.setUseVolumeMaps(true);
    EXPECT_TRUE(set.getUseVolumeMaps());
    EXPECT_TRUE(set.getStagingVolumeGroup()->getUseVolumeMaps());
    // The call is accepted but the volume is not kept: the count stays at the two volumes that
    // makeSet() put there.
    set.addStagingVolume(std::make_shared<RestoreStagingVolume>());
    EXPECT_EQ(set.getStagingVolumes().size(), 2u);
}

} // namespace
