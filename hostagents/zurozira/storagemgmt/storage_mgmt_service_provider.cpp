/*
 * Decides which jobs this connector accepts and creates their service. The two supports methods
 * answer by application name and service type; of the create methods, only
 * createStorageMgmtService builds anything, and the others return one shared code without touching
 * their arguments.
 */
#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_provider.h"

#include "hostagents/zurozira/storagemgmt/storage_mgmt_service_impl.h"

namespace {

constexpr int kNotOfferedByStorageMgmtConnector = 22;

} // namespace

StorageMgmtServiceProvider::StorageMgmtServiceProvider()
    : ServiceProvider("StorageMgmtConnector", "Talvoro StorageMgmt Connector")
{}

bool StorageMgmtServiceProvider::supportsApplication(const std::string& applicationName)
{
    return applicationName == "StorageMgmt";
}

bool StorageMgmtServiceProvider::supportsServiceType(unsigned type) { return type == kServiceTypeStorageMgmt; }

int StorageMgmtServiceProvider::createDiscoveryService(DiscoveryService**, SessionContext*)
{
    return kNotOfferedByStorageMgmtConnector;
}

int StorageMgmtServiceProvider::createBackupService(BackupService**, SessionContext*)
{
    return kNotOfferedByStorageMgmtConnector;
}

int StorageMgmtServiceProvider::createRestoreService(RestoreService**, SessionContext*)
{
    return kNotOfferedByStorageMgmtConnector;
}

int StorageMgmtServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*)
{
    return kNotOfferedByStorageMgmtConnector;
}

// The null check comes before the allocation, so a refused call creates nothing. The new service
// is handed out as a raw pointer that the caller must release, and it is given this provider's
// address.
int StorageMgmtServiceProvider::createStorageMgmtService(StorageMgmtService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new StorageMgmtServiceImpl(this, session);
    return 0;
}
