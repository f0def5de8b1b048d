// Whole in-place restores with every phase real, as the appliance sees them: the requests it sends, the replies it
// gets, and the order of the services' steps and the super-scripts on the host.
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_connector.h"

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace {

using restore_testing::parsed;
using restore_testing::restoreInit;
using restore_testing::TestRestoreController;
using services_testing::TestConnector;
using services_testing::TestRestoreService;
using Lines = std::vector<std::string>;

// The real phase 3, whose volume sets (read from the request's metadata) are then replaced by one set that stands
// for the image's LUNs as the appliance mapped them: it takes part in the restore and maps one backed-up volume to
// a mounted one.
class InitWithMappedSet : public InitVolumeSets {
public:
    InitWithMappedSet(RestoreController& job, CallLogPtr log) : InitVolumeSets(job), log_(std::move(log)) {}

protected:
    int initVolSets() override
    {
        const int code = InitVolumeSets::initVolSets();
        auto set = std::make_shared<FakeRestoreVolumeSet>(log_, "vs1");
        set->metadataMaps = {restore_testing::volumeMapping("{backed}", "{mounted}")};
        restoreController().getVolumeSets() = {set};
        return code;
    }

private:
    CallLogPtr log_;
};

std::string metadata(const std::string& mode)
{
    return "<hostObjectMetadata><backupHost><applicationsAndVolumesets datamovementmode=\"" + mode +
           "\"><volumeSets><volumeSet uuid=\"vs1\"/></volumeSets></applicationsAndVolumesets></backupHost>"
           "</hostObjectMetadata>";
}

class InPlaceRestoreTest : public restore_testing::RestoreJobTest {
protected:
    // Starts the job with every state real and has it answer restore-init and restore-prepare "OK"; the services'
    // steps go into the job's journal as "step <name>", with the super-scripts it runs.
    void begin(const std::string& mode, std::function<void(TestRestoreService&)> prepare = {})
    {
        connector_.onRestoreService([this, prepare](TestRestoreService& service, int) {
            service.setStepObserver(
                [this](const std::string& step, int) { controller_->journal.record("step " + step); });
            if (prepare)
                prepare(service);
        });
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::vector<ServiceProvider*>{&connector_});
        TestRestoreController& job = *controller_;
        job.realStates = {"RestorePreCleanup",     "InitVolumeSets",      "PrepareVolumeSets",    "FileLevelRestore",
                          "PrepareAppsForRestore", "MountMappedVolumes",  "UnmountLiveVolumes",   "RestoreLiveVolumes",
                          "RemountLiveVolumes",    "UnmountMappedVolumes", "CleanupPostRestore", "ProcessRestoreStatus"};
        ASSERT_EQ(0, job.init(restoreInit("opname=\"restore\"", metadata(mode))));
        job.initVolumeSets_ = std::make_unique<InitWithMappedSet>(job, log_);
        ASSERT_EQ(0, job.start());
        std::unique_ptr<XmlCommand> reply = parsed(link_->nextReply());
        EXPECT_EQ("restore-init", reply->name);
        EXPECT_EQ("OK", reply->getAttribute("value"));
        reply = answer("<restore-prepare/>");
        EXPECT_EQ("restore-prepare", reply->name);
        EXPECT_EQ("OK", reply->getAttribute("value"));
    }
    // Sends the request and reads the agent's next reply.
    std::unique_ptr<XmlCommand> answer(const std::string& request)
    {
        link_->send(request);
        return parsed(link_->nextReply());
    }
    // The journal's steps and scripts, without the services' start-up steps.
    Lines order()
    {
        Lines lines;
        for (const std::string& line : job().journal.calls())
            if (line.rfind("script ", 0) == 0 ||
                (line.rfind("step ", 0) == 0 && line != "step initializeRestoreTargets" &&
                 line != "step scanMappedVolumes" && line != "step getRestoreConfigFiles"))
                lines.push_back(line);
        return lines;
    }

    TestConnector connector_;
    CallLogPtr log_ = std::make_shared<CallLog>();
};

TEST_F(InPlaceRestoreTest, AnOutOfBandRestoreCopiesFromTheStagingVolumesAndAnswersWithTheMountedMap)
{
    begin("outofband");
    std::unique_ptr<XmlCommand> reply;

    // The live volumes go silently; the one reply comes once the data and the applications are back.
    reply = answer("<restore-mount preservemountpoints=\"true\"/>");
    EXPECT_EQ(RestoreController::Restore, job().getOperationType());
    EXPECT_EQ("restore-mount", reply->name);
    EXPECT_EQ("OK", reply->getAttribute("value"));
    XmlCommand* app = reply->findChild("applications")->findChild("app");
    ASSERT_NE(nullptr, app);
    ASSERT_NE(nullptr, app->findChild("vol"));
    EXPECT_EQ("{mounted}", app->findChild("vol")->getAttribute("mountedvolumeid"));
    EXPECT_EQ("{backed}", app->findChild("vol")->getAttribute("backedupvolumeid"));
    EXPECT_FALSE(job().isFinished());

    reply = answer("<restore-unmount/>");
    EXPECT_EQ("restore-unmount", reply->name);
    EXPECT_EQ("OK", reply->getAttribute("value"));
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    EXPECT_EQ(Lines{}, repliesLeft());
    EXPECT_EQ((Lines{"script init", "script pre", "step prepareApplicationsForRestore", "step mountMappedVolumes",
                     "step unmountLiveVolumes", "step syncLiveVolumesFromStagingVolumes", "step restoreApplications",
                     "step mountLiveVolumes", "step unmountMappedVolumes", "script post",
                     "step processApplicationsPostRestore", "script final"}),
              order());
}

// The copy engine's code for a full target is the staging disk's in a backup; in a restore its target is the live
// volume it copies back to, and the reply's message says so (the code stays the copy engine's).
TEST_F(InPlaceRestoreTest, ARestoreWhoseTargetIsFullSaysItIsTheRestoreTarget)
{
    begin("outofband", [](TestRestoreService& service) { service.setCode("syncLiveVolumesFromStagingVolumes", 5078); });
    std::unique_ptr<XmlCommand> reply = answer("<restore-mount preservemountpoints=\"true\"/>");
    EXPECT_EQ("restore-mount", reply->name);
    EXPECT_EQ("failed", reply->getAttribute("value"));
    EXPECT_EQ("5078", reply->getAttribute("errorcode"));
    EXPECT_EQ("Talvoro Connector: The restore target is full", reply->getAttribute("message"));
}

TEST_F(InPlaceRestoreTest, AnInBandRestoreHandsTheVolumesToTheApplianceAndRemountsThemWhenItIsDone)
{
    begin("inband");
    std::unique_ptr<XmlCommand> reply;

    // The volumes are out of use and exported: the appliance writes them and says so with restore-mount.
    reply = answer("<restore-mount preservemountpoints=\"true\"/>");
    EXPECT_EQ(RestoreController::Restore, job().getOperationType());
    EXPECT_EQ("restore-unmount", reply->name);
    EXPECT_EQ("OK", reply->getAttribute("value"));
    EXPECT_FALSE(job().isFinished());

    reply = answer("<restore-mount restoreoptions=\"recover=true\"><logmountmap><applications><app name=\"a\">"
                   "<vol id=\"1\"/></app></applications></logmountmap></restore-mount>");
    EXPECT_EQ("restore-mount", reply->name);
    EXPECT_EQ("OK", reply->getAttribute("value"));
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    EXPECT_EQ(Lines{}, repliesLeft());
    RestoreService& service = *connector_.restoreServices().at(0);
    EXPECT_EQ("recover=true", service.getRestoreOptions());
    ASSERT_EQ(1u, service.getLogMountMapVolumes().size());
    EXPECT_EQ("<vol id=\"1\"/>", parsed(service.getLogMountMapVolumes()[0])->toXml(true));
    EXPECT_EQ((Lines{"script init", "step prepareApplicationsForRestore", "script pre", "step unmountLiveVolumes",
                     "step exportLiveVolumes", "step importLiveVolumes", "step mountLiveVolumes", "script post",
                     "step processApplicationsPostRestore", "script final"}),
              order());
}

} // namespace
