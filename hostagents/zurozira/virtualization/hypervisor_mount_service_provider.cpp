/*
 * Works as a factory: a caller asks whether an application name and a service type fit, then gets
 * a new Hyper-V discovery or mount service built with this provider and the caller's session.
 * Requests for backup, restore and log truncation go through one helper that succeeds with a null
 * service, so a return of 0 alone does not mean there is an object to use. The provider keeps no
 * pointer to what it creates.
 */
#include "hostagents/zurozira/virtualization/hypervisor_mount_service_provider.h"

#include "hostagents/zurozira/virtualization/hyperv_discovery_service.h"
#include "hostagents/zurozira/virtualization/hyperv_mount_service.h"

namespace {

// Writes null rather than leaving the out pointer as it was, so that a caller's uninitialised
// variable cannot be taken for a service.
template <typename Service>
int createNone(Service** service)
{
    if (!service)
        return -1;
    *service = nullptr;
    return 0;
}

} // namespace

HypervisorMountServiceProvider::HypervisorMountServiceProvider()
    : ServiceProvider("HypervisorConnector", "Talvoro Hypervisor Connector")
{}

bool HypervisorMountServiceProvider::supportsApplication(const std::string& applicationName)
{
    return applicationName == "Hypervisor";
}

bool HypervisorMountServiceProvider::supportsServiceType(unsigned type)
{
    return type == kServiceTypeDiscovery || type == kServiceTypeHypervisorMount;
}

int HypervisorMountServiceProvider::createDiscoveryService(DiscoveryService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new HypervDiscoveryService(this, session);
    return 0;
}

int HypervisorMountServiceProvider::createBackupService(BackupService** service, SessionContext*)
{
    return createNone(service);
}

int HypervisorMountServiceProvider::createRestoreService(RestoreService** service, SessionContext*)
{
    return createNone(service);
}

int HypervisorMountServiceProvider::createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext*)
{
    return createNone(service);
}

int HypervisorMountServiceProvider::createHypervisorMountService(HypervisorMountService** service,
                                                                 SessionContext* session)
{
    if (!service)
        return -1;
    *service = new HypervMountService(this, session);
    return 0;
}
