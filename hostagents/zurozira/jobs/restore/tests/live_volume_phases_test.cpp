// Phases 8, 9 and 10 of an in-place restore as the appliance and the services see them: the unmount (and in-band
// export) of the live volumes with the restore-unmount reply and the wait for restore-mount, the copy from the
// staging volumes and the restore of the applications with the restore-mount reply and the wait for
// restore-unmount, and the import and remount of the live volumes. Then whole in-place restores with every phase
// real.
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/backup/records/restore_volume_metadata_map.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/restore/init_volume_sets.h"
#include "hostagents/zurozira/jobs/restore/remount_live_volumes.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_live_volumes.h"
#include "hostagents/zurozira/jobs/restore/testing/restore_job_host.h"
#include "hostagents/zurozira/jobs/restore/unmount_live_volumes.h"
#include "hostagents/zurozira/model/testing/fake_restore_volume_set.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <gtest/gtest.h>

#include <map>
#include <set>
#include <memory>
#include <string>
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

// The opname under which phases 8 to 10 have work to do. Tests that need more attributes append
// them to this text, as in kRestore + " restore-options=...".
const char* const kRestore = "opname=\"restore\"";

// The "mountedvolumeid" of every "vol" of the first "app" of the reply's "applications" child.
Lines mountedVolumes(XmlCommand& reply)
{
    Lines ids;
    // The search runs on cursors kept in the nodes: findChild("vol") starts one on app and
    // findNextChild() continues it, which is why the reply is taken by non-const reference.
    XmlCommand* applications = reply.findChild("applications");
    XmlCommand* app = applications != nullptr ? applications->findChild("app") : nullptr;
    // A marker instead of an empty list, because an app without vol is a valid reply and gives {}.
    // A reply that lacks the app then fails against the expected {} rather than matching it.
    if (app == nullptr)
        return {"(no app)"};
    for (XmlCommand* vol = app->findChild("vol"); vol != nullptr; vol = app->findNextChild())
        ids.push_back(vol->getAttribute("mountedvolumeid"));
    return ids;
}

// A failure reply to the request named `root` with the code, the error table's text for it and the services'
// error texts.
void expectFailure(const std::string& text, const std::string& root, int code, const std::string& errors)
{
    // The tree is owned here until the function returns; the checks are EXPECTs, so one wrong
    // attribute does not hide the others.
    const std::unique_ptr<XmlCommand> reply = parsed(text);
    EXPECT_EQ(root, reply->name);
    EXPECT_EQ("failed", reply->getAttribute("value"));
    EXPECT_EQ(std::to_string(code), reply->getAttribute("errorcode"));
    EXPECT_EQ(getErrorMessage(code), reply->getAttribute("message"));
    EXPECT_EQ(errors, reply->getAttribute("errormessage"));
    // Only an OK reply carries the mounted map.
    EXPECT_EQ(nullptr, reply->findChild("applications"));
}

// Runs one phase for real while its neighbours are scripted, so that a reply, a quit code or a
// service call can be put down to that phase. Table tests build a job per case and call fresh() at
// the end of the loop body, which keeps queued replies, settings and the controller of one case
// out of the next.
class LiveVolumePhasesTest : public restore_testing::RestoreJobTest {
protected:
    // Starts an in-place restore with the named states real and the others scripted; phase 3 sets the mode and
    // leaves one volume set whose mounted map has the test's entries.
    void begin(std::vector<ServiceProvider*> providers, int32_t mode, std::set<std::string> real,
               const std::string& attributes = kRestore, const std::string& children = "")
    {
        controller_ = std::make_unique<TestRestoreController>(link_->session(), std::move(providers));
        TestRestoreController& job = *controller_;
        // The real states and the scripts have to be in place before init and start below, since
        // the job walks through its phases from there.
        job.realStates = std::move(real);
        // The script reads maps_ and mapsResult_ when phase 3 runs, not when it is installed here,
        // so a test sets both before it calls begin. The mode is captured by value because it is a
        // parameter of begin.
        job.scripts["InitVolumeSets"].execute = [this, mode](RestoreController& job) {
            job.setDataMovementMode(mode);
            // The set stands for what phase 3 would have discovered. A non-zero metadataMapsResult
            // makes the request for its mounted map fail: with 5403 the copy phase ends in a
            // failure reply with that code although no service step failed.
            auto set = std::make_shared<FakeRestoreVolumeSet>(log_, "vs1");
            set->metadataMaps = maps_;
            set->metadataMapsResult = mapsResult_;
            job.getVolumeSets().push_back(set);
            return RestoreState::phaseDone();
        };
        // The init capture gives each script its own copy of the code; a structured binding cannot
        // be captured by its plain name before C++20.
        for (const auto& [state, code] : failures_)
            job.scripts[state].execute = [code = code](RestoreController&) { return RestoreState::failed(code); };
        EXPECT_EQ(0, job.init(restoreInit(attributes, children)));
        EXPECT_EQ(0, job.start());
    }
    // Both accessors go through job() at each call, so they give the state of the controller that
    // the latest begin created. A reference kept from one case must not be used in the next.
    UnmountLiveVolumes& unmountState() { return *job().unmountLiveVolumes_; }
    RestoreLiveVolumes& restoreState() { return *job().restoreLiveVolumes_; }
    void fresh()
    {
        // This hides the base version and therefore calls it first. The lines after it repeat the
        // member initialisers below, so a new field with a default needs that default in both
        // places, or the second case of a table starts differently from the first.
        RestoreJobTest::fresh();
        log_ = std::make_shared<CallLog>();
        maps_ = {volumeMapping("{backed}", "{mounted}")};
        mapsResult_ = 0;
        failures_.clear();
    }
    // The job has sent its reply and waits, watching the appliance's heartbeat.
    void expectWaiting(RestoreState& state)
    {
        // Several rounds of the socket give a job that wrongly goes on after its reply the time to
        // finish; checked at once, such a job could still look as if it were waiting.
        for (int i = 0; i < 10; ++i)
            link_->socket().pump(20);
        EXPECT_FALSE(job().isFinished());
        // ASSERT because the next line dereferences the timer. It leaves only this helper, so the
        // calling test carries on after a failure here.
        ASSERT_NE(nullptr, state.heartbeatTimer());
        EXPECT_TRUE(state.heartbeatTimer()->hasTimer());
    }

    CallLogPtr log_ = std::make_shared<CallLog>();
    std::vector<RestoreVolumeMetadataMap> maps_ = {volumeMapping("{backed}", "{mounted}")};
    int mapsResult_ = 0;
    std::map<std::string, int> failures_;
};

// ---- Phase 8: the unmount of the live volumes.

TEST_F(LiveVolumePhasesTest, TheUnmountAnswersAsTheModeAsksAndWaitsOnlyInBandAfterAnOkReply)
{
    struct Case {
        const char* name;
        int32_t mode;
        // Empty means that no step fails. Otherwise the step returns the code below on both
        // services.
        std::string failingStep;
        int code;
        // The calls expected on each of the two services, in order. Out of band the export is
        // absent even on success; in band it is absent only when the unmount failed.
        Lines steps;
        // The reply's value, or empty when none is sent.
        std::string value;
        bool waits;
    } cases[] = {
        {"out of band", RestoreController::OutOfBand, "", 0, {"unmountLiveVolumes"}, "", false},
        {"out of band, the unmount fails", RestoreController::OutOfBand, "unmountLiveVolumes", 5301,
         {"unmountLiveVolumes"}, "failed", false},
        {"in band", RestoreController::InBand, "", 0, {"unmountLiveVolumes", "exportLiveVolumes"}, "OK", true},
        {"in band, the unmount fails: no export", RestoreController::InBand, "unmountLiveVolumes", 5301,
         {"unmountLiveVolumes"}, "failed", false},
        {"in band, the export fails: still OK", RestoreController::InBand, "exportLiveVolumes", 5302,
         {"unmountLiveVolumes", "exportLiveVolumes"}, "OK", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector first;
        TestConnector second;
        // The hook sets up the service that the connector hands to the job, so it is registered
        // before begin. Capturing c by reference is enough, as the job of a case ends within its
        // loop pass.
        for (TestConnector* connector : {&first, &second})
            connector->onRestoreService([&c](TestRestoreService& service, int) {
                if (!c.failingStep.empty())
                    service.setCode(c.failingStep, c.code);
                service.setErrorMsg("the service's error");
            });
        // Created before begin, because the phase writes its lines while the job is being started
        // and run.
        core_testing::LogCapture log;
        begin({&first, &second}, c.mode, {"UnmountLiveVolumes"});
        if (c.waits) {
            const std::unique_ptr<XmlCommand> reply = parsed(link_->nextReply());
            EXPECT_EQ("restore-unmount", reply->name);
            EXPECT_EQ(c.value, reply->getAttribute("value"));
            // Also checked in the case where the export fails with 5302: that code does not show
            // in the OK reply, and the job still goes on to wait.
            EXPECT_EQ("", reply->getAttribute("errorcode"));
            expectWaiting(unmountState());
            // The request that the wait accepts. The phases after it are scripted, so the job then
            // runs to its end and quits with 0.
            sendAndEnd("<restore-mount/>");
            EXPECT_EQ(std::vector<int>{0}, job().quits);
            EXPECT_EQ("restore-mount", job().getCurrentRequestName());
            EXPECT_FALSE(unmountState().heartbeatTimer()->hasTimer());
            // The reply taken above was the only one: restore-mount itself gets no answer from
            // this phase, since a later one owes it.
            EXPECT_EQ(Lines{}, repliesLeft());
        } else {
            ASSERT_TRUE(jobEnded());
            const Lines replies = repliesLeft();
            if (c.value.empty()) {
                EXPECT_EQ(Lines{}, replies);
                EXPECT_EQ(std::vector<int>{0}, job().quits);
            } else {
                ASSERT_EQ(1u, replies.size());
                // Both services fail, and their texts are joined without a separator. The doubled
                // text also shows that the second service is still asked to unmount after the
                // first has failed.
                expectFailure(replies[0], "restore-unmount", c.code, "the service's errorthe service's error");
                // The reply carried the code; the job fails with 1.
                EXPECT_EQ(std::vector<int>{1}, job().quits);
                // No timer object exists at all, which differs from the timer without hasTimer()
                // after an accepted answer: a failed unmount never enters the wait.
                EXPECT_EQ(nullptr, unmountState().heartbeatTimer());
            }
            EXPECT_NE(std::string::npos, log.text().find("UnmountLiveVolumes: unmounting live volumes"));
        }
        for (TestConnector* connector : {&first, &second})
            EXPECT_EQ(c.steps, stepNames(*connector->restoreServices().at(0)));
        fresh();
    }
}

TEST_F(LiveVolumePhasesTest, OnlyAnInPlaceRestoreUnmountsTheLiveVolumes)
{
    struct Case {
        const char* name;
        std::string attributes;
        bool runs;
    } cases[] = {
        {"restore", kRestore, true},
        {"mount", "opname=\"mount\"", false},
        {"unmount", "opname=\"unmount\"", false},
        {"file restore", "opname=\"restore-file\"", false},
        {"recover files", "opname=\"recoverfiles\"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        controller_ = std::make_unique<TestRestoreController>(link_->session());
        // The phases are asked directly through newResult(), so the job is initialised but not
        // started and needs no service provider.
        job().realStates = {"UnmountLiveVolumes", "RestoreLiveVolumes", "RemountLiveVolumes"};
        ASSERT_EQ(0, job().init(restoreInit(c.attributes)));
        // Both modes are tried on one controller, because newResult() decides anew at each call.
        // An unset result means the phase has work; a result already set means it is passed over.
        // For "restore" the copy phase gives a set result in band and an unset one out of band;
        // for "mount" both are set.
        for (int32_t mode : {RestoreController::InBand, RestoreController::OutOfBand}) {
            job().setDataMovementMode(mode);
            EXPECT_EQ(c.runs, job().unmountLiveVolumes_->newResult().isUnset());
            EXPECT_EQ(c.runs, job().remountLiveVolumes_->newResult().isUnset());
            // The copy is the agent's only for an out-of-band backup.
            EXPECT_EQ(c.runs && mode == RestoreController::OutOfBand,
                      job().restoreLiveVolumes_->newResult().isUnset());
        }
        fresh();
    }
}

TEST_F(LiveVolumePhasesTest, RestoreMountHandsEveryServiceItsOptionsAndTheFirstAppsLogMountVolumes)
{
    struct Case {
        const char* name;
        std::string request;
        std::string options;
        // In the second case vol 1 and 2 come from app "a" and vol 4 from app "c". Vol 3 is left
        // out because "b" is the second app of its logmountmap, and the empty logmountmap adds
        // nothing, so the logged count is 3.
        Lines volumes;
    } cases[] = {
        {"without restoreoptions", "<restore-mount/>", "", {}},
        {"two logmountmaps, the second app of each ignored",
         "<restore-mount restoreoptions=\"recover=true\">"
         "<logmountmap><applications><app name=\"a\"><vol id=\"1\"/><vol id=\"2\"/></app>"
         "<app name=\"b\"><vol id=\"3\"/></app></applications></logmountmap>"
         "<logmountmap><applications><app name=\"c\"><vol id=\"4\"><x/></vol></app></applications></logmountmap>"
         "<logmountmap/></restore-mount>",
         "recover=true",
         {"<vol id=\"1\"/>", "<vol id=\"2\"/>", "<vol id=\"4\"><x/></vol>"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector first;
        TestConnector second;
        core_testing::LogCapture log;
        // The services start with options from restore-init, so that the checks after
        // restore-mount can tell a replaced value from one that was never set.
        begin({&first, &second}, RestoreController::InBand, {"UnmountLiveVolumes"},
              std::string(kRestore) + " restore-options=\"from restore-init\"");
        ASSERT_EQ("OK", parsed(link_->nextReply())->getAttribute("value"));
        EXPECT_EQ("from restore-init", first.restoreServices().at(0)->getRestoreOptions());
        sendAndEnd(c.request);
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        // Both services must get the full list; handing it over by moving it to the first would
        // leave the second with nothing.
        for (TestConnector* connector : {&first, &second}) {
            RestoreService& service = *connector->restoreServices().at(0);
            // A restore-mount without restoreoptions sets the options to the empty text; the value
            // from restore-init does not survive it.
            EXPECT_EQ(c.options, service.getRestoreOptions());
            Lines volumes;
            // Each volume arrives as XML text. Parsing it and writing it again gives one form, so
            // the comparison is about elements and attributes and not about layout.
            for (const std::string& volume : service.getLogMountMapVolumes())
                volumes.push_back(parsed(volume)->toXml(true));
            EXPECT_EQ(c.volumes, volumes);
        }
        EXPECT_NE(std::string::npos, log.text().find("UnmountLiveVolumes::onInput - logmountedvolssize " +
                                                     std::to_string(c.volumes.size())));
        fresh();
    }
}

TEST_F(LiveVolumePhasesTest, TheWaitForRestoreMountEndsWithTheJobsFailureOnAnyOtherAnswer)
{
    // The argument names the request that the other wait, in phase 9, would accept; here it has to
    // be refused like any other wrong answer.
    std::vector<WaitCase> cases = waitEndsOtherThan("restore-unmount");
    // What the services would have taken from a restore-mount is left unread.
    cases.push_back({"restore-unmount with options and volumes",
                     "<restore-unmount restoreoptions=\"new\"><logmountmap><applications><app><vol/></app>"
                     "</applications></logmountmap></restore-unmount>",
                     WaitEnd::Empty,
                     {5028}});
    for (const WaitCase& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        core_testing::LogCapture log;
        // Restore-init gives the service options and one log mount volume in advance, so there is
        // something that a refused request could overwrite or clear.
        begin({&connector}, RestoreController::InBand, {"UnmountLiveVolumes"},
              std::string(kRestore) + " restore-options=\"old\" logModelV2=\"true\"",
              "<logmountmap><applications><app><vol id=\"old\"/></app></applications></logmountmap>");
        ASSERT_EQ("OK", parsed(link_->nextReply())->getAttribute("value"));
        RestoreService& service = *connector.restoreServices().at(0);
        const std::vector<std::string> earlierVolumes = service.getLogMountMapVolumes();
        // Without this guard the comparison after the wait could pass on two empty lists and prove
        // nothing.
        ASSERT_EQ(1u, earlierVolumes.size());
        answerOrEndWait(unmountState(), c.answer, c.event, c.quits);
        // Nothing of a request that was not restore-mount reaches the services.
        EXPECT_EQ("old", service.getRestoreOptions());
        EXPECT_EQ(earlierVolumes, service.getLogMountMapVolumes());
        // A refused request does not become the current one; the name moves on only when the wait
        // accepts the answer.
        EXPECT_EQ("restore-init", job().getCurrentRequestName());
        if (c.event == WaitEnd::Closed) {
            EXPECT_NE(std::string::npos, log.text().find("DiscoverRestoreTargets: MEVEngine session got terminated"));
        }
        fresh();
    }
}

TEST_F(LiveVolumePhasesTest, RestoreMountIsLoggedWithItsSecretsMasked)
{
    TestConnector connector;
    core_testing::LogCapture log;
    begin({&connector}, RestoreController::InBand, {"UnmountLiveVolumes"});
    ASSERT_EQ("OK", parsed(link_->nextReply())->getAttribute("value"));
    // The secrets sit in two places that are masked differently: inside the "|"-separated text of
    // restoreoptions, and as the value of a password attribute.
    sendAndEnd("<restore-mount restoreoptions=\"user#u|password#Hunter2xyz|\" password=\"Topsecret9\"/>");
    EXPECT_EQ(std::vector<int>{0}, job().quits);
    // The service gets the options as sent; the log never shows a secret.
    EXPECT_EQ("user#u|password#Hunter2xyz|", connector.restoreServices().at(0)->getRestoreOptions());
    // Proves that the request was logged at all. The two searches after it would also succeed if
    // nothing had been written.
    EXPECT_NE(std::string::npos, log.text().find("UnmountLiveVolumes: Received MEVEngine response : "));
    EXPECT_EQ(std::string::npos, log.text().find("Hunter2xyz"));
    EXPECT_EQ(std::string::npos, log.text().find("Topsecret9"));
}

// ---- Phase 9: the copy from the staging volumes.

TEST_F(LiveVolumePhasesTest, AGoodCopyAnswersWithTheMountedMapAndWaitsForRestoreUnmount)
{
    struct Case {
        const char* name;
        std::vector<RestoreVolumeMetadataMap> maps;
        // The expected ids are in the reverse order of the maps: {m1} is entered first and {m2}
        // second, and the reply lists {m2} before {m1}.
        Lines volumes;
    } cases[] = {
        {"two entries", {volumeMapping("{b1}", "{m1}"), volumeMapping("{b2}", "{m2}")}, {"{m2}", "{m1}"}},
        {"no entry: an app without vol", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector first;
        TestConnector second;
        // Set before begin, as the scripted phase 3 copies the maps into the volume set.
        maps_ = c.maps;
        begin({&first, &second}, RestoreController::OutOfBand, {"RestoreLiveVolumes"});
        const std::unique_ptr<XmlCommand> reply = parsed(link_->nextReply());
        // The reply is named restore-mount although no such request arrived in this test, where
        // phase 8 is scripted and the current request is still restore-init. The name belongs to
        // the phase.
        EXPECT_EQ("restore-mount", reply->name);
        EXPECT_EQ("OK", reply->getAttribute("value"));
        EXPECT_EQ(c.volumes, mountedVolumes(*reply));
        expectWaiting(restoreState());
        for (TestConnector* connector : {&first, &second})
            EXPECT_EQ((Lines{"syncLiveVolumesFromStagingVolumes", "restoreApplications"}),
                      stepNames(*connector->restoreServices().at(0)));
        // The name of the request decides alone; its value attribute, whatever it holds, does not
        // turn the answer into a failure.
        sendAndEnd("<restore-unmount value=\"anything\"/>");
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        EXPECT_EQ("restore-unmount", job().getCurrentRequestName());
        EXPECT_FALSE(restoreState().heartbeatTimer()->hasTimer());
        EXPECT_EQ(Lines{}, repliesLeft());
        fresh();
    }
}

TEST_F(LiveVolumePhasesTest, AFailedCopyRestoresNoApplicationAndAnswersWithoutWaiting)
{
    struct Case {
        const char* name;
        std::string failingStep;
        int code;
        int mapsResult;
        // Expected on both services, though only the second one fails. When its copy fails, the
        // first does not restore its applications either: a step is finished on all services
        // before the next begins.
        Lines steps;
    } cases[] = {
        {"the copy", "syncLiveVolumesFromStagingVolumes", 5401, 0, {"syncLiveVolumesFromStagingVolumes"}},
        {"the applications", "restoreApplications", 5402, 0,
         {"syncLiveVolumesFromStagingVolumes", "restoreApplications"}},
        {"the mounted map", "", 5403, 5403, {"syncLiveVolumesFromStagingVolumes", "restoreApplications"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector first;
        TestConnector second;
        // Only the second service is set up to fail, so the error text appears once in the reply,
        // and a failure after a good first service has to be noticed.
        second.onRestoreService([&c](TestRestoreService& service, int) {
            if (!c.failingStep.empty())
                service.setCode(c.failingStep, c.code);
            service.setErrorMsg("the service's error");
        });
        // In the third case both steps succeed and the code 5403 comes from the volume set, asked
        // for its map once the applications are restored. The reply is then a failure, with the
        // service's error text still in it.
        mapsResult_ = c.mapsResult;
        begin({&first, &second}, RestoreController::OutOfBand, {"RestoreLiveVolumes"});
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(nullptr, restoreState().heartbeatTimer());
        const Lines replies = repliesLeft();
        ASSERT_FALSE(replies.empty());
        expectFailure(replies[0], "restore-mount", c.code, "the service's error");
        // The reply already carried the code, so the job quits with 1, as it does after a failed
        // unmount.
        EXPECT_EQ(std::vector<int>{1}, job().quits);
        for (TestConnector* connector : {&first, &second})
            EXPECT_EQ(c.steps, stepNames(*connector->restoreServices().at(0)));
        fresh();
    }
}

TEST_F(LiveVolumePhasesTest, TheWaitForRestoreUnmountEndsWithTheJobsFailureOnAnyOtherAnswer)
{
    // restore-mount while it waits is one of them.
    for (const WaitCase& c : waitEndsOtherThan("restore-mount")) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        begin({&connector}, RestoreController::OutOfBand, {"RestoreLiveVolumes"});
        ASSERT_EQ("OK", parsed(link_->nextReply())->getAttribute("value"));
        answerOrEndWait(restoreState(), c.answer, c.event, c.quits);
        EXPECT_EQ("restore-init", job().getCurrentRequestName());
        fresh();
    }
}

// The reply after the copy does not go: the job ends as every job whose link is lost does, with 5017.
TEST_F(LiveVolumePhasesTest, AReplyThatCannotBeSentFailsTheJobAsALostLinkWithoutWaiting)
{
    // The job is put together by hand instead of with begin, because the script that drops the
    // link has to be installed between the creation of the controller and init.
    TestConnector connector;
    // The link goes just before phase 9 answers.
    controller_ = std::make_unique<TestRestoreController>(link_->session(), std::vector<ServiceProvider*>{&connector});
    job().realStates = {"RestoreLiveVolumes"};
    job().scripts["InitVolumeSets"] = restore_testing::setsDataMovementMode(RestoreController::OutOfBand);
    job().scripts["UnmountLiveVolumes"].execute = [this](RestoreController&) {
        // Dropping the link from the scripted phase 8 leaves init and start a working session and
        // makes the reply of phase 9 the first thing that cannot be sent.
        link_->socket().dropMessenger();
        return RestoreState::phaseDone();
    };
    ASSERT_EQ(0, job().init(restoreInit(kRestore)));
    ASSERT_EQ(0, job().start());
    ASSERT_TRUE(jobEnded());
    EXPECT_EQ(std::vector<int>{BaseAgentState::kErrorConnectionLost}, job().quits);
    EXPECT_EQ(nullptr, restoreState().heartbeatTimer());
    // The copy and the applications were done before the reply was tried; a lost link changes how
    // the job ends, not what the services were asked to do.
    EXPECT_EQ((Lines{"syncLiveVolumesFromStagingVolumes", "restoreApplications"}),
              stepNames(*connector.restoreServices().at(0)));
}

// ---- Phase 10: the remount.

TEST_F(LiveVolumePhasesTest, TheRemountImportsOnlyInBandAndAnswersOnlyAnInBandFailure)
{
    struct Case {
        const char* name;
        int32_t mode;
        std::string failingStep;
        int code;
        Lines steps;
        // The reply's code, or 0 when none is sent.
        int replyCode;
        // Three outcomes: 0 for success or a failed import, 1 when the phase has sent the failure
        // itself, and the raw code, such as 5502, when it has not and a later phase must still
        // report it.
        std::vector<int> quits;
    } cases[] = {
        {"in band", RestoreController::InBand, "", 0, {"importLiveVolumes", "mountLiveVolumes"}, 0, {0}},
        {"in band, the import fails: only logged", RestoreController::InBand, "importLiveVolumes", 5501,
         {"importLiveVolumes", "mountLiveVolumes"}, 0, {0}},
        {"in band, the remount fails", RestoreController::InBand, "mountLiveVolumes", 5502,
         {"importLiveVolumes", "mountLiveVolumes"}, 5502, {1}},
        {"out of band", RestoreController::OutOfBand, "", 0, {"mountLiveVolumes"}, 0, {0}},
        // The clean-up phase (scripted here) answers it.
        {"out of band, the remount fails", RestoreController::OutOfBand, "mountLiveVolumes", 5502,
         {"mountLiveVolumes"}, 0, {5502}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector first;
        TestConnector second;
        // No error text is set on the services here, so the failure reply is expected with an
        // empty errormessage.
        for (TestConnector* connector : {&first, &second})
            connector->onRestoreService([&c](TestRestoreService& service, int) {
                if (!c.failingStep.empty())
                    service.setCode(c.failingStep, c.code);
            });
        core_testing::LogCapture log;
        begin({&first, &second}, c.mode, {"RemountLiveVolumes"});
        ASSERT_TRUE(jobEnded());
        const Lines replies = repliesLeft();
        if (c.replyCode == 0) {
            EXPECT_EQ(Lines{}, replies);
        } else {
            ASSERT_EQ(1u, replies.size());
            // In band, restore-mount is the request that phase 8 waited for and left unanswered,
            // so a failed remount is reported under that name.
            expectFailure(replies[0], "restore-mount", c.replyCode, "");
        }
        EXPECT_EQ(c.quits, job().quits);
        // After a failed import mountLiveVolumes is still called on both services, since leaving
        // the live volumes unmounted would be worse than going on.
        for (TestConnector* connector : {&first, &second})
            EXPECT_EQ(c.steps, stepNames(*connector->restoreServices().at(0)));
        if (c.failingStep == "importLiveVolumes") {
            EXPECT_NE(std::string::npos, log.text().find("Failed to import live volumes post restore, err 5501"));
        }
        fresh();
    }
}

TEST_F(LiveVolumePhasesTest, JobsThatRestoreNothingInPlacePassTheLivePhasesCallingNoService)
{
    struct Case {
        const char* name;
        std::string attributes;
    } cases[] = {
        {"mount", "opname=\"mount\""},
        {"unmount", "opname=\"unmount\""},
        {"file restore", "opname=\"restore-file\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TestConnector connector;
        // In-band mode is where a real restore would reply after the unmount and wait for
        // restore-mount. Here nothing answers the job, so reaching its end shows that the phase
        // was passed over and did not wait.
        begin({&connector}, RestoreController::InBand, {"UnmountLiveVolumes", "RestoreLiveVolumes", "RemountLiveVolumes"},
              c.attributes);
        ASSERT_TRUE(jobEnded());
        EXPECT_EQ(std::vector<int>{0}, job().quits);
        EXPECT_EQ(Lines{}, repliesLeft());
        // The job does obtain a service from the connector; the empty list shows that none of the
        // live phases called a step on it.
        EXPECT_EQ(Lines{}, stepNames(*connector.restoreServices().at(0)));
        fresh();
    }
}

} // namespace
