// Phases 2, 7 and 11 of a restore job as the appliance and the services see them: the clean-up before the
// restore, the mount of the mapped volumes and their applications with the restore-mount reply of a mount into
// restore locations and its wait for restore-unmount, and the unmount of the applications and volumes with the
// failure reply of the clean-up.
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/mount_mapped_volumes.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/jobs/restore/unmount_mapped_volumes.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <gtest/gtest.h>

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <utility>
#include <vector>

namespace {

using restore_testing::parsed;
using restore_testing::restoreInit;
using restore_testing::stepNames;
using restore_testing::volumeMapping;
using restore_testing::TestRestoreController;
using services_testing::TestConnector;
using services_testing::TestRestoreService;
using Lines = std::vector<std::string>;

// A mount request with this child sends its restore-mount reply once everything is mounted and
// then waits for restore-unmount. The same request without it ends right after the mount and says
// nothing.
const char* const kLocations = "<restore-locations usesourcelocation=\"true\"/>";
// Added to a mount into restore locations, this attribute takes away both the reply and the wait:
// the job mounts, stays silent and ends with 0.
const char* const kMappedVolumePhasesLogBackup = "policyoptions=\"quorlintype#log|\"";

// The children of an element by name, in document order.
Lines childNames(XmlCommand& element)
{
    Lines names;
    for (XmlCommand* child = element.firstChild; child != nullptr; child = child->nextSibling)
        names.push_back(child->name);
    return names;
}

// The "stat" children of a "stats" element as (index, name, value).
std::vector<std::tuple<std::string, std::string, std::string>> stats(XmlCommand& reply)
{
    // A reply without a stats element gives an empty list, so a comparison with expectedStats
    // fails instead of following a null pointer.
    std::vector<std::tuple<std::string, std::string, std::string>> out;
    XmlCommand* element = reply.findChild("stats");
    if (element == nullptr)
        return out;
    // The search position is kept in the parent: findNextChild takes no name and goes on from the
    // last findChild on the same element, so the loop body must not start another search on it.
    for (XmlCommand* stat = element->findChild("stat"); stat != nullptr; stat = element->findNextChild())
        out.emplace_back(stat->getAttribute("index"), stat->getAttribute("name"), stat->getAttribute("value"));
    return out;
}

// The full list in reply order, with values as text. Index 16 is the one that varies because the
// scripted services fill no other counter. A counter added, dropped or moved in the reply breaks
// the comparison.
std::vector<std::tuple<std::string, std::string, std::string>> expectedStats(const std::string& bytesCopied)
{
    return {{"1", "statNumberOfVolumes", "0"},
            {"16", "statBytesCopied", bytesCopied},
            {"17", "statTimeSpentReading", "0"},
            {"18", "statTimeSpentWriting", "0"},
            {"19", "statApplicationFreezeTime", "0"},
            {"37", "statDeviceSize", "0"},
            {"38", "statAllocatedDeviceSize", "0"},
            {"39", "statApplicationReservedSize", "0"},
            {"40", "statApplicationSize", "0"}};
}

// A test sets mapsResult_ and failures_ first and then calls begin, which builds a new controller
// and starts it, so a change made after begin may come too late. Tests with a table run all rows
// on one fixture and call fresh() after each row, which keeps one row's failures out of the next.
class MappedVolumePhasesTest : public restore_testing::RestoreJobTest {
protected:
    // Starts a job of the request with phases 2, 7 and 11 real and the others scripted; phase 3 leaves one volume
    // set with one mapping, one disk map and the mode.
    void begin(const std::string& request, std::vector<ServiceProvider*> providers,
               int32_t mode = RestoreController::InBand)
    {
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::move(providers));
        TestRestoreController& job = *controller_;
        job.realStates = {"RestorePreCleanup", "MountMappedVolumes", "UnmountMappedVolumes"};
        // The script is stored in the job, so mode, a parameter of begin, is captured by value.
        // mapsResult_ and set_ are reached through this when the phase runs.
        job.scripts["InitVolumeSets"].execute = [this, mode](RestoreController& job) {
            job.setDataMovementMode(mode);
            set_ = std::make_shared<FakeRestoreVolumeSet>(log_, "vs1");
            set_->metadataMaps = {volumeMapping("{backed}", "{mounted}")};
            set_->metadataMapsResult = mapsResult_;
            job.getVolumeSets().push_back(set_);
            job.getDiskMaps().emplace_back("b1", "0", "m1", "s1", "", false);
            return RestoreState::phaseDone();
        };
        // These scripts go in after the one for InitVolumeSets, so an entry of that name in
        // failures_ would replace it. The code is copied with an init capture because C++17 does
        // not let a lambda capture a structured binding by name.
        for (const auto& [state, code] : failures_)
            job.scripts[state].execute = [code = code](RestoreController&) { return RestoreState::failed(code); };
        // Both calls give 0 even for a job whose phase fails later: such a failure shows in the
        // reply and in quits, not in these results.
        EXPECT_EQ(0, job.init(request));
        EXPECT_EQ(0, job.start());
    }
    // Usable after begin, which creates the controller that owns this phase.
    MountMappedVolumes& mountState() { return *job().mountMappedVolumes_; }
    void fresh()
    {
        RestoreJobTest::fresh();
        log_ = std::make_shared<CallLog>();
        set_.reset();
        mapsResult_ = 0;
        failures_.clear();
    }

    CallLogPtr log_ = std::make_shared<CallLog>();
    std::shared_ptr<FakeRestoreVolumeSet> set_;
    // What the fake set returns when asked for its maps. A value other than 0 lets both mount
    // steps succeed and makes the building of the mounted map fail.
    int mapsResult_ = 0;
    // Scripted states that fail, with their codes.
    std::map<std::string, int> failures_;
};

// Two services whose counters of bytes copied hold 100 and 23.
struct TwoServices {
    TwoServices()
    {
        // The two amounts differ so that the sum, 100 + 23 = 123, cannot be mistaken for the
        // counter of one service or for one service counted twice.
        first.onRestoreService([](TestRestoreService& service, int) { service.getStatistics()[16] = 100; });
        second.onRestoreService([](TestRestoreService& service, int) { service.getStatistics()[16] = 23; });
    }
    // The pointers lead to members of this struct, so it has to stay alive for as long as a job
    // uses the providers.
    std::vector<ServiceProvider*> providers() { return {&first, &second}; }
    TestRestoreService& service(int index) { return *(index == 0 ? first : second).restoreServices().at(0); }

    TestConnector first;
    TestConnector second;
};

// Follows one mount from the reply through the wait to the end. The order matters: the reply is
// taken first, then the wait is observed, and then the answer is sent that lets phase 11 unmount
// the volumes.
TEST_F(MappedVolumePhasesTest, AMountIntoRestoreLocationsAnswersWithTheStatisticsAndTheMapAndWaitsForTheUnmount)
{
    struct Case {
        const char* name;
        std::string answer;
    } cases[] = {
        {"restore-unmount", "<restore-unmount/>"},
        {"restore-unmount that failed", "<restore-unmount value=\"failed\"/>"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoServices services;
        // Capturing starts before the job does, because the lines looked for below are written
        // while the reply is being built.
        core_testing::LogCapture log;
        begin(restoreInit("opname=\"mount\"", kLocations), services.providers());
        const std::unique_ptr<XmlCommand> reply = parsed(link_->nextReply());
        EXPECT_EQ("restore-mount", reply->name);
        EXPECT_EQ("OK", reply->getAttribute("value"));
        EXPECT_EQ((Lines{"stats", "applications"}), childNames(*reply));
        EXPECT_EQ(expectedStats("123"), stats(*reply));
        // The phase keeps the total over its services, and the reply takes its value from the same
        // counter index.
        EXPECT_EQ(123u, mountState().statistic(16));
        XmlCommand* app = reply->findChild("applications")->findChild("app");
        ASSERT_NE(nullptr, app);
        ASSERT_NE(nullptr, app->findChild("vol"));
        // This id is the mounted side of the mapping that the InitVolumeSets script put into the
        // volume set.
        EXPECT_EQ("{mounted}", app->findChild("vol")->getAttribute("mountedvolumeid"));
        EXPECT_NE(std::string::npos, log.text().find("Adding mountedmap to the xml response"));
        EXPECT_NE(std::string::npos,
                  log.text().find("PrepareRestoreTargets: Sending RestorePrepare XML response to MEV engine: "));

        // The job waits, watching the appliance's heartbeat.
        for (int i = 0; i < 10; ++i)
            link_->socket().pump(20);
        // Ten rounds on the socket without an answer from the appliance must leave the job
        // running. A job that went straight on to phase 11 would be finished here.
        EXPECT_FALSE(job().isFinished());
        ASSERT_NE(nullptr, mountState().heartbeatTimer());
        EXPECT_TRUE(mountState().heartbeatTimer()->hasTimer());
        // No unmount step may appear yet, or the volumes would be gone while the appliance still
        // uses them.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ((Lines{"mountMappedVolumes", "mountMappedApplications"}), stepNames(services.service(i)));

        // The answer has to come after the checks of the wait, since it makes the job run to its
        // end.
        sendAndEnd(c.answer);
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        // An accepted restore-unmount becomes the current request in place of restore-init. The
        // next test checks that a refused answer does not.
        EXPECT_EQ("restore-unmount", job().getCurrentRequestName());
        EXPECT_FALSE(mountState().heartbeatTimer()->hasTimer());
        // The applications went to the restore locations: only the volumes are unmounted, and nothing is said.
        for (int i = 0; i < 2; ++i)
            EXPECT_EQ((Lines{"mountMappedVolumes", "mountMappedApplications", "unmountMappedVolumes"}),
                      stepNames(services.service(i)));
        // The reply of the mount was already taken above, so a successful unmount must leave
        // nothing in the queue.
        EXPECT_EQ(Lines{}, repliesLeft());
        fresh();
    }
}

// Each way the wait can end other than by restore-unmount has its own quit code, for example 5028
// for a wrong request and for text that is not XML, but 5001 for an empty answer.
TEST_F(MappedVolumePhasesTest, TheWaitForTheUnmountEndsWithTheJobsFailureOnAnyOtherAnswer)
{
    struct Case {
        const char* name;
        // An answer sent, or the way the wait ends without one.
        std::string answer;
        // Read when answer is empty. The two rows that send a text carry Empty here merely to fill
        // the field.
        WaitEnd event;
        // An empty list means that the job has not quit: a time-out whose heartbeat could be sent
        // leaves it waiting, while one whose heartbeat fails ends it with 5063.
        std::vector<int> quits;
    } cases[] = {
        {"another request", "<restore-mount/>", WaitEnd::Empty, {5028}},
        {"not XML", "restore-unmount", WaitEnd::Empty, {5028}},
        {"empty answer", "", WaitEnd::Empty, {5001}},
        {"session closed", "", WaitEnd::Closed, {5017}},
        {"heartbeat time-out, heartbeat sent", "", WaitEnd::Timeout, {}},
        {"heartbeat time-out, heartbeat fails", "", WaitEnd::TimeoutFailing, {5063}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        begin(restoreInit("opname=\"mount\"", kLocations), {&connector});
        // The wait begins after this reply, so it must be taken before an answer is sent or the
        // wait is ended.
        ASSERT_EQ("OK", parsed(link_->nextReply())->getAttribute("value"));
        if (c.answer.empty()) {
            endWait(mountState(), c.event, c.quits);
        } else {
            sendAndEnd(c.answer);
            EXPECT_EQ(c.quits, job().quits);
            EXPECT_FALSE(mountState().heartbeatTimer()->hasTimer());
        }
        // The request name changes on restore-unmount alone. Even the well-formed restore-mount of
        // the first row leaves the name as it was.
        EXPECT_EQ("restore-init", job().getCurrentRequestName());
        fresh();
    }
}

// A failure still reports statistics here, unlike the failed mounts of other jobs further down,
// whose replies have no children.
TEST_F(MappedVolumePhasesTest, AFailedMountIntoRestoreLocationsStillReportsTheStatistics)
{
    struct Case {
        const char* name;
        // Empty when no service step fails. That row fails through mapsResult, after both mount
        // steps have gone well.
        std::string failingStep;
        int code;
        int mapsResult;
        // The total is 0 when a mount step failed, although the services hold 100 and 23. It is
        // 123 when the steps succeeded and the map could not be built, so the counters are added
        // up between these two points.
        std::string bytesCopied;
        Lines steps;
    } cases[] = {
        {"the volumes", "mountMappedVolumes", 5202, 0, "0", {"mountMappedVolumes"}},
        {"the applications", "mountMappedApplications", 5090, 0, "0",
         {"mountMappedVolumes", "mountMappedApplications"}},
        {"the mounted map", "", -1, -1, "123", {"mountMappedVolumes", "mountMappedApplications"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TwoServices services;
        if (!c.failingStep.empty())
            services.second.onRestoreService([&c](TestRestoreService& service, int) {
                // The failing service has a counter too, so the total of 0 comes from the failed
                // step and not from an empty counter.
                service.getStatistics()[16] = 23;
                service.setCode(c.failingStep, c.code);
                service.setErrorMsg("the service's error");
            });
        mapsResult_ = c.mapsResult;
        begin(restoreInit("opname=\"mount\"", kLocations), services.providers());
        const std::unique_ptr<XmlCommand> reply = parsed(link_->nextReply());
        EXPECT_EQ("restore-mount", reply->name);
        EXPECT_EQ("failed", reply->getAttribute("value"));
        EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
        EXPECT_EQ(getErrorMessage(c.code), reply->getAttribute("message"));
        // The service's text is passed on when a service step failed. A map that cannot be read
        // has no such text, so the attribute reads as empty.
        EXPECT_EQ(c.failingStep.empty() ? "" : "the service's error", reply->getAttribute("errormessage"));
        // A failed reply has no applications element, so the appliance is never handed a partial
        // map.
        EXPECT_EQ(Lines{"stats"}, childNames(*reply));
        EXPECT_EQ(expectedStats(c.bytesCopied), stats(*reply));
        ASSERT_TRUE(jobEnded());
        // The job quits with the general code 1; the exact code, such as 5202, is found in the
        // reply.
        EXPECT_EQ(std::vector<int>{1}, job().quits);
        // The second service is the one made to fail, so its list shows that a failure in mounting
        // volumes keeps the applications step from starting.
        EXPECT_EQ(c.steps, stepNames(services.service(1)));
        fresh();
    }
}

// The rows show how operation, data movement mode and restore locations choose the steps. An
// in-band restore needs no mapped volume and runs none, an out-of-band restore mounts and unmounts
// within one job, and a plain mount leaves everything mounted.
TEST_F(MappedVolumePhasesTest, EveryOtherJobMountsWhatItsOperationNeedsAndSaysNothingWhenAllWent)
{
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        int32_t mode;
        // The steps of phases 7 and 11 together, in call order. An empty list means that neither
        // phase called the service.
        Lines steps;
    } cases[] = {
        {"mount", "opname=\"mount\"", "", RestoreController::InBand, {"mountMappedVolumes", "mountMappedApplications"}},
        {"mount of a log backup into restore locations",
         std::string("opname=\"mount\" ") + kMappedVolumePhasesLogBackup,
         kLocations,
         RestoreController::InBand,
         {"mountMappedVolumes", "mountMappedApplications"}},
        {"restore of an out-of-band backup",
         "opname=\"restore\"",
         "",
         RestoreController::OutOfBand,
         {"mountMappedVolumes", "unmountMappedVolumes"}},
        {"restore of an in-band backup", "opname=\"restore\"", "", RestoreController::InBand, {}},
        {"unmount",
         "opname=\"unmount\"",
         "",
         RestoreController::InBand,
         {"unmountMappedApplications", "unmountMappedVolumes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        core_testing::LogCapture log;
        begin(restoreInit(c.attributes, c.children), {&connector}, c.mode);
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        EXPECT_EQ(Lines{}, repliesLeft());
        EXPECT_EQ(c.steps, stepNames(*connector.restoreServices().at(0)));
        // Phase 2 says so and changes nothing.
        const size_t need = log.text().find("RestorePreCleanup: need to cleanup");
        // The position found here is the start of the next search, which proves that the second
        // line was logged after the first.
        ASSERT_NE(std::string::npos, need);
        EXPECT_NE(std::string::npos, log.text().find("Entering restorePreCleanup", need));
        EXPECT_EQ(std::string::npos, log.text().find("not available in this build"));
        fresh();
    }
}

// These requests have no restore locations and do not ask for clean-up with failOnMountError, so
// the mount rows end with whatever was mounted before the failure. The restore row unmounts its
// volumes by itself.
TEST_F(MappedVolumePhasesTest, AFailedMountOfAnyOtherJobAnswersOnceWithoutChildrenAndFailsWithOne)
{
    struct Case {
        const char* name;
        std::string attributes;
        int32_t mode;
        std::string failingStep;
        int code;
        Lines steps;
    } cases[] = {
        {"mount, the volumes", "opname=\"mount\"", RestoreController::InBand, "mountMappedVolumes", 5202,
         {"mountMappedVolumes"}},
        {"mount, the applications", "opname=\"mount\"", RestoreController::InBand, "mountMappedApplications", 5090,
         {"mountMappedVolumes", "mountMappedApplications"}},
        // Cleaned up on failure: the volumes are unmounted again, and the failure was answered already.
        {"out-of-band restore", "opname=\"restore\"", RestoreController::OutOfBand, "mountMappedVolumes", 5202,
         {"mountMappedVolumes", "unmountMappedVolumes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        connector.onRestoreService([&c](TestRestoreService& service, int) { service.setCode(c.failingStep, c.code); });
        begin(restoreInit(c.attributes), {&connector}, c.mode);
        ASSERT_TRUE(jobEnded());
        const Lines replies = repliesLeft();
        // Guards the access to the first reply, which would be out of range if the job had failed
        // silently.
        ASSERT_FALSE(replies.empty());
        const std::unique_ptr<XmlCommand> reply = parsed(replies[0]);
        // The name follows the kind of job: the failed volume mount of an out-of-band restore is
        // answered as restore-unmount, that of a mount job as restore-mount.
        EXPECT_EQ(c.mode == RestoreController::OutOfBand ? "restore-unmount" : "restore-mount", reply->name);
        EXPECT_EQ("failed", reply->getAttribute("value"));
        EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
        // Neither statistics nor a map is sent, as those belong to a mount into restore locations.
        EXPECT_EQ(nullptr, reply->firstChild);
        EXPECT_EQ(std::vector<int>{1}, job().quits);
        EXPECT_EQ(c.steps, stepNames(*connector.restoreServices().at(0)));
        // Phase 11 also runs in the out-of-band row, and a second reply from it would show here.
        EXPECT_EQ(1u, replies.size());
        fresh();
    }
}

// A mount that cleans up on failure answers its failure once, with the failing step's code, and unmounts its
// volumes even when its applications' clean-up fails: what runs on them is the failed mount's own.
TEST_F(MappedVolumePhasesTest, AFailedMountThatCleansUpAnswersOnceAndLeavesNothingMounted)
{
    struct Case {
        const char* name;
        // Codes by step name. The last row needs two entries, one for the mount and one for its
        // clean-up.
        std::map<std::string, int> failingSteps;
        int code;
        Lines steps;
    } cases[] = {
        {"the volumes", {{"mountMappedVolumes", 5202}}, 5202,
         {"mountMappedVolumes", "unmountMappedApplications", "unmountMappedVolumes"}},
        {"the applications", {{"mountMappedApplications", 5241}}, 5241,
         {"mountMappedVolumes", "mountMappedApplications", "unmountMappedApplications", "unmountMappedVolumes"}},
        {"the applications, whose clean-up fails too",
         {{"mountMappedApplications", 5241}, {"unmountMappedApplications", 5301}},
         5241,
         {"mountMappedVolumes", "mountMappedApplications", "unmountMappedApplications", "unmountMappedVolumes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        connector.onRestoreService([&c](TestRestoreService& service, int) {
            for (const auto& [step, code] : c.failingSteps)
                service.setCode(step, code);
        });
        // failOnMountError is what brings in the unmount steps: with the same failing step but
        // without this attribute, the previous test sees the mount steps alone.
        begin(restoreInit("opname=\"mount\" failOnMountError=\"true\""), {&connector});
        ASSERT_TRUE(jobEnded());
        const Lines replies = repliesLeft();
        ASSERT_EQ(1u, replies.size()) << ::testing::PrintToString(replies);
        const std::unique_ptr<XmlCommand> reply = parsed(replies[0]);
        EXPECT_EQ("restore-mount", reply->name);
        EXPECT_EQ("failed", reply->getAttribute("value"));
        // In the last row the mount fails with 5241 and the clean-up with 5301. The reply must
        // carry 5241, the cause of the failure.
        EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
        // The volumes are unmounted even after unmountMappedApplications failed. An unmount job
        // differs: there the same failure stops the phase before the volumes.
        EXPECT_EQ(c.steps, stepNames(*connector.restoreServices().at(0)));
        fresh();
    }
}

// Asks the phase for its decision without starting a job. The result depends on the operation, the
// mode, the restore locations, the log backup option and whether the job failed. A plain mount,
// for example, is skipped on success and unmounted on failure, while an in-band restore is skipped
// both times.
TEST_F(MappedVolumePhasesTest, TheUnmountPhaseRunsForTheJobsThatMountedFromTheMappedVolumes)
{
    struct Case {
        const char* name;
        std::string attributes;
        std::string children;
        int32_t mode;
        bool jobFailed;
        bool runs;
    } cases[] = {
        {"out-of-band restore", "opname=\"restore\"", "", RestoreController::OutOfBand, false, true},
        {"in-band restore", "opname=\"restore\"", "", RestoreController::InBand, false, false},
        {"in-band restore that failed", "opname=\"restore\"", "", RestoreController::InBand, true, false},
        {"unmount", "opname=\"unmount\"", "", RestoreController::InBand, false, true},
        {"mount into restore locations", "opname=\"mount\"", kLocations, RestoreController::InBand, false, true},
        {"mount of a log backup into restore locations",
         std::string("opname=\"mount\" ") + kMappedVolumePhasesLogBackup, kLocations, RestoreController::InBand, false,
         false},
        {"mount of a log backup that failed", std::string("opname=\"mount\" ") + kMappedVolumePhasesLogBackup,
         kLocations, RestoreController::InBand, true, true},
        {"mount", "opname=\"mount\"", "", RestoreController::InBand, false, false},
        {"mount that failed", "opname=\"mount\"", "", RestoreController::InBand, true, true},
        {"file restore that failed", "opname=\"restore-file\"", "", RestoreController::InBand, true, false},
        {"recover files", "opname=\"recoverfiles\"", "", RestoreController::OutOfBand, false, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller_ = std::make_unique<TestRestoreController>(link_->session());
        job().realStates = {"UnmountMappedVolumes"};
        ASSERT_EQ(0, job().init(restoreInit(c.attributes, c.children)));
        // Set by hand because no phase runs here. In the other tests the InitVolumeSets script
        // does this.
        job().setDataMovementMode(c.mode);
        const ExecutionResult result = job().unmountMappedVolumes_->shouldRun(c.jobFailed);
        // An unset result means that the phase has to run, and a result that is already set stands
        // for its outcome.
        EXPECT_EQ(c.runs, result.isUnset());
        if (!c.runs) {
            // A skipped phase counts as a success, so skipping it cannot turn a good job into a
            // failed one.
            EXPECT_EQ(ExecutionResult::kStatusSuccess, result.getStatus());
        }
        // newResult takes no failure flag, so it can be compared with shouldRun just for jobs that
        // have not failed.
        if (!c.jobFailed) {
            EXPECT_EQ(c.runs, job().unmountMappedVolumes_->newResult().isUnset());
        }
        fresh();
    }
}

// A failure during clean-up is reported with the code of the step, but if the job had already
// failed, the clean-up succeeds and its reply carries the earlier code, 5123 in the first row.
TEST_F(MappedVolumePhasesTest, TheCleanUpAnswersAFailureWithTheJobsCodeOrItsOwn)
{
    struct Case {
        const char* name;
        std::string attributes;
        // A scripted state that fails before phase 11, or a service step that fails in it.
        std::string failingState;
        std::string failingStep;
        int code;
        bool rebalanced;
        // The name expected for the reply. It also helps to decide below whether the row has to go
        // through the wait.
        std::string root;
        Lines steps;
    } cases[] = {
        {"a mount that failed earlier", "opname=\"mount\" failOnMountError=\"true\"", "PrepareAppsForRestore", "",
         5123, false, "restore-mount", {"unmountMappedApplications", "unmountMappedVolumes"}},
        {"an unmount whose applications stay mounted", "opname=\"unmount\"", "", "unmountMappedApplications", 5301,
         false, "restore-unmount", {"unmountMappedApplications"}},
        {"an unmount whose volumes stay mounted", "opname=\"unmount\"", "", "unmountMappedVolumes", 5302, false,
         "restore-unmount", {"unmountMappedApplications", "unmountMappedVolumes"}},
        {"an unmount after a rebalance", "opname=\"unmount\"", "", "unmountMappedVolumes", 5302, true,
         "restore-unmount", {"unmountMappedApplications", "unmountMappedVolumes"}},
        {"a mount into restore locations after a rebalance", "opname=\"mount\"", "", "unmountMappedVolumes", 5302,
         true, "restore-mount", {"mountMappedVolumes", "mountMappedApplications", "unmountMappedVolumes"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        connector.onRestoreService([&c](TestRestoreService& service, int) {
            // The first row names no step, as its failure comes from a scripted phase and its
            // clean-up steps must succeed.
            if (!c.failingStep.empty())
                service.setCode(c.failingStep, c.code);
            service.setRebalanceCompleted(c.rebalanced);
            service.setErrorMsg("the service's error");
        });
        if (!c.failingState.empty())
            failures_[c.failingState] = c.code;
        // True for the last row alone: the first row is a mount as well, but it fails in
        // PrepareAppsForRestore. A waiting job needs the restore locations in its request and an
        // answer to get to phase 11.
        const bool waits = c.root == "restore-mount" && c.failingState.empty();
        begin(restoreInit(c.attributes, waits ? kLocations : ""), {&connector});
        if (waits) {
            // Taking the OK reply here leaves the failure of the clean-up as the single reply
            // counted below.
            ASSERT_EQ("OK", parsed(link_->nextReply())->getAttribute("value"));
            link_->send("<restore-unmount/>");
        }
        ASSERT_TRUE(jobEnded());
        const Lines replies = repliesLeft();
        ASSERT_EQ(1u, replies.size());
        const std::unique_ptr<XmlCommand> reply = parsed(replies[0]);
        EXPECT_EQ(c.root, reply->name);
        EXPECT_EQ("failed", reply->getAttribute("value"));
        EXPECT_EQ(std::to_string(c.code), reply->getAttribute("errorcode"));
        EXPECT_EQ(getErrorMessage(c.code), reply->getAttribute("message"));
        EXPECT_EQ("the service's error", reply->getAttribute("errormessage"));
        // The attribute is expected as yes when the service completed a rebalance and reads as
        // empty otherwise.
        EXPECT_EQ(c.rebalanced ? "yes" : "", reply->getAttribute("rebalancecompleted"));
        // A failed phase 11 quits with 1, while a scripted phase that failed earlier makes the job
        // quit with its own code, here 5123.
        EXPECT_EQ(std::vector<int>{c.failingState.empty() ? 1 : c.code}, job().quits);
        // In an unmount job, applications that stay mounted stop the phase, so the volumes below
        // them are not touched. The mount into restore locations has no step for unmounting
        // applications.
        EXPECT_EQ(c.steps, stepNames(*connector.restoreServices().at(0)));
        fresh();
    }
}

} // namespace
