/*
 * Describes a connector that offers one service, backup, for the application named "Generic". The
 * refusing create methods return 22 and leave the out pointer as it was, so a caller must go by
 * the return code and not by the pointer.
 */
#include "hostagents/zurozira/services/generic_service_provider.h"

#include "hostagents/zurozira/services/generic_backup_service.h"

namespace {

constexpr int kNoSuchService = 22;
constexpr const char* kGenericApplication = "Generic";

} // namespace

GenericServiceProvider::GenericServiceProvider()
    : ServiceProvider("GenericConnector", "Talvoro Generic Application Connector")
{}

bool GenericServiceProvider::supportsApplication(const std::string& applicationName)
{
    // The comparison is exact and case-sensitive: "generic" is refused.
    return applicationName == kGenericApplication;
}

bool GenericServiceProvider::supportsServiceType(unsigned type) { return type == kServiceTypeBackup; }

int GenericServiceProvider::createDiscoveryService(DiscoveryService**, SessionContext*) { return kNoSuchService; }

int GenericServiceProvider::createBackupService(BackupService** service, SessionContext* session)
{
    // A bad argument gives -1, which keeps it distinct from 22, the code for a kind of service the
    // connector lacks.
    if (!service)
        return -1;
    *service = new GenericBackupService(this, session);
    return 0;
}

int GenericServiceProvider::createRestoreService(RestoreService**, SessionContext*) { return kNoSuchService; }

int GenericServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*)
{
    return kNoSuchService;
}
