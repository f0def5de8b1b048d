#include "hostagents/zurozira/jobs/restore/cleanup_post_restore.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"
#include "hostagents/zurozira/session/async_event_completion_callback.h"
#include "hostagents/zurozira/session/control_message.h"
#include "hostagents/zurozira/session/mev_engine_messenger.h"
#include "hostagents/zurozira/session/session_context.h"

#include <ace/Future.h>

#include <cstdint>
#include <string>

CleanupPostRestore::CleanupPostRestore(RestoreController& controller) : RestoreState(controller, "CleanupPostRestore")
{}

ExecutionResult CleanupPostRestore::newResult() { return restoreController().isFileJob() ? passes() : runs(); }

ExecutionResult CleanupPostRestore::execute()
{
    const int answered = sendFailureResponse(postRestore());
    return answered != 0 ? failed(answered) : phaseDone();
}

int CleanupPostRestore::postRestore()
{
    RestoreController& job = restoreController();
    LOG_INFO("CleanupPostRestore: notifying post restore event to service providers ");
    // The middle parts of a multi-restore leave the reservations to the parts that follow; the last part frees
    // them. An empty mount point removes no folder: only the job's record goes.
    if (job.getOperationType() == RestoreController::Mount && (!job.getMultiRestore() || job.getMultiRestoreEnd())) {
        if (OsdepVdsManager* disks = getVdsManager())
            disks->releaseMountPoint(std::string(), false, job.getJobName(), std::string());
    }
    // The services may take long: the appliance hears from the host first. A heartbeat that does not go is left
    // to the wait that follows.
    if (MevEngineMessenger* messenger = job.getSession().getMessenger()) {
        const uint32_t type = ControlMessage::kHeartbeat;
        messenger->sendHeartBeat(std::string(), &type, false);
    }
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.processApplicationsPostRestore(started);
        },
        nullptr, "CleanupPostRestore: Failed to cleanup post restore, err %d");
}

int CleanupPostRestore::sendFailureResponse(int code)
{
    if (code == 0)
        return 0;
    RestoreController& job = restoreController();
    const char* root = job.getOperationType() == RestoreController::Unmount ? "restore-unmount" : "restore-mount";
    const int sent = sendRestoreReply(job, root, code, "CleanupPostRestore", "failure XML response");
    return sent != 0 ? sent : 1;
}
