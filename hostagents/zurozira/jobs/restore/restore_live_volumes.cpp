/*
 * Has the restore services copy staging data onto the live volumes and then restore their
 * applications, folding both outcomes into one code that shapes the reply. An out-of-band restore
 * runs these steps in order; other jobs pass the phase by. The session is watched only after an OK
 * reply went, and the job then rests until onInput checks the next message.
 */
#include "hostagents/zurozira/jobs/restore/restore_live_volumes.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"

#include <ace/Future.h>


namespace {

constexpr const char* kRestoreLiveVolumesRestoreMount = "restore-mount";
constexpr const char* kRestoreLiveVolumesRestoreUnmount = "restore-unmount";

} // namespace

RestoreLiveVolumes::RestoreLiveVolumes(RestoreController& controller) : RestoreState(controller, "RestoreLiveVolumes")
{}

ExecutionResult RestoreLiveVolumes::newResult() { return restoreController().isOutOfBandRestore() ? runs() : passes(); }

ExecutionResult RestoreLiveVolumes::execute()
{
    int code = restoreVolumes();
    // Applications are never started over volumes whose copy failed.
    if (code == 0)
        code = restoreApplications();
    // Reached after a failed step too, so the appliance learns the real code; a nonzero result
    // ends the state before any waiting starts.
    if (const int answered = sendReply(code))
        return failed(answered);
    startWatchingSession();
    return waiting();
}

int RestoreLiveVolumes::restoreVolumes()
{
    LOG_INFO("RestoreLiveVolumes: restoring live volumes ");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.syncLiveVolumesFromStagingVolumes(started);
        },
        nullptr, "RestoreLiveVolumes: Failed to restore live volumes , err %d");
}

int RestoreLiveVolumes::restoreApplications()
{
    LOG_INFO("RestoreLiveVolumes: restoring production applications ");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.restoreApplications(started);
        },
        nullptr, "RestoreLiveVolumes: Failed to restore live volumes , err %d");
}

int RestoreLiveVolumes::sendReply(int code)
{
    RestoreController& job = restoreController();
    std::string map;
    if (code == 0) {
        int count = 0;
        // A map error replaces the 0 here, before the reply is filled, so no reply says OK without
        // its map having been built.
        code = job.getMountedMap(map, count);
    }
    XmlCommand reply(kRestoreLiveVolumesRestoreMount);
    fillRestoreReply(reply, job, code);
    if (code == 0)
        addMountedMap(reply, map);
    const int sent = sendRestoreElement(job, reply, "RestoreLiveVolumes", "restoreLiveVolumes XML response");
    // A sent failure reply still fails the phase: code 5 with sent 0 gives 1. A lost link takes
    // precedence over either outcome.
    return sent != 0 ? sent : code == 0 ? 0 : 1;
}

void RestoreLiveVolumes::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    report(takeAnswerNamed(text, kRestoreLiveVolumesRestoreUnmount));
}
