/*
 * Tests the conversation a backup job holds with the appliance: a state runs its step, sends a
 * reply, then waits under a heartbeat timer for one named request. The tests drive the states
 * directly through execute, onInput, onHeartbeatTimeout or onSessionClosed, and read the outcome
 * from the messages on the link and from the results the test controller records. A table lets the
 * same checks run over five real state classes, while small scripted states isolate a single rule.
 * A second fixture runs a job with three services to check how refusals and failures within a step
 * combine.
 */
#include "hostagents/zurozira/jobs/backup/engine_dialogue_state.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/jobs/backup/cleanup_mapped_volumes.h"
#include "hostagents/zurozira/jobs/backup/discover_backup_targets.h"
#include "hostagents/zurozira/jobs/backup/post_commit_mev_snapshot.h"
#include "hostagents/zurozira/jobs/backup/post_send_app_metadata.h"
#include "hostagents/zurozira/jobs/backup/pre_finish_mev_backup.h"
#include "hostagents/zurozira/jobs/backup/prepare_for_mev_snapshot.h"
#include "hostagents/zurozira/jobs/backup/quiesce_for_mev_snapshot.h"
#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/jobs/backup/testing/state_test_job.h"
#include "hostagents/zurozira/services/testing/backup_test_connector.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/time_messenger.h"

#include <gtest/gtest.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

using backup_testing::ApplianceLink;
using backup_testing::FastClock;
using backup_testing::GatedBackupService;
using backup_testing::TestBackupController;
using services_testing::BackupTestConnector;
using services_testing::RecordingBackupService;

namespace {

struct Message {
    std::string name;
    std::map<std::string, std::string> attributes;
    std::vector<std::string> eventIds;
};

// Copies the compared values out of the parsed element, which ends with this call. A message
// without an "events" child gives an empty id list; otherwise the ids keep the order of the event
// elements.
Message parse(const std::string& text)
{
    Message message;
    XmlCommand element;
    element.parse(text);
    message.name = element.name;
    message.attributes = element.attributes;
    if (XmlCommand* events = element.findChild("events"))
        for (XmlCommand* event = events->findChild("event"); event; event = events->findNextChild())
            message.eventIds.push_back(event->getAttribute("id"));
    return message;
}

// One dialogue state of the job with what it says and awaits.
struct DialogueRow {
    const char* name;
    std::function<std::unique_ptr<EngineDialogueState>(BackupController&)> make;
    const char* reply;
    const char* awaited;
    // The code the state fails with, and reports to the appliance, when the request that arrives
    // is not the awaited one.
    int wrongRequestCode;
    // The name on the reply to a wrong request. In the first four rows it equals the awaited
    // request, as if answering the step that should have come; the last row repeats the state's
    // own reply name instead.
    const char* failureReply;
    // Whether the state's replies carry the job's pending events. PostCommitMevSnapshot is the one
    // row where they do not.
    bool events;
    // A failure reply marks the job ended (the first state's goes once, like its other replies).
    bool failureEndsJob = true;
};

// Gives the table one plain function per state type, so that a row can create a new state for
// whichever controller the current case has just built.
template <typename State>
std::unique_ptr<EngineDialogueState> makeState(BackupController& controller)
{
    return std::make_unique<State>(controller);
}

const DialogueRow kDialogues[] = {
    {"DiscoverBackupTargets", makeState<DiscoverBackupTargets>, "backup-start", "backup-prepare", 5012,
     "backup-prepare", true, false},
    {"PrepareForMevSnapshot", makeState<PrepareForMevSnapshot>, "backup-prepare", "backup-freeze", 5013,
     "backup-freeze", true},
    {"QuiesceForMevSnapshot", makeState<QuiesceForMevSnapshot>, "backup-freeze", "backup-unfreeze", 5014,
     "backup-unfreeze", true},
    {"PostCommitMevSnapshot", makeState<PostCommitMevSnapshot>, "backup-unfreeze", "backup-cleanup", 5015,
     "backup-cleanup", false},
    {"PreFinishMevBackup", makeState<PreFinishMevBackup>, "backup-cleanup", "backup-finish", 5016, "backup-cleanup",
     true},
};

// A dialogue state whose one step answers the code the test gives.
class ScriptedStepState : public EngineDialogueState {
public:
    ScriptedStepState(BackupController& controller, int stepCode)
        : EngineDialogueState(controller, {"ScriptedStepState", "Testing", "backup-prepare", "backup-freeze", 5013}),
          stepCode_(stepCode)
    {}

protected:
    // A result of 0 lets the state send its OK reply and go on; -1 and 5043 are the failing values
    // the tests use.
    int runSteps() override { return stepCode_; }

private:
    int stepCode_;
};

// A backup state that lets the test run one step on every service.
class ProbeState : public BackupState {
public:
    using BackupState::BackupState;
    using BackupState::OnRefusal;
    using BackupState::runOnEveryService;
    // Needed only to make the class concrete: the test calls runOnEveryService itself and does not
    // execute this state.
    ExecutionResult execute() override { return phaseDone(); }
};

class EngineDialogueStateTest : public ::testing::Test {
protected:
    // Tears down in the reverse order of construction, because the state refers to the controller
    // and the controller to the link's session. Replacing the link first would leave both with
    // references to a destroyed session. The error text set at the end is what failure replies
    // must show as "errormessage".
    void freshJob(std::vector<ServiceProvider*> providers = {})
    {
        state_.reset();
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        controller_ = std::make_unique<TestBackupController>(link_->session(), std::move(providers));
        controller_->setErrorMsg("the job's error. ");
    }

    // The next ordinary message the agent sent, or "(none)" when it sent nothing since the last one read.
    std::string sentSinceLastRead() { return link_->sentSinceLastRead(); }

    // Reads the result a state reported after its wait, as opposed to the one execute returned.
    // With no recorded result it notes a test failure and hands back a default result, because
    // calling back() on an empty vector is undefined.
    ExecutionResult lastStateResult()
    {
        EXPECT_FALSE(controller_->stateResults.empty());
        return controller_->stateResults.empty() ? ExecutionResult() : controller_->stateResults.back();
    }

    // The declaration order matters: members are destroyed from the last to the first, so the
    // state goes before the controller, the controller before the link, and the clock outlives
    // them.
    FastClock clock_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<TestBackupController> controller_;
    std::unique_ptr<EngineDialogueState> state_;
};

TEST_F(EngineDialogueStateTest, RepliesThenWaitsForTheAwaitedRequestByItsNameAlone)
{
    // The inputs are functions of the row because the right and wrong request names differ per
    // state. For PrepareForMevSnapshot, "another step's request" becomes <backup-prepare/>, its
    // own reply name, while the awaited one is <backup-freeze/>. The case with value="failed"
    // shows that only the element name decides; its attributes do not turn the request into a
    // failure.
    struct Input {
        const char* name;
        std::string (*text)(const DialogueRow& row);
        bool awaited;
    };
    const Input inputs[] = {
        {"empty", [](const DialogueRow&) { return std::string(); }, false},
        {"not XML", [](const DialogueRow&) { return std::string("backup-freeze"); }, false},
        {"unparsable", [](const DialogueRow& row) { return std::string("<") + row.awaited + " value="; }, false},
        {"another step's request", [](const DialogueRow& row) { return std::string("<") + row.reply + "/>"; }, false},
        {"awaited, value failed",
         [](const DialogueRow& row) { return std::string("<") + row.awaited + " value=\"failed\" errorcode=\"9\"/>"; },
         true},
        {"awaited", [](const DialogueRow& row) { return std::string("<") + row.awaited + "/>"; }, true},
    };
    for (const DialogueRow& row : kDialogues) {
        for (const Input& input : inputs) {
            SCOPED_TRACE(std::string(row.name) + ", " + input.name);
            freshJob();
            // This event is pending when the reply is built, so its id 5 must travel with the
            // first reply.
            controller_->addEvent({3, 5, "before the reply"});
            state_ = row.make(*controller_);

            ExecutionResult waiting = state_->execute();
            // An unset result means the state has not finished. Its final result arrives later
            // through the controller, which is why the test reads lastStateResult after the input.
            EXPECT_TRUE(waiting.isUnset());
            EXPECT_EQ(0, waiting.getErrorCode());
            Message reply = parse(link_->nextReply());
            EXPECT_EQ(row.reply, reply.name);
            EXPECT_EQ("OK", reply.attributes["value"]);
            EXPECT_EQ(0u, reply.attributes.count("errorcode"));
            EXPECT_EQ(row.events ? std::vector<std::string>{"5"} : std::vector<std::string>{}, reply.eventIds);
            ASSERT_NE(nullptr, state_->heartbeatTimer());
            EXPECT_TRUE(state_->heartbeatTimer()->hasTimer());

            // A second event with another id tells the two replies apart: a failure reply that
            // listed 5 again, or missed 6, would show that pending events were not handed over
            // exactly once.
            controller_->addEvent({3, 6, "while waiting"});
            // Hands the text straight to the state, so that even an empty or unparsable request
            // reaches its input handling.
            state_->onInput(link_->messenger(), input.text(row), 0, 0);
            // The wait is over for a wrong request as much as for the right one, so the timer must
            // be stopped on both paths.
            EXPECT_FALSE(state_->heartbeatTimer()->hasTimer());
            ExecutionResult result = lastStateResult();
            if (input.awaited) {
                EXPECT_TRUE(result.isSuccess());
                EXPECT_EQ(0, result.getErrorCode());
                // A matched request is not answered by this state; the reply to it belongs to
                // whatever the job runs next.
                EXPECT_EQ("(none)", sentSinceLastRead());
                EXPECT_FALSE(link_->messenger().isJobEnd());
                continue;
            }
            EXPECT_TRUE(result.isFailed());
            EXPECT_EQ(row.wrongRequestCode, result.getErrorCode());
            Message failure = parse(link_->nextReply());
            EXPECT_EQ(row.failureReply, failure.name);
            EXPECT_EQ("failed", failure.attributes["value"]);
            EXPECT_EQ(std::to_string(row.wrongRequestCode), failure.attributes["errorcode"]);
            EXPECT_EQ(getErrorMessage(row.wrongRequestCode), failure.attributes["message"]);
            EXPECT_EQ("the job's error. ", failure.attributes["errormessage"]);
            // The events left out of an unfreeze reply are still the job's; the others went with the first reply.
            const std::vector<std::string> pending =
                row.events ? std::vector<std::string>{"6"} : std::vector<std::string>{};
            EXPECT_EQ(pending, failure.eventIds);
            EXPECT_EQ(row.failureEndsJob, link_->messenger().isJobEnd());
        }
    }
}

// Covers the two ways a state can fail before it waits. A failed step is still reported to the
// appliance and ends the job, whereas a reply that cannot be sent leaves nothing on the link and
// yields only a failed result.
TEST_F(EngineDialogueStateTest, AFailedStepOrAnUnsentReplyFailsTheStateWithoutWaiting)
{
    struct Case {
        const char* name;
        int stepCode;
        int sendResult;
        int code;
        // The code is written as an unsigned 32-bit number, so the refusal -1 appears as
        // 4294967295 (2^32 - 1), while the result object still holds -1. A positive code such as
        // 5043 reads the same in both.
        const char* errorCodeText; // "" when no reply goes out
    } cases[] = {
        {"refused queuing", -1, 0, -1, "4294967295"},
        {"failed step", 5043, 0, 5043, "5043"},
        // A reply that cannot reach the appliance is a lost link, whatever the send answered.
        {"reply not sent", 0, -3, 5017, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshJob();
        // Must be set before execute, which sends the reply. With -3 here the result carries 5017,
        // not -3.
        link_->messenger().rsendResult = c.sendResult;
        state_ = std::make_unique<ScriptedStepState>(*controller_, c.stepCode);
        ExecutionResult result = state_->execute();
        EXPECT_TRUE(result.isFailed());
        EXPECT_EQ(c.code, result.getErrorCode());
        // No timer exists at all, because the state failed before it reached its wait.
        EXPECT_EQ(nullptr, state_->heartbeatTimer());
        const std::string sent = sentSinceLastRead();
        if (*c.errorCodeText == '\0') {
            EXPECT_EQ("(none)", sent);
            continue;
        }
        Message reply = parse(sent);
        EXPECT_EQ("backup-prepare", reply.name);
        EXPECT_EQ("failed", reply.attributes["value"]);
        EXPECT_EQ(c.errorCodeText, reply.attributes["errorcode"]);
        EXPECT_EQ(getErrorMessage(c.code), reply.attributes["message"]);
        EXPECT_EQ("the job's error. ", reply.attributes["errormessage"]);
        EXPECT_TRUE(link_->messenger().isJobEnd());
    }
}

// Both events that can disturb a wait, timer expiry and a closed session, lead to one heartbeat
// try. If it gets through, the state stays in its wait with a running timer; if it fails, the
// state fails with 5063 after an expiry and 5017 after a close.
TEST_F(EngineDialogueStateTest, AHeartbeatThatGetsThroughKeepsTheWait)
{
    struct Case {
        const char* name;
        bool timeout; // else the session closes
        bool heartbeatFails;
        int code; // 0: still waiting
    } cases[] = {
        {"timer expiry, heartbeat sent", true, false, 0},
        {"timer expiry, heartbeat fails", true, true, 5063},
        {"session closed, heartbeat sent", false, false, 0},
        {"session closed, heartbeat fails", false, true, 5017},
    };
    for (const DialogueRow& row : kDialogues) {
        // The first dialogue state ends its wait without a reconnect try (its own tests).
        if (std::string(row.name) == "DiscoverBackupTargets")
            continue;
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(row.name) + ", " + c.name);
            freshJob();
            state_ = row.make(*controller_);
            state_->execute();
            // Takes the OK reply off the link, so that the later check for "(none)" sees only what
            // followed the heartbeat.
            link_->nextReply();
            link_->messenger().failHeartbeats = c.heartbeatFails;
            if (c.timeout)
                state_->onHeartbeatTimeout(*state_->heartbeatTimer());
            else
                state_->onSessionClosed(link_->messenger());
            EXPECT_EQ(1, link_->messenger().heartbeats);
            if (c.code == 0) {
                EXPECT_TRUE(controller_->stateResults.empty());
                EXPECT_TRUE(state_->heartbeatTimer()->hasTimer());
                continue;
            }
            ExecutionResult result = lastStateResult();
            EXPECT_TRUE(result.isFailed());
            EXPECT_EQ(c.code, result.getErrorCode());
            EXPECT_FALSE(state_->heartbeatTimer()->hasTimer());
            // With the link lost there is nobody to tell, so the failure goes to the controller
            // alone and no reply is tried.
            EXPECT_EQ("(none)", sentSinceLastRead());
        }
    }
}

// Runs steps against a job with three services. The first can be held at a gate, which lets a test
// prove whether a step waited for it; the second is the one that refuses; the third shows whether
// the step went on afterwards.
class ServiceStepTest : public EngineDialogueStateTest {
protected:
    // A job with three services, the first gated, waiting for "backup-prepare".
    void startJobWithThreeServices()
    {
        // Each service protects an application, so that the job keeps it.
        auto protect = [](RecordingBackupService& service, int) { backup_testing::addApplication(service, "app"); };
        // Only this connector makes the gated kind of service, so the casts to GatedBackupService
        // are valid for first_ and not for the other two.
        first_ = std::make_unique<BackupTestConnector>(
            true, protect, [](ServiceProvider* p, SessionContext* s) { return new GatedBackupService(p, s); });
        second_ = std::make_unique<BackupTestConnector>(true, protect);
        third_ = std::make_unique<BackupTestConnector>(true, protect);
        freshJob({first_.get(), second_.get(), third_.get()});
        ASSERT_EQ(0, controller_->init("<backup-start/>"));
        ASSERT_EQ(0, controller_->start());
        ASSERT_EQ("backup-start", parse(link_->nextReply()).name);
        ASSERT_EQ(3u, controller_->getServices().size());
        // What the tests look at begins here.
        for (BackupTestConnector* connector : {first_.get(), second_.get(), third_.get()})
            service(*connector).clearSteps();
    }
    // Opens the gate before the controller goes, so that no service call is still held there
    // during destruction. The connectors are members of the derived fixture and would be destroyed
    // before the base's controller, hence the explicit resets. Calling it twice is harmless: the
    // second time the controller is null and the gate is left alone.
    void TearDown() override
    {
        if (controller_ && first_ && !first_->created().empty())
            static_cast<GatedBackupService*>(first_->created()[0])->open();
        state_.reset();
        controller_.reset();
    }
    // Requires that the connector has already made its service, which holds once
    // startJobWithThreeServices has succeeded.
    RecordingBackupService& service(BackupTestConnector& connector) { return *connector.created()[0]; }

    std::unique_ptr<BackupTestConnector> first_;
    std::unique_ptr<BackupTestConnector> second_;
    std::unique_ptr<BackupTestConnector> third_;
};

TEST_F(ServiceStepTest, ARefusalStopsTheStepBeforeTheNextServiceAndWaitsForNothing)
{
    startJobWithThreeServices();
    ProbeState probe(*controller_);
    std::vector<int> called;
    int index = 0;
    // The callback starts the real call on the first service (index 0), answers -1 itself for the
    // second (index 1), and would call the third only if the step did not stop. With kStop the
    // recorded indexes are therefore 0 and 1.
    const int code = probe.runOnEveryService(
        [&](BackupService& service, const BackupService::Started& started) {
            called.push_back(index);
            return index++ == 1 ? -1 : service.postSendAppMetadata(started);
        },
        ProbeState::OnRefusal::kStop, "refused %d", "failed %d");
    // The first service's call is still held at its gate: the step did not wait for it.
    EXPECT_EQ(-1, code);
    EXPECT_EQ((std::vector<int>{0, 1}), called);
    auto& gated = static_cast<GatedBackupService&>(service(*first_));
    // Waits until the first service's call has really arrived at the gate before opening it; this
    // shows the call was started although the step had already returned.
    EXPECT_TRUE(link_->pumpUntil([&] { return gated.entered(); }));
    gated.open();
    EXPECT_TRUE(service(*third_).steps().empty());
}

TEST_F(ServiceStepTest, TheStepsAfterTheMetadataAndAfterAFailureCallEveryService)
{
    struct Case {
        const char* name;
        bool cleanup; // else the step after the metadata was sent
        bool stopSecond;
        // The code the third service answers. It outranks an earlier refusal: with the second
        // service stopped (-1) and 5118 here, the step ends with 5118, and -1 remains only when
        // the third succeeds.
        int thirdCode;
        int code;
    } cases[] = {
        {"metadata sent, all well", false, false, 0, 0},         {"metadata sent, second refuses", false, true, 0, -1},
        {"metadata sent, third fails", false, true, 5118, 5118}, {"cleanup, second refuses", true, true, 0, -1},
        {"cleanup, third fails", true, false, 5092, 5092},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        startJobWithThreeServices();
        // These steps need the first service's answer, so its gate is opened before the state
        // runs.
        static_cast<GatedBackupService&>(service(*first_)).open();
        const char* step = c.cleanup ? "cleanupPostSnapshot" : "postSendAppMetadata";
        if (c.thirdCode != 0)
            service(*third_).setCode(step, c.thirdCode);
        if (c.stopSecond) {
            ASSERT_TRUE(services_testing::stopService(service(*second_)));
        }
        std::unique_ptr<BackupState> state;
        if (c.cleanup)
            state = std::make_unique<CleanupMappedVolumes>(*controller_);
        else
            state = std::make_unique<PostSendAppMetadata>(*controller_);
        ExecutionResult result = state->execute();
        EXPECT_EQ(c.code, result.getErrorCode());
        EXPECT_EQ(c.code == 0, result.isSuccess());
        // The second service is left out because it is stopped in some cases; the other two must
        // have been called exactly once whatever the second answered.
        for (BackupTestConnector* connector : {first_.get(), third_.get()})
            EXPECT_EQ(std::vector<std::string>{step}, service(*connector).steps());
        if (c.cleanup) {
            EXPECT_EQ(std::vector<int32_t>{1}, service(*third_).cleanupOptions());
        }
        // The state refers to the controller, so it goes first. TearDown then runs by hand because
        // the next case replaces the connectors, and the old controller must not outlive the
        // providers it was given.
        state.reset();
        TearDown();
    }
}

} // namespace
