#include "hostagents/zurozira/jobs/backup/backup_state.h"

#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_controller.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"

BackupState::BackupState(BackupController& controller) : BaseAgentState(controller), backup_(&controller) {}

int BackupState::runOnEveryService(const EntryPoint& entryPoint, OnRefusal onRefusal, const char* refusedLine,
                                   const char* failedLine, bool oneAtATime)
{
    // The set goes with the step: calls that were queued before a refusal finish on their own and are not read.
    StartedSet started;
    int refused = 0;
    int firstFailedWait = 0;
    for (const std::unique_ptr<BackupService>& service : backupController().getServices()) {
        // A refused call never sets its future: only the calls that were queued are waited for.
        BackupService::Started future;
        const int code = entryPoint(*service, future);
        if (code == 0 && oneAtATime) {
            StartedSet one;
            one.addFuture(future);
            const int waited = waitForAsyncEvents(one, false, false, false);
            if (firstFailedWait == 0)
                firstFailedWait = waited;
            continue;
        }
        if (code == 0) {
            started.addFuture(future);
            continue;
        }
        if (refusedLine)
            LOG_WARN(refusedLine, code);
        if (onRefusal == OnRefusal::kStop)
            return code;
        refused = code;
    }
    const int waited = oneAtATime ? firstFailedWait : waitForAsyncEvents(started, false, false, false);
    if (waited != 0) {
        if (failedLine)
            LOG_WARN(failedLine, waited);
        return waited;
    }
    return refused;
}
