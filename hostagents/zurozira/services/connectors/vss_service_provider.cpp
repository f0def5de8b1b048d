/*
 * Names the connector, tells which service types it accepts and makes a new service object on each
 * create call. The create methods share one pattern: the new service gets this provider and the
 * caller's session, goes out through the pointer, and 0 is returned. They record nothing about
 * what they made, so ownership passes to the caller.
 */
#include "hostagents/zurozira/services/connectors/vss_service_provider.h"

#include "hostagents/zurozira/services/vss_gather_app_logs_service.h"
#include "hostagents/zurozira/services/vss_truncate_app_logs_service.h"
#include "hostagents/zurozira/vss/applications/vss_discovery_service.h"
#include "hostagents/zurozira/vss/backup/vss_backup_service.h"
#include "hostagents/zurozira/vss/restore/service/vss_restore_service.h"

VssServiceProvider::VssServiceProvider() : ServiceProvider("VssConnector", "Talvoro VSS Application Connector") {}

// Ignores the name and refuses each application, so this check alone never selects the connector.
bool VssServiceProvider::supportsApplication(const std::string&) { return false; }

bool VssServiceProvider::supportsServiceType(unsigned type)
{
    // Relies on the numbering of the constants: a new one placed below kServiceTypeTruncateAppLogs
    // would be accepted at once. No lower bound is needed for an unsigned value; -1 arrives as
    // 0xFFFFFFFF and fails both tests.
    return type <= kServiceTypeTruncateAppLogs || type == kServiceTypeGatherAppLogs;
}

int VssServiceProvider::createDiscoveryService(DiscoveryService** service, SessionContext* session)
{
    // Tested before the new, so a refused call leaves no object behind.
    if (!service)
        return -1;
    *service = new VssDiscoveryService(this, session);
    return 0;
}

int VssServiceProvider::createBackupService(BackupService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new VssBackupService(this, session);
    return 0;
}

int VssServiceProvider::createRestoreService(RestoreService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new VssRestoreService(this, session);
    return 0;
}

// The log services are whole; on a host without VSS or SQL Server they report that rather than success.
int VssServiceProvider::createTruncateAppLogsService(TruncateAppLogsService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new VssTruncateAppLogsService(this, session);
    return 0;
}

int VssServiceProvider::createGatherAppLogsService(GatherAppLogsService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new VssGatherAppLogsService(this, session);
    return 0;
}
