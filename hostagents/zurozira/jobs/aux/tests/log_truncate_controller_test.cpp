/*
 * Runs log truncation jobs against scripted connectors and compares the XML replies, init codes
 * and recorded service calls with exact expected values. A test sets up each connector's script,
 * then passes the connectors to run, which returns a JobRun with the outcome. The fixture's
 * controller_ and link_ stay alive after the run, so services and session status can still be
 * examined. Tests that use a StillClock put the fixture's clock_ back once it has gone out of
 * scope. The last two tests go round run: one sends its request through the dispatcher, the other
 * calls the phase function directly.
 */
#include "hostagents/zurozira/jobs/aux/log_truncate_controller.h"

#include "hostagents/platform/faults.h"
#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/jobs/aux/testing/aux_job_run.h"
#include "hostagents/zurozira/services/testing/test_connector.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/session_context.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using aux_testing::JobRun;
using aux_testing::kDeclaration;
using aux_testing::runJob;
using backup_testing::ApplianceLink;
using backup_testing::StillClock;
using services_testing::AuxScript;
using services_testing::TestConnector;
using Providers = std::vector<ServiceProvider*>;

namespace {

using TestLogTruncateController = aux_testing::WithProviders<LogTruncateController>;

// A connector whose truncation service answers the script.
struct ScriptedConnector {
    // The default member initializers run before this body, so script already points at an object
    // although it is declared after connector.
    explicit ScriptedConnector(int code = 0, bool truncated = false)
    {
        script->code = code;
        script->truncated = truncated;
        connector.offerTruncation(script);
    }
    TestConnector connector;
    // Shared with the connector, so what a test sets after construction, such as errorMessage or
    // refuseQueue, still shapes the job's answers.
    std::shared_ptr<AuxScript> script = std::make_shared<AuxScript>();
};

// Replies are compared as whole strings, so the attributes must be given in the order the agent
// writes them.
std::string finish(const std::string& attributes)
{
    return std::string(kDeclaration) + "<logtruncate-finish " + attributes + "/>";
}

using LogTruncateControllerTest = aux_testing::AuxJobTest<TestLogTruncateController>;

// The init code and the code in the reply must agree, and the empty service list shows that the
// request is refused before a service is made.
TEST_F(LogTruncateControllerTest, AnEmptyRequestIsAnsweredWithAnAgentErrorAndTheJobDoesNotStart)
{
    ScriptedConnector connector;
    JobRun job = run("", Providers{&connector.connector});
    EXPECT_EQ(5001, job.initCode);
    EXPECT_EQ(std::vector<std::string>{std::string(kDeclaration) +
                                       "<agentError errorcode=\"5001\" errormessage=\"Invalid XML syntax\"/>"},
              job.replies);
    EXPECT_TRUE(controller_->getServices().empty());
    EXPECT_TRUE(connector.script->calls().empty());
}

TEST_F(LogTruncateControllerTest, TheReplyTellsWhetherAnyConnectorTruncatedAndEachGotThePolicyOptions)
{
    struct Case {
        const char* name;
        const char* request;
        // One entry for each connector that offers truncation. An empty list leaves the job with
        // just the provider that offers none, which still counts as success.
        std::vector<bool> truncated;
        const char* options;
        std::string reply;
    } cases[] = {
        {"none truncates", "<logtruncate-start/>", {false, false}, "", finish("logtruncated=\"false\" value=\"OK\"")},
        {"one truncates",
         "<logtruncate-start policyoptions=\"a#1|password#pw\"/>",
         {false, true},
         "a#1|password#pw",
         finish("logtruncated=\"true\" value=\"OK\"")},
        {"no connector offers it", "<logtruncate-start/>", {}, "", finish("logtruncated=\"false\" value=\"OK\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The providers are raw pointers into these objects. Holding each object through a
        // unique_ptr keeps its address fixed while the vector grows.
        std::vector<std::unique_ptr<ScriptedConnector>> connectors;
        TestConnector without; // offers no truncation: passed over
        std::vector<ServiceProvider*> providers{&without};
        for (bool truncated : c.truncated) {
            connectors.push_back(std::make_unique<ScriptedConnector>(0, truncated));
            providers.push_back(&connectors.back()->connector);
        }
        JobRun job = run(c.request, providers);
        EXPECT_EQ(0, job.initCode);
        EXPECT_TRUE(job.ended);
        EXPECT_EQ(std::vector<std::string>{c.reply}, job.replies);
        EXPECT_TRUE(job.closed);
        // The status is 0 whether or not something was truncated: having nothing to truncate is no
        // failure.
        EXPECT_EQ(0, link_->session().getJobStatus());
        for (const std::unique_ptr<ScriptedConnector>& connector : connectors) {
            // The option string arrives whole, with its separators. A request without the
            // attribute gives one recorded empty string, not an empty list.
            EXPECT_EQ(std::vector<std::string>{c.options}, connector->script->policyOptions());
            // An ASSERT, because the next line indexes the first call.
            ASSERT_EQ(1u, connector->script->calls().size());
            EXPECT_EQ(c.options, connector->script->calls()[0].options);
        }
    }
}

// The error texts are joined in connector order with no separator, and the text of the first
// connector is included although its own code is 0. Both scripts report a truncation, yet the
// failed reply carries no logtruncated attribute.
TEST_F(LogTruncateControllerTest, AFailedTruncationIsToldInTheReplyWithEveryErrorTextAndTheLinkStillCloses)
{
    struct Case {
        const char* name;
        int code;
        bool refuse;
        std::string reply;
    } cases[] = {
        {"a truncation fails", 5000, false,
         finish("errormessage=\"first failedsecond failed\" message=\"" + getErrorMessage(5000) +
                "\" value=\"failed\"")},
        {"a call cannot be queued", 0, true,
         finish("errormessage=\"first failedsecond failed\" message=\"" + getErrorMessage(5042) +
                "\" value=\"failed\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScriptedConnector first(0, true);
        // In the refusal case the script's code stays 0, so the 5042 message in the reply can come
        // from the refused queueing alone.
        ScriptedConnector second(c.code, true);
        first.script->errorMessage = "first failed";
        second.script->errorMessage = "second failed";
        second.script->refuseQueue = c.refuse;
        JobRun job = run("<logtruncate-start/>", Providers{&first.connector, &second.connector});
        EXPECT_TRUE(job.ended);
        EXPECT_EQ(std::vector<std::string>{c.reply}, job.replies);
        EXPECT_TRUE(job.closed);
        // The first connector's call was queued before the refusal and runs on.
        EXPECT_EQ(1u, first.script->calls().size());
        // A refused call never reaches the script, so the second connector records none. When the
        // truncation itself fails, the call was made and is counted.
        EXPECT_EQ(c.refuse ? 0u : 1u, second.script->calls().size());
    }
}

TEST_F(LogTruncateControllerTest, AServiceThatNeverRunsFailsTheJobRatherThanHoldingTheSession)
{
    ScriptedConnector connector;
    connector.script->neverRuns = true;
    // Declared outside the block so that the results outlive the StillClock, which is needed for
    // the run alone.
    JobRun job;
    {
        StillClock still;
        job = run("<logtruncate-start/>", Providers{&connector.connector});
    }
    platform::setClock(&clock_);
    EXPECT_TRUE(job.ended);
    EXPECT_EQ(std::vector<std::string>{finish(
                  "errormessage=\"LogTruncateController: A log truncation service did not start within 60 seconds\" "
                  "message=\"" +
                  getErrorMessage(5042) + "\" value=\"failed\"")},
              job.replies);
    EXPECT_TRUE(connector.script->calls().empty());
}

// A service whose start failed (no thread or reactor could be had for it) never runs: the job ends at once, and its
// text says it could not be started rather than that it was slow to.
TEST_F(LogTruncateControllerTest, AServiceThatCannotStartFailsTheJobAtOnceSayingSo)
{
    ScriptedConnector connector;
    // The fault is set after the connector is built and cleared straight after the run, so it
    // covers just the job. The message is that of 5042, as for a service that is slow to start;
    // the errormessage text tells the two apart.
    platform::setFault("ACE_Task::activate", 8);
    JobRun job = run("<logtruncate-start/>", Providers{&connector.connector});
    platform::clearFaults();
    EXPECT_TRUE(job.ended);
    EXPECT_EQ(std::vector<std::string>{finish(
                  "errormessage=\"LogTruncateController: A log truncation service could not be started\" "
                  "message=\"" +
                  getErrorMessage(5042) + "\" value=\"failed\"")},
              job.replies);
    EXPECT_TRUE(connector.script->calls().empty());
}

TEST_F(LogTruncateControllerTest, AServiceThatDoesNotCloseIsLeftToItsThreadRatherThanFreedOrWaitedFor)
{
    ScriptedConnector connector;
    JobRun job = run("<logtruncate-start/>", Providers{&connector.connector});
    ASSERT_EQ(1u, controller_->getServices().size());
    // The raw pointer is taken while the controller still owns the service, because the list goes
    // away with the controller.
    TruncateAppLogsService* service = controller_->getServices()[0].get();
    // Set after the job has run, so that it affects the closing and not the truncation.
    connector.script->holdOpen = true;
    {
        StillClock still;
        // Destroying the controller must return although the service cannot close yet, and must
        // leave the service allocated.
        controller_.reset();
    }
    platform::setClock(&clock_);
    // Still a live object: it closes once its thread may, and can go then.
    connector.script->holdOpen = false;
    // An ASSERT, so that the delete below is not reached while the service's thread may still be
    // using the object.
    ASSERT_TRUE(link_->pumpUntil([&] { return service->isClosed(); }));
    // The controller has given up ownership, which leaves this test to free the service.
    delete service;
}

TEST_F(LogTruncateControllerTest, TheDispatcherRunsTheJobForALogTruncateStartRequest)
{
    link_ = std::make_unique<ApplianceLink>();
    // The job is registered before the dispatcher starts, so the request finds it.
    registerLogTruncateJob();
    link_->socket().startDispatcher();
    link_->send("<logtruncate-start/>");
    const std::string answer = link_->nextReply();
    // The registry is a process-wide instance, so it is emptied to keep this registration from
    // reaching other tests.
    DispatchRegistry::instance().clear();
    // The agent's own connectors: none here, or ones that find nothing to truncate or fail; the reply is one of
    // those of the job.
    EXPECT_EQ(0u, answer.find(std::string(kDeclaration) + "<logtruncate-finish ")) << answer;
    EXPECT_TRUE(link_->pumpUntil([&] { return link_->session().isDone(); }));
}

TEST_F(LogTruncateControllerTest, PhasesFollowOneAnotherAndEndAtTheLast)
{
    // Pairs of a phase and the one expected after it. The last phase, 3, follows itself, and a
    // value outside the sequence, such as -1, also leads to 3, so an unknown phase ends the job
    // instead of restarting it.
    const int expected[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {-1, 3}};
    for (const auto& step : expected)
        EXPECT_EQ(step[1], LogTruncateController::nextPhase(step[0])) << step[0];
}

} // namespace
