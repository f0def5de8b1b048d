/*
 * Adds Agent entities to the controller's list: the two recovery agents first, both or neither
 * depending on one registry key, then this host agent. Because the reply reverses that order, the
 * host agent comes out ahead of them.
 */
#include "hostagents/zurozira/jobs/aux/agent_discoverer.h"

#include "hostagents/platform/registry_calls.h"
#include "hostagents/zurozira/core/connector_config.h"
#include "hostagents/zurozira/model/agent.h"

#include "zurozira/version.h"

#include <memory>

namespace {

struct RecoveryAgent {
    const char* name;
    const char* type;
};

// In the order they are added: the reply lists agents in the reverse order.
constexpr RecoveryAgent kRecoveryAgents[] = {
    {"Kroll Ontrack SharePoint Recovery Agent", "PowerControlsForSharePoint"},
    {"Kroll Ontrack Exchange Recovery Agent", "PowerControlsForExchange"},
};

} // namespace

ExecutionResult AgentDiscoverer::execute()
{
    if (const int code = discoverRecoveryAgents())
        return failed(code);
    if (const int code = discoverHostAgent())
        return failed(code);
    return done();
}

int AgentDiscoverer::discoverRecoveryAgents()
{
    // The key is opened only to learn whether it is there; no value is read and the handle is
    // closed at once. Any failure to open, denied access included, returns 0, so execute still
    // goes on to the host agent.
    platform::HKEY key = nullptr;
    if (platform::regOpenKeyExW(platform::RegistryRoot::LocalMachine, kRecoveryAgentsKey, 0, platform::KEY_READ,
                                &key) != 0)
        return 0;
    platform::regCloseKey(key);
    // The single name also fills the display name and description.
    for (const RecoveryAgent& agent : kRecoveryAgents)
        discoveryController().addEntity(std::make_shared<Agent>(agent.name, agent.name, agent.type, agent.name));
    return 0;
}

int AgentDiscoverer::discoverHostAgent()
{
    auto agent = std::make_shared<Agent>(kAgentName, kAgentDisplayName, kAgentType, kAgentDescription);
    // The same version text as the hello reply and the start-up log.
    agent->setVersion(ZUROZIRA_VERSION);
    agent->setPort(ConnectorConfig::instance()->getPort());
    agent->setProtocolVersion(kAgentProtocolVersion);
    discoveryController().addEntity(agent);
    return 0;
}
