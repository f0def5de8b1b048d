/*
 * Takes the LUNs named in a request out of use, replies, and then stays on the session link until
 * the next event settles how the job goes on. The step does the removal, execute sends the reply
 * whatever the step returned, and only when both succeed does the state begin to wait. From then
 * on a new request, a heartbeat expiry or a closed link ends the wait. These paths share waiting_,
 * which tells whether a wait is still open, and luns_, which the step fills and a later clean-up
 * reads again.
 */
#include "hostagents/zurozira/storage/remove_mapped_luns.h"

#include "hostagents/zurozira/common/plain_name.h"
#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/constants/storage_mgmt_names.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/disk/osdep_vds_manager.h"
#include "hostagents/zurozira/services/storage_mgmt_service.h"
#include "hostagents/zurozira/session/job_files.h"
#include "hostagents/zurozira/session/request_masking.h"
#include "hostagents/zurozira/session/session_context.h"
#include "hostagents/zurozira/storage/lun_states.h"
#include "hostagents/zurozira/storage/storage_mgmt_controller.h"

namespace {

constexpr const char* kCleanupName = "RemoveMappedLuns::removeUnmappedLuns";
constexpr int kFollowUpOpcode = 3;

} // namespace

RemoveMappedLuns::RemoveMappedLuns(StorageMgmtController& controller)
    : StorageMgmtState(controller, 2, "RemoveMappedLuns: Sending XML response to the client: %s ")
{}

int RemoveMappedLuns::step()
{
    LOG_INFO("RemoveMappedLuns: removing mapped luns ");
    StorageMgmtController& job = storageController();
    // Kept in a member, not a local: the clean-up may need the same LUNs from a callback long
    // after this step has returned.
    luns_ = readRequestLuns(job.getRequestText());
    const bool ignoreDependencies = job.isIgnoreDependencies();
    const bool keepSession = job.isKeepSession();
    XmlCommand request;
    request.parse(job.getRequestText());
    // A name that is empty or not plain skips the take-over below, but the removal itself still
    // runs.
    const std::string backupName = request.getAttribute(StorageMgmtNames::kBackupName);
    // The image's LUNs go with the mount an earlier job made of it: that mount becomes this job's to end.
    if (OsdepVdsManager* disks = getVdsManager(); disks != nullptr && isPlainName(backupName))
        if (int held = disks->takeOverImage(job.getSession().getJobName(), backupName); held != 0)
            return held;
    if (job.openDiskManagerSession() != 0)
        return kErrorDiskManagerSession;
    heartbeatAtOnce();
    const int code = runOnEveryService(
        [&](StorageMgmtService& service, const Started& started) {
            return service.removeMappedLuns(started, luns_, job.getApplianceSanPorts(), ignoreDependencies);
        },
        "RemoveMappedLuns: Failed to remove mapped luns, err %d", true, !job.isSendHeartBeat());
    // Closes before the code is looked at, so a failed removal does not leave the session open
    // either. With keepSession it stays open, and execute or a callback has to close it when the
    // job fails.
    if (!keepSession)
        job.closeDiskManagerSession();
    // Leaving here on failure keeps the saved job files; they go only once the removal has
    // succeeded on the services.
    if (code != 0)
        return code;
    // The image's saved files by their whole names: another image's name may begin with this one.
    if (!backupName.empty())
        removeSavedJobFiles(backupName);
    return 0;
}

void RemoveMappedLuns::addReplyContent(XmlCommand& reply, int code)
{
    // A failed reply must not announce a kept session, since execute closes it right after a
    // failure.
    if (code == 0 && storageController().isKeepSession())
        reply.setAttribute(StorageMgmtNames::kKeepSession, StorageMgmtNames::kTrue);
}

ExecutionResult RemoveMappedLuns::execute()
{
    const int code = step();
    const int replied = sendResponse(code);
    // A good step is not enough: if the reply failed, for example code 0 and replied 1, the job
    // fails with 1. With code 5060 and replied 1 the step's 5060 is reported.
    if (code == 0 && replied == 0) {
        startWatchingSession();
        waiting_ = true;
        return waiting();
    }
    const int failure = code != 0 ? code : replied;
    // Comes before the close so that the services clean up while the kept session is still open.
    if (storageController().isKeepSession())
        removeUnmappedLuns();
    storageController().closeDiskManagerSession();
    return failed(failure);
}

void RemoveMappedLuns::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    LOG_INFO("RemoveMappedLuns: Received MevEngine response : %s", maskRequestForLog(text));
    // The wait is over whatever the request says; the dispatcher stays (detached) until the state goes, since
    // this call runs inside it.
    stopWatchingSession();
    // From here on a late timer expiry or link closure finds no open wait and returns without
    // ending the job a second time.
    waiting_ = false;
    StorageMgmtController& job = storageController();
    const int code = job.validateInput(text, kFollowUpOpcode);
    // On success the disk manager's session is left as it is for the next phase; only a refused
    // request closes it here.
    if (code != 0) {
        job.closeDiskManagerSession();
        sendResponse(code);
        job.processStateResult(failed(code));
        return;
    }
    // The follow-up is now the job's request: the next phase's state runs for it.
    job.processStateResult(done());
}

void RemoveMappedLuns::onHeartbeatTimeout(Messenger&)
{
    // The timer also counts for nothing before the wait has begun or after it has ended.
    if (!waiting_)
        return;
    // Our own heartbeat still reaches the appliance: it is there, the wait goes on.
    if (heartbeatStillAnswered())
        return;
    endWithoutFollowUp(kErrorHeartbeatTimeout);
}

void RemoveMappedLuns::onSessionClosed(Messenger&)
{
    if (!waiting_)
        return;
    LOG_WARN("RemoveMappedLuns: MevEngine session got terminated");
    stopWatchingSession();
    endWithoutFollowUp(kErrorConnectionLost);
}

void RemoveMappedLuns::endWithoutFollowUp(int code)
{
    // Cleared before the clean-up, so that another timeout or closure arriving meanwhile cannot
    // enter this path again.
    waiting_ = false;
    StorageMgmtController& job = storageController();
    if (job.isKeepSession())
        removeUnmappedLuns();
    job.closeDiskManagerSession();
    job.processStateResult(failed(code));
}

void RemoveMappedLuns::removeUnmappedLuns()
{
    LOG_INFO("%s: Removing unmapped luns", kCleanupName);
    StorageMgmtController& job = storageController();
    const bool ignoreDependencies = job.isIgnoreDependencies();
    // No failure text is passed because the outcome is logged below. The last argument turns
    // heartbeats off, where step passes the opposite of isSendHeartBeat.
    const int code = runOnEveryService(
        [&](StorageMgmtService& service, const Started& started) {
            return service.removeUnmappedLuns(started, luns_, job.getApplianceSanPorts(), ignoreDependencies);
        },
        nullptr, false, true);
    // The code goes no further than the log, so the job still ends with the error that led to the
    // clean-up.
    if (code != 0)
        LOG_WARN("%s: Failed to remove unmapped luns, err %d", kCleanupName, code);
}
