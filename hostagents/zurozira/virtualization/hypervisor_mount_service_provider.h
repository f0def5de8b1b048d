#pragma once
// The hypervisor connector: discovery of the Hyper-V hosts and virtual machines that the virtual-machine manager
// knows, and the mount service that builds, clones and removes machines from the appliance's mapped images.
// Applications of type "Hypervisor" (exact case) are its own; it backs up and restores nothing.
#include "hostagents/zurozira/services/service_provider.h"

class HypervisorMountServiceProvider : public ServiceProvider {
public:
    HypervisorMountServiceProvider();

    bool supportsApplication(const std::string& applicationName) override;
    // Discovery (0) and hypervisor mount (4) only.
    bool supportsServiceType(unsigned type) override;
    // -1 without an out pointer, else 0 with a new HypervDiscoveryService for the session there.
    int createDiscoveryService(DiscoveryService** service, SessionContext* session) override;
    // -1 without an out pointer, else 0 with no service: the connector has none of these.
    int createBackupService(BackupService** service, SessionContext* session) override;
    int createRestoreService(RestoreService** service, SessionContext* session) override;
    int createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session) override;
    // -1 without an out pointer, else 0 with a new HypervMountService for the session there.
    int createHypervisorMountService(HypervisorMountService** service, SessionContext* session) override;
};
