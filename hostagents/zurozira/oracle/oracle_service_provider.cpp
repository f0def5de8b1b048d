/*
 * Answers whether the connector handles an application name and a service type, and builds the
 * matching service object on request. Each successful create call makes a new object from this
 * provider and the caller's session, and the provider keeps no pointer to it.
 */
#include "hostagents/zurozira/oracle/oracle_service_provider.h"

#include "hostagents/zurozira/oracle/oracle_backup_service.h"
#include "hostagents/zurozira/oracle/oracle_discovery_service.h"
#include "hostagents/zurozira/oracle/oracle_preflight_check_service.h"
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

namespace {

constexpr int kNoSuchOracleService = 22;
constexpr const char* kOracleApplication = "Oracle";

} // namespace

OracleServiceProvider::OracleServiceProvider()
    : ServiceProvider("OracleConnector", "Talvoro Oracle Application Connector")
{}

OracleServiceProvider::~OracleServiceProvider() = default;

bool OracleServiceProvider::supportsApplication(const std::string& applicationName)
{
    // The comparison is case-sensitive and untrimmed: "oracle" or "Oracle " gives false.
    return applicationName == kOracleApplication;
}

bool OracleServiceProvider::supportsServiceType(unsigned type)
{
    // Keep this list in step with the create methods below: a type missing here is reported as
    // unsupported even if its create method works.
    return type == kServiceTypeDiscovery || type == kServiceTypeBackup || type == kServiceTypeRestore ||
           type == kServiceTypePreflight;
}

int OracleServiceProvider::createDiscoveryService(DiscoveryService** service, SessionContext* session)
{
    // Tested before the allocation, so a refused call creates nothing. The session is passed on
    // unchecked.
    if (!service)
        return -1;
    *service = new OracleDiscoveryService(this, session);
    return 0;
}

int OracleServiceProvider::createBackupService(BackupService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new OracleBackupService(this, session);
    return 0;
}

int OracleServiceProvider::createRestoreService(RestoreService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new OracleRestoreService(this, session);
    return 0;
}

int OracleServiceProvider::createTruncateAppLogsService(TruncateAppLogsService**, SessionContext*)
{
    // The out pointer is neither tested nor written: a null one also gives 22, not -1, and the
    // caller's variable keeps its old value.
    return kNoSuchOracleService;
}

int OracleServiceProvider::createPreflightCheckService(PreflightCheckService** service, SessionContext* session)
{
    if (!service)
        return -1;
    *service = new OraclePreflightCheckService(this, session);
    return 0;
}
