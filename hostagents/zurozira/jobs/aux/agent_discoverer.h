#pragma once
// Phase 3 of the discover job: this host agent, and the two recovery agents of an outside maker's product when
// its registry key is there, as Agent entities of the controller's list. Touches no session, so post-mount
// discovery runs it on a controller without one.
#include "hostagents/zurozira/jobs/aux/discovery_state.h"

#include <cstdint>

class AgentDiscoverer : public DiscoveryState {
public:
    static constexpr const char* kAgentName = "ZurOzira";
    static constexpr const char* kAgentDisplayName = "Talvoro Zor Host Agent";
    static constexpr const char* kAgentType = "zorhostagent";
    static constexpr const char* kAgentDescription = "Talvoro Data Protection Service";
    static constexpr uint16_t kAgentProtocolVersion = 4;
    // HKEY_LOCAL_MACHINE's key of the recovery-agent products.
    static constexpr const wchar_t* kRecoveryAgentsKey = L"SOFTWARE\\Ontrack\\PowerControls";

    using DiscoveryState::DiscoveryState;

    // Always done: a missing or unreadable registry key only leaves the recovery agents out.
    ExecutionResult execute() override;

    // Each adds what it finds to the controller's list; 0.
    int discoverRecoveryAgents();
    int discoverHostAgent();
};
