/*
 * Stands in for connectors without services: both support questions get false, and every create
 * operation returns an error without writing to the caller's service pointer. createAndStart asks
 * supportsServiceType first, so it passes such a provider over before trying to create anything.
 * The create operations matter only to a caller that skips that question.
 */
#include "hostagents/zurozira/services/pending_service_providers.h"

PendingServiceProvider::PendingServiceProvider(const std::string& name, const std::string& description)
    : ServiceProvider(name, description)
{}

bool PendingServiceProvider::supportsApplication(const std::string&) { return false; }

bool PendingServiceProvider::supportsServiceType(unsigned) { return false; }

int PendingServiceProvider::createDiscoveryService(DiscoveryService** service, SessionContext*)
{
    // A null out pointer gives -1 directly; otherwise serviceNotBuilt supplies the refusal, and
    // its text names the kind of service asked for. The session goes unused, and the same pattern
    // holds for the other create operations.
    return service ? serviceNotBuilt("discovery service") : -1;
}

int PendingServiceProvider::createBackupService(BackupService** service, SessionContext*)
{
    return service ? serviceNotBuilt("backup service") : -1;
}

int PendingServiceProvider::createRestoreService(RestoreService** service, SessionContext*)
{
    return service ? serviceNotBuilt("restore service") : -1;
}

int PendingServiceProvider::createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext*)
{
    return service ? serviceNotBuilt("log truncation service") : -1;
}

int PendingServiceProvider::createHypervisorMountService(HypervisorMountService** service, SessionContext*)
{
    return service ? serviceNotBuilt("hypervisor mount service") : -1;
}

int PendingServiceProvider::createStorageMgmtService(StorageMgmtService** service, SessionContext*)
{
    return service ? serviceNotBuilt("storage management service") : -1;
}

int PendingServiceProvider::createPreflightCheckService(PreflightCheckService** service, SessionContext*)
{
    return service ? serviceNotBuilt("pre-flight check service") : -1;
}

int PendingServiceProvider::createGatherAppLogsService(GatherAppLogsService** service, SessionContext*)
{
    return service ? serviceNotBuilt("log gathering service") : -1;
}

// Only the name and description are set here; the refusals are all inherited.
OracleServiceProvider::OracleServiceProvider()
    : PendingServiceProvider("OracleConnector", "Talvoro Oracle Application Connector")
{}
