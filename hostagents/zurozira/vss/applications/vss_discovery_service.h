#pragma once
// The VSS connector's discovery: the host's applications behind VSS writers, its SQL Server instances and
// availability groups, its system state and its fixed volumes, each with the backup volume set it would be backed
// up through (one staging volume per volume of the application, sized for it). The discovery controller queues a
// request; the service's thread runs it with requestors of its own and appends what it found to the service's
// list, from which the controller reads once the result has arrived.
#include "hostagents/zurozira/services/discovery_service.h"

#include <optional>
#include <string>

class VssDiscoveryService : public DiscoveryService {
public:
    VssDiscoveryService(ServiceProvider* provider, SessionContext* session);
    ~VssDiscoveryService() override;

    // Every application. The result of discoverAppInstances.
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const char* options) override;
    // The applications of one type. 0 at once for the types other connectors serve ("Oracle", "Hypervisor",
    // "VM"); else the result of discoverAppInstances.
    int doDiscovery_Impl(ExecutionResult& result, int deepDiscovery, const std::string& instanceName,
                         const std::string& instanceType, const std::string& instancePath,
                         const char* options) override;

    // Discovers, keeps the applications of the instance type (ignoring case; all without one) and builds their
    // backup targets. An options text with a root attribute "username" (and "password") names the account the
    // applications' details are asked with. 0; 22 for an instance name (applications are found by type only)
    // before anything is asked of VSS; 5020 when the writers or the volumes cannot be discovered, with the
    // requestor's message as the service's.
    virtual int discoverAppInstances(const std::optional<std::string>& instanceType,
                                     const std::optional<std::string>& instanceName,
                                     const std::optional<std::string>& instancePath, int depth,
                                     const std::string& options);
    // Gives every VSS application of the list one backup volume set named after it, with a staging volume per
    // volume that can be initialised; a volume or set that cannot is logged and passed over.
    virtual void discoverBackupTargets();
};
