#pragma once
// The Oracle connector's discovery: host-wide, the instances that have an OracleService<SID> service, each with the
// host's SQL*Plus release; for one named instance, that instance as the request describes it (authentication,
// credentials, role, service name, listener), with its home and, past the "deep" level, its protection pre-check
// and basic queries. Every instance found is appended to the service's list, which the discovery job writes out.
#include "hostagents/zurozira/services/discovery_service.h"

#include <string>

class OracleDiscoveryService : public DiscoveryService {
public:
    // The pre-check failed: its report is the discovery text.
    static constexpr int kPreCheckFailed = 5999;

    OracleDiscoveryService(ServiceProvider* provider, SessionContext* session);
    ~OracleDiscoveryService() override;

    // One instance of type "Oracle" (exactly) with a name, else nothing (0). 0; -1 when database authentication
    // lacks the user or the password (the instance is listed without them); 5999 when the pre-check failed.
    int doDiscovery_Impl(ExecutionResult& result, int level, const std::string& instanceName,
                         const std::string& instanceType, const std::string& path, const char* options) override;
    // Level 0 ("wide") lists the host's instances; any other level finds nothing (0).
    int doDiscovery_Impl(ExecutionResult& result, int level, const char* options) override;

    // The host's instances in the order the listing gives them; the listing's code.
    int discoverInstances();
};
