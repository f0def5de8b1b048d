/*
 * Checks which agents a "discover" reply lists, depending on a registry key. Each case installs an
 * in-memory registry, runs the agent and metadata phases on a fresh controller, and compares the
 * agents read back from the reply as whole attribute maps.
 */
#include "hostagents/zurozira/jobs/aux/agent_discoverer.h"

#include "hostagents/platform/clock.h"
#include "hostagents/platform/testing/memory_registry.h"
#include "hostagents/zurozira/constants/config_key_ids.h"
#include "hostagents/zurozira/jobs/aux/disc_metadata_synthesizer.h"
#include "hostagents/zurozira/jobs/aux/discovery_controller.h"
#include "hostagents/zurozira/jobs/aux/testing/discover_reply.h"
#include "hostagents/zurozira/session/testing/challenge_test_host.h"

#include "zurozira/version.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <vector>

using aux_testing::Attributes;

namespace {

// The agent elements of the reply with their uptime checked against the clock and then left out.
std::vector<Attributes> discoveredAgents()
{
    DiscoveryController controller;
    EXPECT_TRUE(AgentDiscoverer(controller).execute().isSuccess());
    EXPECT_TRUE(DiscMetadataSynthesizer(controller).execute().isSuccess());
    std::vector<Attributes> agents = aux_testing::readDiscoverReply(controller.getDiscoveryResponse()).agents;
    // Read after the reply was made, so a slow run shows as a small difference; five seconds are
    // allowed for it.
    const long long now = platform::unixSeconds();
    for (Attributes& agent : agents) {
        // With a start time of zero the uptime is the time since 1970.
        EXPECT_LE(std::llabs(std::stoll(agent["uptime"]) - now), 5) << agent["name"];
        // The uptime changes from run to run and would spoil the exact comparison of the maps.
        agent.erase("uptime");
    }
    return agents;
}

TEST(AgentDiscovererTest, TheHostAgentComesFirstAndTheRecoveryAgentsFollowWhenTheirKeyIsThere)
{
    // The maps are compared whole, so an extra attribute fails the test as a missing one does. The
    // recovery agents carry no port or version.
    const Attributes hostAgent = {
        {"name", "ZurOzira"}, {"type", "zorhostagent"}, {"desc", "Talvoro Data Protection Service"},
        {"port", "6123"},     {"protocolversion", "4"}, {"version", ZUROZIRA_VERSION},
    };
    const Attributes exchange = {{"name", "Kroll Ontrack Exchange Recovery Agent"},
                                 {"type", "PowerControlsForExchange"},
                                 {"desc", "Kroll Ontrack Exchange Recovery Agent"}};
    const Attributes sharePoint = {{"name", "Kroll Ontrack SharePoint Recovery Agent"},
                                   {"type", "PowerControlsForSharePoint"},
                                   {"desc", "Kroll Ontrack SharePoint Recovery Agent"}};
    // The second case has a key under the same parent, which must not count. The last makes only a
    // sub-key, in other letters, so the key itself must be found as its parent and without regard
    // to case.
    struct Case {
        const char* name;
        const wchar_t* key; // made under HKEY_LOCAL_MACHINE; none when null
        std::vector<Attributes> agents;
    } cases[] = {
        {"no key", nullptr, {hostAgent}},
        {"a key beside it", L"SOFTWARE\\Ontrack\\Other", {hostAgent}},
        {"the key", L"SOFTWARE\\Ontrack\\PowerControls", {hostAgent, exchange, sharePoint}},
        {"the key in other letters, with sub-keys", L"software\\ONTRACK\\PowerControls\\Exchange",
         {hostAgent, exchange, sharePoint}},
    };
    session_testing::ChallengeTestHost host;
    // The source of the "port" expected of the host agent.
    host.setConfig(kConfigPort, "6123");
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A new registry for each case, so that the keys of one do not show in the next.
        platform::testing::MemoryRegistry registry;
        platform::setRegistry(&registry);
        if (c.key) {
            ASSERT_EQ(0u, registry.createKey(platform::RegistryRoot::LocalMachine, c.key));
        }
        EXPECT_EQ(c.agents, discoveredAgents());
        // The registry dies at the end of this pass, so the global pointer has to let go of it
        // first.
        platform::setRegistry(nullptr);
    }
}

} // namespace
