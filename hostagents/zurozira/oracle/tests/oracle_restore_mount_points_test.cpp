// The restored mount points of an Oracle image: the places of its mounted volumes, by database, and the
// backed-up-to-mounted map.
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"
#include "hostagents/zurozira/session/session_context.h"
#include "restore_volume_maps.h"

#include <gtest/gtest.h>

#include <filesystem>

namespace {

namespace fs = std::filesystem;

using Places = std::vector<std::string>;
using PlaceMap = std::map<std::string, std::string>;

using oracle_testing::volumeMap;

// Feeds the service fake volume sets and reads back three results of gatherRestoredMountpoints:
// the list of all places, the places filed under a key, and the map from backed-up to mounted
// place. A test calls addSet, then prepare, then gathers.
class OracleRestoreMountPointsTest : public ::testing::Test {
protected:
    // The uuid also names the set's Oracle entity. The set is returned so that a test can change
    // its maps or its result later; the service shares the same object and sees the change.
    std::shared_ptr<FakeRestoreVolumeSet> addSet(const std::string& uuid, std::vector<RestoreVolumeMetadataMap> maps)
    {
        auto set = std::make_shared<FakeRestoreVolumeSet>(calls_, uuid);
        ManagedEntity entity(uuid, uuid, "Oracle", "");
        std::string text;
        entity.toXml(text);
        set->entityXml.push_back(text);
        set->metadataMaps = std::move(maps);
        sets_.push_back(set);
        return set;
    }
    // The job's road to the step: the request and its Oracle volume sets, then the restore-init flags.
    void prepare(const std::string& request)
    {
        // A mount is the operation throughout these tests; what differs is the request, whose
        // flags decide how places are filed.
        service_->setOperationType(RestoreService::kOperationMount);
        service_->setBackupMetadata(request);
        ExecutionResult result;
        ASSERT_EQ(
            service_->initializeRestoreTargets_Impl(
                result, "<applications><application type=\"Oracle\" name=\"ORCL\"/></applications>", sets_, {}, {}),
            0);
        // The preparation reads the flags of the request, such as the log policy and the
        // reprovisioning name, so it has to run before the places are gathered.
        ASSERT_EQ(service_->prepareApplicationsForRestore_Impl(result), 0);
    }
    Places placesOf(const std::string& key) const
    {
        // Starts with a value that no set supplies. If the service only appended to the list, or
        // left it alone for an unknown key, "left over" would show up in the comparison.
        Places places{"left over"};
        service_->getRestoredMountpoints(key, places);
        return places;
    }

    core_testing::TempPlatformRoot root_{"oracle-mount-points"};
    core_testing::LogCapture log_;
    CallLogPtr calls_ = std::make_shared<CallLog>();
    RestoreService::VolumeSetList sets_;
    SessionContext session_;
    // Declared after session_, so it is destroyed first and its pointer to the session stays valid
    // to the end.
    std::unique_ptr<OracleRestoreService> service_ = std::make_unique<OracleRestoreService>(nullptr, &session_);
};

// The list and the places by key are built anew on each run, but the map keeps a pair it already
// has. After /u01 moves from C:/mnt/a to C:/mnt/b, the list says b while the map still says a;
// /u02 is new and is added.
TEST_F(OracleRestoreMountPointsTest, ASecondRunStartsAfreshAndKeepsTheFirstPairs)
{
    auto set = addSet("ORCL", {volumeMap("/u01", "C:/mnt/a")});
    prepare("<restore-init/>");
    EXPECT_EQ(service_->gatherRestoredMountpoints(), 0);
    set->metadataMaps = {volumeMap("/u01", "C:/mnt/b"), volumeMap("/u02", "C:/mnt/c")};
    EXPECT_EQ(service_->gatherRestoredMountpoints(), 0);
    EXPECT_EQ(service_->getRestoredMountPointList(), (Places{"C:/mnt/b", "C:/mnt/c"}));
    EXPECT_EQ(placesOf("ORCL"), (Places{"C:/mnt/b", "C:/mnt/c"}));
    EXPECT_EQ(service_->getMountPointMap(), (PlaceMap{{"/u01", "C:/mnt/a"}, {"/u02", "C:/mnt/c"}}));
    EXPECT_EQ(placesOf("NONE"), Places{});
}

TEST_F(OracleRestoreMountPointsTest, PlacesAreFiledByTheSetsKey)
{
    // The archivelog folder marks C:/mnt/arch as an archive-log place. Without it the
    // reprovisioning ASM row could not tell that place from C:/mnt/data, which it drops.
    fs::create_directories(root_.path() / "drives/C/mnt/arch/archivelog");
    // In byKey an empty list is a claim too: nothing may be filed under that key. The log mount
    // files under ORCL and leaves ORCL_x empty; the plain mount does the reverse.
    struct Case {
        const char* name;
        std::string request;
        std::map<std::string, Places> byKey;
        Places all;
        PlaceMap map;
    };
    const Case cases[] = {
        {"a log mount files a SID's places under the SID, a uuid without _ whole",
         "<restore-init policyoptions=\"quorlintype#log\"/>",
         {{"ORCL", {"C:/mnt/data"}}, {"TEST", {"DATA_CLONE", "C:/mnt/arch"}}, {"ORCL_x", {}}},
         {"C:/mnt/data", "DATA_CLONE", "C:/mnt/arch"},
         {{"/u01", "C:/mnt/data"}, {"DATA", "DATA_CLONE"}, {"/arch", "C:/mnt/arch"}}},
        {"another mount keeps the whole uuid",
         "<restore-init/>",
         {{"ORCL_x", {"C:/mnt/data"}}, {"ORCL", {}}},
         {"C:/mnt/data", "DATA_CLONE", "C:/mnt/arch"},
         {{"/u01", "C:/mnt/data"}, {"DATA", "DATA_CLONE"}, {"/arch", "C:/mnt/arch"}}},
        {"a reprovisioning ASM mount keeps archive-log places and diskgroups",
         "<restore-init multiRestoreOpname=\"REPROVISION\"><restore-options>"
         "<restore-option name=\"asmracnodelist\" value=\"n1\"/></restore-options></restore-init>",
         {{"ORCL_x", {}}, {"TEST", {"DATA_CLONE", "C:/mnt/arch"}}},
         {"DATA_CLONE", "C:/mnt/arch"},
         {{"DATA", "DATA_CLONE"}, {"/arch", "C:/mnt/arch"}}},
        {"reprovisioning without ASM keeps every place",
         "<restore-init multiRestoreOpname=\"reprovision\" nasStaging=\"true\"><restore-options>"
         "<restore-option name=\"asmracnodelist\" value=\"n1\"/></restore-options></restore-init>",
         {{"ORCL_x", {"C:/mnt/data"}}},
         {"C:/mnt/data", "DATA_CLONE", "C:/mnt/arch"},
         {{"/u01", "C:/mnt/data"}, {"DATA", "DATA_CLONE"}, {"/arch", "C:/mnt/arch"}}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        sets_.clear();
        // A new service for each row, because the map keeps its pairs from run to run and an
        // earlier row's places would remain in it.
        service_ = std::make_unique<OracleRestoreService>(nullptr, &session_);
        // The underscore matters: a log mount cuts ORCL_x to the SID ORCL. TEST has none and stays
        // whole in all rows.
        addSet("ORCL_x", {volumeMap("/u01", "C:/mnt/data")});
        addSet("TEST", {volumeMap("DATA", "DATA_CLONE", true), volumeMap("/arch", "C:/mnt/arch")});
        prepare(c.request);
        EXPECT_EQ(service_->gatherRestoredMountpoints(), 0);
        EXPECT_EQ(service_->getRestoredMountPointList(), c.all);
        EXPECT_EQ(service_->getMountPointMap(), c.map);
        for (const auto& [key, places] : c.byKey)
            EXPECT_EQ(placesOf(key), places) << key;
    }
}

// A failed listing does not stop the run: the other sets are still read. The return value comes
// from the last set alone, so the same failure gives 0 when it comes first and 7 when it comes
// last.
TEST_F(OracleRestoreMountPointsTest, ASetWhoseMapsCannotBeHadAddsNothing)
{
    auto failing = addSet("ORCL", {volumeMap("/u01", "C:/mnt/a")});
    failing->metadataMapsResult = 7;
    addSet("TEST", {volumeMap("/u02", "C:/mnt/b")});
    prepare("<restore-init/>");
    EXPECT_EQ(service_->gatherRestoredMountpoints(), 0);
    EXPECT_EQ(service_->getRestoredMountPointList(), Places{"C:/mnt/b"});
    EXPECT_EQ(placesOf("ORCL"), Places{});
    // The last set's listing decides the result.
    std::swap(sets_[0], sets_[1]);
    // Swapping the fixture's list does not reorder the service's own, so the new order is assigned
    // to it.
    service_->getVolumeSets() = sets_;
    EXPECT_EQ(service_->gatherRestoredMountpoints(), 7);
    EXPECT_EQ(service_->getRestoredMountPointList(), Places{"C:/mnt/b"});

    // This service was given no volume sets at all, which is reported as -1 and not as an empty
    // success.
    OracleRestoreService empty(nullptr, &session_);
    EXPECT_EQ(empty.gatherRestoredMountpoints(), -1);
}

} // namespace
