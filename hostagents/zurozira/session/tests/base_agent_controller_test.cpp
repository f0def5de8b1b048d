/*
 * Checks what the base controller keeps and reports by itself: its error and warning texts, its
 * events and the effect of a quit. The controller is a ToyController that is never started; the
 * tests call its methods directly and read the results from the controller, the sessions and the
 * captured log.
 */
#include "hostagents/zurozira/session/base_agent_controller.h"

#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"
#include "hostagents/zurozira/session/testing/socket_session.h"
#include "hostagents/zurozira/session/testing/toy_controller.h"

#include <gtest/gtest.h>

#include <ace/Reactor.h>

#include <functional>
#include <memory>

using session_testing::ChallengeTestHost;
using session_testing::SocketSession;
using session_testing::ToyController;
using session_testing::ToyJobLog;

namespace {

class BaseAgentControllerTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        host_.setConfig(kConfigLinkMode, "plain-text");
        link_ = std::make_unique<SocketSession>();
        controller_ =
            std::make_unique<ToyController>(link_->session(), std::make_shared<ToyJobLog>(), ToyController::Script{});
    }
    // A test may have made a local session current, and that session is gone by now; the next test
    // must not find its pointer.
    void TearDown() override { SessionContext::setCurrent(nullptr); }

    int linesWith(const std::string& fragment) const
    {
        int n = 0;
        for (const std::string& line : host_.lines())
            n += line.find(fragment) != std::string::npos ? 1 : 0;
        return n;
    }

    // The order matters: members are destroyed from the last to the first, so the controller goes
    // before the session it refers to, and the session before its host.
    ChallengeTestHost host_;
    std::unique_ptr<SocketSession> link_;
    std::unique_ptr<ToyController> controller_;
};

TEST_F(BaseAgentControllerTest, ErrorAndWarningTextsJoinNewTextsAndSkipRepeats)
{
    // Both kinds of text must follow the same rules, so one list of setters and getters runs the
    // same checks on each.
    struct Texts {
        const char* name;
        std::function<void(const std::string&)> set;
        std::function<std::string()> get;
        const char* skippedLine;
    } kinds[] = {
        {"error", [this](const std::string& t) { controller_->setErrorMsg(t); },
         [this] { return controller_->getErrorMsg(); }, "setErrorMsg: Skipping repeated error message "},
        {"warning", [this](const std::string& t) { controller_->setWarningMsg(t); },
         [this] { return controller_->getWarningMsg(); }, "setWarningMsg: Skipping repeated warning message "},
    };
    for (const Texts& kind : kinds) {
        SCOPED_TRACE(kind.name);
        EXPECT_EQ("", kind.get());
        kind.set("");
        EXPECT_EQ("", kind.get());
        // The empty text is contained in every text, even an empty one, so it counts as a repeat
        // and is the first skipped line.
        EXPECT_EQ(1, linesWith(kind.skippedLine));

        kind.set("Disk offline.");
        kind.set("Retry later");
        // Texts are joined with no separator, which is why "line.Retry", a piece across the join,
        // is found as a repeat below.
        EXPECT_EQ("Disk offline.Retry later", kind.get());
        // A repeat, or any piece of the stored text, is dropped with one job-status line each.
        kind.set("Disk offline.");
        kind.set("line.Retry");
        EXPECT_EQ("Disk offline.Retry later", kind.get());
        // Three in all: the empty text, the repeated text and the piece.
        EXPECT_EQ(3, linesWith(kind.skippedLine));
    }
    // The two texts are kept apart.
    EXPECT_EQ(controller_->getErrorMsg(), controller_->getWarningMsg());
    // Both texts are equal at this point, so only a change to one can show that they are stored
    // separately.
    controller_->setErrorMsg("only an error");
    EXPECT_EQ("Disk offline.Retry later", controller_->getWarningMsg());
}

TEST_F(BaseAgentControllerTest, EventsAreKeptInOrderUntilCleared)
{
    controller_->addEvent({1, 42, "first"});
    controller_->addEvent({2, 43, "second"});
    auto events = controller_->getEvents();
    ASSERT_EQ(2u, events.size());
    EXPECT_EQ(42, events[0].id);
    EXPECT_EQ("second", events[1].message);
    events.clear(); // a copy
    EXPECT_EQ(2u, controller_->getEvents().size());
    controller_->clearEvents();
    EXPECT_TRUE(controller_->getEvents().empty());
}

TEST_F(BaseAgentControllerTest, QuitMarksOnlyAFailureOnTheThreadsSession)
{
    // A second session is current on this thread while the controller belongs to the first, so the
    // checks can tell which of the two a quit touches.
    SocketSession other;
    SessionContext::setCurrent(&other.session());
    EXPECT_EQ(link_->session().getJobReactor(), controller_->getReactor());

    // Code 0 ends the controller and its own session but raises no quit event.
    controller_->notifyQuit(0);
    EXPECT_TRUE(controller_->isFinished());
    EXPECT_TRUE(link_->session().isDone());
    EXPECT_FALSE(other.session().isQuitEvent());

    // A failure marks the session current on the calling thread, which its long-running work polls.
    controller_->notifyQuit(5017);
    EXPECT_TRUE(other.session().isQuitEvent());
    EXPECT_FALSE(link_->session().isQuitEvent());
}

} // namespace
