/*
 * Tells which application and service types the connector takes, and makes the matching CIFS
 * service bound to this provider and the caller's session.
 */
#include "hostagents/zurozira/das/das_service_provider.h"

#include "hostagents/zurozira/das/win_cifs_backup_service.h"
#include "hostagents/zurozira/das/win_cifs_discovery_service.h"
#include "hostagents/zurozira/das/win_cifs_restore_service.h"

namespace {

constexpr int kNotSupported = 22;

} // namespace

DasServiceProvider::DasServiceProvider() : ServiceProvider("DasConnector", "Talvoro FileSystem Application Connector")
{}

bool DasServiceProvider::supportsApplication(const std::string& applicationName)
{
    return applicationName == "FileSystem";
}

// A range check, not a list: it relies on restore having the highest number of the supported
// types. A new type numbered at or below it would count as supported at once.
bool DasServiceProvider::supportsServiceType(unsigned type) { return type <= kServiceTypeRestore; }

int DasServiceProvider::createDiscoveryService(DiscoveryService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new WinCifsDiscoveryService(this, session);
    return 0;
}

int DasServiceProvider::createBackupService(BackupService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new WinCifsBackupService(this, session);
    return 0;
}

int DasServiceProvider::createRestoreService(RestoreService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new WinCifsRestoreService(this, session);
    return 0;
}

int DasServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*)
{
    // The out pointer is neither checked nor written, so a caller must look at the code before
    // using it.
    return kNotSupported;
}
