/*
 * Describes a connector that supports the backup type alone and creates no service. Discovery and
 * restore refuse with a plain -1, and log truncation has its own code.
 */
#include "hostagents/zurozira/services/rct_service_provider.h"

namespace {

constexpr int kNoLogTruncation = 22;

} // namespace

RctServiceProvider::RctServiceProvider() : ServiceProvider("RctConnector", "Talvoro RCT Application Connector") {}

bool RctServiceProvider::supportsApplication(const std::string&) { return false; }

// An exact comparison, not a bit test: a value combining the backup type with others is not
// supported.
bool RctServiceProvider::supportsServiceType(unsigned type) { return type == kServiceTypeBackup; }

int RctServiceProvider::createDiscoveryService(DiscoveryService**, SessionContext*) { return -1; }

// The change-tracking backup service comes with the Hyper-V subsystem; until then the create operation refuses.
int RctServiceProvider::createBackupService(BackupService** service, SessionContext*)
{
    return service ? serviceNotBuilt("RCT backup service") : -1;
}

int RctServiceProvider::createRestoreService(RestoreService**, SessionContext*) { return -1; }

int RctServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*)
{
    // Any code but 0 makes createAndStart pass the provider over, so this one starts no service
    // either.
    return kNoLogTruncation;
}
