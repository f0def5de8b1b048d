/*
 * Checks how DiscMetadataSynthesizer turns what a DiscoveryController holds into the discover
 * reply, and how it masks secrets for the log. Entities are added to the controller or a request
 * is given to init, execute builds the text, and getDiscoveryResponse returns it. The platform and
 * agent states supply the host and agent parts through the same controller, so they run before the
 * synthesizer where those parts are wanted.
 */
#include "hostagents/zurozira/jobs/aux/disc_metadata_synthesizer.h"

#include "hostagents/zurozira/jobs/aux/agent_discoverer.h"
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"
#include "hostagents/zurozira/jobs/aux/platform_discoverer.h"
#include "hostagents/zurozira/jobs/aux/testing/discover_reply.h"
#include "hostagents/zurozira/model/application.h"
#include "hostagents/zurozira/model/managed_entity.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

using aux_testing::DiscoverReply;
using aux_testing::readDiscoverReply;

namespace {

constexpr const char* kDiscMetadataSynthesizerDeclaration = "<?xml version=\"1.0\" encoding=\"UTF-8\"?>";

std::shared_ptr<Application> application(const std::string& name)
{
    return std::make_shared<Application>(name, name, "FileSystem", "File system", "");
}

// An application whose element cannot be written.
class UnwritableApplication : public Application {
public:
    using Application::Application;
    // Reports failure and leaves the string alone, so the reply has to drop this application and
    // still succeed.
    int saveAsXml(std::string&) override { return -1; }
};

TEST(DiscMetadataSynthesizerTest, TheLogFormMasksEveryPasswordValueToItsLength)
{
    // A mask is as long as the escaped text: a&quot;b has 1 + 6 + 1 = 8 characters and becomes 8
    // stars. Without a closing quote everything that follows counts as the value, so abc def/>
    // becomes 9 stars and the end of the tag is hidden with it.
    struct Case {
        const char* name;
        const char* text;
        const char* logged;
    } cases[] = {
        {"one value", "<a name=\"n\" password=\"abc\" type=\"t\"/>", "<a name=\"n\" password=\"***\" type=\"t\"/>"},
        {"every value, also of names ending in password",
         "<x password=\"p1\"><y dbpassword=\"p22\"/></x>", "<x password=\"**\"><y dbpassword=\"***\"/></x>"},
        {"an escaped quote does not end the value", "<a password=\"a&quot;b\"/>", "<a password=\"********\"/>"},
        {"a value without its closing quote masks the rest", "<a password=\"abc def/>", "<a password=\"*********"},
        {"no closing quote at the end", "<a password=\"", "<a password=\""},
        {"other secret names too", "<a name=\"n\" pwd=\"abc\"/>", "<a name=\"n\" pwd=\"***\"/>"},
        {"nothing secret", "<a name=\"n\" type=\"t\"/>", "<a name=\"n\" type=\"t\"/>"},
    };
    for (const Case& c : cases)
        EXPECT_EQ(c.logged, DiscMetadataSynthesizer::maskForLog(c.text)) << c.name;
}

TEST(DiscMetadataSynthesizerTest, AnEmptyListGivesTheTwoEmptyGroupsAndNoHost)
{
    // init is not called here, so the level wide in the reply is the controller's default.
    DiscoveryController controller;
    EXPECT_TRUE(DiscMetadataSynthesizer(controller).execute().isSuccess());
    EXPECT_EQ(std::string(kDiscMetadataSynthesizerDeclaration) +
                  "<discover level=\"wide\" value=\"OK\"><hostagents/><applications/></discover>",
              controller.getDiscoveryResponse());
}

TEST(DiscMetadataSynthesizerTest, TheLevelIsEchoedBeforeTheValue)
{
    // As wide is also the default, the other three are the ones that show the level being taken
    // from the request.
    const char* const levels[] = {"wide", "deep", "authenticate", "appvols"};
    for (const char* level : levels) {
        // A new controller each time, so neither the level nor the response of the round before
        // can be mistaken for this one's.
        DiscoveryController controller;
        ASSERT_EQ(0, controller.init(std::string("<discover level=\"") + level + "\"/>"));
        EXPECT_TRUE(DiscMetadataSynthesizer(controller).execute().isSuccess());
        EXPECT_EQ(std::string(kDiscMetadataSynthesizerDeclaration) + "<discover level=\"" + level +
                      "\" value=\"OK\"><hostagents/><applications/></discover>",
                  controller.getDiscoveryResponse());
    }
}

// What the restore job does after a mount: a controller without a session, the applications added first, then the
// platform, agent and reply states run directly.
TEST(DiscMetadataSynthesizerTest, WithoutASessionThePlatformAgentAndReplyStatesDescribeTheGivenApplications)
{
    // Declared first, so it is in place while the states run and is destroyed after the
    // controller.
    session_testing::ChallengeTestHost host;
    DiscoveryController controller;
    controller.addEntity(application("A"));
    // An entity that is not an Application must not be listed among the applications.
    controller.addEntity(std::make_shared<ManagedEntity>("plain", "plain", "Entity", ""));
    controller.addEntity(std::make_shared<UnwritableApplication>("hidden", "hidden", "FileSystem", "File system", ""));
    controller.addEntity(application("B"));
    // The three states share nothing but the controller, which carries the results of the first
    // two to the synthesizer.
    PlatformDiscoverer platform(controller);
    AgentDiscoverer agents(controller);
    DiscMetadataSynthesizer synthesizer(controller);
    ASSERT_TRUE(platform.execute().isSuccess());
    ASSERT_TRUE(agents.execute().isSuccess());
    ASSERT_TRUE(synthesizer.execute().isSuccess());

    DiscoverReply reply = readDiscoverReply(controller.getDiscoveryResponse());
    EXPECT_EQ((aux_testing::Attributes{{"level", "wide"}, {"value", "OK"}}), reply.attributes);
    // The host element is there because the platform state ran; the tests above, which skip that
    // state, get just the two groups.
    EXPECT_EQ((std::vector<std::string>{"host", "hostagents", "applications"}), reply.children);
    ASSERT_EQ(1u, reply.hosts.size());
    EXPECT_FALSE(reply.hosts[0]["name"].empty());
    ASSERT_EQ(1u, reply.agents.size());
    EXPECT_EQ("ZurOzira", reply.agents[0]["name"]);
    // Applications come out in the reverse of the order they were added: A, plain, hidden, B gives
    // B, A. The two entities between them are left out without failing the reply.
    EXPECT_EQ((std::vector<std::string>{"B", "A"}), reply.applications);
}

} // namespace
