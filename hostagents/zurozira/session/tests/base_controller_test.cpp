/*
 * Runs a toy controller inside a real socket session and checks the order of the steps it writes
 * to a log. A job test registers the toy under a request's element name, starts the dispatcher,
 * sends that request and pumps until the session is done. The log comes back from the registration
 * as a shared pointer, so a test can read it between pumps and after the job's end. The last test
 * needs no job: it builds a controller directly and calls its file reader.
 */
#include "hostagents/zurozira/session/base_controller.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/session/dispatch_registry.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"
#include "hostagents/zurozira/session/testing/toy_controller.h"

#include <gtest/gtest.h>

#include <ace/Reactor.h>

#include <algorithm>
#include <fstream>

using session_testing::ChallengeTestHost;
using session_testing::registerToyController;
using session_testing::SocketSession;
using session_testing::ToyController;
using session_testing::ToyJobLog;
using Steps = std::vector<std::string>;

namespace {

// Generous: the session's reactors may be slow under load.
constexpr int kLongMs = 30000;

// The code alone makes the result a failed one, because setErrorCode also sets the status. A code
// of 0 would give a success instead.
ExecutionResult failed(int code)
{
    ExecutionResult result;
    result.setErrorCode(code);
    return result;
}

class BaseControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_.setConfig(kConfigLinkMode, "plain-text");
        host_.setConfig(kConfigChallengeClient, "false");
        // The registry is shared by the whole process, so it is emptied before and after each
        // test; otherwise a toy registered by one test could answer another test's request.
        DispatchRegistry::instance().clear();
    }
    void TearDown() override
    {
        DispatchRegistry::instance().clear();
        // The current session is a local of the test body and is already gone here. Clearing the
        // pointer also covers a test that an ASSERT ended early.
        SessionContext::setCurrent(nullptr);
    }

    // Runs one engine-reactor pass at a time until the controller has been started.
    static bool pumpEngineUntilStarted(SocketSession& link, const ToyJobLog& log)
    {
        // At most 1500 passes of 20 ms each, about 30 seconds in all, the same limit as kLongMs.
        // Only the engine's reactor is turned here, so the job cannot get past its start while
        // this loop runs.
        for (int i = 0; i < 1500 && log.steps.empty(); ++i) {
            // A fresh slice for each pass: handle_events takes the time it used off the value it
            // is given.
            ACE_Time_Value slice(0, 20000);
            link.session().getReactor()->handle_events(slice);
        }
        return !log.steps.empty();
    }

    ChallengeTestHost host_;
};

TEST_F(BaseControllerTest, JobRunsItsPhasesOnlyAfterStartReturnedOneTransitionAfterAnother)
{
    auto log = registerToyController("backup-start", {});
    core_testing::LogCapture agentLog;
    SocketSession link;
    SessionContext::setCurrent(&link.session());
    link.startDispatcher();
    link.sendRequest("<backup-start jobname=\"Job_7\"/>");

    // The dispatcher runs on the engine reactor; the first phase waits for the job reactor's next pass.
    ASSERT_TRUE(pumpEngineUntilStarted(link, *log));
    // A phase run from inside the start would have logged its step ahead of this one or beside it.
    EXPECT_EQ(Steps{"start returned"}, log->steps);
    ASSERT_NE(nullptr, log->controller);
    EXPECT_EQ(0, log->controller->phase());

    ASSERT_TRUE(link.pumpUntilDone(kLongMs));
    // Each phase's report returned before the next phase began: transitions are posted, never run in the report.
    EXPECT_EQ((Steps{"start returned", "phase 1", "phase 1 reported", "phase 2", "phase 2 reported", "phase 3",
                     "phase 3 reported", "finish", "quit 0"}),
              log->steps);
    // A job that ends well raises no quit event and logs no quit line, and still ends its session.
    EXPECT_FALSE(link.session().isQuitEvent());
    EXPECT_EQ(std::string::npos, agentLog.text().find("Notifying quit event"));
    EXPECT_TRUE(log->controller->isFinished());
}

TEST_F(BaseControllerTest, FailedPhaseEndsTheJobWithTheFirstFailuresCode)
{
    // The steps leave out "start returned", which the loop puts in front. In "cleanup fails as
    // well", phase 2 fails with 5118, phase 3 is skipped and cleanup fails with 5119, yet the job
    // quits with 5118. Without a cleanup the quit is logged before the failing phase's report
    // returns, so "phase 2 reported" is not in that list; with one, the report returns first and
    // the cleanup follows.
    struct Case {
        const char* name;
        ToyController::Script script;
        Steps steps;
        int code;
    } cases[] = {
        {"no cleanup", {{{2, failed(5118)}}, false}, {"phase 1", "phase 1 reported", "phase 2", "quit 5118"}, 5118},
        {"cleanup succeeds",
         {{{2, failed(5118)}}, true},
         {"phase 1", "phase 1 reported", "phase 2", "phase 2 reported", "cleanup", "quit 5118"},
         5118},
        {"cleanup fails as well",
         {{{2, failed(5118)}, {ToyController::kCleanupPhase, failed(5119)}}, true},
         {"phase 1", "phase 1 reported", "phase 2", "phase 2 reported", "cleanup", "quit 5118"},
         5118},
        {"last phase fails",
         {{{3, failed(5905)}}, true},
         {"phase 1", "phase 1 reported", "phase 2", "phase 2 reported", "phase 3", "phase 3 reported", "cleanup",
          "quit 5905"},
         5905},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        auto log = registerToyController("backup-start", c.script);
        core_testing::LogCapture agentLog;
        SocketSession link;
        SessionContext::setCurrent(&link.session());
        link.startDispatcher();
        link.sendRequest("<backup-start jobname=\"Job_8\"/>");
        ASSERT_TRUE(link.pumpUntilDone(kLongMs));

        Steps expected{"start returned"};
        expected.insert(expected.end(), c.steps.begin(), c.steps.end());
        // Whatever a step does after its report ended the job is left out; the end must come exactly once.
        Steps upToQuit(log->steps.begin(),
                       std::find(log->steps.begin(), log->steps.end(), "quit " + std::to_string(c.code)) + 1);
        EXPECT_EQ(expected, upToQuit);
        // Counts entries that begin with "quit", whatever their code, so a second end with another
        // code would be noticed too.
        EXPECT_EQ(1, std::count_if(log->steps.begin(), log->steps.end(),
                                   [](const std::string& s) { return s.rfind("quit", 0) == 0; }));
        EXPECT_EQ(0, std::count(log->steps.begin(), log->steps.end(), "finish"));
        // The failure raises the quit event of the thread's session and is logged.
        EXPECT_TRUE(link.session().isQuitEvent());
        EXPECT_NE(std::string::npos, agentLog.text().find("Notifying quit event, errcode " + std::to_string(c.code)));
        // The session dies with this round of the loop, so the thread must let go of it first.
        SessionContext::setCurrent(nullptr);
    }
}

TEST_F(BaseControllerTest, UnsetResultChangesNothingAndAFinishedJobSchedulesNoMore)
{
    ToyController::Script script;
    script.outcomes[2] = ExecutionResult(); // the step's outcome comes later, from an event
    auto log = registerToyController("backup-start", script);
    SocketSession link;
    link.startDispatcher();
    link.sendRequest("<backup-start jobname=\"Job_9\"/>");
    // The controller pointer is null until the dispatcher has made the toy, so it is tested before
    // the phase. The loop is bounded, and the asserts below catch a job that never got to phase 2.
    for (int i = 0; i < 3000 && !(log->controller && log->controller->phase() == 2); ++i)
        link.pump(10);
    ToyController* controller = log->controller;
    ASSERT_NE(nullptr, controller);
    ASSERT_EQ(2, controller->phase());
    // Gives a transition posted by mistake the time to run; without this pump the phase would
    // still read 2 even then.
    link.pump(200);
    EXPECT_EQ(2, controller->phase());
    EXPECT_FALSE(link.session().isDone());

    // Another unset report still changes nothing.
    EXPECT_EQ(0, controller->processStateResult(ExecutionResult()));
    link.pump(200);
    EXPECT_EQ(2, controller->phase());
    EXPECT_FALSE(controller->getExecutionResult().isFailed());

    // The outcome arrives: the job goes on to its end.
    EXPECT_EQ(0, controller->processStateResult(controller->newResult()));
    ASSERT_TRUE(link.pumpUntilDone(kLongMs));
    EXPECT_EQ("quit 0", log->steps.back());

    // Once finished, a report schedules nothing.
    const size_t steps = log->steps.size();
    EXPECT_EQ(0, controller->processStateResult(controller->newResult()));
    link.pump(200);
    EXPECT_EQ(steps, log->steps.size());
}

TEST_F(BaseControllerTest, ReadFromFileGivesTheWholeFileOr5582)
{
    SocketSession link;
    ToyController controller(link.session(), std::make_shared<ToyJobLog>(), {});
    const std::string content = "<restore-mount key=\"k\">\nline two\r\n</restore-mount>";
    // Binary mode keeps the bytes as written, so the file really holds one bare line feed and one
    // carriage return with line feed.
    std::ofstream(host_.root() + "/drives/C/saved.xml", std::ios::binary) << content;

    std::string text = "left alone";
    EXPECT_EQ(0, controller.readFromFile("C:\\saved.xml", text));
    // The carriage return is dropped and the bare line feed stays: lines come back ending in a
    // line feed alone.
    EXPECT_EQ("<restore-mount key=\"k\">\nline two\n</restore-mount>", text);

    text = "left alone";
    const size_t linesBefore = host_.lines().size();
    EXPECT_EQ(BaseController::kErrorReadFile, controller.readFromFile("C:\\missing.xml", text));
    // A failed read leaves the caller's string as it was, so a caller has to go by the return
    // value and not by an empty text.
    EXPECT_EQ("left alone", text);
    ASSERT_EQ(linesBefore + 1, host_.lines().size());
    EXPECT_NE(std::string::npos,
              host_.lines().back().find("BaseController::readFromFile: Failed to open file C:\\missing.xml"));
}

} // namespace
