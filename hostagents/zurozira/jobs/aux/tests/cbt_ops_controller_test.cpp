/*
 * Tests the "cbt" job from the reading of its request to its reply, its log lines and the closing
 * of the link. Most cases build the controller directly on a scripted link, with a switch that
 * stands for a host with or without a tracking driver; one goes through the dispatcher instead.
 * Request errors are answered from init, while an operation the host cannot do is answered by the
 * running job.
 */
#include "hostagents/zurozira/jobs/aux/cbt_ops_controller.h"

#include "hostagents/zurozira/common/error_catalogue.h"
#include "hostagents/zurozira/core/testing/log_capture.h"
#include "hostagents/zurozira/jobs/aux/testing/aux_job_run.h"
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

namespace {

// A host with a block-level tracking driver.
class CapableCbtOps : public CbtOps {
public:
    using CbtOps::CbtOps;
    bool isCbtCapable() override { return true; }
};

// Swaps in the capable step when asked to. The two overrides belong together: the capable one
// leaves the base class's step unmade, so the base class's runCbtOps must not run then.
class TestCbtOpsController : public CbtOpsController {
public:
    TestCbtOpsController(SessionContext& session, bool capable) : CbtOpsController(session), capable_(capable) {}

protected:
    int initStates() override
    {
        if (!capable_)
            return CbtOpsController::initStates();
        capableState_ = std::make_unique<CapableCbtOps>(*this);
        return 0;
    }
    void runCbtOps() override
    {
        if (!capable_)
            return CbtOpsController::runCbtOps();
        // The result takes the same way on as a normal step's, so replies and phases are still the
        // controller's own.
        processStateResult(capableState_->execute());
    }

private:
    bool capable_;
    std::unique_ptr<CapableCbtOps> capableState_;
};

// Replies are compared as exact text, so the attributes must be given in the order they are
// written, such as message before value.
std::string reply(const std::string& attributes) { return std::string(kDeclaration) + "<cbt " + attributes + "/>"; }

using CbtOpsControllerTest = aux_testing::AuxJobTest<TestCbtOpsController>;

TEST_F(CbtOpsControllerTest, RequestsThatCannotRunAreAnsweredWithAnAgentErrorAndThoseThatCanAreRead)
{
    // Only an empty request counts as invalid XML; text that does not parse fails for its missing
    // type. The volumes are required for "stoptracking" in exactly these letters, so
    // "Stoptracking" without them is still read, and it is the running job that turns it down.
    struct Case {
        const char* request;
        int code;
        const char* errorText; // of the agentError; none for a request that is read
        const char* type;
        const char* op;
        const char* flags;
        const char* volumes;
    } cases[] = {
        {"", 5001, "Invalid XML syntax", "", "", "", ""},
        {"cbt type=block op=enable", 5521, "Missing type", "", "", "", ""},
        {"<cbt op=\"enable\"/>", 5521, "Missing type", "", "", "", ""},
        {"<cbt type=\"\" op=\"enable\"/>", 5521, "Missing type", "", "", "", ""},
        {"<cbt type=\"block\"/>", 5520, "Missing opcode", "", "", "", ""},
        {"<cbt type=\"block\" op=\"stoptracking\"/>", 5522, "Missing volume(s) to stop tracking", "", "", "", ""},
        {"<cbt type=\"block\" op=\"enable\"/>", 0, nullptr, "block", "enable", "", ""},
        {"<cbt type=\"Block\" op=\"Stoptracking\" flags=\"x overridehostosvalidation\"/>", 0, nullptr, "Block",
         "Stoptracking", "x overridehostosvalidation", ""},
        {"<cbt type=\"block\" op=\"stoptracking\" volumes=\"E:\\;F:\\\"/>", 0, nullptr, "block", "stoptracking", "",
         "E:\\;F:\\"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // The job is only initialised here, not run, so an accepted request must have sent nothing
        // yet.
        makeController(false);
        EXPECT_EQ(c.code, controller_->init(c.request));
        if (c.errorText) {
            EXPECT_EQ(std::string(kDeclaration) + "<agentError errorcode=\"" + std::to_string(c.code) +
                          "\" errormessage=\"" + c.errorText + "\"/>",
                      link_->nextReply());
            continue;
        }
        EXPECT_EQ("(none)", link_->sentSinceLastRead());
        EXPECT_EQ(c.type, controller_->getType());
        EXPECT_EQ(c.op, controller_->getOp());
        EXPECT_EQ(c.flags, controller_->getFlags());
        EXPECT_EQ(c.volumes, controller_->getVolumes());
        ASSERT_NE(nullptr, controller_->state());
        // The flag counts wherever it stands in the text, as in "x overridehostosvalidation"; the
        // expected value is worked out from the case's own flags.
        EXPECT_EQ(std::string(c.flags).find("overridehostosvalidation") != std::string::npos,
                  controller_->state()->hasOverrideHostOsValidation());
    }
}

TEST_F(CbtOpsControllerTest, EachOperationIsAnsweredWithWhatTheHostCanDoAndTheLinkThenCloses)
{
    // Taken from the catalogue, so the test follows a change of its wording.
    const std::string unsupported = "message=\"" + getErrorMessage(5002) + "\" value=\"failed\"";
    struct Case {
        const char* request;
        bool capable;
        std::string reply;
    } cases[] = {
        // Without a tracking driver, tracking cannot be switched on; what the other two ask holds already.
        {"<cbt type=\"block\" op=\"enable\"/>", false, reply(unsupported)},
        {"<cbt type=\"block\" op=\"disable\"/>", false, reply("value=\"OK\"")},
        {"<cbt type=\"block\" op=\"stoptracking\" volumes=\"E:\\;F:\\\"/>", false, reply("value=\"OK\"")},
        {"<cbt type=\"block\" op=\"enable\" volumes=\"E:\\\"/>", true, reply("value=\"OK\"")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        JobRun job = run(c.request, c.capable);
        EXPECT_EQ(0, job.initCode);
        EXPECT_TRUE(job.ended);
        EXPECT_EQ(std::vector<std::string>{c.reply}, job.replies);
        EXPECT_TRUE(job.closed);
        // Holds for the unsupported host too: "failed" is then the answer of a job that ran to its
        // last phase and ended with status 0.
        EXPECT_EQ(CbtOpsController::kPhaseEnd, controller_->phase());
        EXPECT_EQ(0, link_->session().getJobStatus());
    }
}

TEST_F(CbtOpsControllerTest, ATypeOrOperationThatDiffersOnlyInLetterCaseFailsTheJobWithoutAReply)
{
    // The host is capable in these cases, so only the letter case can be what fails them. The type
    // is judged before the operation, and each has its own log line.
    struct Case {
        const char* request;
        const char* logLine;
    } cases[] = {
        {"<cbt type=\"Block\" op=\"enable\"/>", "CbtOps: Invalid op type Block"},
        {"<cbt type=\"block\" op=\"Enable\"/>", "CbtOps::handleBlockType Invalid op name Enable"},
        {"<cbt type=\"block\" op=\"Stoptracking\" volumes=\"E:\\\"/>",
         "CbtOps::handleBlockType Invalid op name Stoptracking"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        // Must exist before the run, whose log lines it collects.
        core_testing::LogCapture log;
        JobRun job = run(c.request, true);
        EXPECT_EQ(0, job.initCode);
        EXPECT_TRUE(job.ended);
        EXPECT_TRUE(job.replies.empty());
        EXPECT_EQ(1, link_->session().getJobStatus());
        const std::string text = log.text();
        const size_t line = text.find(c.logLine);
        ASSERT_NE(std::string::npos, line) << text;
        // Finds the start of the line that holds the message, to look for the level in front of
        // it. On the first line rfind gives npos, and adding 1 wraps to 0, the start of the text.
        const size_t lineStart = text.rfind('\n', line) + 1;
        EXPECT_NE(std::string::npos, text.substr(lineStart, line - lineStart).find("ERROR")) << text;
        // The same code ends the job in all three cases, a wrong type included.
        EXPECT_NE(std::string::npos, text.find("Notifying quit event, errcode 5520"));
    }
}

TEST_F(CbtOpsControllerTest, TheDispatcherRunsTheJobForACbtRequest)
{
    // The link is made by hand because the dispatcher makes the controller; the fixture's own
    // stays empty.
    link_ = std::make_unique<ApplianceLink>();
    // Registered before the dispatcher starts, so the request finds its controller.
    registerCbtOpsJob();
    link_->socket().startDispatcher();
    link_->send("<cbt type=\"block\" op=\"disable\"/>");
    const std::string answer = link_->nextReply();
    // The registry is shared by the whole process, so it is emptied before the checks and later
    // tests do not inherit the job.
    DispatchRegistry::instance().clear();
    EXPECT_EQ(reply("value=\"OK\""), answer);
    EXPECT_TRUE(link_->pumpUntil([&] { return link_->session().isDone(); }));
}

TEST_F(CbtOpsControllerTest, PhasesFollowOneAnotherAndEndAtTheLast)
{
    // Pairs of a phase and the one after it. The last phase stays at 3, and 7 and -1, which are no
    // phases, lead there as well.
    const int expected[][2] = {{0, 1}, {1, 2}, {2, 3}, {3, 3}, {7, 3}, {-1, 3}};
    for (const auto& step : expected)
        EXPECT_EQ(step[1], CbtOpsController::nextPhase(step[0])) << step[0];
}

} // namespace
