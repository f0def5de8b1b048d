/*
 * Defines the state that Oracle restore jobs share across the process, and the overrides that need
 * little or no work. The two tables and the mutex are static, so they outlive any one service
 * object and are common to all of them.
 */
#include "hostagents/zurozira/oracle/oracle_restore_service.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/model/managed_entity.h"

namespace {

// Compared with its letter case in supportsApplicationType, whereas getOracleHomeFromImage accepts
// the type in any case.
constexpr const char* kRestoredApplicationType = "Oracle";

} // namespace

OraclePendingTable OracleRestoreService::pendingMountPoints("pending mount point");
OraclePendingTable OracleRestoreService::pendingConsistencyTimes("pending consistency time");
// Not recursive: a step that already holds it must not call cleanupAfterFailedStep, which takes it
// itself.
std::mutex OracleRestoreService::appMountLock;

OracleRestoreService::OracleRestoreService(ServiceProvider* provider, SessionContext* session)
    : RestoreService(provider, session)
{}

OracleRestoreService::~OracleRestoreService() = default;

int OracleRestoreService::restoreApplications_Impl(ExecutionResult&) { return 0; }

std::shared_ptr<Application> OracleRestoreService::getMountedAppInstance(const std::map<std::string, std::string>&,
                                                                         const ManagedEntity&,
                                                                         const NameValueCollection&, bool)
{
    LOG_INFO("RestoreService.Oracle: getMountedAppInstance.start\n");
    LOG_INFO("RestoreService.Oracle: getMountedAppInstance.complete\n");
    return nullptr;
}

std::shared_ptr<Application> OracleRestoreService::createSourceApplication(const ManagedEntity&) { return nullptr; }

bool OracleRestoreService::supportsApplicationType(const ManagedEntity& entity)
{
    return entity.getType() == kRestoredApplicationType;
}
