/*
 * Mounts the mapped volumes and then the applications on them through the job's restore services,
 * and turns the outcome into a reply, a wait or the end of the phase. execute() threads one code
 * through the steps: a failure skips the remaining mounts but still reaches
 * PrepareRestoreTargets(), which decides whether anything is sent. waitsForUnmount() is consulted
 * both there and in execute(), so the job that gets the full reply is also the one that waits for
 * onInput().
 */
#include "hostagents/zurozira/jobs/restore/mount_mapped_volumes.h"

#include "hostagents/zurozira/common/xml_command.h"
#include "hostagents/zurozira/core/talvoro_logger.h"
#include "hostagents/zurozira/jobs/backup/backup_statistics.h"
#include "hostagents/zurozira/jobs/restore/restore_controller.h"
#include "hostagents/zurozira/jobs/restore/restore_reply.h"

#include <ace/Future.h>

#include <memory>
#include <vector>

namespace {

constexpr const char* kRestoreMount = "restore-mount";
constexpr const char* kRestoreUnmount = "restore-unmount";

} // namespace

MountMappedVolumes::MountMappedVolumes(RestoreController& controller) : RestoreState(controller, "MountMappedVolumes")
{}

ExecutionResult MountMappedVolumes::newResult()
{
    const RestoreController& job = restoreController();
    return job.getOperationType() == RestoreController::Mount || job.isOutOfBandRestore() ? runs() : passes();
}

bool MountMappedVolumes::waitsForUnmount() const
{
    const RestoreController& job = restoreController();
    return job.getOperationType() == RestoreController::Mount && job.getRestoreLocations().isSet() &&
           !job.isLogBackup();
}

uint64_t MountMappedVolumes::statistic(int32_t id) const
{
    // An id outside 0 to 63 answers 0 instead of reading past the array.
    return id >= 0 && id < kStatisticCount ? statistics_[id] : 0;
}

ExecutionResult MountMappedVolumes::execute()
{
    int code = mountVolumes();
    if (code == 0)
        code = mountApplications();
    // Called on success too, because the job that waits must send its OK reply before it starts
    // waiting. Any non-zero result ends the job, even when the mounts themselves succeeded.
    if (const int answered = PrepareRestoreTargets(code))
        return failed(answered);
    if (!waitsForUnmount())
        return phaseDone();
    startWatchingSession();
    return waiting();
}

int MountMappedVolumes::mountVolumes()
{
    LOG_INFO("MountMappedVolumes: mounting mapped volumes");
    return runOnEveryService(
        [](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.mountMappedVolumes(started);
        },
        nullptr, "MountMappedVolumes: Failed to mount mapped volumes, err %d");
}

int MountMappedVolumes::mountApplications()
{
    RestoreController& job = restoreController();
    if (job.isOutOfBandRestore())
        return 0;
    LOG_INFO("MountMappedVolumes: mounting applications ");
    // Each queued request takes its own copy of the disk maps: the services run at once, each on its thread.
    const std::vector<DiskMapDetails>& diskMaps = job.getDiskMaps();
    const int code = runOnEveryService(
        [&](RestoreService& service, ACE_Future<ExecutionContext>& started) {
            return service.mountMappedApplications(started, diskMaps);
        },
        nullptr, "MountMappedVolumes: Failed to mount applications, err %d");
    if (code != 0)
        return code;
    // Reached only once every service has succeeded, so a failed run reports no bytes copied.
    for (const std::unique_ptr<RestoreService>& service : job.getProviderServices())
        statistics_[kStatBytesCopied] += service->getStatistics()[kStatBytesCopied];
    return 0;
}

int MountMappedVolumes::PrepareRestoreTargets(int code)
{
    const bool full = waitsForUnmount();
    if (!full && code == 0)
        return 0;
    RestoreController& job = restoreController();
    std::string map;
    if (full && code == 0) {
        int count = 0;
        // A map that cannot be built turns a successful mount into a failure: the new code selects
        // the failure form below.
        code = job.getMountedMap(map, count);
    }

    // A job here that is not a mount gets its failure under the name restore-unmount.
    XmlCommand reply(job.getOperationType() == RestoreController::Mount ? kRestoreMount : kRestoreUnmount);
    if (code == 0) {
        reply.setAttribute("value", "OK");
        addMountedMap(reply, map);
    } else {
        setRestoreFailure(reply, job, code);
    }
    if (full) {
        // Linked at the head of the reply, so the statistics come before the map; their own children are linked
        // from the highest id down so that they read in ascending order.
        auto* stats = new XmlCommand("stats");
        std::vector<std::unique_ptr<XmlCommand>> elements = reportedStatElements(statistics_, "MountMappedVolumes");
        for (auto stat = elements.rbegin(); stat != elements.rend(); ++stat)
            stats->addChild(stat->release());
        reply.addChild(stats);
    }
    const int sent = sendRestoreElement(job, reply, "PrepareRestoreTargets", "RestorePrepare XML response");
    // Marked only when the code is 0, since then the mounts stand but the appliance was not told
    // of them.
    if (sent != 0 && code == 0)
        job.setMountReplyLost();
    // A lost link outranks the mount's own result. With code 5042 and a reply that went, the
    // result is 1; with code 0 and a reply that went, it is 0.
    return sent != 0 ? sent : code == 0 ? 0 : 1;
}

void MountMappedVolumes::onInput(Messenger&, const std::string& text, uint32_t, uint32_t)
{
    report(takeAnswerNamed(text, kRestoreUnmount));
}
