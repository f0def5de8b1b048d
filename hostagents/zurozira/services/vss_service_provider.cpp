#include "hostagents/zurozira/services/vss_service_provider.h"

VssServiceProvider::VssServiceProvider() : ServiceProvider("VssConnector", "Talvoro VSS Application Connector") {}

bool VssServiceProvider::supportsApplication(const std::string&) { return false; }

bool VssServiceProvider::supportsServiceType(unsigned type)
{
    return type <= kServiceTypeTruncateAppLogs || type == kServiceTypeGatherAppLogs;
}

// The VSS services come with the VSS integration and application subsystems; until then each create operation
// refuses, so that no job runs against a service that would only pretend to work.
int VssServiceProvider::createDiscoveryService(DiscoveryService** service, SessionContext*)
{
    return service ? serviceNotBuilt("VSS discovery service") : -1;
}

int VssServiceProvider::createBackupService(BackupService** service, SessionContext*)
{
    return service ? serviceNotBuilt("VSS backup service") : -1;
}

int VssServiceProvider::createRestoreService(RestoreService** service, SessionContext*)
{
    return service ? serviceNotBuilt("VSS restore service") : -1;
}

int VssServiceProvider::createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext*)
{
    return service ? serviceNotBuilt("VSS log truncation service") : -1;
}

int VssServiceProvider::createGatherAppLogsService(GatherAppLogsService** service, SessionContext*)
{
    return service ? serviceNotBuilt("VSS log gathering service") : -1;
}
