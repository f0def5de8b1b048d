/*
 * Runs the post-snapshot cleanup on the job's services with the after-failure option, and makes
 * the phase fail with the code of a failed wait or, without one, of the last refusal.
 */
#include "hostagents/zurozira/jobs/backup/cleanup_mapped_volumes.h"

#include "hostagents/zurozira/core/talvoro_logger.h"

ExecutionResult CleanupMappedVolumes::execute()
{
    LOG_INFO("CleanupMappedVolumes: Cleanup mapped volumes");
    const int code = runOnEveryService(
        [](BackupService& service, const BackupService::Started& started) {
            return service.cleanupPostSnapshot(started, kAfterFailure);
        },
        OnRefusal::kGoOn, "BaseService::cleanupPostSnapshot returned %d", nullptr);
    return code != 0 ? failed(code) : phaseDone();
}
