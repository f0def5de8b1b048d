// An in-place restore of a file system as the restore job drives the service, over the platform's VSS stand-in:
// the backup components document comes from a real backup road, and what the writers are told is read back from
// the stand-in's record.
#include "hostagents/platform/atomic_file.h"
#include "hostagents/platform/testing/volume_fixture.h"
#include "hostagents/platform/vss_snapshot_set.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/core/testing/temp_platform_root.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"
#include "hostagents/zurozira/vss/vss_requestor.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// Drives one in-place restore of the E: file system from end to end and checks at which points the
// writers are told about it. A backup sequence runs first and yields the backup components
// document. The restore service then takes that document as an open file and goes through prepare,
// sync and post-restore in that order. Progress is judged by the lines of vss/restore.log under
// the temporary root, read once before the sync and once after the last step.
class RoadRequestor : public VssRequestor {
public:
    int discoverApplications(ApplicationList&, int, bool, bool) override { return -1; }
    int initializeComponentsForBackup(const ApplicationList&, const GUID&, bool, int) override { return -1; }
    std::string hostOsRelease() override { return "Microsoft Windows Server 2016"; }
};

class VssRestoreInPlaceTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        // A failed ASSERT in SetUp keeps the test body from running, so a volume fixture that
        // could not be written does not show up as a restore error.
        ASSERT_TRUE(platform::testing::writeVolumeFixture(root_.path()));
        fs::create_directories(root_.path() / "drives" / "E" / "data");
        std::ofstream(root_.path() / "drives" / "E" / "data" / "one.txt") << "one";
    }

    // The document a backup of the E: file system saved.
    std::string backUp()
    {
        std::vector<BackupApplication> applications(1);
        applications[0].name = "E:\\";
        applications[0].type = "FileSystem";
        RoadRequestor requestor;
        GUID setId{};
        // The steps use EXPECT because ASSERT works only in a function that returns void. A failed
        // step is reported but does not stop the sequence; the caller ends the test if the
        // document comes back empty.
        EXPECT_EQ(requestor.initializeBackup(applications, platform::kSystemVssProviderId, true, 0), 0);
        requestor.setProviderId(platform::kSystemVssProviderId);
        EXPECT_EQ(requestor.CreateVssSnapshotSet(setId, false), 0);
        EXPECT_EQ(requestor.prepareSnapshotSet(), 0);
        EXPECT_EQ(requestor.activateSnapshotSet(), 0);
        EXPECT_EQ(requestor.backupComplete(true), 0);
        std::string document;
        requestor.getBackupConfigXmlDoc(document);
        return document;
    }

    // Reads the log anew on each call, one entry per line, so two calls show how far it has grown.
    // An empty text gives an empty list.
    std::vector<std::string> restoreLog()
    {
        std::string text;
        platform::readWholeFile((root_.path() / "vss" / "restore.log").string(), text);
        std::vector<std::string> lines;
        std::istringstream in(text);
        for (std::string line; std::getline(in, line);)
            lines.push_back(line);
        return lines;
    }

    core_testing::TempPlatformRoot root_{"vss-restore-in-place"};
    core_testing::LogCapture log_;
};

TEST_F(VssRestoreInPlaceTest, PreRestoreBeforeTheCopyAndPostRestoreAfterIt)
{
    const std::string document = backUp();
    ASSERT_FALSE(document.empty());

    VssRestoreService service(nullptr, nullptr, std::make_unique<RoadRequestor>());
    service.setOperationType(RestoreService::kOperationRestoreInPlace);
    service.setDataMovementMode(RestoreService::kInBand);
    RestoreService::OpenFiles files;
    // The service receives the document as a stream under this key, next to the XML that names the
    // applications to restore.
    files[VssRestoreService::kVssConfigFile] = std::make_shared<std::stringstream>(document);
    ExecutionResult result;
    ASSERT_EQ(service.initializeRestoreTargets_Impl(
                  result, "<applications><application name=\"E:\\\" type=\"FileSystem\" pathname=\"E:\\\"/></applications>",
                  {}, {}, files),
              0);
    // Stops here unless initialization switched the VSS restore on, since the log checks below
    // depend on it.
    ASSERT_TRUE(service.getUseVssRestore());

    ASSERT_EQ(service.prepareApplicationsForRestore_Impl(result), 0) << log_.text();
    // Comparing the whole list also shows that PostRestore has not been sent before the sync.
    EXPECT_EQ(restoreLog(), std::vector<std::string>{"PreRestore"});

    ASSERT_EQ(service.syncLiveVolumesFromStagingVolumes_Impl(result), 0);
    ASSERT_EQ(service.processApplicationsPostRestore_Impl(result), 0) << log_.text();
    // The extra parentheses keep the preprocessor from splitting the macro's arguments at the
    // comma inside the braces.
    EXPECT_EQ(restoreLog(), (std::vector<std::string>{"PreRestore", "PostRestore"}));
    EXPECT_TRUE(log_.text().find("Preparing applications for restore") != std::string::npos);
}

} // namespace
