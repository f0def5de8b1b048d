// The restore job's phases as the operations order them, their super-scripts, the failures that clean up and those
// that end the job at once, and the services of phase 1 from their start to their end.
#include "hostagents/zurozira/jobs/restore/restore_controller.h"

#include "hostagents/zurozira/common/connector_script_executor.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/protected_values.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/file_level_restore.h"
#include "hostagents/zurozira/jobs/restore/restore_state.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <future>
#include <memory>
#include <string>
#include <vector>

namespace {

using backup_testing::ApplianceLink;
using backup_testing::FastClock;
using backup_testing::StillClock;
using restore_testing::StateScript;
using restore_testing::TestRestoreController;
using services_testing::TestConnector;
using services_testing::TestRestoreService;
using Lines = std::vector<std::string>;

// Enables super-scripts: the job asks for every phase's, and for "abort" when it fails.
const char* const kScripts = "<scripts><script phase=\"init\" path=\"init.bat\"/></scripts>";

// The attributes are pasted in as written, so a caller brings its own quotes and escapes:
// opname="mount" gives a restore-init with jobname Job_7, that opname and no children. The fixed
// name matters beyond the syntax, because the event test files disk manager events under Job_7 and
// expects the job to collect them.
std::string bareRestoreInit(const std::string& attributes, const std::string& children = "")
{
    return "<restore-init jobname=\"Job_7\" " + attributes + ">" + children + "</restore-init>";
}

// Appends the parts in the order given. The result is compared with the whole journal, so a part
// put in the wrong place fails the case just as a missing line does.
Lines joined(std::initializer_list<Lines> parts)
{
    Lines all;
    for (const Lines& part : parts)
        all.insert(all.end(), part.begin(), part.end());
    return all;
}

// Phases 2 to 4, which every job runs.
const Lines kFirstPhases = {"check RestorePreCleanup",  "execute RestorePreCleanup", "script init",
                            "check InitVolumeSets",     "execute InitVolumeSets",    "check PrepareVolumeSets",
                            "execute PrepareVolumeSets"};
// The end of a job that runs its clean-up. The file restore and recover-files cases spell out
// their own ends: the first checks CleanupPostRestore without executing it, and the second goes
// from FileLevelRestore straight to the end.
const Lines kLastPhases = {"check CleanupPostRestore",   "execute CleanupPostRestore",   "script final",
                           "check ProcessRestoreStatus", "execute ProcessRestoreStatus", "quit 0"};
// Phase 6 comes before phase 5: the file-level restore is checked before the applications are
// prepared. A phase is listed once it is entered, even if its state is checked and then not
// executed, so a mount and a full restore share this list although they execute different states.
const std::vector<int> kAllPhases = {1, 2, 3, 4, 6, 5, 7, 8, 9, 10, 11, 12, 13, 14};

// Replaces a state's execute step with one that fails with the given code. The code is captured by
// value because the script is kept in a table and runs long after this function has returned.
StateScript failsWith(int code)
{
    StateScript script;
    script.execute = [code](RestoreController&) { return RestoreState::failed(code); };
    return script;
}

// Holds one link with its session and one controller over that session. A test calls make, then
// sets scripts or observers, then init and start, and then pumps the link until the job has ended
// or reached the phase it wants.
class RestoreControllerTest : public ::testing::Test {
protected:
    // A controller over the session, its states scripted; the request is read as the dispatcher hands it over.
    TestRestoreController& make(std::vector<ServiceProvider*> providers = {})
    {
        // The new controller is built before the old one is destroyed, so two would exist over one
        // session if make were called twice in a row. The tables that run whole jobs call
        // freshSession between their cases.
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::move(providers));
        return *controller_;
    }

    // Waits for both ends, the controller's and the session's, since a test goes on to read the
    // job's quits as well as the session's status. The result must be asserted: when it is false,
    // the journal may still be incomplete.
    bool jobEnded()
    {
        return link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); });
    }

    // The next case of a table needs a session of its own.
    void freshSession()
    {
        // The controller goes first because it was built over the session of this link. The old
        // link is then destroyed before the new one is made, so that the two never exist side by
        // side.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
    }

    // Declared first, so it is in place before the link and the controller are made and goes after
    // both of them.
    FastClock clock_;
    backup_testing::TestInstallation installation_;
    std::unique_ptr<ApplianceLink> link_ = std::make_unique<ApplianceLink>();
    // Declared after the link, so that it is destroyed before the session it was built over, also
    // when a test stops early at a failed assertion.
    std::unique_ptr<TestRestoreController> controller_;
};

// Runs every row as a complete job and compares the whole journal and the whole phase list. A call
// that is added, dropped or moved therefore fails the row, even if the job still ends with 0.
TEST_F(RestoreControllerTest, EachOperationRunsItsPhasesAndSuperScriptsInOrderAndEndsWithSuccess)
{
    struct Case {
        const char* name;
        // Names that must behave exactly alike. Each runs as a job of its own against the same
        // expectations, so the mount row alone makes three jobs.
        std::vector<std::string> opNames;
        std::string attributes;
        // Child elements can change the operation: a restore with usesourcelocation="true" has the
        // journal of a mount up to its post script, and does not execute the states that unmount,
        // restore and remount the live volumes.
        std::string children;
        int32_t mode; // what the volume-set initialisation finds in the backup's metadata
        // A "check" without an "execute" after it means that the state was asked and had nothing
        // to do. The places of the scripts differ too: "post" follows the mount of the mapped
        // volumes in a mount, but their unmount in an unmount, and an in-band restore runs "pre"
        // only after checking MountMappedVolumes.
        Lines journal;
        // Recover files is the short one: 1, 2, 3, 4, 6 and then 14, so neither the clean-up nor
        // the final script runs.
        std::vector<int> phases;
    } cases[] = {
        {"mount",
         {"mount", "scrub-mount", "testfailover"},
         "",
         "",
         RestoreController::InBand,
         joined(
             {kFirstPhases,
              {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
               "check MountMappedVolumes", "execute MountMappedVolumes", "script post", "check UnmountLiveVolumes",
               "check RestoreLiveVolumes", "check RemountLiveVolumes", "check UnmountMappedVolumes"},
              kLastPhases}),
         kAllPhases},
        {"restore into restore locations",
         {"restore"},
         "",
         "<restore-locations usesourcelocation=\"true\"/>",
         RestoreController::OutOfBand,
         joined({kFirstPhases,
                 {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore",
                  "execute PrepareAppsForRestore", "check MountMappedVolumes", "execute MountMappedVolumes",
                  "script post", "check UnmountLiveVolumes", "check RestoreLiveVolumes", "check RemountLiveVolumes",
                  "check UnmountMappedVolumes", "execute UnmountMappedVolumes"},
                 kLastPhases}),
         kAllPhases},
        {"mount of a log backup into restore locations",
         {"mount"},
         "policyoptions=\"quorlintype#log\"",
         "<restore-locations><volume source=\"D:\\\" target=\"F:\\\"/></restore-locations>",
         RestoreController::InBand,
         joined(
             {kFirstPhases,
              {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
               "check MountMappedVolumes", "execute MountMappedVolumes", "script post", "check UnmountLiveVolumes",
               "check RestoreLiveVolumes", "check RemountLiveVolumes", "check UnmountMappedVolumes"},
              kLastPhases}),
         kAllPhases},
        {"unmount",
         {"unmount", "scrub-unmount", "deletetest"},
         "",
         "",
         RestoreController::OutOfBand,
         joined(
             {kFirstPhases,
              {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
               "check MountMappedVolumes", "check UnmountLiveVolumes", "check RestoreLiveVolumes",
               "check RemountLiveVolumes", "check UnmountMappedVolumes", "execute UnmountMappedVolumes", "script post"},
              kLastPhases}),
         kAllPhases},
        {"restore of an out-of-band backup",
         {"restore"},
         "",
         "",
         RestoreController::OutOfBand,
         joined({kFirstPhases,
                 {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore",
                  "execute PrepareAppsForRestore", "check MountMappedVolumes", "execute MountMappedVolumes",
                  "check UnmountLiveVolumes", "execute UnmountLiveVolumes", "check RestoreLiveVolumes",
                  "execute RestoreLiveVolumes", "check RemountLiveVolumes", "execute RemountLiveVolumes",
                  "check UnmountMappedVolumes", "execute UnmountMappedVolumes", "script post"},
                 kLastPhases}),
         kAllPhases},
        {"restore of an in-band backup",
         {"restore"},
         "",
         "",
         RestoreController::InBand,
         joined({kFirstPhases,
                 {"check FileLevelRestore", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
                  "check MountMappedVolumes", "script pre", "check UnmountLiveVolumes", "execute UnmountLiveVolumes",
                  "check RestoreLiveVolumes", "check RemountLiveVolumes", "execute RemountLiveVolumes", "script post",
                  "check UnmountMappedVolumes"},
                 kLastPhases}),
         kAllPhases},
        {"file restore",
         {"restore-file"},
         "",
         "",
         RestoreController::InBand,
         joined({kFirstPhases,
                 {"check FileLevelRestore", "execute FileLevelRestore", "script pre", "check PrepareAppsForRestore",
                  "execute PrepareAppsForRestore", "check MountMappedVolumes", "check UnmountLiveVolumes",
                  "check RestoreLiveVolumes", "check RemountLiveVolumes", "check UnmountMappedVolumes",
                  "check CleanupPostRestore", "script final", "check ProcessRestoreStatus", "quit 0"}}),
         kAllPhases},
        {"recover files",
         {"recoverfiles"},
         "",
         "",
         RestoreController::OutOfBand,
         joined({kFirstPhases, {"check FileLevelRestore", "execute FileLevelRestore", "quit 0"}}),
         {1, 2, 3, 4, 6, 14}},
    };
    for (const Case& c : cases) {
        for (const std::string& opName : c.opNames) {
            SCOPED_TRACE(std::string(c.name) + ", opname " + opName);
            TestRestoreController& job = make();
            // The mode is not part of the request, so the scripted InitVolumeSets sets it in phase
            // 3. For a plain restore it decides the rest: out of band, the mapped volumes are
            // mounted, the live ones restored and the mapped ones unmounted; in band, those three
            // states are checked but not executed.
            job.scripts["InitVolumeSets"] = restore_testing::setsDataMovementMode(c.mode);
            ASSERT_EQ(0, job.init(bareRestoreInit(c.attributes + " opname=\"" + opName + "\"", c.children)));
            ASSERT_EQ(0, job.start());
            ASSERT_TRUE(jobEnded());
            EXPECT_EQ(c.journal, job.journal.calls());
            EXPECT_EQ(c.phases, job.phases);
            // One element means that the job quit exactly once. A second quit with 0 would fail
            // here even though the status would look the same.
            EXPECT_EQ(std::vector<int>{0}, job.quits);
            EXPECT_EQ(0, link_->session().getJobStatus());
            // Phase 14 ends the link before it ends the job.
            EXPECT_TRUE(link_->messenger().isOffline());
            freshSession();
        }
    }
}

// The clean-up after a failure is phase 11, the unmount of the mapped volumes. An out-of-band
// restore that fails in phase 7 gets it without asking, a mount gets it only with
// failOnMountError, and a restore that fails in phase 2 goes straight to its end.
TEST_F(RestoreControllerTest, AFailureCleansUpOnlyWhereTheJobMountedSomethingAndEndsWithTheFirstCode)
{
    struct Case {
        const char* name;
        std::string attributes;
        // Keyed by the state's name as it appears in the journal. A state without an entry keeps
        // the test controller's default, which lets the job go on.
        std::map<std::string, StateScript> scripts;
        // Exit codes by super-script phase. A code other than 0 ends the job with that same code:
        // 9 from "init" keeps InitVolumeSets from even being checked, and 11 from "post" overrides
        // a mount that had succeeded.
        std::map<std::string, int> superScriptCodes;
        // The code of the first failure. In the first row the mount fails with 5068 and the
        // clean-up then fails with 1, and the job still quits with 5068.
        int code;
        // The quit is recorded before "script abort", and the clean-up before both, so the abort
        // script runs when the mapped volumes have already been dealt with.
        Lines journal;
        // The failing phase is the last regular one, with 11 behind it where there is a clean-up:
        // 7 is followed by 11, with 8, 9 and 10 left out.
        std::vector<int> phases;
        // Tied to the flag and not to the clean-up as such: the out-of-band restore cleans up as
        // well, but without this line in the log.
        bool cleanupLine; // "failOnMountError_ is set, cleaning up on failure"
    } cases[] = {
        {"out-of-band restore failing in phase 7",
         "opname=\"restore\"",
         {{"InitVolumeSets", restore_testing::setsDataMovementMode(RestoreController::OutOfBand)},
          {"MountMappedVolumes", failsWith(5068)},
          // The clean-up's own failure does not replace the first.
          {"UnmountMappedVolumes", failsWith(1)}},
         {},
         5068,
         joined(
             {kFirstPhases,
              {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
               "check MountMappedVolumes", "execute MountMappedVolumes", "check UnmountMappedVolumes after failure",
               "execute UnmountMappedVolumes", "quit 5068", "script abort"}}),
         {1, 2, 3, 4, 6, 5, 7, 11},
         false},
        {"mount failing without failOnMountError",
         "opname=\"mount\"",
         {{"MountMappedVolumes", failsWith(5068)}},
         {},
         5068,
         joined(
             {kFirstPhases,
              {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
               "check MountMappedVolumes", "execute MountMappedVolumes", "quit 5068", "script abort"}}),
         {1, 2, 3, 4, 6, 5, 7},
         false},
        {"mount failing with failOnMountError",
         "opname=\"mount\" failOnMountError=\"true\"",
         {{"MountMappedVolumes", failsWith(5068)}},
         {},
         5068,
         joined(
             {kFirstPhases,
              {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
               "check MountMappedVolumes", "execute MountMappedVolumes", "check UnmountMappedVolumes after failure",
               "execute UnmountMappedVolumes", "quit 5068", "script abort"}}),
         {1, 2, 3, 4, 6, 5, 7, 11},
         true},
        {"restore failing before its data movement mode is known",
         "opname=\"restore\"",
         {{"RestorePreCleanup", failsWith(77)}},
         {},
         77,
         {"check RestorePreCleanup", "execute RestorePreCleanup", "quit 77", "script abort"},
         {1, 2},
         false},
        {"failing init script: the state is not called",
         "opname=\"mount\" failOnMountError=\"true\"",
         {},
         {{"init", 9}},
         9,
         {"check RestorePreCleanup", "execute RestorePreCleanup", "script init",
          "check UnmountMappedVolumes after failure", "execute UnmountMappedVolumes", "quit 9", "script abort"},
         {1, 2, 3, 11},
         true},
        {"failing post script of a mount: the state's result is dropped",
         "opname=\"mount\"",
         {},
         {{"post", 11}},
         11,
         joined(
             {kFirstPhases,
              {"check FileLevelRestore", "script pre", "check PrepareAppsForRestore", "execute PrepareAppsForRestore",
               "check MountMappedVolumes", "execute MountMappedVolumes", "script post", "quit 11", "script abort"}}),
         {1, 2, 3, 4, 6, 5, 7},
         false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Made anew for each case, so that the clean-up line of an earlier case cannot satisfy a
        // later one.
        core_testing::LogCapture log;
        TestRestoreController& job = make();
        job.scripts = c.scripts;
        job.superScriptCodes = c.superScriptCodes;
        ASSERT_EQ(0, job.init(bareRestoreInit(c.attributes, kScripts)));
        ASSERT_EQ(0, job.start());
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(c.journal, job.journal.calls());
        EXPECT_EQ(c.phases, job.phases);
        EXPECT_EQ(std::vector<int>{c.code}, job.quits);
        // The session knows only success or failure: its status is 1 whether the job ended with
        // 5068, 77, 9 or 11. The code itself is found in the quits.
        EXPECT_EQ(1, link_->session().getJobStatus());
        EXPECT_EQ(c.cleanupLine,
                  log.text().find("failOnMountError_ is set, cleaning up on failure") != std::string::npos);
        // A job ends once: a second failure asks for no second "abort".
        job.journal.clear();
        // Repeats the end of a job that has already ended. The call is still recorded as a quit,
        // but "script abort" must not follow it a second time.
        job.notifyQuit(c.code);
        EXPECT_EQ(Lines{"quit " + std::to_string(c.code)}, job.journal.calls());
        freshSession();
    }
}

// A restore-file job reaches phase 6 and finds a state that does not override the base's execute
// step. The job must end there with that step's own error code and must not pass the phase over as
// if the work had been done.
TEST_F(RestoreControllerTest, StatesNotBuiltIntoThisAgentFailTheJobWithUnsupportedRestoreCommand)
{
    // A state that keeps the base's step, in the place of phase 6.
    class NotCarried : public FileLevelRestore {
    public:
        using FileLevelRestore::FileLevelRestore;
        // Says that the phase has work to do. Without this the controller could pass over the
        // state and never reach the execute step under test.
        ExecutionResult newResult() override { return runs(); }
        // Names the base explicitly to step over FileLevelRestore's own execute, which would
        // otherwise be the one inherited.
        ExecutionResult execute() override { return RestoreState::execute(); }
    };
    TestRestoreController& job = make();
    ASSERT_EQ(0, job.init(bareRestoreInit("opname=\"restore-file\"")));
    // Put in place after init has accepted the request and before start, so that phase 6 meets
    // this state and not the regular one.
    job.fileLevelRestore_ = std::make_unique<NotCarried>(job);
    ASSERT_EQ(0, job.start());
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ((std::vector<int>{1, 2, 3, 4, 6}), job.phases);
    EXPECT_EQ(std::vector<int>{RestoreState::kErrorNotCarried}, job.quits);
    // The appliance hears of it only by the end of the session: nothing was sent.
    EXPECT_EQ("(none)", link_->sentSinceLastRead());
}

// Four connectors go in and two services come out. A connector that does not offer restore and one
// that refuses to make a service are passed over without failing the job, and the other two
// receive the same parameters.
TEST_F(RestoreControllerTest, EveryConnectorThatOffersRestoreGetsAServiceWithTheJobsParameters)
{
    TestConnector first;
    TestConnector noRestore;
    noRestore.offerRestore(false);
    TestConnector refusing;
    refusing.refuseRestoreService(true);
    TestConnector second;
    // Encrypted in the request, as the job expects it. The services must get the plain text, so
    // the decryption is checked where the value is handed over.
    const std::string password = encryptString("job password");
    // Kept in a variable because the services must hold this text unchanged as their backup
    // metadata. The volume paths end in a backslash, which is why the string literals carry three
    // before the closing quote.
    const std::string request = bareRestoreInit(
        "opname=\"mount\" authusername=\"restorer\" authpassword=\"" + password +
            "\" policyoptions=\"quorlintype#full|cafscripttimeout#600\" restore-options=\"keep\" poweronvm=\"vm7\" "
            "remount=\"true\" rebootRemount=\"yes\" logModelV2=\"true\" hostappcredentials=\"appuser#sa|apppassword#" +
            encryptString("app password") + "|appothercredential#" + encryptString("other") + "\"",
        "<mountreplacerestore/><reprovision/>"
        "<provisioning-options><dbname>db1</dbname></provisioning-options>"
        "<restore-locations><volume source=\"D:\\\" target=\"F:\\\"/></restore-locations>"
        "<discover><applications><application name=\"db1\"/></applications></discover>"
        "<applications><app><vol backedupmountpoint=\"D:\\\"/><vol backedupmountpoint=\"E:\\\"/></app></applications>"
        "<logmountmap><applications><app><vol backedupmountpoint=\"L:\\\"/></app></applications></logmountmap>");
    TestRestoreController& job = make({&first, &noRestore, &refusing, &second});
    ASSERT_EQ(0, job.init(request));
    ASSERT_EQ(0, job.start());
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{0}, job.quits);
    EXPECT_TRUE(noRestore.restoreServices().empty());
    EXPECT_TRUE(refusing.restoreServices().empty());
    ASSERT_EQ(2u, job.getProviderServices().size());
    for (TestConnector* connector : {&first, &second}) {
        // An assertion and not an expectation, because the next line indexes the list.
        ASSERT_EQ(1u, connector->restoreServices().size());
        TestRestoreService& service = *connector->restoreServices()[0];
        // The job has ended by now and its services still run: the end of the phases does not
        // close them.
        EXPECT_TRUE(service.isRunning());
        EXPECT_EQ("restorer", service.getAuthUserName());
        EXPECT_EQ("job password", service.getAuthPassword());
        EXPECT_EQ("quorlintype#full|cafscripttimeout#600", service.getPolicyOptions());
        // Taken out of the policy options checked just above, where cafscripttimeout#600 stands
        // beside the log type.
        EXPECT_EQ("600", service.getScriptTimeout());
        EXPECT_EQ("keep", service.getRestoreOptions());
        EXPECT_EQ(request, service.getBackupMetadata());
        EXPECT_EQ(RestoreService::kOperationMount, service.getOperationType());
        EXPECT_TRUE(service.getMountReplaceRestore());
        EXPECT_TRUE(service.getReprovision());
        EXPECT_TRUE(service.getRemount());
        // Written as "yes" in the request, while remount is written as "true"; both spellings
        // count as set.
        EXPECT_TRUE(service.getRebootRemount());
        // The flag logModelV2="true" reaches the service as the number 2.
        EXPECT_EQ(2, service.getLogModel());
        EXPECT_EQ(job.getLogMountVolumes(), service.getLogMountMapVolumes());
        EXPECT_EQ(1u, service.getLogMountMapVolumes().size());
        EXPECT_EQ("db1", service.getProvisioningOptions().getValue("dbname", ""));
        EXPECT_EQ("F:\\", service.getRestoreLocations().getTarget("D:\\"));
        // The three application credentials come from one attribute, split at "|" into pairs and
        // at "#" into name and value. The user is plain text there, and the two secrets are
        // decrypted on the way.
        EXPECT_EQ("sa", service.getAppUser());
        EXPECT_EQ("app password", service.getAppPassword());
        EXPECT_EQ("other", service.getAppOtherCredential());
        EXPECT_EQ("vm7", service.getPowerOnVm());
        EXPECT_EQ(job.getDiscoveredApplications(), service.getDiscoveredApplications());
        EXPECT_EQ(1u, service.getDiscoveredApplications().size());
        EXPECT_EQ(job.getAppVolumes(), service.getApplicationVolumes());
        EXPECT_EQ(2u, service.getApplicationVolumes().size());
        // Compares addresses, not contents. The service holds the job's own script environment, so
        // a value the job puts there later is seen by the service too.
        EXPECT_EQ(&job.scriptExecutor().getEnvironmentRef(), service.getAssociatedObject());
        // Phase 1 only hands parameters over: no step ran.
        EXPECT_TRUE(service.steps().empty());
    }
}

// Having no service is not an error: phase 1 passes with an empty list, and the job runs through
// every phase to a successful end.
TEST_F(RestoreControllerTest, WithoutAConnectorOfferingRestoreTheJobGoesOnWithoutServices)
{
    TestConnector noRestore;
    noRestore.offerRestore(false);
    TestRestoreController& job = make({&noRestore});
    ASSERT_EQ(0, job.init(bareRestoreInit("opname=\"mount\"")));
    ASSERT_EQ(0, job.start());
    ASSERT_TRUE(jobEnded());
    EXPECT_TRUE(job.getProviderServices().empty());
    EXPECT_EQ(kAllPhases, job.phases);
    EXPECT_EQ(std::vector<int>{0}, job.quits);
}

// A service that is made but does not come to run must end the job in phase 1 instead of holding
// it up. The appliance learns of it from a failed restore-init reply.
TEST_F(RestoreControllerTest, AServiceThatNeverRunsFailsPhaseOneWithAFailedRestoreInit)
{
    TestConnector connector;
    connector.onRestoreService([](TestRestoreService& service, int) { service.neverRuns = true; });
    TestRestoreController& job = make({&connector});
    ASSERT_EQ(0, job.init(bareRestoreInit("opname=\"mount\"", kScripts)));
    core_testing::LogCapture log;
    {
        // Lives only for this block, which covers the start and the wait for the service up to the
        // limit of 60 seconds that the error names.
        StillClock still;
        // The start itself succeeds. The failure comes later, while the link is pumped, and shows
        // in the reply and the quit code, not in this return value.
        ASSERT_EQ(0, job.start());
        ASSERT_TRUE(jobEnded());
    }
    XmlCommand reply;
    reply.parse(link_->nextReply());
    EXPECT_EQ("restore-init", reply.name);
    EXPECT_EQ("failed", reply.getAttribute("value"));
    EXPECT_EQ("5042", reply.getAttribute("errorcode"));
    // The reply carries two texts: the catalogue's general one for 5042 here, and below it the one
    // that says what happened in this job.
    EXPECT_EQ(getErrorMessage(5042), reply.getAttribute("message"));
    EXPECT_EQ("RestoreController: A restore service did not start within 60 seconds",
              reply.getAttribute("errormessage"));
    EXPECT_EQ(std::vector<int>{1}, job.phases);
    EXPECT_EQ((Lines{"quit 5042", "script abort"}), job.journal.calls());
    EXPECT_EQ(1, link_->session().getJobStatus());
}

// A service stuck in a step must not keep the controller from being destroyed. After its limit the
// controller logs the fact and leaves the service alive, because the service's thread is still
// using it.
TEST_F(RestoreControllerTest, AServiceThatDoesNotCloseIsLeftRatherThanWaitedForEver)
{
    TestConnector connector;
    // Holds the step: the observer waits on the shared future until the test sets the value at the
    // end.
    std::promise<void> gate;
    std::shared_future<void> opened = gate.get_future().share();
    // Atomic because the observer sets it on the service's thread while the test reads it from its
    // own.
    std::atomic<bool> entered{false};
    connector.onRestoreService([&](TestRestoreService& service, int) {
        // Captures the gate and the flag by reference, so both must outlive the step. The test
        // keeps to this by waiting for the service to close before it returns.
        service.setStepObserver([&](const std::string&, int) {
            entered = true;
            opened.wait();
        });
    });
    TestRestoreController& job = make({&connector});
    // The job stays in phase 3 (the state waits for the appliance), its service started.
    job.scripts["InitVolumeSets"].execute = [](RestoreController&) { return RestoreState::waiting(); };
    ASSERT_EQ(0, job.init(bareRestoreInit("opname=\"mount\"")));
    ASSERT_EQ(0, job.start());
    // Being in phase 3 shows that phase 1 is over, so the service exists and runs when it is
    // fetched below.
    ASSERT_TRUE(link_->pumpUntil([&] { return job.phase() == RestoreController::kPhaseInitVolumeSets; }));
    TestRestoreService* service = connector.restoreServices().at(0);
    ACE_Future<ExecutionContext> started;
    // Returns although the step is about to block, because the step runs on the service's thread.
    // The future is not waited on here.
    ASSERT_EQ(0, service->scanMappedVolumes(started));
    // Without this wait the controller could be destroyed before the step had begun, and the
    // service might then close in time.
    ASSERT_TRUE(link_->pumpUntil([&] { return entered.load(); }));

    core_testing::LogCapture log;
    {
        StillClock still;
        // Destroying the controller is the act under test: it asks for the close, waits for it and
        // gives up, all inside this call.
        controller_.reset();
    }
    EXPECT_NE(std::string::npos, log.text().find("did not close within 600 seconds, leaving it"));
    // Left to its thread, the service can go once that has ended.
    gate.set_value();
    ASSERT_TRUE(link_->pumpUntil([&] { return service->isClosed(); }));
    // The controller has given up the service, so the test has to free it, and may do so only once
    // isClosed shows that its thread has finished with the object.
    delete service;
}

// Errors, warnings and events are gathered from several owners into one list for the job. The
// order is fixed by owner: the job, then its services in the order of their connectors, then, for
// events, the disk manager.
TEST_F(RestoreControllerTest, MessagesAndEventsOfTheJobComeFromTheJobItsServicesAndTheDiskManagerOnce)
{
    TestConnector first;
    TestConnector second;
    TestRestoreController& job = make({&first, &second});
    // Keeps the job waiting in phase 3, with both services started and the job not yet ended,
    // while the test fills in the messages.
    job.scripts["InitVolumeSets"].execute = [](RestoreController&) { return RestoreState::waiting(); };
    ASSERT_EQ(0, job.init(bareRestoreInit("opname=\"mount\"")));
    ASSERT_EQ(0, job.start());
    ASSERT_TRUE(link_->pumpUntil([&] { return job.phase() == RestoreController::kPhaseInitVolumeSets; }));
    TestRestoreService& one = *first.restoreServices().at(0);
    TestRestoreService& two = *second.restoreServices().at(0);

    // The trailing space belongs to the message. The texts are joined without a separator, as the
    // expected result below shows.
    job.setErrorMsg("job failed. ");
    one.setErrorMsg("first failed. ");
    two.setErrorMsg("second failed.");
    job.setWarningMsg("job warns. ");
    two.setWarningMsg("second warns.");
    // The first service has set no warning, so in the warnings the second service's text follows
    // the job's directly, with no gap for the missing one.
    EXPECT_EQ("job failed. first failed. second failed.", job.collectErrorMessages());
    EXPECT_EQ("job warns. second warns.", job.collectWarningMessages());

    job.addEvent({3, 101, "the job's"});
    // Added before the first service's event and still expected after it: 101, 103, 102, 104
    // follows the owners and not the time of adding.
    two.addEvent(AgentEvent{3, 102, "the second service's"});
    one.addEvent(AgentEvent{3, 103, "the first service's"});
    getVdsManager()->addJobEvent("Job_7", AgentEvent{3, 104, "the disk manager's"});
    // Filed under another job's name, so it must not turn up in this job's list.
    getVdsManager()->addJobEvent("Job_8", AgentEvent{3, 105, "another job's"});
    std::vector<int32_t> ids;
    for (const AgentEvent& event : job.collectEvents())
        ids.push_back(event.id);
    EXPECT_EQ((std::vector<int32_t>{101, 103, 102, 104}), ids);
    // Collecting takes the events away from their owners, so a second call finds nothing and no
    // event is reported twice.
    EXPECT_TRUE(job.collectEvents().empty());
    // No collection of Job_7 takes this event, so it is removed by hand and not left for a later
    // test in the same process.
    getVdsManager()->clearJobEvents("Job_8");
}

// Only mount, unmount and restore have names of their own. The two file operations share the
// general name with a job whose operation is not set.
TEST_F(RestoreControllerTest, TheJobTypeNameFollowsTheOperation)
{
    const struct {
        int32_t operation;
        const char* name;
    } cases[] = {{RestoreController::None, "restore_job"},        {RestoreController::Mount, "mount"},
                 {RestoreController::Unmount, "unmount"},         {RestoreController::Restore, "restore"},
                 {RestoreController::RestoreFile, "restore_job"}, {RestoreController::RecoverFiles, "restore_job"}};
    // One controller serves the whole table and needs no init, since the name is worked out from
    // the operation set last.
    TestRestoreController& job = make();
    for (const auto& c : cases) {
        job.setOperationType(c.operation);
        EXPECT_EQ(c.name, job.getJobTypeName()) << c.operation;
    }
}

} // namespace
