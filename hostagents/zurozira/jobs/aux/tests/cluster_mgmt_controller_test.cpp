/*
 * Drives ClusterMgmtController over an ApplianceLink: a request string goes to init, an accepted
 * one is run with start, and the XML sent back is compared as a whole. A request that init rejects
 * is answered with an agentError straight away. The accepted node discoveries here end in a failed
 * clustermgmt reply whose code depends on whether any application was listed. Each request gets a
 * fresh link and controller, since a job also ends its session.
 */
#include "hostagents/zurozira/jobs/aux/cluster_mgmt_controller.h"

#include "hostagents/zurozira/jobs/backup/testing/backup_job_host.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

using backup_testing::ApplianceLink;

namespace {

constexpr const char* kDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

class ClusterMgmtControllerTest : public ::testing::Test {
protected:
    void freshSession()
    {
        // The controller was built on the link's session, so it has to go before the link does.
        controller_.reset();
        link_.reset();
        link_ = std::make_unique<ApplianceLink>();
        controller_ = std::make_unique<ClusterMgmtController>(link_->session());
    }

    // Declared before the link and the controller, so it is still there while they are destroyed.
    backup_testing::TestInstallation installation_;
    std::unique_ptr<ApplianceLink> link_;
    std::unique_ptr<ClusterMgmtController> controller_;
};

TEST_F(ClusterMgmtControllerTest, NodeDiscoveryAnswersFailedWithTheCodeOfWhatWasAsked)
{
    const std::string reply5116 = std::string(kDeclaration) +
                                  "<clustermgmt errorcode=\"5116\" message=\"Missing application details for cluster "
                                  "discovery\" opcode=\"discovernodes\" value=\"failed\"/>";
    const std::string reply5117 = std::string(kDeclaration) +
                                  "<clustermgmt errorcode=\"5117\" message=\"ASM instance not running for cluster "
                                  "nodes discovery\" opcode=\"discovernodes\" value=\"failed\"/>";
    // An application counts only when it sits in an applications element directly under the root;
    // loose ones and those under another element give 0. With none the reply is 5116, with at
    // least one it is 5117.
    struct Case {
        const char* name;
        std::string request;
        size_t applications;
        std::string reply;
    } cases[] = {
        {"no applications element", "<clustermgmt opcode=\"discovernodes\"/>", 0, reply5116},
        {"an empty applications element", "<clustermgmt opcode=\"discovernodes\"><applications/></clustermgmt>", 0,
         reply5116},
        {"an application outside applications",
         "<clustermgmt opcode=\"discovernodes\"><application name=\"db\" type=\"Oracle\"/>"
         "<other><application name=\"x\" type=\"Oracle\"/></other></clustermgmt>",
         0, reply5116},
        {"one application",
         "<clustermgmt opcode=\"discovernodes\"><applications><application name=\"db\" type=\"Oracle\" "
         "options=\"k#v\"/></applications></clustermgmt>",
         1, reply5117},
        {"applications without options, in two lists",
         "<clustermgmt opcode=\"discovernodes\"><applications><application name=\"a\" type=\"Oracle\"/><note/>"
         "</applications><applications><application name=\"b\" type=\"Oracle\"/></applications></clustermgmt>",
         2, reply5117},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        freshSession();
        // init accepts a request without applications. That failure is reported by the running job
        // in a clustermgmt reply, not as an agentError.
        ASSERT_EQ(0, controller_->init(c.request));
        EXPECT_EQ(c.applications, controller_->getApplications().size());
        ASSERT_EQ(0, controller_->start());
        EXPECT_EQ(c.reply, link_->nextReply());
        // Waits until both the controller and the session have ended, so that the next check can
        // tell that nothing followed the one reply.
        EXPECT_TRUE(link_->pumpUntil([&] { return controller_->isFinished() && link_->session().isDone(); }));
        EXPECT_EQ("(none)", link_->sentSinceLastRead());
    }
    // The controller of the last case is still alive here. Its two applications lists must have
    // been joined in document order, a before b, with the note element skipped.
    ASSERT_EQ(2u, controller_->getApplications().size());
    EXPECT_EQ("a", controller_->getApplications()[0].getName());
    EXPECT_EQ("b", controller_->getApplications()[1].getName());
}

TEST_F(ClusterMgmtControllerTest, RequestsThatCannotRunAreAnsweredWithAnAgentError)
{
    // 5111 is an application without a name, 5112 one without a type. DiscoverNodes differs from
    // discovernodes only in case, so the opcode is compared exactly. In the last case the first
    // application is complete, which shows that later ones are checked too.
    struct Case {
        std::string request;
        int code;
        const char* text;
    } cases[] = {
        {"", 5001, "Invalid XML syntax"},
        {"<clustermgmt", 5001, "Invalid XML syntax"},
        {"<clustermgmt/>", 5114, "Missing opcode"},
        {"<clustermgmt opcode=\"DiscoverNodes\"/>", 5115, "Unknown opcode"},
        {"<clustermgmt opcode=\"discovernodes\"><applications><application type=\"Oracle\"/></applications>"
         "</clustermgmt>",
         5111, "Unknown error from ClusterMgmtController::init"},
        {"<clustermgmt opcode=\"discovernodes\"><applications><application name=\"a\" type=\"Oracle\"/>"
         "<application name=\"db\" options=\"k#v\"/></applications></clustermgmt>",
         5112, "Unknown error from ClusterMgmtController::init"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.request);
        freshSession();
        // init returns the same code that it sends, and the reply comes without a call to start.
        EXPECT_EQ(c.code, controller_->init(c.request));
        EXPECT_EQ(std::string(kDeclaration) + "<agentError errorcode=\"" + std::to_string(c.code) +
                      "\" errormessage=\"" + c.text + "\"/>",
                  link_->nextReply());
        // A rejected request must not stay behind in the controller.
        EXPECT_TRUE(controller_->getRequest().empty());
    }
}

} // namespace
