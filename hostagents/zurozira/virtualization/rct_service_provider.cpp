/*
 * Registers the change-tracking connector as a provider that offers backup alone. It claims no
 * application by name and refuses discovery, restore and log truncation with fixed codes; a backup
 * request yields a new RctBackupService bound to this provider and the caller's session.
 */
#include "hostagents/zurozira/virtualization/rct_service_provider.h"

#include "hostagents/zurozira/virtualization/rct_backup_service.h"

namespace {

constexpr int kNoLogTruncation = 22;

} // namespace

RctServiceProvider::RctServiceProvider() : ServiceProvider("RctConnector", "Talvoro RCT Application Connector") {}

bool RctServiceProvider::supportsApplication(const std::string&) { return false; }

bool RctServiceProvider::supportsServiceType(unsigned type) { return type == kServiceTypeBackup; }

int RctServiceProvider::createDiscoveryService(DiscoveryService**, SessionContext*) { return -1; }

int RctServiceProvider::createBackupService(BackupService** service, SessionContext* session)
{
    // Nothing here keeps the new service, so releasing it falls to the caller.
    if (!service)
        return -1;
    *service = new RctBackupService(this, session);
    return 0;
}

int RctServiceProvider::createRestoreService(RestoreService**, SessionContext*) { return -1; }

int RctServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*)
{
    return kNoLogTruncation;
}
