/*
 * Runs the steps behind each queued backup call, forwarding the arguments held by the request to
 * the service's matching step. Most requests return that step's code unchanged. Freezing, thawing
 * and clean-up share two flags kept in the service: the freeze sets them, the thaw clears them,
 * and the clean-up reads them to decide what still has to be thawed.
 */
#include "hostagents/zurozira/services/backup_method_requests.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

int AddAppsForSnapshot_MO::run(ExecutionResult& result)
{
    return service_.addAppsForSnapshot_Impl(result, items_, virtualDisks_);
}

int IdentifyBackupTargets_MO::run(ExecutionResult& result)
{
    return service_.identifyBackupTargets_Impl(result, targets_);
}

int FreezeApplications_MO::run(ExecutionResult& result)
{
    if (int code = service_.freezeApplications_Impl(result))
        return code;
    // Set before the file systems are tried, so that the clean-up knows about the frozen
    // applications even if the next step fails.
    service_.setApplicationsFrozen(true);
    // A failure here leaves the applications frozen: the clean-up request thaws them.
    if (int code = service_.freezeFilesystems_Impl(result))
        return code;
    service_.setFilesystemsFrozen(true);
    return 0;
}

int UnfreezeApplications_MO::run(ExecutionResult& result)
{
    // The reverse of the freeze order: an application resumed on a frozen file system would block
    // on its first write. On failure both flags stay as they were.
    if (int code = service_.unfreezeFilesystems_Impl(result))
        return code;
    service_.setFilesystemsFrozen(false);
    // If this fails, only the application flag is still set and the clean-up thaws just the
    // applications.
    if (int code = service_.unfreezeApplications_Impl(result))
        return code;
    service_.setApplicationsFrozen(false);
    return 0;
}

int CleanupPostSnapshot_MO::run(ExecutionResult& result)
{
    if (service_.areFilesystemsFrozen()) {
        LOG_INFO("CleanupPostSnapshot_MO::call unfreezing filesystems");
        service_.unfreezeFilesystems_Impl(result);
        // Cleared whatever the thaw returned, so a second clean-up request does not thaw again.
        service_.setFilesystemsFrozen(false);
    }
    if (service_.areApplicationsFrozen()) {
        LOG_INFO("CleanupPostSnapshot_MO::call unfreezing apps");
        service_.unfreezeApplications_Impl(result);
        service_.setApplicationsFrozen(false);
    }
    return service_.cleanupPostSnapshot_Impl(result, afterFailure_);
}

int GetBackupConfigFiles_MO::run(ExecutionResult& result) { return service_.getBackupConfigFiles_Impl(result, files_); }

int PrepareStagingVolumes_MO::run(ExecutionResult& result) { return service_.prepareStagingVolumes_Impl(result); }

int PrepareApplications_MO::run(ExecutionResult& result) { return service_.prepareApplications_Impl(result); }

int PreFreezeApplications_MO::run(ExecutionResult& result) { return service_.preFreezeApplications_Impl(result); }

int PostFreezeApplications_MO::run(ExecutionResult& result) { return service_.postFreezeApplications_Impl(result); }

int DoSnapshot_MO::run(ExecutionResult& result) { return service_.doSnapshot_Impl(result); }

int SyncStagingVolumes_MO::run(ExecutionResult& result) { return service_.syncStagingVolumes_Impl(result); }

int ExportStagingVolumes_MO::run(ExecutionResult& result) { return service_.exportStagingVolumes_Impl(result); }

int PostSendAppMetadata_MO::run(ExecutionResult& result) { return service_.postSendAppMetadata_Impl(result); }
